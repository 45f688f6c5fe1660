// Header blocks allocated before a kind's mutex is taken.
//
// Messages sent to every linked proxy (events, unlink notices, updates) are
// sent under the kind's mutex, so that one emission sees one fixed set of
// proxies. Their header blocks come from the allocator that waits until
// memory is free, and waiting for memory under the mutex would stall every
// link, unlink and loss handler of the interface. So the blocks are taken
// first, as many as the set holds, and the mutex only once there are enough.
//
// They are taken under the processor read lock, once the caller has found
// its object started: new blocks come only from the running library's
// memory (finalize lets go of it only after retiring the processor under
// the write lock), so an object that outlives finalize must find itself not
// started before it takes any; blocks left over go back whenever they are
// released. While memory is short the wait holds the read lock (a stop or
// start waits with it), as a proxy's notices do.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "../../Memory/ovra_memory.h"

namespace Ovra35 {

class header_blocks {
public:
    header_blocks() = default;
    header_blocks(const header_blocks&) = delete;
    header_blocks& operator=(const header_blocks&) = delete;
    ~header_blocks() {
        for (Token& t : blocks_) t.free();
    }

    // Takes as many blocks as count() (read under `mutex`) asks for now,
    // waiting for memory without `mutex` held.
    template <class Count>
    void prefill(std::mutex& mutex, Count count) {
        std::size_t need;
        {
            std::lock_guard<std::mutex> lock(mutex);
            need = count();
        }
        top_up(need);
    }

    // Locks `mutex` once at least count() blocks are in hand (count() is
    // read under the mutex); the lock is returned held.
    template <class Count>
    std::unique_lock<std::mutex> lock_with_enough(std::mutex& mutex, Count count) {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            const std::size_t need = count();
            if (blocks_.size() >= need) return lock;
            lock.unlock();
            top_up(need);
            lock.lock();
        }
    }

    // One block, owned by the caller from now on.
    Token take() {
        Token t = blocks_.back();
        blocks_.pop_back();
        return t;
    }

private:
    void top_up(std::size_t need) {
        blocks_.reserve(need);
        while (blocks_.size() < need) {
            Token t;
            t.alloc_header_force();
            blocks_.push_back(t);
        }
    }

    std::vector<Token> blocks_;
};

}  // namespace Ovra35
