// Nonshared_pipe: a bounded first-in first-out pipe between threads, with
// shutdown. The processor's input pipe is one: relay threads put the
// received messages in, and the workers wait in it for the next one.
//
// Many producers push, consumers block in eproc_receive until an element
// arrives or the pipe is shut down. Every operation takes `lock` only for the
// queue change itself; nothing else is called while it is held but the
// calling thread's own wake debt, which takes no lock and never waits.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <queue>
#include <utility>

#include "_spin.h"
#include "_wake_debt.h"

namespace Quistel {

template <class T>
class Nonshared_pipe : protected std::queue<T, std::deque<T>> {
public:
    enum class Error { none = 0, success = 0, shutdown = 1, busy = 2, unknown = 3, canceled = 4, wait_timeout = 5 };

    explicit Nonshared_pipe(std::size_t max_size_ = 16) : max_size(max_size_) {}
    Nonshared_pipe(const Nonshared_pipe&) = delete;
    Nonshared_pipe& operator=(const Nonshared_pipe&) = delete;
    ~Nonshared_pipe() = default;

    // Appends unless the pipe is shut (shutdown) or already holds more than
    // `limit` elements (more than max_size when limit is 0; see
    // append_locked for the receivers held asleep): busy. The
    // element is moved from only when it was appended, so a refused one
    // stays with the caller.
    Error eproc_push(T&& element, std::size_t limit) {
        std::lock_guard<std::mutex> guard(lock);
        return append_locked(std::move(element), limit, false);
    }

    // eproc_push, then wakes one receiver on success, unless a receiver
    // watching the pipe will take the element, or a debt owed to the pipe
    // covers it (see eproc_send_deferrable).
    Error eproc_send(T&& element, std::size_t limit) { return send_waking(std::move(element), limit, nullptr); }

    // The same for a copy of an element that stays with the caller.
    Error eproc_push(const T& element, std::size_t limit) { return eproc_push(T(element), limit); }
    Error eproc_send(const T& element, std::size_t limit) { return eproc_send(T(element), limit); }
    Error eproc_send_deferrable(const T& element, std::size_t limit) { return eproc_send_deferrable(T(element), limit); }
    Error eproc_send_unlimited(const T& element) { return eproc_send_unlimited(T(element)); }

    // eproc_send for a sender that may owe the wake-up (see _wake_debt.h).
    // When the calling thread keeps a Qs_wake_debt and a receiver is coming
    // back to the pipe anyway (one out with an element, see
    // eproc_receive_ordered, or one woken and not yet back), no receiver is
    // woken now: the debt is recorded, and its review wakes one for each
    // element still queued unless the receivers took some meanwhile.
    //
    // While a debt is owed, the senders without one (the workers moving
    // waiting messages in) leave their elements to it in the same way: its
    // review comes within the grace.
    Error eproc_send_deferrable(T&& element, std::size_t limit) {
        return send_waking(std::move(element), limit, Qs_wake_debt::current());
    }

    // A receiver that took an element through eproc_receive_ordered with an
    // ordinal is done with it and about to receive again.
    void proc_returned() { out_.fetch_sub(1, std::memory_order_relaxed); }

    // A receiver had to wait for another one to finish an earlier element
    // before it could go on with its own: the elements queued now cannot be
    // worked on side by side, and more receivers would not help (see
    // settle_owed).
    void proc_contended() { contended_.store(true, std::memory_order_relaxed); }

    // Appends whatever the pipe holds; refused only when the pipe is shut.
    // For elements that must not be lost to a full pipe.
    Error eproc_send_unlimited(T&& element) {
        bool wake = false;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (append_locked(std::move(element), 0, true) != Error::success) return Error::shutdown;
            wake = claim_wake_locked(nullptr);
        }
        if (wake) event.notify_one();
        return Error::success;
    }

    // Waits for the front element. Once the pipe is shut nothing more is
    // handed out, even when elements are still queued (see proc_take_rest).
    Error eproc_receive(T* element) { return eproc_receive_ordered(element, nullptr, std::chrono::nanoseconds(0)); }

    // eproc_receive that also gives the element's place in the order of
    // taking out (0, 1, 2, ... over the pipe's life) through `ordinal` when
    // it is not null, so that receivers working in parallel can restore that
    // order afterwards. An empty pipe is first watched for up to `spin` (see
    // qs_spin_until) before the receiver blocks. A receiver that takes an
    // ordinal counts as out with the element until it calls proc_returned;
    // while a debt is owed to the pipe it also waits, elements queued or
    // not, as long as the receivers out are at the active limit (see
    // settle_owed).
    Error eproc_receive_ordered(T* element, std::uint64_t* ordinal, std::chrono::nanoseconds spin) {
        bool watching = false;
        if (spin.count() > 0 && count_.load(std::memory_order_acquire) == 0) {
            watchers_.fetch_add(1, std::memory_order_relaxed);
            watching = true;
            qs_spin_until([this] { return count_.load(std::memory_order_acquire) != 0; }, spin);
        }
        std::unique_lock<std::mutex> guard(lock);
        if (watching) watchers_.fetch_sub(1, std::memory_order_relaxed);
        // A receiver with an ordinal (a worker) also waits while a review
        // keeps the workers out to the active limit.
        while (valid && (this->empty() || (ordinal && static_cast<std::size_t>(out_.load()) >= active_limit_))) {
            ++blocked_;
            event.wait(guard);
            --blocked_;
            // Woken (or spuriously awake): no longer on its way.
            if (signalled_ > 0) --signalled_;
        }
        if (!valid) return Error::shutdown;
        *element = std::move(this->front());
        this->pop();
        count_.store(this->size(), std::memory_order_relaxed);
        if (ordinal) {
            *ordinal = taken_;
            out_.fetch_add(1, std::memory_order_relaxed);
        }
        ++taken_;
        return Error::success;
    }

