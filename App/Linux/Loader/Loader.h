#pragma once
// The process-wide loaders of the compiled-in texts and images.

#include <juce_graphics/juce_graphics.h>

#include "Base/Table.h"

#include <memory>
#include <string>
#include <vector>

enum FlgTable
{
    FLG_NONE = 0,
    FLG_FONT_MAC = 2,
    FLG_LANG = 3,
    FLG_STR = 4
};

class TxtLoader
{
    // Only createInstance makes one.
    struct Key
    {
        explicit Key() = default;
    };

public:
    explicit TxtLoader (Key);

    static void createInstance();
    static TxtLoader* getInstance();
    static void releaseInstance();

    void setLocale (unsigned int locale);
    unsigned int getLocale() const { return m_locale; }
    bool isLocale (unsigned int locale) const;
    unsigned int chkLocale();
    // The first of the identifiers (canonical, most preferred first) that
    // names one of the languages, as the starting language is chosen; -1
    // when none does.
    static int matchLocale (const std::vector<std::string>& identifiers);

    juce::String& getFont();
    juce::String& getFont (unsigned int locale);
    juce::String& getLang (unsigned int locale);
    juce::String& getString (unsigned int textId);

    void Load (unsigned int locale, FlgTable section, juce::String* destination, int maximum);
    void Load (const char** pointer, const int* length, FlgTable section, juce::String* destination, int maximum);
    void Read (char* line, char* entry);

    // Sizes of the reader's line and entry buffers, terminator included.
    static constexpr int lineBufferSize = 2048;

    virtual ~TxtLoader() = default;

private:
    static std::unique_ptr<TxtLoader> m_pinstance;

    unsigned int m_locale;
    juce::String m_empty;
    bool m_available[LOCALE_MAX];
    juce::String m_font[LOCALE_MAX];
    juce::String m_lang[LOCALE_MAX];
    juce::String m_string[TXT_MAX];
};

class ImageLoader
{
    // Only createInstance makes one.
    struct Key
    {
        explicit Key() = default;
    };

public:
    explicit ImageLoader (Key);

    static void createInstance();
    static ImageLoader* getInstance();
    static void releaseInstance();

    // The image, or null when it could not be decoded.
    juce::Image* getImage (unsigned int index);
    void Load (unsigned int index, juce::Image& destination);

    virtual ~ImageLoader() = default;

private:
    static std::unique_ptr<ImageLoader> m_pinstance;

    // An invalid image where one could not be decoded. The pictures also
    // live on in the toolkit's image cache until it expires them.
    juce::Image m_image[IMAGE_MAX];
};
