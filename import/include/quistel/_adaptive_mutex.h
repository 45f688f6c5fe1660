// Adaptive_mutex: a mutex for locks held a few instructions at a time (the
// Linux relay's send queues and connection table, the pipe order's record of
// ended tickets, the kept memory blocks), tried in a short spin before the
// thread blocks.
//
// Blocking on a lock whose holder is about to let go costs a context switch
// and, on a virtual machine, tens of microseconds until the blocked thread
// runs again; the holder of such a lock lets go within a microsecond or two.
// The spin is bounded by a count of attempts, not by the spin budget of
// _spin.h: it is far shorter than the hand-offs that budget shares out.
#pragma once

#include <mutex>

#include "_spin.h"

namespace Quistel {

class Adaptive_mutex {
public:
    Adaptive_mutex() = default;
    Adaptive_mutex(const Adaptive_mutex&) = delete;
    Adaptive_mutex& operator=(const Adaptive_mutex&) = delete;

    void lock() {
        if (mutex_.try_lock()) return;
        // On two CPUs or fewer the holder may be waiting for this very CPU.
        if (qs_spin_slots() > 0) {
            for (int i = 0; i < c_attempts; ++i) {
                qs_cpu_relax();
                if (mutex_.try_lock()) return;
            }
        }
        mutex_.lock();
    }
    bool try_lock() { return mutex_.try_lock(); }
    void unlock() { mutex_.unlock(); }

private:
    // About two microseconds of pause instructions and lock attempts.
    static constexpr int c_attempts = 64;
    std::mutex mutex_;
};

}  // namespace Quistel
