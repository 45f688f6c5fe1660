// Deferred wake-ups: a thread that queues elements for workers may owe the
// wake-up of a blocked worker instead of paying it at once, for as long as
// the workers already out with an element keep coming back for more.
//
// A worker busy with an element usually comes back to its pipe within
// microseconds and takes the next one itself. Waking a blocked worker for
// that element costs the sender a system call (on a relay thread, the one
// thread every message passes) and the woken worker, on a virtual machine,
// tens of microseconds until it runs; mostly the busy worker would have
// been there first. Worse, a burst spread over many workers makes each
// message of a serial address wait for the worker of the message before it
// (see the processor's pipe order), at a wake-up each. A thread that opts
// in, by keeping a Qs_wake_debt for as long as it sends, lets the pipe
// record a wake-up as owed instead when some worker is coming back to it
// anyway (Nonshared_pipe::eproc_send_deferrable).
//
// The owing thread reviews its debts when they are due (c_grace after they
// were recorded), while it runs (review_due) and instead of sleeping for
// longer (review). A pipe
// whose workers took an element since the debt was recorded is still being
// served: it is owed again, for another grace. A pipe whose workers took
// nothing (they are all in callbacks that wait for something) gets a
// blocked worker woken for every element still queued. So a message waits
// for a worker stuck in a callback c_grace at most, and a burst of short
// callbacks stays with the workers that are already running. settle_all
// pays every debt at once; the destructor does, so that nothing stays owed
// when the thread ends.
//
// Only a thread whose loop is built that way may opt in. The pipes owed must
// outlive the debt.
#pragma once

#include <chrono>

namespace Quistel {

class Qs_wake_debt {
public:
    static constexpr std::chrono::microseconds c_grace{20};
    // Pays or renews the debt to `pipe`: `final` pays it whatever the
    // workers do; otherwise the pipe may owe itself to `debt` again.
    using settle_fn = void (*)(void* pipe, Qs_wake_debt* debt, bool final);

    Qs_wake_debt() : outer_(slot()) { slot() = this; }
    ~Qs_wake_debt() {
        settle_all();
        slot() = outer_;
    }
    Qs_wake_debt(const Qs_wake_debt&) = delete;
    Qs_wake_debt& operator=(const Qs_wake_debt&) = delete;

    // The calling thread's debt, or null when it has not opted in.
    static Qs_wake_debt* current() { return slot(); }

    // Records a wake-up owed to `pipe`, which `settle` pays, due after
    // `grace`. False when there is no room: the caller wakes at once.
    bool owe(void* pipe, settle_fn settle, std::chrono::nanoseconds grace = c_grace) {
        if (owes_to(pipe)) return true;
        if (count_ == c_room) return false;
        const auto due = std::chrono::steady_clock::now() + grace;
        if (count_ == 0 || due < due_) due_ = due;
        debts_[count_++] = Debt{pipe, settle};
        return true;
    }

    bool owes() const { return count_ > 0; }
    bool owes_to(const void* pipe) const {
        for (int i = 0; i < count_; ++i)
            if (debts_[i].pipe == pipe) return true;
        return false;
    }

    // The time until the first debt is due (zero when it is, or when
    // nothing is owed).
    std::chrono::nanoseconds left() const {
        if (count_ == 0) return std::chrono::nanoseconds(0);
        const auto rest = due_ - std::chrono::steady_clock::now();
        return rest.count() > 0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(rest)
                                : std::chrono::nanoseconds(0);
    }

    // Reviews every debt once the first is due.
    void review_due() {
        if (count_ > 0 && left().count() == 0) review();
    }
    // Every debt now: paid, or owed again (with a new grace) to a pipe whose
    // workers are still coming back.
    void review() { pay(false); }
    // Pays every debt now.
    void settle_all() { pay(true); }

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

    void pay(bool final) {
        // The list is emptied first, so that each debt is paid once, and a
        // pipe owed again starts a new grace.
        Debt owed[c_room];
        const int count = count_;
        for (int i = 0; i < count; ++i) owed[i] = debts_[i];
        count_ = 0;
        for (int i = 0; i < count; ++i) owed[i].settle(owed[i].pipe, this, final);
    }

    Qs_wake_debt* const outer_;
    Debt debts_[c_room] = {};
    int count_ = 0;
    std::chrono::steady_clock::time_point due_{};  // when the first debt is due
};

}  // namespace Quistel
