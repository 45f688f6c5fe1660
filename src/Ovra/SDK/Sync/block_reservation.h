// The block an application reserves with get, fills, and hands over with
// post (or gives back with cancel), for command proxies and information
// stubs.
//
// The reservation is exclusive, and it is state, not a held lock: mutex_ is
// held only for the few steps of each operation, so nothing holds a lock
// while the application fills the block. It belongs to the thread whose get
// reserved it (holder_), and only that thread posts or cancels it: any other
// thread holds none, so its post gives OVRA_ERR_DONT_GET_ and its cancel
// does nothing. Were they honoured, a waiting thread that cancels as
// clean-up would free the block the holder is still writing into, and a
// post from elsewhere would send it half written. A holder that ends
// without posting or cancelling keeps it until the interface is destroyed.
//
// A get from another thread than the holder's waits on changed_ until the
// holder posts or cancels, then reserves; waiting threads take the
// reservation in the order they came, so that threads that write in turn
// each get their turn. The holder's own second get is refused with null at
// once: waiting would wait for itself. A post holds the reservation until it
// has made its block the current data and sent it (under on_post): an
// update reads the current data when it is sent, so a post of the next
// holder made in between would overtake it and be sent twice, the earlier
// block never.
//
// A stop revokes the reservation without freeing the block the holder may
// still be writing into: the holder's post then fails with
// OVRA_ERR_IS_NOT_CREATED_ and releases it, as its cancel does. The stop
// also ends every wait begun before it: those gets return null, as a get on
// the stopped interface does, also when the interface was started again
// meanwhile. A later get waits for the holder of a revoked block like for
// any other. Only the destruction of the interface frees a block still
// reserved; it first ends the waits (close) and lets the waiting threads
// leave, so that none is left inside a freed interface (a thread that only
// begins its get after the destruction has begun is the application's
// fault, as any call on an object being destroyed is).
//
// A get waits holding no lock but mutex_ (released by the wait): the
// processor lock, under which it finds the interface serving and reserves,
// is let go before it waits and taken again, before mutex_, each time it
// wakes, so that the stop that ends the wait (which takes that lock for
// writing) is never held up by it.
//
// Lock order: the processor lock (read), then mutex_, then the memory lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "../../Memory/ovra_memory.h"

namespace Ovra35 {

class block_reservation {
public:
    block_reservation() = default;
    block_reservation(const block_reservation&) = delete;
    block_reservation& operator=(const block_reservation&) = delete;
    ~block_reservation();

    // A new block of `size` payload bytes (never waiting for memory), held
    // by the calling thread until post or cancel; `serving` is asked with
    // the processor lock held for reading. Null, with the reason in `*why`
    // when given, when not serving or stopped while waiting
    // (OVRA_ERR_IS_NOT_CREATED_), when no message could carry that much
    // (is_too_big_to_send, OVRA_ERR_TOO_BIG_SIZE_; nothing is allocated), when
    // this thread holds the reservation already or no memory is free
    // (OVRA_ERR_EMPTY_OVRA_MEMORY_). Waits while another thread holds it.
    void* get(pksize_t size, const std::function<bool()>& serving, ovra_err_t* why = nullptr);
    // Releases the block the calling thread holds, revoked or not; nothing
    // when it holds none (also while a post of it is publishing, and when
    // another thread holds the reservation).
    void cancel();
    // post's checks, in order: not `serving` (the calling thread's
    // reservation, if any, is released) OVRA_ERR_IS_NOT_CREATED_; the calling
    // thread holds no reservation (none, or another thread's)
    // OVRA_ERR_DONT_GET_; `size` above the reserved size
    // OVRA_ERR_TOO_BIG_SIZE_ and a block the memory reports as not clean
    // OVRA_ERR_DURTY_MEMORY_ (both keep the reservation). On 0,
    // `publish(block)` runs, handed the block (one reference), and the
    // reservation ends when it has returned.
    template <class Publish>
    ovra_err_t post(bool serving, pksize_t size, Publish publish) {
        mm_t block = 0;
        const ovra_err_t r = take(serving, size, &block);
        if (r != OVRA_ERR_NONE_) return r;
        struct ending {
            block_reservation* self;
            ~ending() { self->end_post(); }
        } end{this};
        publish(block);
        return OVRA_ERR_NONE_;
    }
    // A stop: the reservation can no longer be posted, and the gets waiting
    // return null.
    void revoke();
    // The interface's destruction: ends every wait for good and returns once
    // no thread waits any more; later gets return null.
    void close();

    // write's part for both kinds: get, copy `size` bytes of `data`, then
    // `post(size)`. OVRA_ERR_BOUNDOUT_BUFFER_ for a null buffer with a size
    // above 0, else get's reason when it gives null.
    template <class Post>
    ovra_err_t write(const void* data, pksize_t size, const std::function<bool()>& serving, Post post) {
        if (!data && size > 0) return OVRA_ERR_BOUNDOUT_BUFFER_;
        ovra_err_t why = OVRA_ERR_NONE_;
        void* block = get(size, serving, &why);
        if (!block) return why;
        if (size > 0) std::memcpy(block, data, size);
        return post(size);
    }

    // The threads of this process waiting in a get, over every reservation
    // (the tests watch a writer wait with it).
    static int threads_waiting() { return s_waiting.load(); }

private:
    // post's checks; on 0 the block is moved to `*block` and the
    // reservation stays held (posting_) until end_post.
    ovra_err_t take(bool serving, pksize_t size, mm_t* block);
    void end_post();
    // Under mutex_: nobody holds the reservation.
    bool free_locked() const { return block_ == 0 && !posting_; }
    // Under mutex_: `me` holds a block it may post or cancel.
    bool held_by_locked(std::thread::id me) const { return block_ != 0 && holder_ == me; }
    // Under mutex_: the calling thread leaves the queue of waiters.
    void leave_queue(std::thread::id me);

    std::mutex mutex_;
    std::condition_variable changed_;  // released, stopped, closed, or the queue moved
    mm_t block_ = 0;                   // the reserved block, or 0
    pksize_t size_ = 0;                // its payload size
    std::thread::id holder_;           // the thread that reserved it
    bool revoked_ = false;             // stopped since get
    bool posting_ = false;             // a post of the block is publishing it
    std::deque<std::thread::id> waiting_;  // waiting gets, in the order they came
    unsigned stops_ = 0;                   // stops so far: a wait ends at the next one
    bool closed_ = false;                  // destroyed: no more gets

    static std::atomic<int> s_waiting;
};

}  // namespace Ovra35
