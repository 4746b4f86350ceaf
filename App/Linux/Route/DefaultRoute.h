#pragma once
// Whether this network namespace has a default route, IPv4 or IPv6: the one
// condition under which traffic to the display unit's private addresses
// could leave the machine.

namespace qvl::platform
{
bool hasDefaultRoute();
} // namespace qvl::platform
