// The processor's entry points into the objects it routes to, and the
// worker's hold of the processor lock that it lends them.
//
// The registries of the processor hold plain pointers to these interfaces;
// the SDK's hidden stub and proxy objects implement them (tests register
// objects of their own). The processor never deletes a registered object.
//
// Calls the processor makes:
//   adapter_stub / adapter_proxy (Token token, Dispatch_lock& lock) -> bool
//       from a worker thread, holding the processor lock (mutex_01) for
//       reading through `lock`. The token is borrowed: the processor releases
//       its reference after the call; whoever keeps the token longer adds a
//       reference first. The envelope has just been charged with its waiting
//       time: packet_limit_time holds the time left, packet_live_time the
//       age, both also written into the header. The adapter may let go of the
//       read lock only through `lock` (around application callbacks, waits and
//       allocations that may wait), and `lock` holds it again when they end.
//       False: the object takes no more messages (it is being stopped); the
//       processor then answers the message as one for an object that is not
//       registered. Exceptions that leave it are caught and the message is
//       dropped.
//
//   stop_at_finalize ()
//       when finalize retires the processor while the object is still
//       registered, holding mutex_01 for writing, with gp_processor null
//       already and the object out of the registries: the object stops as
//       by its own stop, releasing what it holds, without calling the
//       processor or the relay (whose tables and sockets go with them).
//       Callbacks of the object may still run on workers, as beside any
//       stop. The default does nothing.
//
// The processor calls an object only while it is registered (create_stub /
// create_proxy to destroy_stub / destroy_proxy, all under mutex_01 held for
// writing); messages that wait in a serial queue are routed again through the
// registry when their turn comes, so an object that has left the registry
// meanwhile is never called.
#pragma once

#include <mutex>
#include <shared_mutex>

#include "../Memory/ovra_memory.h"

namespace Ovra35 {

// The worker's hold of the processor lock for reading while it routes one
// message and runs the target's adapter. It is the only owner of that hold:
// code below the adapter lets go of the lock only through it, for a scope it
// names, so a reader sees every place where the lock is dropped.
class Dispatch_lock {
public:
    explicit Dispatch_lock(std::shared_mutex& lock) : lock_(lock) { lock_.lock_shared(); }
    Dispatch_lock(const Dispatch_lock&) = delete;
    Dispatch_lock& operator=(const Dispatch_lock&) = delete;
    ~Dispatch_lock() { lock_.unlock_shared(); }

    // Runs `f` without the lock (an application callback, a wait, a forced
    // allocation) and holds it for reading again afterwards, also when `f`
    // throws. Whatever was read under the lock may have changed meanwhile.
    template <class F>
    decltype(auto) unlocked(F&& f) {
        Relock relock(lock_, false);
        return f();
    }

    // Runs `f` holding the lock for writing instead (a stop carried out at the
    // end of a dispatch), then for reading again.
    template <class F>
    decltype(auto) exclusively(F&& f) {
        Relock relock(lock_, true);
        return f();
    }

private:
    class Relock {
    public:
        Relock(std::shared_mutex& lock, bool write) : lock_(lock), write_(write) {
            lock_.unlock_shared();
            if (!write_) return;
            try {
                lock_.lock();
            } catch (...) {
                lock_.lock_shared();  // the owner still holds it, as before
                throw;
            }
        }
        Relock(const Relock&) = delete;
        Relock& operator=(const Relock&) = delete;
        ~Relock() {
            if (write_) lock_.unlock();
            lock_.lock_shared();
        }

    private:
        std::shared_mutex& lock_;
        const bool write_;
    };

    std::shared_mutex& lock_;
};

// Work that a stub or proxy queues behind the messages waiting on one of its
// serial queues (Ovra_processor::queue_behind). The queue's drainer runs it
// when its turn comes, as it would hand over a message: on a worker, holding
// the read lock through `lock`, only while its object is still registered.
// Otherwise it is destroyed without running (its object has been stopped, or
// the processor goes); so its destructor must need nothing of its object.
class Queued_work {
public:
    virtual ~Queued_work() = default;
    virtual void run(Dispatch_lock& lock) = 0;
};

class Stub_adapter {
public:
    virtual bool adapter_stub(Token token, Dispatch_lock& lock) = 0;
    virtual void stop_at_finalize() {}

protected:
    virtual ~Stub_adapter() = default;
};

class Proxy_adapter {
public:
    virtual bool adapter_proxy(Token token, Dispatch_lock& lock) = 0;
    virtual void stop_at_finalize() {}

protected:
    virtual ~Proxy_adapter() = default;
};

}  // namespace Ovra35
