// Waiting in tests: poll a condition with a generous deadline, never sleep
// for a fixed time and hope; and the message memory at rest.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <thread>

#include "Ovra/Memory/ovra_memory.h"

namespace Ovra35 {
namespace test {

// Waits until `pred` holds, polling, for at most `seconds`; the result is
// `pred` at the end.
template <class Pred>
bool eventually(Pred pred, double seconds = 20) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The message memory once nothing is in flight: the least seen over a short
// while (a message still being handled, sent or received holds its blocks
// briefly).
inline std::size_t settled_memory() {
    std::size_t least = gp_memory->get_alloc_total();
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (std::chrono::steady_clock::now() < end) {
        least = std::min(least, gp_memory->get_alloc_total());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return least;
}

}  // namespace test
}  // namespace Ovra35
