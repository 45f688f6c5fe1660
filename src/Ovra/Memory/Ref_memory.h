// The process-wide reference-counted block allocator behind mm_t handles.
//
// No lock on the way of a message: a block's reference count is an atomic in
// the block itself, and the live total and count are atomics of their own.
// (Small blocks come from each thread's own cache, which locks its depot
// once per batch of blocks; see Small_block_cache.h.)
// Neither mutex is taken while blocks come and go normally: `gate_` serves
// only the test hook proc_stop/proc_continue, and `current_mutex_` only the
// library's taking up a memory and the release that frees one (a leaf lock:
// no other lock of the library is taken under it).
//
// Lifetime. The library holds its memory from initialize_memory to
// finalize_memory, and every live block holds the memory it came from: the
// memory is freed by the last of them to let go. That is finalize_memory
// when no block is held any more; otherwise it is the release of the last
// block that outlived the library (one that a stub or proxy destroyed after
// finalize still held, or a snapshot or promise the application kept), so
// that whoever holds a block releases it as usual, whenever that is. There
// is one memory at a time: the library initialized again while blocks of
// its last memory are still held takes that memory up again.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

#include "../typedef.h"
#include "Block_pool.h"
#include "Reserved_block.h"
#include "Reserved_pool.h"
#include "Small_block_cache.h"

namespace Ovra35 {

// One allocation: the two head fields, then siz bytes of buffer, then
// c_spare_bytes that nobody uses. `growable`: the allocation is a
// Reserved_block (eproc_alloc_growable), whose siz may still grow; it
// shares siz's word, so the head stays 16 bytes.
struct struct_smart_memory {
    std::atomic<ref_count_t> ref;
    std::uint64_t siz : 63;
    std::uint64_t growable : 1;
    alignas(16) unsigned char buffer[1];
};
static_assert(offsetof(struct_smart_memory, buffer) == 16, "a block's head is 16 bytes");

class Ref_memory final {
public:
    static constexpr std::size_t c_spare_bytes = 36;

    Ref_memory(const Ref_memory&) = delete;
    Ref_memory& operator=(const Ref_memory&) = delete;

    // The library takes hold of the memory: the one whose blocks are still
    // held, else a new one (no blocks, no limit).
    static Ref_memory* hold_for_library();
    // The library lets go of it; it may be freed at once.
    void release_by_library() { let_go(); }
    // The memory blocks come from and go back to: the library's, or after
    // finalize the one that blocks still held keep alive; null when neither.
    static Ref_memory* current() { return current_.load(std::memory_order_acquire); }

    // Test hook: from proc_stop until proc_continue no other thread starts an
    // allocation, a release or a reference change; they wait. (Operations
    // already under way when proc_stop is called finish.) The stopping thread
    // itself goes on.
    virtual void proc_stop();
    virtual void proc_continue();
    // 0, or OVRA_ERR_EMPTY_OVRA_MEMORY_ with *mm left unset.
    virtual ovra_err_t eproc_alloc(mm_t* mm, std::size_t size);
    // A block of `size` buffer bytes that its holder may grow in place
    // (eproc_grow) up to `reserve` bytes without its buffer ever moving: a
    // Reserved_block, which holds and counts only what it has grown to.
    // For a buffer that fills in pieces whose total is known before they
    // come (a received payload), so that growing copies nothing. 0, or
    // OVRA_ERR_EMPTY_OVRA_MEMORY_ with *mm left unset.
    ovra_err_t eproc_alloc_growable(mm_t* mm, std::size_t size, std::size_t reserve);
    // Grows such a block's buffer to `size` bytes (not beyond its reserve);
    // the bytes it held stay where they are. Only its one holder may grow
    // it, before handing it to others. 0, or OVRA_ERR_EMPTY_OVRA_MEMORY_
    // with the block as it was (also for a block that is not growable).
    ovra_err_t eproc_grow(mm_t mm, std::size_t size);
    virtual void proc_free(mm_t mm);
    virtual ref_count_t add_ref_get(mm_t mm);
    virtual ref_count_t get_ref(mm_t mm);
    virtual void* get_addr(mm_t mm) { return block(mm)->buffer; }
    virtual std::size_t get_size(mm_t mm) { return static_cast<std::size_t>(block(mm)->siz); }
    virtual bool is_clean_memory(mm_t) { return true; }

