// The growable blocks of a memory (Reserved_block): made, and kept when
// freed, with the pages they had committed, for the next growable block.
//
// A freed block's pages go back to the system, and the next block has the
// system fault fresh ones in, zero-filled, a page at a time as its bytes
// are written. Over a stream of large messages that costs more than moving
// their bytes through the socket did (some 20 µs a page on a virtual
// machine measured: 80 ms for the 4096 pages of a 16 MiB message, taken
// in 10 ms by plain TCP). The C library keeps what is freed of blocks
// below its mapping threshold (32 MiB at most) in its heap, up to its trim
// threshold (64 MiB at most), and hands the same pages out again; this
// pool keeps growable blocks within the same bounds: blocks holding up to
// c_max_block_bytes, c_max_kept_bytes together, at most c_slots of them
// (a relay receives a large message on a connection at a time, and few
// connections at once).
//
// So that any kept block serves any growable block, each is reserved for
// c_range bytes (the largest message, 1 GiB by default, with its block's
// heads and envelope), unless it is to grow further: address space only. A
// block that finds the pool full goes back to the system.
#pragma once

#include <cstddef>

#include <quistel/_adaptive_mutex.h>

namespace Ovra35 {

class Reserved_pool final {
public:
    static constexpr std::size_t c_range = (std::size_t{1} << 30) + (std::size_t{64} << 10);
    static constexpr std::size_t c_max_block_bytes = std::size_t{32} << 20;
    static constexpr std::size_t c_max_kept_bytes = std::size_t{64} << 20;
    static constexpr std::size_t c_slots = 4;

    Reserved_pool() = default;
    Reserved_pool(const Reserved_pool&) = delete;
    Reserved_pool& operator=(const Reserved_pool&) = delete;
    ~Reserved_pool();  // gives back the kept blocks

    // A growable block of `bytes` usable that may grow to `reserve`: a
    // kept one that can, else a new one. Null when none can be had.
    void* take(std::size_t bytes, std::size_t reserve);
    // Keeps the block at `raw`, of `used` bytes usable, or gives it back.
    void give(void* raw, std::size_t used);

    // Blocks kept now.
    std::size_t kept_count();

private:
    // Held for a look at the slots, never across a system call.
    Quistel::Adaptive_mutex lock_;
    void* kept_[c_slots] = {};
    std::size_t count_ = 0;
    std::size_t kept_bytes_ = 0;  // what the kept blocks hold
};

}  // namespace Ovra35
