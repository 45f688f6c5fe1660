#include "Ref_memory.h"

#include <cstdio>
#include <cstdlib>
#include <new>

namespace Ovra35 {

std::atomic<Ref_memory*> Ref_memory::current_{nullptr};
std::mutex Ref_memory::current_mutex_;

// Freed by its last holder (let_go): no block of it is left. (The pools
// free the blocks they keep.)
Ref_memory::~Ref_memory() = default;

Ref_memory* Ref_memory::hold_for_library() {
    std::lock_guard<std::mutex> lock(current_mutex_);
    Ref_memory* memory = current_.load(std::memory_order_relaxed);
    if (memory) {
        // Taken up again unless its last holder is freeing it right now (it
        // then waits for current_mutex_ to clear current_).
        std::size_t holders = memory->holders_.load(std::memory_order_relaxed);
        while (holders != 0) {
            if (memory->holders_.compare_exchange_weak(holders, holders + 1, std::memory_order_acq_rel)) {
                memory->set_alloc_limit(static_cast<std::size_t>(-1));
                return memory;
            }
        }
    }
    memory = new Ref_memory();  // its one holder is the library
    current_.store(memory, std::memory_order_release);
    return memory;
}

void Ref_memory::let_go() {
    // Release and acquire, as for a block: all its holders have done with
    // it before it is freed.
    if (holders_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    {
        std::lock_guard<std::mutex> lock(current_mutex_);
        if (current_.load(std::memory_order_relaxed) == this) current_.store(nullptr, std::memory_order_release);
    }
    delete this;
}

bool Ref_memory::count_in(std::size_t size) {
    const std::size_t limit = alloc_limit.load(std::memory_order_relaxed);
    std::size_t total = alloc_total.load(std::memory_order_relaxed);
    do {
        if (size > limit || total > limit - size) return false;
    } while (!alloc_total.compare_exchange_weak(total, total + size, std::memory_order_relaxed));
    return true;
}

mm_t Ref_memory::make_block(void* raw, std::size_t size, bool growable) {
    auto* b = new (raw) struct_smart_memory;
    b->ref.store(1, std::memory_order_relaxed);
    b->siz = size;
    b->growable = growable ? 1 : 0;
    alloc_count.fetch_add(1, std::memory_order_relaxed);
    // The allocating caller holds the memory already (through the library).
    holders_.fetch_add(1, std::memory_order_relaxed);
    return reinterpret_cast<mm_t>(b);
}

ovra_err_t Ref_memory::eproc_alloc(mm_t* mm, std::size_t size) {
    if (size > c_max_size) return OVRA_ERR_EMPTY_OVRA_MEMORY_;
    pass_gate();
    // The block is counted before it exists.
    if (!count_in(size)) return OVRA_ERR_EMPTY_OVRA_MEMORY_;
    void* raw = take_raw(raw_bytes(size));
    if (!raw) {
        alloc_total.fetch_sub(size, std::memory_order_relaxed);
        return OVRA_ERR_EMPTY_OVRA_MEMORY_;
    }
    *mm = make_block(raw, size, false);
    return OVRA_ERR_NONE_;
}

ovra_err_t Ref_memory::eproc_alloc_growable(mm_t* mm, std::size_t size, std::size_t reserve) {
    if (reserve < size) reserve = size;
    if (reserve > c_max_size) return OVRA_ERR_EMPTY_OVRA_MEMORY_;
    pass_gate();
    if (!count_in(size)) return OVRA_ERR_EMPTY_OVRA_MEMORY_;
    void* raw = growable_.take(raw_bytes(size), raw_bytes(reserve));
    if (!raw) {
        alloc_total.fetch_sub(size, std::memory_order_relaxed);
        return OVRA_ERR_EMPTY_OVRA_MEMORY_;
    }
    *mm = make_block(raw, size, true);
    return OVRA_ERR_NONE_;
}

ovra_err_t Ref_memory::eproc_grow(mm_t mm, std::size_t size) {
    struct_smart_memory* b = block(mm);
    const std::size_t had = static_cast<std::size_t>(b->siz);
    if (!b->growable || size < had || size > c_max_size) return OVRA_ERR_EMPTY_OVRA_MEMORY_;
    pass_gate();
    if (!count_in(size - had)) return OVRA_ERR_EMPTY_OVRA_MEMORY_;
    if (!Reserved_block::grow(b, raw_bytes(had), raw_bytes(size))) {
        alloc_total.fetch_sub(size - had, std::memory_order_relaxed);
        return OVRA_ERR_EMPTY_OVRA_MEMORY_;
    }
    b->siz = size;
    return OVRA_ERR_NONE_;
}

void Ref_memory::proc_free(mm_t mm) {
    struct_smart_memory* b = block(mm);
    pass_gate();
    // Release and acquire: whatever any holder did with the block happens
    // before the last one frees it. (One read-modify-write rather than a
    // release and a separate fence, which the thread sanitizer cannot follow.)
    if (b->ref.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    const std::size_t size = static_cast<std::size_t>(b->siz);
    const bool growable = b->growable != 0;
    alloc_total.fetch_sub(size, std::memory_order_relaxed);
    alloc_count.fetch_sub(1, std::memory_order_relaxed);
    b->~struct_smart_memory();
    if (growable)
        growable_.give(b, raw_bytes(size));
    else
        give_raw(b, raw_bytes(size));
    let_go();  // the last thing: it may free this memory
}

void* Ref_memory::take_raw(std::size_t bytes) {
    if (Small_block_cache::keeps(bytes)) return Small_block_cache::take(bytes);
    if (Block_pool::keeps(bytes)) return pool_.take(bytes);
    return std::malloc(bytes);
}

void Ref_memory::give_raw(void* raw, std::size_t bytes) {
    if (Small_block_cache::keeps(bytes))
        Small_block_cache::give(raw, bytes);
    else if (Block_pool::keeps(bytes))
        pool_.give(raw, bytes);
    else
        std::free(raw);
}

ref_count_t Ref_memory::add_ref_get(mm_t mm) {
    pass_gate();
    // The caller holds a reference, so the block cannot go meanwhile.
    return block(mm)->ref.fetch_add(1, std::memory_order_relaxed) + 1;
}

ref_count_t Ref_memory::get_ref(mm_t mm) {
    pass_gate();
    return block(mm)->ref.load(std::memory_order_acquire);
}

void Ref_memory::safe_free(mm_t* mm) {
    if (*mm == 0) return;
    proc_free(*mm);
    *mm = 0;
}

void Ref_memory::proc_stop() {
    std::lock_guard<std::mutex> guard(gate_);
    stopper_ = std::this_thread::get_id();
    stopped_.store(true, std::memory_order_release);
}

void Ref_memory::proc_continue() {
    {
        std::lock_guard<std::mutex> guard(gate_);
        stopped_.store(false, std::memory_order_release);
        stopper_ = std::thread::id();
    }
    gate_open_.notify_all();
}

void Ref_memory::wait_at_gate() {
    std::unique_lock<std::mutex> guard(gate_);
    if (stopper_ == std::this_thread::get_id()) return;
    gate_open_.wait(guard, [this] { return !stopped_.load(std::memory_order_relaxed); });
}

void Ref_memory::printf_alloc_state() {
    std::printf("alloc_total = %zu\n", get_alloc_total());
    std::fflush(stdout);
}

std::size_t Ref_memory::get_alloc_total() { return alloc_total.load(std::memory_order_relaxed); }

std::size_t Ref_memory::get_alloc_count() { return alloc_count.load(std::memory_order_relaxed); }

void Ref_memory::set_alloc_limit(std::size_t limit) { alloc_limit.store(limit, std::memory_order_relaxed); }

}  // namespace Ovra35
