// Deferred wake-ups: a thread that queues elements for workers may, for a
// few microseconds, owe the wake-up of a blocked worker instead of paying it
// at once.
//
// A worker busy with an element usually comes back to its pipe within
// microseconds and takes the next one itself. Waking a blocked worker for
// that element costs the sender a system call (on a relay thread, the one
// thread every message passes) and the woken worker, on a virtual machine,
// tens of microseconds until it runs; mostly the busy worker would have
// been there first. A thread that opts in, by keeping a Qs_wake_debt for
// as long as it sends, lets the pipe record a wake-up as owed instead when
// the workers out with an element are enough to come back for the queued
// ones (Nonshared_pipe::eproc_send_deferrable). Settling a debt wakes a
// blocked worker for every element still queued that no watching worker
// will take.
//
// The owing thread settles its debts once the oldest is c_grace old, while
// it runs, and all of them before it sleeps for longer and before it ends
// (so a worker that never comes back, in a callback that waits for
// something, delays the next element by c_grace at most). Only a thread
// whose loop is built that way may opt in. The pipes owed must outlive the
// debt.
#pragma once

#include <chrono>

namespace Quistel {

class Qs_wake_debt {
public:
    static constexpr std::chrono::microseconds c_grace{20};
    using settle_fn = void (*)(void* pipe);

    Qs_wake_debt() : outer_(slot()) { slot() = this; }
    ~Qs_wake_debt() {
        settle_all();
        slot() = outer_;
    }
    Qs_wake_debt(const Qs_wake_debt&) = delete;
    Qs_wake_debt& operator=(const Qs_wake_debt&) = delete;

    // The calling thread's debt, or null when it has not opted in.
    static Qs_wake_debt* current() { return slot(); }

    // Records a wake-up owed to `pipe`, which `settle(pipe)` pays. False
    // when there is no room: the caller wakes at once.
    bool owe(void* pipe, settle_fn settle) {
        for (int i = 0; i < count_; ++i)
            if (debts_[i].pipe == pipe) return true;
        if (count_ == c_room) return false;
        if (count_ == 0) since_ = std::chrono::steady_clock::now();
        debts_[count_++] = Debt{pipe, settle};
        return true;
    }

    bool owes() const { return count_ > 0; }

    // The time until the oldest debt is due (zero when it is, or when
    // nothing is owed).
    std::chrono::nanoseconds left() const {
        if (count_ == 0) return std::chrono::nanoseconds(0);
        const auto rest = since_ + c_grace - std::chrono::steady_clock::now();
        return rest.count() > 0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(rest)
                                : std::chrono::nanoseconds(0);
    }

    // Settles every debt once the oldest is due.
    void settle_due() {
        if (count_ > 0 && left().count() == 0) settle_all();
    }

    void settle_all() {
        // The list is emptied first, so that each debt is paid once.
        const int count = count_;
        count_ = 0;
        for (int i = 0; i < count; ++i) debts_[i].settle(debts_[i].pipe);
    }

private:
    struct Debt {
        void* pipe;
        settle_fn settle;
    };
    static constexpr int c_room = 4;

    static Qs_wake_debt*& slot() {
        thread_local Qs_wake_debt* current = nullptr;
        return current;
    }

    Qs_wake_debt* const outer_;
    Debt debts_[c_room] = {};
    int count_ = 0;
    std::chrono::steady_clock::time_point since_{};
};

}  // namespace Quistel
