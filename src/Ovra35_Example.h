// The example's flow: one Stub and one Proxy in this process, the stub
// found by its name, every kind of both interfaces driven in passes, every
// step's result printed.
#pragma once

// The whole flow. Returns 0. The Linux library exports it too.
#if defined(_WIN32)
int test();
#else
__attribute__((visibility("default"))) int test();
#endif

namespace example_flow {

// The flow, with the stub in this process or (with_stub false: the proxy-only
// program) in another one. Returns 0.
int run(bool with_stub);

}  // namespace example_flow
