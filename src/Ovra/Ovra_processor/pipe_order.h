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
#include <cstddef>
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
    // Waiters for turns that are c_slots apart share a slot; the workers are
    // far fewer, so a turn's end wakes the one worker whose turn begins.
    static constexpr std::size_t c_slots = 64;
    struct Slot {
        std::condition_variable began;
        std::atomic<int> waiters{0};
    };

    void begin(std::uint64_t ordinal) {
        if (next_.load(std::memory_order_acquire) == ordinal) return;
        // The turn before is short (no callback runs in it): watch for its end.
        if (qs_spin_until([&] { return next_.load(std::memory_order_acquire) == ordinal; },
                          std::chrono::microseconds(20)))
            return;
        Slot& slot = slots_[ordinal % c_slots];
        std::unique_lock<std::mutex> guard(mutex_);
        // Counted before the turn is looked at (both sequentially
        // consistent, as in end): either end sees this waiter or the wait
        // sees the turn.
        slot.waiters.fetch_add(1, std::memory_order_seq_cst);
        slot.began.wait(guard, [&] { return next_.load(std::memory_order_seq_cst) == ordinal; });
        slot.waiters.fetch_sub(1, std::memory_order_relaxed);
    }

    // Without a waiter for the next turn, ending a turn takes no lock.
    void end(std::uint64_t ordinal) {
        next_.store(ordinal + 1, std::memory_order_seq_cst);
        Slot& slot = slots_[(ordinal + 1) % c_slots];
        if (slot.waiters.load(std::memory_order_seq_cst) == 0) return;
        // A waiter holds mutex_ from its count until it sleeps: once the
        // lock is had, it sleeps and the notice reaches it.
        { std::lock_guard<std::mutex> passed(mutex_); }
        slot.began.notify_all();
    }

    std::atomic<std::uint64_t> next_{0};  // the turn that may begin
    std::mutex mutex_;                    // held by a waiter from its count to its sleep
    Slot slots_[c_slots];
};

}  // namespace Ovra35
