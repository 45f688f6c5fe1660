// The loop every TCP thread of the epoll relay runs: events turned into
// steps of the records they name, records visited again before the thread
// waits, the wake-ups of workers it owes, and the timer's turn.
#include <sys/epoll.h>
#include <sys/prctl.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include <quistel/_spin.h>

#include "../relay_wake_debt.h"
#include "epoll_tcp_method.h"

namespace Ovra35 {

// ---- Threads ---------------------------------------------------------------------------

namespace {

struct Visit {
    std::uint64_t id;
    std::uint32_t events;
};

// The records the loop of this thread visits again before it waits.
thread_local std::vector<Visit>* t_visit_again = nullptr;

}  // namespace

void tcp_visit_again(const Tcp_life* life, std::uint32_t events) {
    if (t_visit_again != nullptr) t_visit_again->push_back(Visit{life->id, events});
}

namespace {

// epoll_wait for at most `wait` (a microsecond timeout, which epoll_wait
// cannot express). False, having waited for nothing, where the kernel lacks
// epoll_pwait2 (before Linux 5.11).
bool wait_owing(int epoll_fd, epoll_event* events, int batch, std::chrono::nanoseconds wait, int* n) {
    static std::atomic<bool> missing{false};
    *n = 0;
    if (missing.load(std::memory_order_relaxed)) return false;
    const timespec limit = {static_cast<time_t>(wait.count() / 1000000000),
                            static_cast<long>(wait.count() % 1000000000)};
    *n = epoll_pwait2(epoll_fd, events, batch, &limit, nullptr);
    if (*n < 0 && errno == ENOSYS) {
        missing.store(true, std::memory_order_relaxed);
        *n = 0;
        return false;
    }
    return true;
}

}  // namespace

void run_tcp_epoll_loop(int epoll_fd, tcp_dispatch_t dispatch, Tcp_loop_timer timer, std::chrono::nanoseconds spin) {
    using steady = std::chrono::steady_clock;
    constexpr int c_batch = 16;
    epoll_event events[c_batch];
    std::vector<Visit> again;
    std::vector<Visit> visiting;
    t_visit_again = &again;
    // Wake-ups of workers that the messages this thread hands to the core
    // may owe (relay_wake_debt.h): reviewed within their grace while the
    // loop runs and while it waits, and settled before it sleeps for longer
    // and when it ends.
    Relay_wake_debt debt;
    // The grace is microseconds; the default slack of a sleeping thread's
    // timer (50 µs) would stretch the wait for it several times over.
    prctl(PR_SET_TIMERSLACK, 1000UL);
    struct Reset {
        ~Reset() { t_visit_again = nullptr; }
    } reset;
    // One step for one record, held for the step; a record gone since is skipped.
    auto step = [dispatch](std::uint64_t id, std::uint32_t mask) {
        Tcp_hold hold(id);
        if (hold.get() == nullptr) return;
        try {
            dispatch(hold.get(), mask);
        } catch (...) {
            // A failing step affects its own record only; the thread goes on.
        }
    };
    // The time the timer's work is due; kept while events keep coming, so
    // that a busy set does not put it off.
    bool timer_due = false;
    steady::time_point due{};
    for (;;) {
        const int wait_ms = timer.wait_ms != nullptr ? timer.wait_ms() : -1;
        if (wait_ms < 0) {
            timer_due = false;
        } else if (!timer_due) {
            timer_due = true;
            due = steady::now() + std::chrono::milliseconds(wait_ms);
        }
        int timeout = -1;
        if (timer_due) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - steady::now()).count();
            timeout = left > 0 ? static_cast<int>(left) + 1 : 0;
        }
        if (!again.empty()) timeout = 0;  // steps to finish: only look for events
        int n = 0;
        if (timeout < 0 && spin.count() > 0)
            qs_spin_until(
                [&] {
                    debt.review_due();
                    return (n = epoll_wait(epoll_fd, events, c_batch, 0)) != 0;
                },
                spin);
        // Wake-ups owed: wait for events only until they are due, and review
        // them; they are owed again while the workers keep taking messages
        // (a burst the running workers take without help), and settled
        // before a longer sleep.
        while (n == 0 && timeout != 0 && debt.owes()) {
            if (wait_owing(epoll_fd, events, c_batch, debt.left(), &n)) {
                if (n == 0) debt.review();
            } else {
                debt.settle_all();
            }
        }
        if (n == 0) n = epoll_wait(epoll_fd, events, c_batch, timeout);
        const int err = errno;
        debt.review_due();
        if (n < 0 && err == EINTR) continue;
        if (n < 0 || (n == 0 && !timer_due && again.empty())) return;
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == 0) return;  // the stop event
            step(events[i].data.u64, events[i].events);
        }
        visiting.swap(again);
        for (const Visit& v : visiting) step(v.id, v.events);
        visiting.clear();
        if (timer_due && steady::now() >= due) {
            timer_due = false;
            try {
                timer.on_timeout();
            } catch (...) {
                // As a failing step: the thread goes on.
            }
        }
    }
}

}  // namespace Ovra35
