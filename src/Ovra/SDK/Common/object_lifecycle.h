// When a stub or proxy may be stopped, and when its hidden object and its
// kinds may be freed: one state machine per hidden object (_ovra_object,
// _ovra_proxy_object), used by the object, its dispatch and its kinds.
//
//   stopped ──start──▶ started ──stop from outside its callbacks──▶ stopped
//                         │
//                         └──stop inside one of its callbacks──▶ stopping(W)
//   stopping(W) ──end of W's dispatch, or a start, stop or destruction on
//                 any thread──▶ stopped
//   any ──destruction──▶ destroyed (final; the hidden object is then freed)
//
// stopping(W) is a stop asked for on worker W inside a callback of the
// object: the object counts as stopped at once (is_started is false and it
// takes no new message: the processor answers later ones as for an object
// that is not there), and W carries the stop out (unregisters the object,
// unlinks its proxies) when its dispatch of the object ends, after the
// message the callback belongs to. Only W does: another dispatch that ends
// first leaves it alone.
//
// Running work. Each dispatch of the object (a worker inside adapter_stub or
// adapter_proxy) and each callback run from elsewhere (a kind's timer) holds
// a `running` entry, marked with the kind it is inside of while it is. A new
// entry is admitted only while the object is started, and only under the
// processor lock; every transition out of started, and every removal of a
// kind from a table, happens under that lock held for writing. So once a
// stop, destruction or kind removal has released the write lock, the work it
// has to wait for can only shrink: it then waits, holding no lock, until no
// other thread has an entry (of that kind). The calling thread's own entries
// are never waited for, so a callback that stops its object, or destroys a
// kind, cannot wait for itself.
//
// A kind that runs a callback from a thread of its own (a timer) holds an
// entry the same way, taken under the processor lock:
//   Processor_read_lock lock;
//   object_lifecycle::running entry(owner->life(), kind);
//   if (!lock.holds() || !entry.admitted() || !table.is_entered(code, kind)) return;
//   lock.unlock();
//   mp->on_...();   // stop, destruction and removal of the kind wait for it
//
// Rules that follow:
//   - stop() waits for the object's running callbacks, except when called
//     from inside one of them (then it defers, or finds the object already
//     stopped, and returns at once);
//   - destruction always waits, then frees: the object may be freed exactly
//     when it is destroyed and has no running entry of another thread;
//   - removing a kind waits only for entries inside that kind;
//   - a thread holding an entry keeps the object alive, and must not touch
//     it once the entry is gone (the waiter may free it at once);
//   - a kind attached to the object (c_each_interface) shares it and, when
//     destroyed, stops it and leaves its table: the object must outlive
//     every such kind. Its destruction while one still exists ends the
//     program at once, naming the rule, instead of freeing what the kind
//     will use and free again.
//
// Locks: mutex_ is a leaf, held only to change the state and the entries and
// to wait, never across a call; transitions are made holding the processor
// lock for writing as well. Every dispatch passes here, so the common steps
// take the mutex once on the way in and once on the way out: the state is
// read without it (an atomic), and marking an entry as inside a kind is an
// atomic store, which takes the mutex to wake a waiter only when one waits
// for a kind.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <Ovra35/ovra_typedef.h>

#include "../../Ovra_processor/processor_adapter.h"
#include "ovra_sdk_lock.h"

namespace Ovra35 {

class object_lifecycle {
public:
    enum class state { stopped, started, stopping, destroyed };

    // What a stop has to do (begin_stop).
    enum class stop_step {
        none,        // not started, or a stop is pending and the caller is
                     // inside a callback: nothing to do (OVRA_ERR_IS_NOT_CREATED_)
        defer,       // asked inside a callback: left to its dispatch's end (0)
        tear_down,   // tear it down now (0)
        complete,    // a deferred stop is pending and the caller is outside
                     // the object's callbacks: tear it down now
                     // (OVRA_ERR_IS_NOT_CREATED_: it was stopped already)
    };

    object_lifecycle() = default;
    object_lifecycle(const object_lifecycle&) = delete;
    object_lifecycle& operator=(const object_lifecycle&) = delete;

    // --- state; transitions are made holding the processor write lock ---
    state current() const { return state_.load(); }
    bool is_started() const { return current() == state::started; }
    // Started or stopping: registered, and a stop has something to undo.
    bool needs_tear_down() const;
    void set_started();   // from stopped
    stop_step begin_stop();
    void set_stopped();   // after the tear-down; destroyed stays destroyed
    void set_destroyed();
    // Stopping, and the stop is the calling thread's to carry out.
    bool owns_deferred_stop() const;

