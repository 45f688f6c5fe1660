#include "Ref_memory.h"

#include <cstdio>
#include <cstdlib>
#include <new>

namespace Ovra35 {

// Blocks still alive here are leaks of their owners: they are left to the
// leak checker rather than freed under someone who may still hold them.
Ref_memory::~Ref_memory() = default;

ovra_err_t Ref_memory::eproc_alloc(mm_t* mm, std::size_t size) {
    constexpr std::size_t head = offsetof(struct_smart_memory, buffer);
    if (size > static_cast<std::size_t>(-1) - head - c_spare_bytes) return OVRA_ERR_EMPTY_OVRA_MEMORY_;
    void* raw = std::malloc(head + size + c_spare_bytes);
    if (!raw) return OVRA_ERR_EMPTY_OVRA_MEMORY_;
    auto* b = static_cast<struct_smart_memory*>(raw);
    b->ref = 1;
    b->siz = size;
    const mm_t handle = reinterpret_cast<mm_t>(b);
    bool taken = false;
    try {
        // The limit is tested and the block counted under one lock, so that
        // threads allocating together cannot pass it between them.
        std::lock_guard<std::mutex> guard(mtx);
        if (size <= alloc_limit && alloc_total <= alloc_limit - size) {
            allocs.emplace(handle, Allocs_position{});
            alloc_total += size;
            taken = true;
        }
    } catch (const std::bad_alloc&) {
    }
    if (!taken) {
        std::free(raw);
        return OVRA_ERR_EMPTY_OVRA_MEMORY_;
    }
    *mm = handle;
    return OVRA_ERR_NONE_;
}

void Ref_memory::proc_free(mm_t mm) {
    struct_smart_memory* b = block(mm);
    {
        std::lock_guard<std::mutex> guard(mtx);
        if (--b->ref != 0) return;
        alloc_total -= static_cast<std::size_t>(b->siz);
        allocs.erase(mm);
    }
    std::free(b);
}

ref_count_t Ref_memory::add_ref_get(mm_t mm) {
    std::lock_guard<std::mutex> guard(mtx);
    return ++block(mm)->ref;
}

ref_count_t Ref_memory::get_ref(mm_t mm) {
    std::lock_guard<std::mutex> guard(mtx);
    return block(mm)->ref;
}

void Ref_memory::safe_free(mm_t* mm) {
    if (*mm == 0) return;
    proc_free(*mm);
    *mm = 0;
}

void Ref_memory::printf_alloc_state() {
    std::lock_guard<std::mutex> guard(mtx);
    std::printf("alloc_total = %zu\n", alloc_total);
    std::fflush(stdout);
}

std::size_t Ref_memory::get_alloc_total() {
    std::lock_guard<std::mutex> guard(mtx);
    return alloc_total;
}

std::size_t Ref_memory::get_alloc_count() {
    std::lock_guard<std::mutex> guard(mtx);
    return allocs.size();
}

void Ref_memory::set_alloc_limit(std::size_t limit) {
    std::lock_guard<std::mutex> guard(mtx);
    alloc_limit = limit;
}

}  // namespace Ovra35
