#include "Linux/Loader/Loader.h"

#include "Binary.h"
#include "Base/Utf8.h"
#include "Linux/Loader/ImageDecode.h"
#include "Linux/Locale/PreferredLanguages.h"

#include <cstring>

std::unique_ptr<TxtLoader> TxtLoader::m_pinstance;
std::unique_ptr<ImageLoader> ImageLoader::m_pinstance;

namespace
{
// Locale identifiers longer than this match nothing, as the fixed 16-byte
// buffer of the locale choice cannot hold them.
constexpr size_t maxIdentifierLength = 15;
} // namespace

//==============================================================================
TxtLoader::TxtLoader (Key) : m_locale (0xFFFFFFFF)
{
    // m_locale starts outside the valid range, so the first setLocale with a valid locale is not
    // taken for a repeat and does load the strings.
    for (auto& available : m_available)
        available = false;
    // Two passes over the same table, one per section. Entry n of a section belongs to locale n.
    Load (&language_txt_pointer, &language_txt_length, FLG_FONT_MAC, m_font, LOCALE_MAX);
    Load (&language_txt_pointer, &language_txt_length, FLG_LANG, m_lang, LOCALE_MAX);
}

void TxtLoader::createInstance()
{
    if (m_pinstance != nullptr)
        return;
    m_pinstance = std::make_unique<TxtLoader> (Key {});
    // Choosing the locale here means the strings are loaded before getInstance hands the instance
    // out for the first time.
    m_pinstance->setLocale (m_pinstance->chkLocale());
}

TxtLoader* TxtLoader::getInstance()
{
    if (m_pinstance == nullptr)
        createInstance();
    return m_pinstance.get();
}

void TxtLoader::releaseInstance()
{
    // References and pointers handed out by the instance end here. A later getInstance builds a
    // new one and chooses the locale from the environment again.
    m_pinstance.reset();
}

void TxtLoader::setLocale (unsigned int locale)
{
    if (locale == m_locale || locale >= LOCALE_MAX)
        return;
    m_locale = locale;
    // Entries are overwritten from index 0 upwards and the rest are left alone, so the STR
    // sections of all locales must have the same number of entries in the same order.
    Load (locale, FLG_STR, m_string, TXT_MAX);
}

bool TxtLoader::isLocale (unsigned int locale) const
{
    return locale < LOCALE_MAX && m_available[locale];
}

// Besides choosing the starting locale, this marks each language as available; until it has run,
// isLocale gives false.
unsigned int TxtLoader::chkLocale()
{
    for (auto& available : m_available)
        available = true;

    const int found = matchLocale (qvl::platform::preferredLanguages (qvl::platform::readLocaleEnvironment()));
    return found >= 0 ? (unsigned int) found : LOCALE_ENGLISH;
}

int TxtLoader::matchLocale (const std::vector<std::string>& identifiers)
{
    for (const auto& id : identifiers)
    {
        if (id.size() > maxIdentifierLength)
            continue;
        const auto candidate = juce::String (id);
        // The table's id is compared as a prefix: an id "fr" would accept "fr_CA". The user's
        // order decides first, then the table's, so a shorter id placed ahead of a longer one with
        // the same start would win.
        for (unsigned int locale = 0; locale < LOCALE_MAX; ++locale)
            if (candidate.startsWithIgnoreCase (plangList[locale].id))
                return (int) locale;
    }
    return -1;
}

juce::String& TxtLoader::getFont()
{
    return getFont (m_locale);
}

juce::String& TxtLoader::getFont (unsigned int locale)
{
    // m_empty is shared by all lookups that are out of range, so callers must not write through
    // the returned reference.
    return locale < LOCALE_MAX ? m_font[locale] : m_empty;
}

juce::String& TxtLoader::getLang (unsigned int locale)
{
    return locale < LOCALE_MAX ? m_lang[locale] : m_empty;
}

juce::String& TxtLoader::getString (unsigned int textId)
{
    return textId < TXT_MAX ? m_string[textId] : m_empty;
}

void TxtLoader::Load (unsigned int locale, FlgTable section, juce::String* destination, int maximum)
{
    if (locale >= LOCALE_MAX)
        return;
    const DataList& item = ptextList[locale];
    Load (item.pointer, item.length, section, destination, maximum);
}