    // --- running work ---
    class running {
    public:
        // Admitted only while the object is started; the caller holds the
        // processor lock (for reading at least). Test with admitted().
        explicit running(object_lifecycle& life, const void* kind = nullptr);
        running(const running&) = delete;
        running& operator=(const running&) = delete;
        ~running();
        bool admitted() const { return admitted_; }

    private:
        friend class object_lifecycle;
        friend class inside_kind;
        object_lifecycle& life_;
        const std::thread::id thread_;
        // Set by its own thread under the processor read lock (so a remover,
        // which takes the lock for writing, sees it); read by waiters.
        std::atomic<const void*> kind_;
        bool admitted_ = false;
    };

    // Marks an admitted entry as inside `kind` for one scope: the kind was
    // found in its table under the processor lock, which is still held.
    class inside_kind {
    public:
        inside_kind(running& entry, const void* kind);
        inside_kind(const inside_kind&) = delete;
        inside_kind& operator=(const inside_kind&) = delete;
        ~inside_kind();

    private:
        running& entry_;
        const void* previous_;
    };

    // The calling thread holds an entry: it is inside a callback (or the
    // dispatch) of this object.
    bool runs_on_this_thread() const;

    // Holding no lock: until no other thread holds an entry (of `kind`).
    void wait_idle() const;
    void wait_kind_idle(const void* kind) const;

    // --- kinds attached to the object, from the construction of their
    // hidden kind object to its destruction ---
    void attach_kind() { ++attached_kinds_; }
    void detach_kind() { --attached_kinds_; }
    // The object's destruction, first: ends the program when a kind attached
    // to it still exists.
    void check_no_attached_kind() const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable idle_;  // an entry left or changed kind
    std::atomic<state> state_{state::stopped};  // written under mutex_
    std::thread::id stop_owner_;                // the worker of stopping(W)
    std::vector<const running*> running_;
    mutable std::atomic<int> kind_waiters_{0};  // threads in wait_kind_idle
    std::atomic<int> attached_kinds_{0};
};

// One dispatch of a stub or proxy (its adapter_stub / adapter_proxy), on a
// worker holding the read lock through `lock`: `body(entry)` runs holding a
// running entry of the object; false when the object takes no message (not
// started, or its stop pending). A stop asked for inside the body is carried
// out at its end, holding the lock for writing, by `tear_down` (the object's
// destroy_now), also when the body throws.
template <class Body, class TearDown>
bool run_dispatch(object_lifecycle& life, Dispatch_lock& lock, Body body, TearDown tear_down) {
    object_lifecycle::running entry(life);
    if (!entry.admitted()) return false;
    auto finish = [&] {
        if (!life.owns_deferred_stop()) return;
        lock.exclusively([&] {
            // A start, stop or destruction elsewhere may have completed it.
            if (life.owns_deferred_stop()) tear_down();
        });
    };
    try {
        body(entry);
    } catch (...) {
        finish();
        throw;
    }
    finish();
    return true;
}

// The public stop and destruction of a stub or proxy, on its hidden object
// `Hidden` (life(): its object_lifecycle; destroy(): the stop under the
// processor write lock, driven by begin_stop; destroy_now(): the tear-down,
// under the write lock, when needs_tear_down).

template <class Hidden>
ovra_err_t stop_object(Hidden* hidden) {
    if (!hidden) return OVRA_ERR_IS_NOT_CREATED_;
    ovra_err_t result;
    {
        Processor_write_lock lock;
        result = hidden->destroy();
    }
    if (!hidden->life().runs_on_this_thread()) hidden->life().wait_idle();
    return result;
}

// Never deferred: the hidden object is freed here, once no other thread runs
// inside it. (Destroying an object inside its own callback breaks the
// lifetime rules: the callback's dispatch would go on in a freed object.)
template <class Hidden>
void destroy_object(Hidden* hidden) {
    if (!hidden) return;
    hidden->life().check_no_attached_kind();
    {
        Processor_write_lock lock;
        hidden->destroy_now();
        hidden->life().set_destroyed();
    }
    hidden->life().wait_idle();
    delete hidden;
}

}  // namespace Ovra35
