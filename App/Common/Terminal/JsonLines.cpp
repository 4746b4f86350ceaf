/*
 * Builds each JSON line by appending to a string, with no JSON library behind it. The event
 * functions turn a plain struct into one object: they chain the typed adders of JsonObject, which
 * all end in one private method that joins the fields, and str() closes the braces. Text values
 * and keys go through jsonString, so quotes or line breaks in them cannot break the line.
 * withController works later, on the finished string.
 */
#include "Common/Terminal/JsonLines.h"

#include "Base/Utf8.h"

#include <cstdio>

namespace qvl::terminal
{
std::string jsonString (std::string_view text)
{
    // What is not well-formed becomes U+FFFD first; then only ASCII needs escaping.
    const auto utf8 = qvl::text::wellFormedUtf8 (text.data(), text.size());
    std::string out = "\"";
    for (const char ch : utf8)
    {
        // Where char is signed, the bytes of a multi-byte UTF-8 character are negative; without
        // the cast they would count as below 0x20 and be escaped.
        const auto c = (unsigned char) ch;
        if (c == '"' || c == '\\')
        {
            out += '\\';
            out += ch;
        }
        else if (c < 0x20)
        {
            char escaped[8];
            std::snprintf (escaped, sizeof (escaped), "\\u%04X", c);
            out += escaped;
        }
        else
        {
            out += ch;
        }
    }
    return out + "\"";
}

// The value must already be valid JSON, since only the key is escaped here. A key added twice
// appears twice.
JsonObject& JsonObject::raw (const char* key, const std::string& json)
{
    if (! m_fields.empty())
        m_fields += ",";
    m_fields += jsonString (key) + ":" + json;
    return *this;
}

JsonObject& JsonObject::text (const char* key, std::string_view value)
{
    return raw (key, jsonString (value));
}

JsonObject& JsonObject::number (const char* key, long long value)
{
    return raw (key, std::to_string (value));
}

JsonObject& JsonObject::number (const char* key, std::optional<long long> value)
{
    return raw (key, value ? std::to_string (*value) : std::string ("null"));
}

JsonObject& JsonObject::flag (const char* key, bool value)
{
    return raw (key, value ? "true" : "false");
}

JsonObject& JsonObject::texts (const char* key, const std::vector<std::string>& values)
{
    std::string array = "[";
    for (size_t i = 0; i < values.size(); ++i)
        array += (i > 0 ? "," : "") + jsonString (values[i]);
    return raw (key, array + "]");
}

JsonObject& JsonObject::textOrNull (const char* key, std::string_view value)
{
    return raw (key, value.empty() ? std::string ("null") : jsonString (value));
}

std::string JsonObject::str() const
{
    return "{" + m_fields + "}";
}

// Zero counts as known: 0 stays 0, while -1 becomes null in the JSON.
std::optional<long long> known (long long value)
{
    return value >= 0 ? std::optional<long long> (value) : std::nullopt;
}

std::optional<long long> versionAfterComplete (bool controllerWritten, std::optional<long long> packageVersion)
{
    return controllerWritten ? packageVersion : std::nullopt;
}

std::string packageEvent (const PackageLine& line)
{
    JsonObject o;
    o.text ("event", "package").text ("kind", line.kind).text ("path", line.path);
    o.number ("version", line.version).number ("size", line.size).flag ("passed", line.passed);
    // The field is left out for a passed package, not set to null, so a reader must test for its
    // presence.
    if (! line.passed)
        o.text ("cause", line.cause);
    return o.str();
}

std::string deviceEvent (const DeviceLine& line)
{
    JsonObject o;
    o.text ("event", "device").text ("node", line.node).number ("version", line.version).flag ("access", line.access);
    if (! line.access)
        o.text ("rule", line.rule);
    o.textOrNull ("usb_path", line.usbPath).textOrNull ("serial", line.serial).textOrNull ("interface", line.netInterface);
    return o.str();
}

std::string stateEvent (const StateLine& line)
{
    JsonObject o;
    o.text ("event", "state").text ("state", line.state).number ("status", (long long) line.status);
    o.number ("error", (long long) line.error).number ("current_version", line.currentVersion);
    // A screen's text may end with a line break for its layout; a script
    // wants the words.
    std::vector<std::string> texts;
    // Each text is a copy, so trimming and moving it leaves the caller's line as it was.
    for (auto text : line.texts)
    {
        while (! text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        texts.push_back (std::move (text));
    }
    o.number ("package_version", line.packageVersion).texts ("texts", texts);
    o.textOrNull ("node", line.controller.node).textOrNull ("usb_path", line.controller.usbPath);
    if (line.several > 1)
        o.number ("controllers", (long long) line.several);
    return o.str();
}

std::string progressEvent (int controllerPercent, int displayPercent)
{
    return JsonObject()
        .text ("event", "progress")
        .number ("controller", (long long) controllerPercent)
        .number ("display", (long long) displayPercent)
        .str();
}

std::string endEvent (const EndLine& line)
{
    return JsonObject()
        .text ("event", "end")
        .number ("exit", (long long) line.exit)
        .text ("reason", line.reason)
        .text ("controller_state", line.controllerState)
        .textOrNull ("node", line.controller.node)
        .textOrNull ("usb_path", line.controller.usbPath)
        .str();
}
std::string withController (const std::string& object, std::string_view controller)
{
    // The size is tested before front() and back(), which must not be called on an empty string.
    // Only the outer braces are checked.
    if (controller.empty() || object.size() < 2 || object.front() != '{' || object.back() != '}')
        return object;
    const bool empty = object == "{}";
    // The closing brace is cut off and put back after the new field: {"a":1} with 1-2 gives
    // {"a":1,"controller_id":"1-2"}. An empty object takes no comma.
    return object.substr (0, object.size() - 1) + (empty ? "" : ",") + "\"controller_id\":" + jsonString (controller) + "}";
}
} // namespace qvl::terminal
