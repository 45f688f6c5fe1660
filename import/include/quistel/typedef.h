// The maker's scalar helpers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Quistel {
using byte_t = std::uint8_t;
}  // namespace Quistel
