// Waiting in the SDK's tests: the shared waits of tests/support, under the
// names the event, command and information tests use; and the thread's last
// error that an on_unlink sees.
#pragma once

#include "Ovra/SDK/ovra.h"
#include "test_wait.h"

namespace sdk_test {

using Ovra35::test::eventually;
using Ovra35::test::resting_memory;
using Ovra35::test::settled_memory;

// The thread's last error, as get_last_error gives it in the Linux build
// (the Windows build does not export get_last_error).
inline Ovra35::ovra_err_t last_error() { return Ovra35::g_last_error; }

}  // namespace sdk_test
