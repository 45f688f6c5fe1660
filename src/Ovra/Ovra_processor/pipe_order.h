// Pipe order among the workers: every worker waits in the pipe on its own,
// and the messages that must keep the pipe's order (those for an address
// with a serial queue) reach their queue one at a time, in the order the
// pipe handed them out.
//
// A worker that took message n out of the pipe holds ticket n. Turn n begins
// once every ticket before n has ended; so the messages of one serial address
// reach their queue in arrival order, while no worker holds anything across
// the wait for the next message. A message that needs no place in a queue
// (its address is processed in parallel, it has expired, its target is
// unknown) ends its ticket early, without waiting for its turn: its worker
// goes on beside the ones before it. Every ticket must end (the Ticket guard
// ends it at the latest when it goes out of scope), or the turns behind it
// wait for ever.
//
// Locks: ended_lock_ guards the record of tickets ended early and the
// advance of next_; mutex_ is held by a waiter from its count to its sleep.
// Each is taken alone, and nothing waits while holding either.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include <quistel/_adaptive_mutex.h>
#include <quistel/_spin.h>

namespace Ovra35 {

class Pipe_order {
public:
    // Ticket `ordinal`: ends at end() or at the end of its scope, after its
    // turn (wait_turn) or early.
    class Ticket {
    public:
        Ticket(Pipe_order& order, std::uint64_t ordinal) : order_(&order), ordinal_(ordinal) {}
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket() { end(); }
        // Waits until every ticket before this one has ended; false when it
        // had not begun yet (the ticket before was still open).
        bool wait_turn() { return order_ == nullptr || order_->begin(ordinal_); }
        void end() {
            if (order_) order_->finish(ordinal_);
            order_ = nullptr;
        }

    private:
        Pipe_order* order_;
        std::uint64_t ordinal_;
    };

    // A ticket whose turn begins when it is constructed; unlock() ends it.
    class Turn : public Ticket {
    public:
        Turn(Pipe_order& order, std::uint64_t ordinal) : Ticket(order, ordinal) { wait_turn(); }
        void unlock() { end(); }
    };

    // `window`: how many tickets past the oldest open one may end early
    // before the next early end waits for the oldest to end.
    explicit Pipe_order(std::size_t window = c_default_window) : ended_early_(window, false) {}
    Pipe_order(const Pipe_order&) = delete;
    Pipe_order& operator=(const Pipe_order&) = delete;

    static constexpr std::size_t c_default_window = 4096;

private:
    // Waiters for turns that are c_slots apart share a slot; the workers are
    // far fewer, so an advance wakes the one worker whose turn begins.
    static constexpr std::size_t c_slots = 64;
    struct Slot {
        std::condition_variable began;
        std::atomic<int> waiters{0};
    };

    bool has_begun(std::uint64_t ordinal) const { return next_.load(std::memory_order_seq_cst) == ordinal; }

    bool begin(std::uint64_t ordinal) {
        if (has_begun(ordinal)) return true;
        // The tickets before are short (no callback runs under one): watch
        // for their end.
        if (qs_spin_until([&] { return has_begun(ordinal); }, std::chrono::microseconds(20))) return false;
        Slot& slot = slots_[ordinal % c_slots];
        std::unique_lock<std::mutex> guard(mutex_);
        // Counted before the turn is looked at (both sequentially
        // consistent, as in wake_turn): either the advance sees this waiter
        // or the wait sees the turn.
        slot.waiters.fetch_add(1, std::memory_order_seq_cst);
        slot.began.wait(guard, [&] { return has_begun(ordinal); });
        slot.waiters.fetch_sub(1, std::memory_order_relaxed);
        return false;
    }

    void finish(std::uint64_t ordinal) {
        std::uint64_t next = 0;
        {
            std::unique_lock<Quistel::Adaptive_mutex> ended(ended_lock_);
            next = next_.load(std::memory_order_relaxed);
            if (ordinal != next) {
                // Early: recorded until the tickets before it have ended. A
                // full record waits for the oldest open ticket (its worker
                // goes on without waiting for anything this one holds).
                if (ordinal - next >= ended_early_.size()) {
                    ended.unlock();
                    wait_for_room(ordinal);
                    ended.lock();
                    next = next_.load(std::memory_order_relaxed);
                }
                if (ordinal != next) {
                    ended_early_[ordinal % ended_early_.size()] = true;
                    return;
                }
            }
            // The oldest open ticket ends: next_ passes it and every ticket
            // right after it that ended early.
            const std::size_t window = ended_early_.size();
            for (++next; ended_early_[next % window]; ++next) ended_early_[next % window] = false;
            next_.store(next, std::memory_order_seq_cst);
        }
        wake_turn(next);
        if (room_waiters_.load(std::memory_order_seq_cst) != 0) {
            { std::lock_guard<std::mutex> passed(mutex_); }
            room_.notify_all();
        }
    }

    // Without a waiter for the turn that began, an advance takes no lock.
    void wake_turn(std::uint64_t next) {
        Slot& slot = slots_[next % c_slots];
        if (slot.waiters.load(std::memory_order_seq_cst) == 0) return;
        // A waiter holds mutex_ from its count until it sleeps: once the
        // lock is had, it sleeps and the notice reaches it.
        { std::lock_guard<std::mutex> passed(mutex_); }
        slot.began.notify_all();
    }

    void wait_for_room(std::uint64_t ordinal) {
        std::unique_lock<std::mutex> guard(mutex_);
        room_waiters_.fetch_add(1, std::memory_order_seq_cst);
        room_.wait(guard, [&] { return ordinal - next_.load(std::memory_order_seq_cst) < ended_early_.size(); });
        room_waiters_.fetch_sub(1, std::memory_order_relaxed);
    }

    std::atomic<std::uint64_t> next_{0};  // the oldest ticket not ended: its turn may begin
    Quistel::Adaptive_mutex ended_lock_;
    std::vector<bool> ended_early_;  // under ended_lock_: tickets past next_ that ended, by ordinal mod size
    std::mutex mutex_;               // held by a waiter from its count to its sleep
    Slot slots_[c_slots];
    std::condition_variable room_;  // an early end waits here for room in ended_early_
    std::atomic<int> room_waiters_{0};
};

}  // namespace Ovra35
