// Keeps a few freed large blocks for the next allocation of the same size.
//
// A call's reply block has the interface's maximum reply size (64 KiB is
// common) and lives for one call. Handed back to the C library, such a block
// often ends at the top of its heap, which the library then returns to the
// system; the next call faults the same pages back in, zero-filled, and the
// return itself makes the kernel interrupt every CPU that runs a thread of
// the process to flush its address translations. Reusing the block avoids
// all three.
//
// Only blocks between c_min_bytes and c_max_bytes are kept, at most
// c_slots of them and c_max_kept_bytes together; a block that finds no room
// takes the place of a kept one in turn, so the pool follows the sizes in
// use now. A kept block is poisoned for the address sanitizer, which then
// reports a use after free as it would for a block freed to the library.
#pragma once

#include <cstddef>

#include <quistel/_adaptive_mutex.h>

namespace Ovra35 {

class Block_pool final {
public:
    static constexpr std::size_t c_min_bytes = 32 * 1024;
    static constexpr std::size_t c_max_bytes = 1024 * 1024;
    static constexpr std::size_t c_slots = 16;
    static constexpr std::size_t c_max_kept_bytes = 4 * 1024 * 1024;

    Block_pool() = default;
    Block_pool(const Block_pool&) = delete;
    Block_pool& operator=(const Block_pool&) = delete;
    ~Block_pool();  // frees the kept blocks

    static bool keeps(std::size_t bytes) { return bytes >= c_min_bytes && bytes <= c_max_bytes; }

    // A kept block of exactly `bytes`, else one from the C library (null
    // when it has none).
    void* take(std::size_t bytes);
    // Keeps `raw`, of `bytes` bytes (see keeps), or frees it.
    void give(void* raw, std::size_t bytes);

    // Blocks kept now, and their bytes (summed over the kept blocks
    // themselves, not taken from the pool's running count).
    std::size_t kept_count();
    std::size_t kept_bytes();

private:
    // An empty slot has raw null and bytes 0: a block finding no room
    // subtracts the bytes of the slot it replaces from kept_bytes_.
    struct Slot {
        void* raw = nullptr;
        std::size_t bytes = 0;
    };

    // Held for a scan of the slots, never across the C library's allocator.
    Quistel::Adaptive_mutex lock_;
    Slot slots_[c_slots];
    std::size_t kept_bytes_ = 0;
    std::size_t next_replaced_ = 0;  // the slot a block finding no room takes
};

}  // namespace Ovra35
