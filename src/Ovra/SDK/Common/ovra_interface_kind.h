// How a kind object belongs to its stub or proxy.
#pragma once

#include <cstdint>

namespace Ovra35 {

// c_integrated_interface: the kind class is a base of the application's
// class and shares its one stub or proxy base. c_each_interface: a separate
// kind object attached to an existing stub or proxy object.
enum enum_interface_kind : std::int32_t { c_integrated_interface = 0, c_each_interface = 1 };
using interface_kind_t = enum_interface_kind;

}  // namespace Ovra35
