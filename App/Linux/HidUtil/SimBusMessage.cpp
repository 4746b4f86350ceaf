/*
 * Turns one text message, a kind word followed by name=value fields with single spaces between
 * them, into a SimBusMessage, or into nothing when it is malformed. The text is split into views
 * of the caller's buffer, each known numeric or text value goes through a parser that checks its
 * form and range, and at the end the fields required by the kind are checked. Unknown words and
 * names are skipped, so a sender can add fields without breaking this parser.
 */
#include "Linux/HidUtil/SimBusMessage.h"

#include <charconv>
#include <vector>

namespace qvl::hid
{
namespace
{
// Empty fields are kept, not merged, so that the caller can reject doubled and trailing spaces.
// The views are valid only as long as the text behind them.
std::vector<std::string_view> splitFields (std::string_view text)
{
    std::vector<std::string_view> fields;
    size_t start = 0;
    // Equality is let in for a trailing space: in "sync " the second round starts at 5, the size,
    // and adds an empty last field.
    while (start <= text.size())
    {
        const auto end = text.find (' ', start);
        const auto stop = end == std::string_view::npos ? text.size() : end;
        fields.push_back (text.substr (start, stop - start));
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return fields;
}

std::optional<uint32_t> parseDecimal (std::string_view digits)
{
    // Ten digits are enough for 4294967295, and even 9999999999 fits the 64-bit sum, so the range
    // check below sees the true value. Leading zeros count towards the ten.
    if (digits.empty() || digits.size() > 10)
        return std::nullopt;
    uint64_t value = 0;
    for (char c : digits)
    {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<uint64_t> (c - '0');
    }
    if (value > UINT32_MAX)
        return std::nullopt;
    return static_cast<uint32_t> (value);
}

std::optional<uint16_t> parseHex16 (std::string_view text)
{
    // The prefix and one to four digits, which is as much as 16 bits hold.
    if (text.size() < 3 || text.size() > 6 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
        return std::nullopt;
    uint16_t value = 0;
    const auto* end = text.data() + text.size();
    // from_chars does not take a 0x prefix, so it starts after it: "0x1050" gives 4176. It stops
    // at the first character that is not a hex digit, hence the check that it reached the end,
    // which refuses "0x10g".
    const auto [stop, error] = std::from_chars (text.data() + 2, end, value, 16);
    if (error != std::errc() || stop != end)
        return std::nullopt;
    return value;
}
// Printable ASCII without spaces (a space ends the field anyway), at most
// maxLength characters; nothing for an empty value.
std::optional<std::string> parseText (std::string_view text, size_t maxLength)
{
    if (text.empty() || text.size() > maxLength)
        return std::nullopt;
    for (char c : text)
        if (static_cast<unsigned char> (c) <= 0x20 || static_cast<unsigned char> (c) > 0x7e)
            return std::nullopt;
    return std::string (text);
}

// A network interface name as the kernel takes it: at most 15 characters,
// no slash, not "." or "..".
std::optional<std::string> parseInterfaceName (std::string_view text)
{
    auto name = parseText (text, 15);
    if (! name || name->find ('/') != std::string::npos || *name == "." || *name == "..")
        return std::nullopt;
    return name;
}
} // namespace

std::optional<SimBusMessage> parseSimBusMessage (std::string_view text)
{
    const auto fields = splitFields (text);
    if (fields.empty())
        return std::nullopt;

    SimBusMessage message;
    if (fields[0] == "attach") message.kind = SimBusMessage::Kind::attach;
    else if (fields[0] == "remove") message.kind = SimBusMessage::Kind::remove;
    else if (fields[0] == "sync") message.kind = SimBusMessage::Kind::sync;
    else return std::nullopt;

    // Optional, so that a field left out differs from one given as 0.
    std::optional<uint32_t> id;
    std::optional<uint16_t> vendor, product, version;

    for (size_t i = 1; i < fields.size(); ++i)
    {
        const auto field = fields[i];
        // Split at the first equals sign, so a value may hold more of them: "serial=a=b" gives
        // "a=b". When a name is repeated, the last value counts.
        const auto eq = field.find ('=');
        if (eq == std::string_view::npos)
        {
            if (field.empty())
                return std::nullopt; // two spaces in a row or a trailing space
            continue;                // an unknown bare word
        }
        const auto name = field.substr (0, eq);
        const auto value = field.substr (eq + 1);
        // A known field with a bad value makes the whole message malformed.
        if (name == "id") { if (! (id = parseDecimal (value))) return std::nullopt; }
        else if (name == "vendor") { if (! (vendor = parseHex16 (value))) return std::nullopt; }
        else if (name == "product") { if (! (product = parseHex16 (value))) return std::nullopt; }
        else if (name == "version") { if (! (version = parseHex16 (value))) return std::nullopt; }
        else if (name == "access") message.accessDenied = value == "denied";
        else if (name == "serial") { auto got = parseText (value, 126); if (! got) return std::nullopt; message.serial = *got; }
        else if (name == "path") { auto got = parseText (value, 64); if (! got) return std::nullopt; message.path = *got; }
        else if (name == "net") { auto got = parseInterfaceName (value); if (! got) return std::nullopt; message.net = *got; }
    }

    // An attach needs all four numbers and a remove only the id. Fields a kind does not need were
    // still parsed above, so "remove id=3 vendor=zz" is refused.
    switch (message.kind)
    {
        case SimBusMessage::Kind::attach:
            if (! id || ! vendor || ! product || ! version)
                return std::nullopt;
            message.id = *id;
            message.vendorId = *vendor;
            message.productId = *product;
            message.version = *version;
            break;
        case SimBusMessage::Kind::remove:
            if (! id)
                return std::nullopt;
            message.id = *id;
            break;
        case SimBusMessage::Kind::sync:
            break;
    }
    return message;
}
} // namespace qvl::hid
