// Pipe order among the workers: every worker waits in the pipe on its own,
// and the workers then fix the places of their messages (serial queue,
// adapter, error reply) one at a time in the order the pipe handed them out.
//
// A worker that took message n out of the pipe holds turn n; turn n begins
// once turn n - 1 has ended. So the messages of one address reach their
// serial queue in arrival order, while no worker holds anything across the
// wait for the next message. Every turn that begins must end (the Turn
// guard ends it at the latest when it goes out of scope), or the workers
// behind it wait for ever.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include <quistel/_spin.h>

namespace Ovra35 {

class Pipe_order {
public:
    // Turn `ordinal`: begins when constructed, ends at unlock() or at the end
    // of its scope.
    class Turn {
    public:
        Turn(Pipe_order& order, std::uint64_t ordinal) : order_(&order), ordinal_(ordinal) { order.begin(ordinal); }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn() { unlock(); }
        void unlock() {
            if (order_) order_->end(ordinal_);
            order_ = nullptr;
        }

    private:
        Pipe_order* order_;
        std::uint64_t ordinal_;
    };

private:
    void begin(std::uint64_t ordinal) {
        if (next_.load(std::memory_order_acquire) == ordinal) return;
        // The turn before is short (no callback runs in it): watch for its end.
        if (qs_spin_until([&] { return next_.load(std::memory_order_acquire) == ordinal; },
                          std::chrono::microseconds(20)))
            return;
        std::unique_lock<std::mutex> guard(mutex_);
        ++waiters_;
        ended_.wait(guard, [&] { return next_.load(std::memory_order_acquire) == ordinal; });
        --waiters_;
    }

    void end(std::uint64_t ordinal) {
        bool wake;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            next_.store(ordinal + 1, std::memory_order_release);
            wake = waiters_ > 0;
        }
        if (wake) ended_.notify_all();
    }

    std::atomic<std::uint64_t> next_{0};  // the turn that may begin
    std::mutex mutex_;                    // guards waiters_; next_ changes under it
    std::condition_variable ended_;
    int waiters_ = 0;
};

}  // namespace Ovra35
