// qs_nop: a call that does nothing, placed where a failure is deliberately
// passed over (a skipped tick, a dropped message), so that a breakpoint or
// a trace can be attached there while debugging.
#pragma once

namespace Quistel {
inline void qs_nop() {}
}  // namespace Quistel

using Quistel::qs_nop;
