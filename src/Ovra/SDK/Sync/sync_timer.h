// The timer thread of a command proxy or an information stub under
// on_timer: calls its sync once per period until it is stopped.
//
// A stop (a new model, the destruction of the interface) wakes the thread at
// once through a condition variable, whatever the period, and joins it; the
// caller holds no processor lock, and the sync takes what it needs itself.
// Deadlines advance by whole periods from the first one, so the period does
// not drift with the time a sync takes; periods missed while a sync was slow
// are skipped, not made up in a burst.
//
// Periods: NaN, zero and negative intervals are clamped to c_min_period, so
// that the thread never spins and never floods its connection; intervals
// beyond c_max_period, infinity included, never come due (only a stop ends
// the wait), so no deadline is computed that would overflow the clock.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace Ovra35 {

class sync_timer {
public:
    static constexpr double c_min_period = 0.001;  // seconds
    static constexpr double c_max_period = 1e9;    // seconds, about 31 years

    sync_timer() = default;
    sync_timer(const sync_timer&) = delete;
    sync_timer& operator=(const sync_timer&) = delete;
    ~sync_timer() { stop(); }

    // The period a given interval runs at (infinite for "never").
    static double period_of(double interval);

    // Stops a running thread, then starts one calling `sync` every period of
    // `interval`. Not from the timer's own sync.
    void start(double interval, std::function<void()> sync);
    // Wakes the thread and joins it; nothing when none runs. Returns within
    // the time of one sync call, whatever the period.
    void stop();
    bool running() const { return thread_.joinable(); }

private:
    void run(double period, const std::function<void()>& sync);

    std::mutex mutex_;  // guards stopping_; leaf lock, never held across sync
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;  // started and joined by the owner's thread only
};

}  // namespace Ovra35
