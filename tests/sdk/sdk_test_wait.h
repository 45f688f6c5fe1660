// Waiting in the SDK's tests: on conditions with a deadline, never on a bare
// sleep, and for the message memory to settle.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <thread>

#include "Ovra/Memory/ovra_memory.h"

namespace sdk_test {

// Polls `pred` until it holds or `seconds` have passed; the result is `pred`
// at the end.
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
// while (a message still being handled by a worker holds its block briefly).
inline std::size_t settled_memory() {
    std::size_t least = Ovra35::gp_memory->get_alloc_total();
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (std::chrono::steady_clock::now() < end) {
        least = std::min(least, Ovra35::gp_memory->get_alloc_total());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return least;
}

}  // namespace sdk_test
