/*
 * Hands out growable blocks, preferring the last one kept, and keeps freed ones up to slot,
 * per-block and total-memory bounds. The lock covers only the slots and byte total, so reuse, keep
 * and give run outside it.
 */
#include "Reserved_pool.h"

#include <mutex>

#include "Reserved_block.h"

namespace Ovra35 {

Reserved_pool::~Reserved_pool() {
    for (std::size_t i = 0; i < count_; ++i) Reserved_block::give(kept_[i]);
}

void* Reserved_pool::take(std::size_t bytes, std::size_t reserve) {
    void* raw = nullptr;
    {
        std::lock_guard<Quistel::Adaptive_mutex> guard(lock_);
        if (count_ != 0) {
            raw = kept_[--count_];
            // Subtracts exactly what give added for this block.
            kept_bytes_ -= Reserved_block::held(raw);
        }
    }
    if (raw) {
        if (Reserved_block::reuse(raw, bytes, reserve)) return raw;
        Reserved_block::give(raw);  // too small a range for this reserve, or no memory
    }
    return Reserved_block::take(bytes, reserve, c_range);
}

void Reserved_pool::give(void* raw, std::size_t used) {
    const std::size_t held = Reserved_block::held(raw);
    if (held <= c_max_block_bytes) {
        Reserved_block::keep(raw, used);
        std::lock_guard<Quistel::Adaptive_mutex> guard(lock_);
        // Example: with 60 MiB kept, a block holding 8 MiB makes 68 MiB, over the 64 MiB bound, so
        // it goes back even with a slot free.
        if (count_ < c_slots && kept_bytes_ + held <= c_max_kept_bytes) {
            kept_[count_++] = raw;
            kept_bytes_ += held;
            return;
        }
    }
    Reserved_block::give(raw);
}

std::size_t Reserved_pool::kept_count() {
    std::lock_guard<Quistel::Adaptive_mutex> guard(lock_);
    return count_;
}

}  // namespace Ovra35
