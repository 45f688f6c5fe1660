// The maker's blocking first-in first-out pipe with shutdown.
//
// Many producers push, consumers block in eproc_receive until an element
// arrives or the pipe is shut down. Every operation takes `lock` only for the
// queue change itself; nothing else is called while it is held.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <queue>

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
    // `limit` elements (more than max_size when limit is 0): busy.
    Error eproc_push(const T& element, std::size_t limit) {
        std::lock_guard<std::mutex> guard(lock);
        if (!valid) return Error::shutdown;
        if (this->size() > (limit ? limit : max_size)) return Error::busy;
        this->push(element);
        return Error::success;
    }

    // eproc_push, then wakes one receiver on success or busy.
    Error eproc_send(const T& element, std::size_t limit) {
        const Error result = eproc_push(element, limit);
        if (result == Error::success || result == Error::busy) event.notify_one();
        return result;
    }

    // Appends whatever the pipe holds; refused only when the pipe is shut.
    // For elements that must not be lost to a full pipe.
    Error eproc_send_unlimited(const T& element) {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (!valid) return Error::shutdown;
            this->push(element);
        }
        event.notify_one();
        return Error::success;
    }

    // Waits for the front element. Once the pipe is shut nothing more is
    // handed out, even when elements are still queued (see proc_take_rest).
    Error eproc_receive(T* element) {
        std::unique_lock<std::mutex> guard(lock);
        event.wait(guard, [this] { return !valid || !this->empty(); });
        if (!valid) return Error::shutdown;
        *element = this->front();
        this->pop();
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
        *element = this->front();
        this->pop();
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
    bool valid = true;
    std::condition_variable event;
    std::mutex lock;
    const std::size_t max_size;
};

}  // namespace Quistel
