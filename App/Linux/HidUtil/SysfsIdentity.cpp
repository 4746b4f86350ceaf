/*
 * Finds out which USB device a hidraw node or network interface belongs to by reading small text
 * files in a sysfs tree. Both lookups resolve links to the real device folder and then climb
 * parent by parent, reading each folder's uevent through readSmallFile and parseUevent, until a
 * match is found or the given root is left. The parsers are strict and give nothing for malformed
 * text, so the walks can tell a missing value from a zero. No state is kept between calls.
 */
#include "Linux/HidUtil/SysfsIdentity.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace qvl::hid
{
namespace fs = std::filesystem;

namespace
{
// Takes at most 8192 bytes and cuts off the rest. A short read is normal here, so gcount rather
// than the stream state gives the length; nothing is returned only when the file cannot be opened.
std::optional<std::string> readSmallFile (const fs::path& path)
{
    std::ifstream in (path, std::ios::binary);
    if (! in)
        return std::nullopt;
    std::string text;
    text.resize (8192);
    in.read (text.data(), static_cast<std::streamsize> (text.size()));
    text.resize (static_cast<size_t> (in.gcount()));
    return text;
}

// The whole text must be hexadecimal digits: from_chars takes no "0x" and skips no spaces, and
// stop != end refuses trailing characters. Callers pass at most 8 for maxDigits, which always fits
// 32 bits.
std::optional<uint32_t> parseHex (std::string_view text, size_t maxDigits)
{
    if (text.empty() || text.size() > maxDigits)
        return std::nullopt;
    uint32_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars (text.data(), end, value, 16);
    if (error != std::errc() || stop != end)
        return std::nullopt;
    return value;
}

// The result is a view into the caller's text and is valid only as long as that is.
std::string_view trim (std::string_view text)
{
    while (! text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.remove_suffix (1);
    while (! text.empty() && text.front() == ' ')
        text.remove_prefix (1);
    return text;
}
} // namespace

std::map<std::string, std::string> parseUevent (std::string_view text)
{
    std::map<std::string, std::string> values;
    while (! text.empty())
    {
        const auto end = text.find ('\n');
        const auto line = text.substr (0, end);
        const auto eq = line.find ('=');
        // Lines without '=' or with an empty key are skipped. Only the first '=' splits, so a
        // value may contain more of them, and a repeated key keeps its last value.
        if (eq != std::string_view::npos && eq > 0)
            values[std::string (line.substr (0, eq))] = std::string (trim (line.substr (eq + 1)));
        if (end == std::string_view::npos)
            break;
        text.remove_prefix (end + 1);
    }
    return values;
}

std::optional<std::pair<uint16_t, uint16_t>> parseHidId (std::string_view value)
{
    const auto first = value.find (':');
    const auto second = first == std::string_view::npos ? first : value.find (':', first + 1);
    if (second == std::string_view::npos)
        return std::nullopt;

    // For "0003:00001209:00000014" the colons are at 4 and 13, giving vendor 0x1209 and product
    // 0x0014. A third colon would end up in the product field and fail there.
    const auto vendor = parseHex (value.substr (first + 1, second - first - 1), 8);
    const auto product = parseHex (trim (value.substr (second + 1)), 8);
    if (! vendor || ! product || ! parseHex (value.substr (0, first), 8))
        return std::nullopt;
    // The kernel prints 32-bit fields; USB identities are their low 16 bits.
    return std::make_pair (static_cast<uint16_t> (*vendor & 0xFFFF), static_cast<uint16_t> (*product & 0xFFFF));
}

std::optional<uint16_t> parseHidBus (std::string_view value)
{
    const auto bus = parseHex (value.substr (0, value.find (':')), 8);
    // The whole value has to be well formed, not just its bus field, so a bus is never reported
    // for text that parseHidId refuses.
    if (! bus || *bus > 0xFFFF || ! parseHidId (value))
        return std::nullopt;
    return static_cast<uint16_t> (*bus);
}

// Four digits at most, so the cast loses nothing: "0210" with a newline gives 0x0210, while
// "0x0210" gives nothing.
std::optional<uint16_t> parseHexAttribute (std::string_view text)
{
    const auto value = parseHex (trim (text), 4);
    if (! value)
        return std::nullopt;
    return static_cast<uint16_t> (*value);
}

std::string printableAttribute (std::string_view text)
{
    text = trim (text);
    // One unprintable byte discards the whole text instead of being dropped from it, so two
    // different serials cannot become equal that way.
    for (char c : text)
        if (static_cast<unsigned char> (c) < 0x20 || static_cast<unsigned char> (c) > 0x7e)
            return {};
    return std::string (text);
}

namespace
{
bool isUsbDevice (const fs::path& dir)
{
    const auto uevent = readSmallFile (dir / "uevent");
    if (! uevent)
        return false;
    const auto values = parseUevent (*uevent);
    const auto devtype = values.find ("DEVTYPE");
    return devtype != values.end() && devtype->second == "usb_device";
}

// Compares path text only, so both paths must already be canonical. Below root "/sys",
// "/sys/devices" gives "devices" and the root itself ".", both within; "/" gives ".." and is
// outside.
bool within (const fs::path& dir, const fs::path& root)
{
    const auto relative = dir.lexically_relative (root);
    return ! relative.empty() && *relative.begin() != "..";
}
} // namespace

std::string usbDeviceAbove (const std::string& path, const std::string& sysfsRoot)
{
    std::error_code error;
    const fs::path root = fs::weakly_canonical (sysfsRoot, error);
    // Entries under class/net are usually links; without resolving them, parent_path would climb
    // through class/net instead of the device tree.
    fs::path dir = fs::canonical (path, error);
    if (error)
        return {};
    for (int depth = 0; depth < 64 && ! dir.empty() && dir != dir.root_path() && within (dir, root);
         ++depth, dir = dir.parent_path())
        if (isUsbDevice (dir))
            return dir.string();
    return {};
}

std::string findNetInterface (const std::string& usbSyspath, const std::string& sysfsRoot)
{
    // Needed because usbDeviceAbove gives an empty string for an interface without a USB device,
    // such as loopback, which would then match an empty usbSyspath.
    if (usbSyspath.empty())
        return {};
    std::error_code error;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator (fs::path (sysfsRoot) / "class" / "net", error))
        names.push_back (entry.path().filename().string());
    // Directory order is unspecified; sorting makes the choice repeatable when one device has
    // several interfaces.
    std::sort (names.begin(), names.end());
    for (const auto& name : names)
        if (usbDeviceAbove ((fs::path (sysfsRoot) / "class" / "net" / name).string(), sysfsRoot) == usbSyspath)
            return name;
    return {};
}

std::optional<DeviceIdentity> readHidrawIdentity (const std::string& syspath, const std::string& sysfsRoot)
{
    std::error_code error;
    const fs::path root = fs::weakly_canonical (sysfsRoot, error);
    fs::path dir = fs::canonical (syspath, error);
    if (error)
        return std::nullopt;

    // Stays empty until the HID parent is found. This splits the walk into two phases: first
    // HID_ID, then the USB device above it.
    std::optional<DeviceIdentity> identity;
    // Bounded walk: sysfs device paths are far shallower than this.
    for (int depth = 0; depth < 64 && ! dir.empty() && dir != dir.root_path(); ++depth, dir = dir.parent_path())
    {
        // Never read above the tree that was asked about.
        const auto relative = dir.lexically_relative (root);
        if (relative.empty() || *relative.begin() == "..")
            break;

        const auto uevent = readSmallFile (dir / "uevent");
        if (! uevent)
            continue;
        const auto values = parseUevent (*uevent);

        if (! identity)
        {
            auto hidId = values.find ("HID_ID");
            if (hidId == values.end())
                continue;
            // A device on another bus may still sit below a USB device
            // (a Bluetooth adapter on USB): its bus decides, not the tree.
            const auto ids = parseHidId (hidId->second);
            if (! ids)
                continue;
            // Ends the walk with no identity, so that a USB adapter further up is not taken for
            // the device.
            if (parseHidBus (hidId->second) != busUsb)
                break;
            identity = DeviceIdentity {};
            identity->vendorId = ids->first;
            identity->productId = ids->second;
            continue;
        }

        auto devtype = values.find ("DEVTYPE");
        if (devtype != values.end() && devtype->second == "usb_device")
        {
            if (auto text = readSmallFile (dir / "bcdDevice"))
                if (auto bcd = parseHexAttribute (*text))
                    identity->versionNumber = *bcd;
            if (auto text = readSmallFile (dir / "serial"))
                identity->serial = printableAttribute (*text);
            // The folder name is the place on the USB tree, such as "1-2.3". Stopping at the
            // nearest device keeps a hub above it from replacing these values.
            identity->usbPath = dir.filename().string();
            identity->usbSyspath = dir.string();
            break;
        }
    }
    return identity;
}
} // namespace qvl::hid
