// A stop asked for on a worker thread, which the processor completes after
// the current message (Ovra_processor::defer_stop).
//
// The object may be started again or destroyed before the processor gets to
// it. Then the object withdraws the pending stop and completes it itself, so
// the processor's later call can never tear down a new registration; and when
// the processor has already taken the object out of its list (it is about to
// call destroy_force), the destructor waits for that call, so the processor
// never calls a freed object.
//
// pending_ is guarded by the processor lock held for writing (every caller
// holds it); owed_ by owed_mutex_, a leaf lock.
#pragma once

#include <condition_variable>
#include <mutex>

#include "ovra_sdk_lock.h"

namespace Ovra35 {

template <class Adapter>
class deferred_stop {
public:
    bool pending() const { return pending_; }

    // On a worker, write lock held: hands the stop to the processor.
    void defer(Adapter* self) {
        pending_ = true;
        gp_processor->defer_stop(self);
    }

    // Write lock held: takes a pending stop back from the processor. True when
    // there was one; the caller then completes the stop itself.
    bool withdraw(Adapter* self) {
        if (!pending_) return false;
        pending_ = false;
        if (!gp_processor || !gp_processor->cancel_deferred_stop(self)) {
            std::lock_guard<std::mutex> lock(owed_mutex_);
            owed_ = gp_processor != nullptr;
        }
        return true;
    }

    // The processor's destroy_force (write lock held): true when the stop is
    // still to be completed, false when the object completed it itself.
    bool take_processor_call() {
        {
            std::lock_guard<std::mutex> lock(owed_mutex_);
            if (owed_) {
                owed_ = false;
                owed_event_.notify_all();
            }
        }
        const bool p = pending_;
        pending_ = false;
        return p;
    }

    // Holding no lock: returns once the processor holds no pointer to the
    // object any more and has left its call (it calls holding the write lock,
    // so taking that lock once more waits for the call to return).
    void wait_released() {
        {
            std::unique_lock<std::mutex> lock(owed_mutex_);
            if (!owed_) return;
            owed_event_.wait(lock, [this] { return !owed_; });
        }
        Processor_write_lock barrier;
    }

private:
    bool pending_ = false;
    std::mutex owed_mutex_;
    std::condition_variable owed_event_;
    bool owed_ = false;
};

}  // namespace Ovra35
