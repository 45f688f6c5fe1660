// A block that grows in place: a range of address space reserved for the
// most the block may ever hold, of which only the first pages are committed
// (backed by the system's memory and charged to the process). Growing
// commits the pages behind them; the block never moves, so nothing it
// holds is ever copied.
//
// A TCP message announces its payload's size in its header and then brings
// its bytes in pieces. Reserving address space costs nothing but address
// space, of which a 64-bit process has some hundred terabytes, so a peer
// that announces a gigabyte and sends a kilobyte makes this side commit no
// more than its first step. A block that had to be copied into a larger one
// to grow would stop its reader for each copy, and fault in each new
// block's pages again.
//
// Linux reserves with mmap(PROT_NONE) and commits with mprotect (which
// charges the pages to the process's commit, so a system that allows no
// overcommit refuses the step and not a later page fault); Windows with
// VirtualAlloc(MEM_RESERVE) and VirtualAlloc(MEM_COMMIT). Either way a page
// takes physical memory once it is written. The range's first c_head bytes
// keep its length, the reserve and what is committed, so a block is grown
// and given back knowing only its address. A block no longer used may be
// kept with its committed pages and used again (Reserved_pool). The
// committed bytes behind a block's end, and a kept block whole, are
// poisoned for the address sanitizer, as the C library's redzones and
// freed blocks would be.
#pragma once

#include <cstddef>

namespace Ovra35 {

class Reserved_block final {
public:
    Reserved_block() = delete;

    // A new block whose first `bytes` are usable and which may grow to
    // `reserve` bytes, in a range of at least `range` bytes of block (so
    // that it may serve a larger reserve when used again); 16-byte aligned.
    // Null when the system has not the address space or the memory.
    static void* take(std::size_t bytes, std::size_t reserve, std::size_t range);
    // A kept block (keep) made a block of `bytes` usable that may grow to
    // `reserve`, keeping the pages it has committed up to that reserve.
    // False when its range is smaller than the reserve or the system cannot
    // commit `bytes`: it is to be given back.
    static bool reuse(void* raw, std::size_t bytes, std::size_t reserve);
    // Makes the first `bytes` of the block at `raw` usable, `used` being
    // usable now; what it holds stays where it is. False when `bytes` is
    // beyond its reserve or the system cannot commit them: the block is as
    // it was.
    static bool grow(void* raw, std::size_t used, std::size_t bytes);
    // A block of `used` bytes usable no longer used, kept for reuse.
    static void keep(void* raw, std::size_t used);
    // Gives back the range of a block, kept or used.
    static void give(void* raw);

    // The memory a block holds: its committed pages.
    static std::size_t held(const void* raw);
    // What a new block of `bytes` usable holds.
    static std::size_t held_for(std::size_t bytes);
};

}  // namespace Ovra35