    // Closes the pipe and wakes every waiter.
    void proc_shutdown() {
        {
            std::lock_guard<std::mutex> guard(lock);
            valid = false;
        }
        event.notify_all();
    }

    // After shutdown: takes out one element that was never handed out, so
    // that its owner can release it. False when none is left.
    bool proc_take_rest(T* element) {
        std::lock_guard<std::mutex> guard(lock);
        if (this->empty()) return false;
        *element = std::move(this->front());
        this->pop();
        count_.store(this->size(), std::memory_order_relaxed);
        return true;
    }

    std::size_t get_count() {
        std::lock_guard<std::mutex> guard(lock);
        return this->size();
    }

    bool is_valid() {
        std::lock_guard<std::mutex> guard(lock);
        return valid;
    }

    std::size_t get_max_size() const { return max_size; }

    // Receivers asleep in the pipe, and how many may be out at once
    // (SIZE_MAX while no debt is owed to the pipe).
    std::size_t get_blocked() {
        std::lock_guard<std::mutex> guard(lock);
        return blocked_;
    }
    std::size_t get_active_limit() {
        std::lock_guard<std::mutex> guard(lock);
        return active_limit_;
    }

protected:
    // Appends (whatever the pipe holds when `unlimited`); the caller holds
    // `lock`. The limit is a measure of the receivers' load: while reviews
    // hold receivers asleep at the active limit, the elements they could
    // take at once are not counted against it (a burst then waits for the
    // receivers out by choice, not for want of receivers).
    Error append_locked(T&& element, std::size_t limit, bool unlimited) {
        if (!valid) return Error::shutdown;
        std::size_t load = this->size();
        if (active_limit_ != c_unlimited) load -= std::min(load, blocked_);
        if (!unlimited && load > (limit ? limit : max_size)) return Error::busy;
        std::queue<T, std::deque<T>>::push(std::move(element));
        count_.store(this->size(), std::memory_order_release);
        return Error::success;
    }

    bool valid = true;
    std::condition_variable event;
    std::mutex lock;
    const std::size_t max_size;

private:
    // eproc_send, the wake-up owed to `debt` when it may be (see
    // eproc_send_deferrable).
    Error send_waking(T&& element, std::size_t limit, Qs_wake_debt* debt) {
        bool wake = false;
        Error result;
        {
            std::lock_guard<std::mutex> guard(lock);
            result = append_locked(std::move(element), limit, false);
            if (result == Error::success) wake = claim_wake_locked(debt);
        }
        // A full pipe wakes nobody: each element in it has its receiver
        // watching, woken or owed already.
        if (wake) event.notify_one();
        return result;
    }

    // Whether the element just appended needs a blocked receiver woken, with
    // that wake-up counted as on its way; the caller holds `lock`.
    //  - The receivers watching the pipe, when at least as many as the
    //    elements queued, take it without a wake-up: waking a blocked one as
    //    well would only cost the sender a system call and the receiver a
    //    futile turn.
    //  - A receiver coming back anyway (out with an element, or woken and
    //    not yet back) takes it too, unless it is stuck: a debt looks again
    //    within its grace, the sender's own or one already owed to the pipe.
    bool claim_wake_locked(Qs_wake_debt* debt) {
        const auto watching = static_cast<std::size_t>(watchers_.load(std::memory_order_relaxed));
        if (watching >= this->size()) return false;
        const bool coming = watching + static_cast<std::size_t>(out_.load(std::memory_order_relaxed)) + signalled_ > 0;
        if (coming && (debt ? owe_locked(debt) : owed_by_ > 0)) return false;
        if (signalled_ < blocked_) ++signalled_;
        return true;
    }

    // Records the debt (false when it has no room); the caller holds `lock`.
    // The first debt owed to the pipe starts its reviews: the workers out
    // now are the active ones, and the others wait until a review finds
    // them stuck.
    bool owe_locked(Qs_wake_debt* debt) {
        const bool had = debt->owes_to(this);
        if (!debt->owe(this, &settle_thunk)) return false;
        if (!had && owed_by_++ == 0) {
            progress_mark_ = taken_;
            queued_at_review_ = 0;
            ramp_backoff_ = 0;
            ramp_hold_ = 0;
            contended_.store(false, std::memory_order_relaxed);
            active_limit_ = std::max<std::size_t>(1, static_cast<std::size_t>(out_.load()));
        }
        return true;
    }

