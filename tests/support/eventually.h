// Waiting in tests for a condition of other threads or processes: poll it
// with a generous deadline, never sleep for a fixed time and hope. Standard
// headers only, so that tests that see the library as an application does
// (public headers only) wait the same way; test_wait.h adds the waits for the
// message memory.
#pragma once

#include <chrono>
#include <thread>

namespace Ovra35 {
namespace test {

// The deadline of a wait that covers no bound of the library: generous, for
// a loaded machine and the sanitizers.
constexpr double c_eventually_seconds = 20;

// Waits until `pred` holds, polling, for at most `seconds`; the result is
// `pred` at the end.
template <class Pred>
bool eventually(Pred pred, double seconds = c_eventually_seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace test
}  // namespace Ovra35
