// IPv4 address helpers.
#pragma once

#include <cstdint>

namespace Quistel {

// The address a.b.c.d as the system's inet_addr gives it: the four bytes in
// network order in memory (a first).
constexpr std::uint32_t qs_ip4(unsigned a, unsigned b, unsigned c, unsigned d) {
    return static_cast<std::uint32_t>((a & 0xFFu) | ((b & 0xFFu) << 8) | ((c & 0xFFu) << 16) | ((d & 0xFFu) << 24));
}

}  // namespace Quistel