    // The review of a debt (see _wake_debt.h), while the pipe holds elements
    // that its watching receivers will not take:
    //  - the workers took some since the last review, or one woken is still
    //    on its way: they are enough while they wait for each other (the
    //    active limit falls by one); while they do not, and the queue has
    //    not shrunk, one more is let in, as their work can go side by side;
    //  - they took none: they are stuck in callbacks, and a blocked receiver
    //    is woken for every element queued, the limit raised to let them in.
    //    When every worker is out, nobody can be woken: the first one back
    //    may take the next element, and the reviews slow down meanwhile;
    //  - either way the pipe is owed again, so that the workers held at the
    //    limit are never left without a review.
    // Reviews end when nothing is left for the workers, and at a final
    // settlement: the limit is lifted then, and every element queued is owed
    // a receiver, as without a debt.
    void settle_owed(Qs_wake_debt* debt, bool final) {
        std::size_t wake = 0;
        {
            std::lock_guard<std::mutex> guard(lock);
            const bool progressing = taken_ != progress_mark_ || signalled_ > 0;
            const bool contended = contended_.exchange(false, std::memory_order_relaxed);
            progress_mark_ = taken_;
            const auto watching = static_cast<std::size_t>(watchers_.load(std::memory_order_relaxed));
            const std::size_t unwatched = this->size() > watching ? this->size() - watching : 0;
            const std::size_t queued_before = queued_at_review_;
            queued_at_review_ = unwatched;
            const auto out = static_cast<std::size_t>(out_.load());
            std::chrono::nanoseconds next = Qs_wake_debt::c_grace;
            if (progressing) {
                if (contended) {
                    if (active_limit_ > 1 && active_limit_ != c_unlimited) --active_limit_;
                    // Each time more workers only waited for each other, the
                    // next try waits twice as many reviews.
                    ramp_backoff_ = std::min<std::size_t>(c_max_ramp_backoff, ramp_backoff_ ? 2 * ramp_backoff_ : 1);
                    ramp_hold_ = ramp_backoff_;
                } else if (ramp_hold_ > 0) {
                    --ramp_hold_;
                } else if (unwatched > 0 && unwatched >= queued_before && blocked_ > 0 && out >= active_limit_) {
                    ++active_limit_;
                    wake = 1;
                }
            } else if (unwatched > 0) {
                wake = std::min(unwatched, blocked_);
                active_limit_ = std::max(active_limit_, out + std::max<std::size_t>(wake, 1));
                if (wake == 0) next = c_all_out_review;
            }
            const bool again = !final && valid && unwatched > 0;
            // Owed again by the same debt, whose list settling emptied: the
            // count of debts owed stays.
            if (!(again && debt->owe(this, &settle_thunk, next)) && --owed_by_ == 0) {
                active_limit_ = c_unlimited;
                wake = unwatched;
            }
            signalled_ = std::min(blocked_, signalled_ + wake);
        }
        for (std::size_t i = 0; i < wake; ++i) event.notify_one();
    }

    static void settle_thunk(void* pipe, Qs_wake_debt* debt, bool final) {
        static_cast<Nonshared_pipe*>(pipe)->settle_owed(debt, final);
    }

    // Receivers out with an element they took by eproc_receive_ordered,
    // until proc_returned.
    std::atomic<int> out_{0};
    // The queue's length as of the last change, for spinning receivers that
    // do not take `lock`; written under it.
    std::atomic<std::size_t> count_{0};
    // Under `lock`:
    std::uint64_t taken_ = 0;          // elements handed out so far
    std::size_t blocked_ = 0;          // receivers asleep in `event`
    std::size_t signalled_ = 0;        // of those, woken and not yet back (at most blocked_)
    int owed_by_ = 0;                  // debts that owe this pipe a review
    std::uint64_t progress_mark_ = 0;  // taken_ as of the last review
    // How often a pipe is reviewed while every worker is out and none took
    // an element since the last review.
    static constexpr std::chrono::milliseconds c_all_out_review{1};
    // How many workers may be out at once while reviews watch them.
    static constexpr std::size_t c_unlimited = static_cast<std::size_t>(-1);
    std::size_t active_limit_ = c_unlimited;
    std::size_t queued_at_review_ = 0;  // elements for the workers at the last review
    // Reviews that let no further worker in, after workers were found
    // waiting for each other: ramp_hold_ left of ramp_backoff_.
    static constexpr std::size_t c_max_ramp_backoff = 64;
    std::size_t ramp_backoff_ = 0;
    std::size_t ramp_hold_ = 0;
    std::atomic<bool> contended_{false};
    // Receivers watching count_ before they take `lock`. Each counts itself
    // out under `lock`, before it looks at the queue: so a sender that read
    // the count under `lock` and left the element to a watcher is followed
    // by that watcher's look at the queue, which finds the element.
    std::atomic<int> watchers_{0};
};

}  // namespace Quistel