    // The memory the block holds: its allocation whole (the head fields, the
    // buffer and the spare bytes; a small block the size of its class, a
    // growable one its committed pages), where get_size gives only the
    // buffer. Whoever bounds what it keeps counts this.
    std::size_t get_held_size(mm_t mm) {
        const struct_smart_memory* b = block(mm);
        return b->growable ? Reserved_block::held(b) : held_bytes(static_cast<std::size_t>(b->siz));
    }
    // At most that for a block of `size` buffer bytes, once it holds them:
    // above the pool's sizes, where a received payload's block is growable,
    // the whole pages a growable one holds.
    static std::size_t held_size_for(std::size_t size) {
        const std::size_t bytes = raw_bytes(size);
        return bytes > Block_pool::c_max_bytes ? Reserved_block::held_for(bytes) : held_bytes(size);
    }

    void safe_free(mm_t* mm);
    ref_count_t safe_add_ref(mm_t mm) { return mm ? add_ref_get(mm) : 0; }
    void printf_alloc_state();

    std::size_t get_alloc_total();
    std::size_t get_alloc_count();

    // Test hook: allocations fail once alloc_total would pass the limit.
    void set_alloc_limit(std::size_t limit);

    // Freed large blocks kept for the next allocation of their size.
    std::size_t get_kept_count() { return pool_.kept_count(); }
    // Freed growable blocks kept for the next growable block.
    std::size_t get_kept_growable_count() { return growable_.kept_count(); }

private:
    Ref_memory() = default;
    ~Ref_memory();  // through let_go only; not virtual: the class is final

    // One holder (a block, or the library) lets go; the last one frees the
    // memory, and the calling thread must not touch it afterwards.
    void let_go();

    static struct_smart_memory* block(mm_t mm) { return reinterpret_cast<struct_smart_memory*>(mm); }
    // The largest buffer a block can have: siz has 63 bits, and the
    // allocation's size must fit a size_t.
    static constexpr std::size_t c_max_size =
        (std::size_t{1} << 63) - 1 - offsetof(struct_smart_memory, buffer) - c_spare_bytes;
    // Counts `size` more bytes into alloc_total, unless that would pass
    // alloc_limit (false); both in one step, so that threads allocating
    // together cannot pass the limit between them.
    bool count_in(std::size_t size);
    // Makes a block of `size` buffer bytes at `raw`, counted already.
    mm_t make_block(void* raw, std::size_t size, bool growable);
    // Bytes of the allocation behind a block of `size` buffer bytes.
    static std::size_t raw_bytes(std::size_t size) {
        return offsetof(struct_smart_memory, buffer) + size + c_spare_bytes;
    }
    // What take_raw takes from its source for `bytes` raw bytes.
    static std::size_t held_bytes(std::size_t size) {
        const std::size_t bytes = raw_bytes(size);
        return Small_block_cache::keeps(bytes) ? Small_block_cache::class_size(Small_block_cache::class_of(bytes))
                                               : bytes;
    }
    // Waits while another thread has stopped the allocator.
    void pass_gate() {
        if (stopped_.load(std::memory_order_acquire)) wait_at_gate();
    }
    void wait_at_gate();
    // The allocation behind a block of `bytes` raw bytes: small ones from
    // the process's Small_block_cache, large ones from this allocator's
    // pool, the rest from the C library. (Growable blocks come from
    // growable_.)
    void* take_raw(std::size_t bytes);
    void give_raw(void* raw, std::size_t bytes);

    // Sum of siz over the live blocks, and their number. Each is exact on
    // its own; read together while blocks come and go they may be one
    // operation apart.
    std::atomic<std::size_t> alloc_total{0};
    std::atomic<std::size_t> alloc_count{0};
    std::atomic<std::size_t> alloc_limit{static_cast<std::size_t>(-1)};
    // The live blocks, plus one while the library holds the memory.
    std::atomic<std::size_t> holders_{1};

    // Freed large blocks kept for reuse; not counted in the totals above
    // (nor are the small blocks Small_block_cache keeps).
    Block_pool pool_;
    // The growable blocks, and those kept for reuse (not counted either).
    Reserved_pool growable_;

    std::atomic<bool> stopped_{false};
    std::mutex gate_;  // guards stopper_; stopped_ changes under it
    std::condition_variable gate_open_;
    std::thread::id stopper_;

    // The current memory. Replaced (by hold_for_library) and cleared (by
    // the let_go that frees it) only under current_mutex_.
    static std::atomic<Ref_memory*> current_;
    static std::mutex current_mutex_;
};

}  // namespace Ovra35
