#include "block_reservation.h"

#include <algorithm>

#include "../../message_size.h"
#include "../Common/ovra_sdk_lock.h"

namespace Ovra35 {

std::atomic<int> block_reservation::s_waiting{0};

block_reservation::~block_reservation() {
    close();
    safe_free_mm(&block_);
}

// Each pass finds the interface serving under the processor lock and, still
// under it, reserves or joins the queue; the wait itself holds neither that
// lock nor anything but mutex_, which it releases. A waiter reserves once the
// block is free and it is first in the queue; a newcomer finding others
// queued joins behind them even when the block is free at that moment (the
// first is on its way back through the processor lock).
void* block_reservation::get(pksize_t size, const std::function<bool()>& serving, ovra_err_t* why) {
    ovra_err_t unused;
    ovra_err_t& reason = why ? *why : unused;
    const std::thread::id me = std::this_thread::get_id();
    bool queued = false;
    unsigned stops_seen = 0;
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    for (;;) {
        {
            Processor_read_lock held;
            const bool open = held.holds() && serving();
            lock.lock();
            if (closed_ || !open || (queued && stops_ != stops_seen)) {
                reason = OVRA_ERR_IS_NOT_CREATED_;
                break;
            }
            if (is_too_big_to_send(size)) {
                reason = OVRA_ERR_TOO_BIG_SIZE_;
                break;
            }
            if (!free_locked() && holder_ == me) {
                reason = OVRA_ERR_EMPTY_OVRA_MEMORY_;
                break;
            }
            if (free_locked() && (waiting_.empty() || waiting_.front() == me)) {
                mm_t block = 0;
                if (eproc_alloc_data(&block, size) != OVRA_ERR_NONE_) {
                    reason = OVRA_ERR_EMPTY_OVRA_MEMORY_;
                    break;
                }
                block_ = block;
                size_ = size;
                holder_ = me;
                revoked_ = false;
                if (queued) leave_queue(me);
                reason = OVRA_ERR_NONE_;
                return get_data(block_);
            }
            if (!queued) {
                waiting_.push_back(me);
                ++s_waiting;
                queued = true;
                stops_seen = stops_;
            }
        }
        changed_.wait(lock, [&] {
            return closed_ || stops_ != stops_seen || (free_locked() && waiting_.front() == me);
        });
        if (closed_ || stops_ != stops_seen) {
            reason = OVRA_ERR_IS_NOT_CREATED_;
            break;
        }
        lock.unlock();
    }
    if (queued) leave_queue(me);
    return nullptr;
}

void block_reservation::leave_queue(std::thread::id me) {
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), me));
    --s_waiting;
    // The next in line may be first now, and close waits for the last.
    changed_.notify_all();
}

void block_reservation::cancel() {
    const std::thread::id me = std::this_thread::get_id();
    mm_t block = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!held_by_locked(me)) return;
        block = block_;
        block_ = 0;
        revoked_ = false;
        changed_.notify_all();
    }
    safe_free_mm(&block);
}

// A thread that holds no reservation is told so (unless the interface does
// not serve, which comes first) and releases nothing: the block is the
// holder's.
ovra_err_t block_reservation::take(bool serving, pksize_t size, mm_t* out) {
    const std::thread::id me = std::this_thread::get_id();
    mm_t released = 0;
    ovra_err_t result = OVRA_ERR_NONE_;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const bool holds = held_by_locked(me);
        if (!serving || (holds && revoked_)) {
            if (holds) {
                released = block_;
                block_ = 0;
                revoked_ = false;
            }
            result = OVRA_ERR_IS_NOT_CREATED_;
        } else if (!holds) {
            result = OVRA_ERR_DONT_GET_;
        } else if (size > size_) {
            result = OVRA_ERR_TOO_BIG_SIZE_;
        } else if (!is_clean_memory(block_)) {
            result = OVRA_ERR_DURTY_MEMORY_;
        } else {
            *out = block_;
            block_ = 0;
            posting_ = true;
        }
        if (released != 0) changed_.notify_all();
    }
    safe_free_mm(&released);
    return result;
}

void block_reservation::end_post() {
    std::lock_guard<std::mutex> lock(mutex_);
    posting_ = false;
    changed_.notify_all();
}

void block_reservation::revoke() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (block_ != 0) revoked_ = true;
    ++stops_;
    changed_.notify_all();
}

void block_reservation::close() {
    std::unique_lock<std::mutex> lock(mutex_);
    closed_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return waiting_.empty(); });
}

}  // namespace Ovra35
