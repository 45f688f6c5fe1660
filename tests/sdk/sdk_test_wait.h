// Waiting in the SDK's tests: the shared waits of tests/support, under the
// names the event, command and information tests use.
#pragma once

#include "test_wait.h"

namespace sdk_test {

using Ovra35::test::eventually;
using Ovra35::test::settled_memory;

}  // namespace sdk_test
