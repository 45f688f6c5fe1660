// Library entry, internal side: the per-thread last error.
#pragma once

#include <Ovra35/ovra_typedef.h>

namespace Ovra35 {

// The error of the message that triggered the current on_unlink callback of
// a stub; written by the stub adapters just before the callback, read with
// get_last_error. 0 at the start of every thread.
extern thread_local ovra_err_t g_last_error;

}  // namespace Ovra35
