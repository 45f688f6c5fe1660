// Waiting in tests: poll a condition with a generous deadline (eventually.h),
// never sleep for a fixed time and hope; and the message memory at rest.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <map>
#include <thread>

#include "Ovra/Memory/ovra_memory.h"
#include "eventually.h"

namespace Ovra35 {
namespace test {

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

// The message memory at rest over the real relay: the value it holds for
// most of a short while. The least (settled_memory) can be a block below
// rest there: a connection's reader hands its header block over with each
// message it delivers and takes a new one just after, and on a busy machine
// the worker that handles the message may free it before the relay's thread
// has taken the new one. Messages in flight raise it briefly; neither moves
// the value held most of the time.
inline std::size_t resting_memory() {
    using clock = std::chrono::steady_clock;
    std::map<std::size_t, clock::duration> held;
    std::size_t value = gp_memory->get_alloc_total();
    auto since = clock::now();
    const auto end = since + std::chrono::milliseconds(200);
    while (since < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const auto now = clock::now();
        held[value] += now - since;
        value = gp_memory->get_alloc_total();
        since = now;
    }
    return std::max_element(held.begin(), held.end(),
                            [](const auto& a, const auto& b) { return a.second < b.second; })
        ->first;
}

}  // namespace test
}  // namespace Ovra35
