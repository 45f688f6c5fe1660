/*
 * Keeps freed blocks in a fixed array of slots under lock_: take hands back one of exactly the
 * asked size, and give keeps, swaps or frees. kept_bytes_ tracks the kept total against
 * c_max_kept_bytes. malloc and free run only after the lock is dropped, and a block is unpoisoned
 * before it leaves.
 */
#include "Block_pool.h"

#include <cstdlib>
#include <mutex>

#include "asan_poison.h"

namespace Ovra35 {

Block_pool::~Block_pool() {
    for (Slot& slot : slots_) {
        if (!slot.raw) continue;
        OVRA_UNPOISON(slot.raw, slot.bytes);
        std::free(slot.raw);
    }
}

void* Block_pool::take(std::size_t bytes) {
    void* raw = nullptr;
    {
        std::lock_guard<Quistel::Adaptive_mutex> guard(lock_);
        for (Slot& slot : slots_) {
            if (slot.raw && slot.bytes == bytes) {
                raw = slot.raw;
                slot = Slot();  // its bytes too: a block replacing it frees none
                kept_bytes_ -= bytes;
                break;
            }
        }
    }
    if (!raw) return std::malloc(bytes);
    OVRA_UNPOISON(raw, bytes);
    return raw;
}

void Block_pool::give(void* raw, std::size_t bytes) {
    OVRA_POISON(raw, bytes);
    Slot out;  // what goes back to the C library
    {
        std::lock_guard<Quistel::Adaptive_mutex> guard(lock_);
        Slot* room = nullptr;
        // A free slot is used only while the total stays within the limit; otherwise give falls
        // through to replacement.
        if (kept_bytes_ + bytes <= c_max_kept_bytes) {
            for (Slot& slot : slots_) {
                if (!slot.raw) {
                    room = &slot;
                    break;
                }
            }
        }
        if (!room) {
            // Every slot taken, or too many bytes kept: the block replaces
            // the next kept one in turn, when that makes room for it.
            Slot& next = slots_[next_replaced_];
            next_replaced_ = (next_replaced_ + 1) % c_slots;
            // This never underflows, since kept_bytes_ includes next.bytes. Example: with 4 MiB
            // kept, a 64 KiB block replacing a 64 KiB slot keeps 4 MiB and is accepted; an empty
            // slot subtracts 0 and is refused. The turn advances either way.
            if (kept_bytes_ - next.bytes + bytes <= c_max_kept_bytes) {
                out = next;
                kept_bytes_ -= next.bytes;
                next = Slot();
                room = &next;
            }
        }
        if (room) {
            room->raw = raw;
            room->bytes = bytes;
            kept_bytes_ += bytes;
        } else {
            out.raw = raw;
            out.bytes = bytes;
        }
    }
    // Only a replaced block, or a refused one, reaches free here.
    if (!out.raw) return;
    OVRA_UNPOISON(out.raw, out.bytes);
    std::free(out.raw);
}

std::size_t Block_pool::kept_count() {
    std::lock_guard<Quistel::Adaptive_mutex> guard(lock_);
    std::size_t count = 0;
    for (const Slot& slot : slots_)
        if (slot.raw) ++count;
    return count;
}

std::size_t Block_pool::kept_bytes() {
    std::lock_guard<Quistel::Adaptive_mutex> guard(lock_);
    std::size_t bytes = 0;
    for (const Slot& slot : slots_)
        if (slot.raw) bytes += slot.bytes;
    return bytes;
}

}  // namespace Ovra35
