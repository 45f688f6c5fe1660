#include "object_lifecycle.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace Ovra35 {

bool object_lifecycle::needs_tear_down() const {
    const state s = current();
    return s == state::started || s == state::stopping;
}

void object_lifecycle::set_started() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == state::destroyed) return;
    state_ = state::started;
    stop_owner_ = std::thread::id();
}

object_lifecycle::stop_step object_lifecycle::begin_stop() {
    const std::thread::id self = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(mutex_);
    const bool inside =
        std::any_of(running_.begin(), running_.end(), [&](const running* r) { return r->thread_ == self; });
    switch (state_) {
        case state::started:
            if (!inside) return stop_step::tear_down;
            state_ = state::stopping;
            stop_owner_ = self;
            return stop_step::defer;
        case state::stopping:
            // From another callback of the object the pending stop is left
            // to its owner: the registration stays until its message is done.
            return inside ? stop_step::none : stop_step::complete;
        default:
            return stop_step::none;
    }
}

void object_lifecycle::set_stopped() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != state::destroyed) state_ = state::stopped;
    stop_owner_ = std::thread::id();
}

void object_lifecycle::set_destroyed() {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = state::destroyed;
    stop_owner_ = std::thread::id();
}

bool object_lifecycle::owns_deferred_stop() const {
    if (current() != state::stopping) return false;  // the common case, without the mutex
    std::lock_guard<std::mutex> lock(mutex_);
    return state_ == state::stopping && stop_owner_ == std::this_thread::get_id();
}

bool object_lifecycle::runs_on_this_thread() const {
    const std::thread::id self = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(running_.begin(), running_.end(), [&](const running* r) { return r->thread_ == self; });
}

void object_lifecycle::wait_idle() const {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [&] {
        return std::all_of(running_.begin(), running_.end(), [&](const running* r) { return r->thread_ == self; });
    });
}

// kind_waiters_ is raised before the entries are looked at, and an entry
// stores its new kind before it looks at kind_waiters_ (both sequentially
// consistent): either this thread sees the entry's new kind, or the entry
// sees this waiter and wakes it.
void object_lifecycle::wait_kind_idle(const void* kind) const {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(mutex_);
    ++kind_waiters_;
    idle_.wait(lock, [&] {
        return std::none_of(running_.begin(), running_.end(),
                            [&](const running* r) { return r->kind_.load() == kind && r->thread_ != self; });
    });
    --kind_waiters_;
}

// A program fault, not a condition to report: the kind would go on to stop
// the freed object, leave its freed table and free its share again. The
// library writes nothing else to standard error; this one line tells the
// developer which rule the program broke.
void object_lifecycle::check_no_attached_kind() const {
    if (attached_kinds_.load() == 0) return;
    std::fputs("Ovra35: a stub or proxy was destroyed before a kind attached to it; destroy attached kinds first\n",
               stderr);
    std::fflush(stderr);
    std::abort();
}

// ---------------------------------------------------------------- running

object_lifecycle::running::running(object_lifecycle& life, const void* kind)
    : life_(life), thread_(std::this_thread::get_id()), kind_(kind) {
    std::lock_guard<std::mutex> lock(life_.mutex_);
    if (life_.state_ != state::started) return;
    life_.running_.push_back(this);  // may throw: then nothing is entered
    admitted_ = true;
}

// Notified under the mutex: a waiter that frees the object once it is idle
// cannot do so before this thread has let go of the mutex, and this thread
// touches nothing of the object afterwards.
object_lifecycle::running::~running() {
    if (!admitted_) return;
    std::lock_guard<std::mutex> lock(life_.mutex_);
    auto& v = life_.running_;
    v.erase(std::find(v.begin(), v.end(), this));
    life_.idle_.notify_all();
}

// Under the processor read lock, with the kind found in its table: a
// removal of the kind comes after it and sees the store.
object_lifecycle::inside_kind::inside_kind(running& entry, const void* kind)
    : entry_(entry), previous_(entry.kind_.load()) {
    entry_.kind_.store(kind);
}

object_lifecycle::inside_kind::~inside_kind() {
    entry_.kind_.store(previous_);
    if (entry_.life_.kind_waiters_.load() == 0) return;
    std::lock_guard<std::mutex> lock(entry_.life_.mutex_);
    entry_.life_.idle_.notify_all();
}

}  // namespace Ovra35
