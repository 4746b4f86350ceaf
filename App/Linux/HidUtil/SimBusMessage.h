#pragma once
// The text messages of the simulated HID bus, as the updater reads them:
//   attach id=<decimal> vendor=0x<hex4> product=0x<hex4> version=0x<hex4> [access=denied]
//          [serial=<text>] [path=<text>] [net=<ifname>]
//   remove id=<decimal>
//   sync
// Fields are separated by one space; unknown fields are ignored; anything
// malformed gives no message.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qvl::hid
{
struct SimBusMessage
{
    enum class Kind { attach, remove, sync };
    Kind kind = Kind::sync;
    uint32_t id = 0;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint16_t version = 0;
    // attach: present, but this user may not open it (no endpoint is sent).
    bool accessDenied = false;
    // attach, optional: the USB serial number, the place on the USB tree
    // ("1-2.3") and the display link's network interface; empty when absent.
    std::string serial;
    std::string path;
    std::string net;
};

std::optional<SimBusMessage> parseSimBusMessage (std::string_view text);
} // namespace qvl::hid
