// The block an application reserves with get, fills, and hands over with
// post (or gives back with cancel), for command proxies and information
// stubs.
//
// The reservation is state, not a held lock: mutex_ is held only for the
// few steps of each operation, so get, post and cancel may come from any
// thread, a second get (from any thread, the holder's own included) returns
// null at once, and nothing waits while the application fills the block.
// A stop revokes the reservation without freeing the block the holder may
// still be writing into: the holder's post then fails with
// OVRA_ERR_IS_NOT_CREATED_ and releases it, as its cancel does. Only the
// destruction of the interface frees a block still reserved.
//
// Lock order: the processor lock (read), then mutex_, then the memory lock.
#pragma once

#include <mutex>

#include "../../Memory/ovra_memory.h"

namespace Ovra35 {

class block_reservation {
public:
    block_reservation() = default;
    block_reservation(const block_reservation&) = delete;
    block_reservation& operator=(const block_reservation&) = delete;
    ~block_reservation() { safe_free_mm(&block_); }

    // A new block of `size` payload bytes (never waiting for memory), or
    // null when a block is reserved already, no memory is free or no
    // message could carry that much (is_too_big_to_send; nothing is
    // allocated).
    void* get(pksize_t size);
    // Releases the reserved block, revoked or not; nothing when none.
    void cancel();
    // post's checks, in order: not `serving` (the reservation, if any, is
    // released) OVRA_ERR_IS_NOT_CREATED_; nothing reserved
    // OVRA_ERR_DONT_GET_; `size` above the reserved size
    // OVRA_ERR_TOO_BIG_SIZE_ and a block the memory reports as not clean
    // OVRA_ERR_DURTY_MEMORY_ (both keep the reservation). On 0 the block is
    // the caller's (one reference) and the reservation has ended.
    ovra_err_t take(bool serving, pksize_t size, mm_t* block);
    // A stop: the reservation can no longer be posted.
    void revoke();

private:
    std::mutex mutex_;
    mm_t block_ = 0;        // the reserved block, or 0
    pksize_t size_ = 0;     // its payload size
    bool revoked_ = false;  // stopped since get
};

}  // namespace Ovra35
