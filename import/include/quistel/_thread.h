// Thread helpers: a timed condition wait that cannot miss its wake-up and
// takes the library's limits in seconds (NaN, zero and limits too large for
// a nanosecond count included), and the disposal of a thread held through a
// pointer.
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace Quistel {

// Limits in seconds that a signed 64-bit nanosecond count cannot hold (or
// that are not a number larger than zero) are handled apart: NaN and
// limits <= 0 do not wait, limits beyond about 9.2e9 s wait without bound.
inline bool qs_limit_is_unbounded(double limit) { return limit >= 9.0e9; }

// Takes the mutex, tests the condition first and waits until it holds or the
// limit (seconds) has run out, waiting again after a wake-up that finds it
// false. Returns no_timeout when the condition holds at the end; a wake-up
// that happens before the wait begins is never lost, because the condition
// is tested under the mutex that the notifier takes to change it.
template <class Predicate>
std::cv_status qs_wait_condition_for(std::condition_variable& cv, std::mutex& mtx, double limit, Predicate pred) {
    std::unique_lock<std::mutex> guard(mtx);
    if (pred()) return std::cv_status::no_timeout;
    if (!(limit > 0)) return std::cv_status::timeout;
    if (qs_limit_is_unbounded(limit)) {
        cv.wait(guard, pred);
        return std::cv_status::no_timeout;
    }
    const auto step = std::chrono::nanoseconds(static_cast<std::int64_t>(limit * 1e9));
    const auto deadline = std::chrono::steady_clock::now() + step;
    return cv.wait_until(guard, deadline, pred) ? std::cv_status::no_timeout : std::cv_status::timeout;
}

// Clears the pointer first, then joins the thread (when joinable) and deletes
// it. A loop that runs while the pointer is set must read it through the
// atomic form below, or use a flag of its own, to see the clearing race-free.
inline void qs_delete_join_thread(std::thread*& thread) {
    std::thread* t = thread;
    thread = nullptr;
    if (!t) return;
    if (t->joinable()) t->join();
    delete t;
}

inline void qs_delete_join_thread(std::atomic<std::thread*>& thread) {
    std::thread* t = thread.exchange(nullptr);
    if (!t) return;
    if (t->joinable()) t->join();
    delete t;
}

}  // namespace Quistel

using Quistel::qs_delete_join_thread;
using Quistel::qs_wait_condition_for;
