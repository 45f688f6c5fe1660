// The maker's trace hook: a point the code calls where a trace may be
// attached while debugging. It does nothing.
#pragma once

namespace Quistel {
inline void qs_nop() {}
}  // namespace Quistel

using Quistel::qs_nop;
