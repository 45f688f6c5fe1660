// Tracks the worker threads that are inside one object's dispatch, so that
// whoever stops or destroys the object, or removes one of its kinds, can wait
// until no worker still uses what it is about to free.
//
// A worker enters under the processor read lock, and the writer that removes
// the object from the registry (or a kind from its table) holds the write
// lock, so once the writer has released it no new dispatch can reach what was
// removed: only those already inside (in a callback, with the read lock
// released) remain, and wait_idle waits for them. The calling thread itself
// is never waited for, so a stop asked for from inside a callback cannot
// deadlock. gate_mutex_ is a leaf lock, never held across a call.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace Ovra35 {

class dispatch_gate {
public:
    void enter() {
        std::lock_guard<std::mutex> lock(gate_mutex_);
        inside_.push_back(std::this_thread::get_id());
    }

    // Notifies under the mutex: a waiter that frees the gate once it is idle
    // cannot do so before this thread has let go of it.
    void leave() {
        std::lock_guard<std::mutex> lock(gate_mutex_);
        auto it = std::find(inside_.begin(), inside_.end(), std::this_thread::get_id());
        if (it != inside_.end()) inside_.erase(it);
        event_.notify_all();
    }

    // Waits until every thread inside is the calling thread. Call it holding
    // no lock of the processor or of the object.
    void wait_idle() {
        const auto self = std::this_thread::get_id();
        std::unique_lock<std::mutex> lock(gate_mutex_);
        event_.wait(lock, [&] {
            return std::all_of(inside_.begin(), inside_.end(), [&](std::thread::id id) { return id == self; });
        });
    }

    bool is_inside() {
        std::lock_guard<std::mutex> lock(gate_mutex_);
        return std::find(inside_.begin(), inside_.end(), std::this_thread::get_id()) != inside_.end();
    }

private:
    std::mutex gate_mutex_;
    std::condition_variable event_;
    std::vector<std::thread::id> inside_;
};

class dispatch_gate_scope {
public:
    explicit dispatch_gate_scope(dispatch_gate& gate) : gate_(gate) { gate_.enter(); }
    dispatch_gate_scope(const dispatch_gate_scope&) = delete;
    dispatch_gate_scope& operator=(const dispatch_gate_scope&) = delete;
    ~dispatch_gate_scope() { gate_.leave(); }

private:
    dispatch_gate& gate_;
};

}  // namespace Ovra35
