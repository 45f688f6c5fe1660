// Adaptive hand-offs: a thread about to block for a step that usually comes
// within microseconds (a worker waiting for the next message, a caller for
// its reply, a relay thread for its sockets) first watches for it on its
// own CPU.
//
// Waking a blocked thread costs a system call on the waking side and, on a
// virtual machine, tens of microseconds until the woken thread runs again on
// another CPU. A short, bounded spin avoids both when the step comes soon.
// Spinning only pays off with CPUs to spare, so the spinners of a process
// share a budget of slots: half of the CPUs it may run on, less one
// (8 CPUs: 3 spinners; 4 CPUs: 1; two CPUs or fewer: none), and never more
// than the CPUs that the machine's other runnable threads leave free. A
// thread that finds no free slot blocks at once. A spinning thread yields
// its CPU every few microseconds, so that it never keeps a ready thread of
// the same CPU waiting for long.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

#if defined(__linux__)
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#endif

namespace Quistel {

// The CPUs this process may run on (its affinity mask on Linux).
inline unsigned qs_usable_cpus() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
#endif
    return std::thread::hardware_concurrency();
}

inline unsigned qs_usable_cpus_cached() {
    static const unsigned cpus = qs_usable_cpus();
    return cpus;
}

// How many threads of the process may spin at once at most; 0 turns
// spinning off.
inline int qs_spin_slots() {
    static const int slots = [] {
        const unsigned cpus = qs_usable_cpus_cached();
        return cpus <= 2 ? 0 : static_cast<int>((cpus - 1) / 2);
    }();
    return slots;
}

// The threads of the process spinning now, at every call site.
inline std::atomic<int>& qs_spinners() {
    static std::atomic<int> spinning{0};
    return spinning;
}

// The threads of the whole machine that are running or ready to run, as of
// at most c_sample_period ago (Linux; elsewhere none are counted). Spinning
// on a machine whose CPUs are all taken only delays the threads that would
// bring the awaited step.
class Qs_machine_load {
public:
    static constexpr std::chrono::milliseconds c_sample_period{50};

    // `own_spinners`: this process's spinning threads, which the sample
    // counts as running but which would stop spinning to make room.
    static int runnable(int own_spinners) {
        static std::atomic<std::int64_t> sampled_at{-1};
        static std::atomic<int> runnable_others{0};
        const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count();
        std::int64_t at = sampled_at.load(std::memory_order_relaxed);
        const std::int64_t period = std::chrono::nanoseconds(c_sample_period).count();
        if ((at < 0 || now - at >= period) && sampled_at.compare_exchange_strong(at, now))
            runnable_others.store(read_runnable() - own_spinners, std::memory_order_relaxed);
        return runnable_others.load(std::memory_order_relaxed);
    }

private:
    static int read_runnable() {
#if defined(__linux__)
        // "0.50 0.40 0.30 running/total last-pid"; read without the C
        // library's buffered files, which would allocate.
        char text[128];
        const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return 0;
        const ssize_t n = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        if (n <= 0) return 0;
        text[n] = 0;
        const char* p = text;
        for (int spaces = 0; *p && spaces < 3; ++p)
            if (*p == ' ') ++spaces;
        return std::atoi(p);
#else
        return 0;
#endif
    }
};

inline void qs_cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// A spinner offers its CPU to other ready threads this often. The scheduler
// may place a woken thread (often the very one that brings the awaited step)
// on the spinner's CPU and, without preempting the spinner, leave it waiting
// there until the spin ends: without the yield a call's round trip took the
// whole spin bound more than half of the time.
constexpr std::chrono::microseconds c_yield_period{2};

inline void qs_yield_cpu() {
#if defined(__linux__)
    sched_yield();
#else
    std::this_thread::yield();
#endif
}

// Spins until `ready()` holds or `bound` has passed, when a spin slot is
// free; returns ready()'s last value (false at once without a slot). The
// caller then blocks as it would have without the spin, so the spin changes
// only how soon it sees the step, never what it sees.
template <class Ready>
bool qs_spin_until(Ready ready, std::chrono::nanoseconds bound) {
    std::atomic<int>& spinning = qs_spinners();
    int slots = qs_spin_slots();
    if (slots == 0) return false;
    int now = spinning.load(std::memory_order_relaxed);
    // No more spinners than CPUs left free by everything else that runs
    // (the sampling thread counts among it: the estimate errs low).
    const int free_cpus = static_cast<int>(qs_usable_cpus_cached()) - Qs_machine_load::runnable(now);
    if (free_cpus < slots) slots = free_cpus;
    do {
        if (now >= slots) return false;
    } while (!spinning.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
    bool done = false;
    auto now_time = std::chrono::steady_clock::now();
    const auto end = now_time + bound;
    auto next_yield = now_time + c_yield_period;
    for (unsigned i = 1;; ++i) {
        if (ready()) {
            done = true;
            break;
        }
        qs_cpu_relax();
        if (i % 16 != 0) continue;
        now_time = std::chrono::steady_clock::now();
        if (now_time >= end) break;
        if (now_time >= next_yield) {
            qs_yield_cpu();
            next_yield = now_time + c_yield_period;
        }
    }
    spinning.fetch_sub(1, std::memory_order_relaxed);
    return done;
}

}  // namespace Quistel

using Quistel::qs_spin_until;
