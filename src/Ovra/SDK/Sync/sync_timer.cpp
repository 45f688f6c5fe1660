/*
 * Runs the on_timer thread. start stops any running thread, clears stopping_ and launches run with
 * the clamped period. stop sets stopping_ under mutex_ and notifies, so the waiting thread wakes
 * however far off its deadline is, then joins it. run holds mutex_ only while it waits, never
 * during sync.
 */
#include "sync_timer.h"

#include <chrono>
#include <cmath>
#include <limits>

namespace Ovra35 {

double sync_timer::period_of(double interval) {
    if (std::isnan(interval) || interval <= 0) return c_min_period;
    if (interval < c_min_period) return c_min_period;
    if (interval > c_max_period) return std::numeric_limits<double>::infinity();
    return interval;
}

void sync_timer::start(double interval, std::function<void()> sync) {
    stop();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = false;
    }
    const double period = period_of(interval);
    thread_ = std::thread([this, period, sync = std::move(sync)] { run(period, sync); });
}

void sync_timer::stop() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void sync_timer::run(double period, const std::function<void()>& sync) {
    using clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lock(mutex_);
    if (std::isinf(period)) {
        wake_.wait(lock, [this] { return stopping_; });
        return;
    }
    const auto step = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(period));
    auto deadline = clock::now() + step;
    for (;;) {
        if (wake_.wait_until(lock, deadline, [this] { return stopping_; })) return;
        lock.unlock();
        sync();
        lock.lock();
        // The next deadline still ahead: periods a slow sync overran are skipped.
        const auto now = clock::now();
        deadline += step;
        // Example: with a step of 1 s and a deadline of 10 s, a sync that returns at 12.5 s moves
        // the deadline to 11, then adds 2 steps (1.5 / 1 truncates to 1, plus 1), giving 13.
        if (deadline <= now) deadline += step * ((now - deadline) / step + 1);
    }
}

}  // namespace Ovra35
