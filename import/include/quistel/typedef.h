// byte_t: the type of raw bytes on the wire, for the relays' receive and
// send buffers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Quistel {
using byte_t = std::uint8_t;
}  // namespace Quistel
