/*
 * Scans the kernel's IPv4 route table, then its IPv6 one, and stops at the first default route. A
 * table that cannot be opened yields no lines and so counts as having none.
 */
#include "Linux/Route/DefaultRoute.h"

#include <fstream>
#include <sstream>
#include <string>

namespace qvl::platform
{
// A default route in /proc/net/route (destination 00000000) or
// /proc/net/ipv6_route (destination ::/0).
bool hasDefaultRoute()
{
    std::ifstream v4 ("/proc/net/route");
    std::string line;
    std::getline (v4, line); // header
    while (std::getline (v4, line))
    {
        std::istringstream fields (line);
        std::string iface, destination;
        if (fields >> iface >> destination && destination == "00000000")
            return true;
    }
    std::ifstream v6 ("/proc/net/ipv6_route");
    while (std::getline (v6, line))
    {
        std::istringstream fields (line);
        std::string destination, prefix;
        // The address is written as 32 hex digits without colons, the prefix length as two.
        if (fields >> destination >> prefix && destination == std::string (32, '0') && prefix == "00")
        {
            std::string source, sourcePrefix, nextHop, metric, refs, use, flags, device;
            // The device is the last column, so the ones between are read only to reach it. A
            // default entry on the loopback device does not lead out of the machine.
            if (fields >> source >> sourcePrefix >> nextHop >> metric >> refs >> use >> flags >> device && device != "lo")
                return true;
        }
    }
    return false;
}
} // namespace qvl::platform
