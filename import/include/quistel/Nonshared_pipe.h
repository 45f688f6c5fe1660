// Nonshared_pipe: a bounded first-in first-out pipe between threads, with
// shutdown. The processor's input pipe is one: relay threads put the
// received messages in, and the workers wait in it for the next one.
//
// Many producers push, consumers block in eproc_receive until an element
// arrives or the pipe is shut down. Every operation takes `lock` only for the
// queue change itself; nothing else is called while it is held.
#pragma once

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
    // `limit` elements (more than max_size when limit is 0): busy. The
    // element is moved from only when it was appended, so a refused one
    // stays with the caller.
    Error eproc_push(T&& element, std::size_t limit) {
        bool watched = false;
        return append(std::move(element), limit, &watched);
    }

    // eproc_push, then wakes one receiver on success or busy, unless a
    // receiver watching the pipe will take the element.
    Error eproc_send(T&& element, std::size_t limit) { return send_waking(std::move(element), limit, nullptr); }

    // The same for a copy of an element that stays with the caller.
    Error eproc_push(const T& element, std::size_t limit) { return eproc_push(T(element), limit); }
    Error eproc_send(const T& element, std::size_t limit) { return eproc_send(T(element), limit); }
    Error eproc_send_deferrable(const T& element, std::size_t limit) { return eproc_send_deferrable(T(element), limit); }
    Error eproc_send_unlimited(const T& element) { return eproc_send_unlimited(T(element)); }

    // eproc_send for a sender that may owe the wake-up (see _wake_debt.h).
    // When the calling thread keeps a Qs_wake_debt, no watching receiver
    // will take the element, but the receivers out with an element (see
    // eproc_receive_ordered) are enough to come back for it, no receiver is
    // woken now: the debt is recorded, and settling it (proc_settle) wakes
    // one if the element is still queued then.
    Error eproc_send_deferrable(T&& element, std::size_t limit) {
        return send_waking(std::move(element), limit, Qs_wake_debt::current());
    }

    // Wakes a blocked receiver for each queued element that the receivers
    // watching the pipe will not take. Every such element is owed a
    // receiver: however many were deferred, none is left to wait for a
    // receiver that is busy elsewhere. (A wake-up with no blocked receiver
    // costs nothing, so waking one per element is never too many.)
    void proc_settle() {
        std::size_t unwatched = 0;
        {
            std::lock_guard<std::mutex> guard(lock);
            const auto watching = static_cast<std::size_t>(watchers_.load(std::memory_order_relaxed));
            if (this->size() > watching) unwatched = this->size() - watching;
        }
        for (std::size_t i = 0; i < unwatched; ++i) event.notify_one();
    }

    // A receiver that took an element through eproc_receive_ordered with an
    // ordinal is done with it and about to receive again.
    void proc_returned() { out_.fetch_sub(1, std::memory_order_relaxed); }

    // Appends whatever the pipe holds; refused only when the pipe is shut.
    // For elements that must not be lost to a full pipe.
    Error eproc_send_unlimited(T&& element) {
        bool watched = false;
        if (append(std::move(element), 0, &watched, true) != Error::success) return Error::shutdown;
        if (!watched) event.notify_one();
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
    // ordinal counts as out with the element until it calls proc_returned.
    Error eproc_receive_ordered(T* element, std::uint64_t* ordinal, std::chrono::nanoseconds spin) {
        bool watching = false;
        if (spin.count() > 0 && count_.load(std::memory_order_acquire) == 0) {
            watchers_.fetch_add(1, std::memory_order_relaxed);
            watching = true;
            qs_spin_until([this] { return count_.load(std::memory_order_acquire) != 0; }, spin);
        }
        std::unique_lock<std::mutex> guard(lock);
        if (watching) watchers_.fetch_sub(1, std::memory_order_relaxed);
        event.wait(guard, [this] { return !valid || !this->empty(); });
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

protected:
    // Appends (whatever the pipe holds when `unlimited`). `watched` tells
    // whether the receivers watching the pipe (see eproc_receive_ordered)
    // are at least as many as the elements queued: they take the element
    // without being woken, and waking a blocked receiver as well would only
    // cost the sender a system call and the receiver a futile turn.
    // `awaited`, when given, tells whether the watching receivers and those
    // out with an element are at least as many as the elements queued.
    Error append(T&& element, std::size_t limit, bool* watched, bool unlimited = false, bool* awaited = nullptr) {
        std::lock_guard<std::mutex> guard(lock);
        if (!valid) return Error::shutdown;
        if (!unlimited && this->size() > (limit ? limit : max_size)) return Error::busy;
        std::queue<T, std::deque<T>>::push(std::move(element));
        count_.store(this->size(), std::memory_order_release);
        const auto watching = static_cast<std::size_t>(watchers_.load(std::memory_order_relaxed));
        *watched = watching >= this->size();
        if (awaited)
            *awaited = watching + static_cast<std::size_t>(out_.load(std::memory_order_relaxed)) >= this->size();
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
        bool watched = false;
        bool awaited = false;
        const Error result = append(std::move(element), limit, &watched, false, debt ? &awaited : nullptr);
        if (result == Error::success && !watched) {
            if (!awaited || !debt->owe(this, &settle_thunk)) event.notify_one();
        } else if (result == Error::busy) {
            event.notify_one();
        }
        return result;
    }

    static void settle_thunk(void* pipe) { static_cast<Nonshared_pipe*>(pipe)->proc_settle(); }

    // Receivers out with an element they took by eproc_receive_ordered,
    // until proc_returned.
    std::atomic<int> out_{0};
    // The queue's length as of the last change, for spinning receivers that
    // do not take `lock`; written under it.
    std::atomic<std::size_t> count_{0};
    std::uint64_t taken_ = 0;  // elements handed out so far; under `lock`
    // Receivers watching count_ before they take `lock`. Each counts itself
    // out under `lock`, before it looks at the queue: so a sender that read
    // the count under `lock` and left the element to a watcher is followed
    // by that watcher's look at the queue, which finds the element.
    std::atomic<int> watchers_{0};
};

}  // namespace Quistel