void TxtLoader::Load (const char** pointer, const int* length, FlgTable section, juce::String* destination, int maximum)
{
    if (pointer == nullptr || *pointer == nullptr || length == nullptr || *length <= 0 || destination == nullptr)
        return;

    const char* const data = *pointer;
    const size_t size = (size_t) *length;
    char line[lineBufferSize];
    char entry[lineBufferSize];
    FlgTable current = FLG_NONE;
    int count = 0;

    for (size_t start = 0; start < size;)
    {
        // A line runs to the next CR LF pair, or to the end of the data.
        size_t end = start;
        // A lone CR or LF does not end a line. For "ab\r\ncd" the first round gives end 2 and next
        // 4, the second runs to the end of the data at 6.
        while (end < size && ! (data[end] == '\r' && end + 1 < size && data[end + 1] == '\n'))
            ++end;
        const size_t next = end < size ? end + 2 : size;

        // Longer lines are cut to the buffer; the tables stay far below it.
        const size_t copied = std::min (end - start, (size_t) lineBufferSize - 1);
        std::memcpy (line, data + start, copied);
        line[copied] = '\0';
        start = next;

        if (line[0] == '\0' || line[0] == '\r' || line[0] == '\n' || line[0] == '#')
            continue;

        if (line[0] == ':')
        {
            // Marker names are searched anywhere in the line and the first hit in this order wins,
            // so a new section name must not contain one that is tested earlier.
            if (std::strstr (line, "EOF") != nullptr)
                break;
            if (std::strstr (line, "FONT_MAC") != nullptr)
                current = FLG_FONT_MAC;
            else if (std::strstr (line, "LANG") != nullptr)
                current = FLG_LANG;
            else if (std::strstr (line, "STR") != nullptr)
                current = FLG_STR;
            else
                current = FLG_NONE;
            continue;
        }

        // Each remaining line of the section takes an index, even one without quotes, which
        // becomes an empty string. Dropping such a line would shift the entries after it.
        if (current == section && section != FLG_NONE && count < maximum)
        {
            Read (line, entry);
            const auto text = qvl::text::wellFormedUtf8 (entry, std::strlen (entry));
            destination[count++] = juce::String::fromUTF8 (text.data(), (int) text.size());
        }
    }
}

void TxtLoader::Read (char* line, char* entry)
{
    // Both buffers are lineBufferSize bytes; the line is zero-terminated.
    char* out = entry;
    char* const outEnd = entry + lineBufferSize - 1;
    const char* in = std::strchr (line, '"');

    if (in != nullptr)
    {
        ++in;
        while (*in != '\0' && *in != '"' && out < outEnd)
        {
            if (*in == '\\')
            {
                // Reading one ahead stays inside the line, as a backslash in last place is
                // followed by the terminator.
                const char c = in[1];
                const char decoded = c == 'r' ? '\r' : c == 'n' ? '\n' : c == 't' ? '\t' : c == '"' ? '"' : c == '\\' ? '\\' : '\0';
                // An unknown escape keeps its backslash: \t becomes a tab, but \q stays as the two
                // characters. Taking both characters of \" at once is what keeps it from ending
                // the entry.
                if (decoded != '\0')
                {
                    *out++ = decoded;
                    in += 2;
                    continue;
                }
            }
            *out++ = *in++;
        }
    }
    *out = '\0';
}

//==============================================================================
ImageLoader::ImageLoader (Key)
{
    for (unsigned int i = 0; i < IMAGE_MAX; ++i)
        Load (i, m_image[i]);
}

void ImageLoader::createInstance()
{
    if (m_pinstance == nullptr)
        m_pinstance = std::make_unique<ImageLoader> (Key {});
}

ImageLoader* ImageLoader::getInstance()
{
    if (m_pinstance == nullptr)
        createInstance();
    return m_pinstance.get();
}

void ImageLoader::releaseInstance()
{
    m_pinstance.reset();
}

juce::Image* ImageLoader::getImage (unsigned int index)
{
    // The pointer refers into m_image and holds until releaseInstance.
    return index < IMAGE_MAX && m_image[index].isValid() ? &m_image[index] : nullptr;
}

void ImageLoader::Load (unsigned int index, juce::Image& destination)
{
    if (index >= IMAGE_MAX)
        return;

    const DataList& item = pimageList[index];
    // Both pointers of a pimageList entry are followed unchecked, so each entry needs valid ones.
    const char* data = *item.pointer;
    const int length = *item.length;

    // Cached under the data's address, as the toolkit caches pictures read
    // from memory.
    const auto hashCode = (juce::int64) (juce::pointer_sized_int) data;
    // Two indices with the same data address share one decoded picture. A failed decode is not
    // cached, and the destination then receives the invalid image that getImage reports as null.
    auto image = juce::ImageCache::getFromHashCode (hashCode);
    if (! image.isValid())
    {
        image = qvl::decodeImage (data, length);
        if (image.isValid())
            juce::ImageCache::addImageToCache (image, hashCode);
    }

    destination = image;
}
