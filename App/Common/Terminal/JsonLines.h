#pragma once
// The JSON lines of --json: one object per line on standard output, for
// scripts. Every line has "event"; the fields of each event are fixed and
// told in the manual page.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvl::terminal
{
// A JSON string (quotes included), escaped as RFC 8259 asks: the quote, the
// backslash and every control character (as \u00XX). Well-formed UTF-8
// passes through; what is not becomes U+FFFD, so a line is always valid
// UTF-8 whatever a path or a cause holds.
std::string jsonString (std::string_view utf8);

// One object, its fields in the order added.
class JsonObject
{
public:
    JsonObject& text (const char* key, std::string_view value);
    JsonObject& number (const char* key, long long value);
    // null when there is no value.
    JsonObject& number (const char* key, std::optional<long long> value);
    JsonObject& flag (const char* key, bool value);
    JsonObject& texts (const char* key, const std::vector<std::string>& values);
    // null when empty.
    JsonObject& textOrNull (const char* key, std::string_view value);
    // The object, without a line end.
    std::string str() const;

private:
    JsonObject& raw (const char* key, const std::string& json);
    std::string m_fields;
};

// A version or a size that may be unknown: below 0 is none.
std::optional<long long> known (long long value);

struct PackageLine
{
    std::string kind; // "controller" or "display"
    std::string path;
    std::optional<long long> version, size;
    bool passed = false;
    std::string cause; // only when not passed
};

struct DeviceLine
{
    std::string node;
    std::optional<long long> version;
    bool access = false;
    std::string rule; // only without access
    // Each null when unknown: the place on the USB tree, the serial number,
    // the network interface of the display link.
    std::string usbPath, serial, netInterface;
};

// The controller a state or an end is about; empty when none is held.
struct ChosenController
{
    std::string node, usbPath;
};

struct StateLine
{
    std::string state;
    int status = 0, error = 0;
    std::optional<long long> currentVersion, packageVersion;
    std::vector<std::string> texts; // each without the line breaks it may end with
    ChosenController controller;
    int several = 0; // the several screen: how many are connected
};

struct EndLine
{
    int exit = 0;
    std::string reason;
    std::string controllerState; // "untouched", "cut-short", "updated", "failed"
    ChosenController controller; // the one chosen in the run, if any
};

// The controller's version on the complete screen: the package's, which it
// holds now, when this run wrote its firmware; else null (it is not read
// again after the update).
std::optional<long long> versionAfterComplete (bool controllerWritten, std::optional<long long> packageVersion);

std::string packageEvent (const PackageLine& line);
std::string deviceEvent (const DeviceLine& line);
std::string stateEvent (const StateLine& line);
std::string progressEvent (int controllerPercent, int displayPercent);
std::string endEvent (const EndLine& line);

// The event with the controller it belongs to added as its last field,
// "controller_id" (a progress line's "controller" is its percentage), so
// that the lines of updates run side by side can be told apart; unchanged
// when the controller is empty or it is no object.
std::string withController (const std::string& object, std::string_view controller);
} // namespace qvl::terminal
