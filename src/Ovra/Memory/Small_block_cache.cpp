#include "Small_block_cache.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include <quistel/_adaptive_mutex.h>

#include "asan_poison.h"

namespace Ovra35 {

namespace {

constexpr std::size_t c_depot_bytes = 256 * 1024;  // kept by the depot, per class
constexpr std::size_t c_depot_slots = 512;          // the most any class may keep

// Freed blocks of every thread, by class. Each class has a lock of its own,
// held for a copy of at most c_batch pointers, never across the C library.
class Depot {
public:
    // Moves up to `n` kept blocks of class `index` to `out`; how many.
    std::size_t take(std::size_t index, void** out, std::size_t n) {
        Shelf& shelf = shelves_[index];
        std::lock_guard<Quistel::Adaptive_mutex> guard(shelf.lock);
        const std::size_t moved = std::min(n, shelf.count);
        shelf.count -= moved;
        std::copy_n(shelf.blocks + shelf.count, moved, out);
        return moved;
    }

    // Keeps the `n` blocks of class `index` at `blocks` as far as the
    // class's bound allows, and frees the rest.
    void give(std::size_t index, void* const* blocks, std::size_t n) {
        Shelf& shelf = shelves_[index];
        std::size_t kept = 0;
        {
            std::lock_guard<Quistel::Adaptive_mutex> guard(shelf.lock);
            kept = std::min(n, Small_block_cache::depot_bound(index) - shelf.count);
            std::copy_n(blocks, kept, shelf.blocks + shelf.count);
            shelf.count += kept;
        }
        const std::size_t bytes = Small_block_cache::class_size(index);
        for (std::size_t i = kept; i < n; ++i) {
            OVRA_UNPOISON(blocks[i], bytes);
            std::free(blocks[i]);
        }
    }

    std::size_t count(std::size_t index) {
        Shelf& shelf = shelves_[index];
        std::lock_guard<Quistel::Adaptive_mutex> guard(shelf.lock);
        return shelf.count;
    }

private:
    struct Shelf {
        Quistel::Adaptive_mutex lock;
        std::size_t count = 0;
        void* blocks[c_depot_slots];
    };
    Shelf shelves_[Small_block_cache::c_classes];
};

// Made on first use and never destroyed: a thread that ends after the
// process's static objects are gone still gives its blocks back. What it
// keeps stays reachable from here, so the leak checker does not count it.
Depot& depot() {
    static Depot* const d = new Depot;
    return *d;
}

#if !defined(_WIN32)
// One thread's kept blocks. A block freed while the thread ends, after its
// cache has gone, goes to the depot directly.
//
// Not in the Windows build: its runtime frees the storage of a thread's
// thread-local objects before it runs their destructors at the thread's
// end, so there every take and give goes to the depot.
#define OVRA_THREAD_CACHES 1
thread_local bool t_cache_gone = false;

class Thread_cache {
public:
    ~Thread_cache() {
        t_cache_gone = true;
        for (std::size_t index = 0; index < Small_block_cache::c_classes; ++index)
            depot().give(index, magazines_[index].blocks, magazines_[index].count);
    }

    void* take(std::size_t index) {
        Magazine& m = magazines_[index];
        if (m.count == 0) m.count = depot().take(index, m.blocks, Small_block_cache::c_batch);
        return m.count == 0 ? nullptr : m.blocks[--m.count];
    }

    void give(std::size_t index, void* raw) {
        Magazine& m = magazines_[index];
        if (m.count == Small_block_cache::c_magazine) {
            m.count -= Small_block_cache::c_batch;
            depot().give(index, m.blocks + m.count, Small_block_cache::c_batch);
        }
        m.blocks[m.count++] = raw;
    }

private:
    struct Magazine {
        std::size_t count = 0;
        void* blocks[Small_block_cache::c_magazine];
    };
    Magazine magazines_[Small_block_cache::c_classes];
};

thread_local Thread_cache t_cache;
#endif

// A kept block of the class, from the thread's cache where it has one.
void* take_kept(std::size_t index) {
#if defined(OVRA_THREAD_CACHES)
    if (!t_cache_gone) return t_cache.take(index);
#endif
    void* raw = nullptr;
    return depot().take(index, &raw, 1) == 1 ? raw : nullptr;
}

void give_kept(std::size_t index, void* raw) {
#if defined(OVRA_THREAD_CACHES)
    if (!t_cache_gone) {
        t_cache.give(index, raw);
        return;
    }
#endif
    depot().give(index, &raw, 1);
}

}  // namespace

std::size_t Small_block_cache::depot_bound(std::size_t index) {
    return std::min(c_depot_slots, c_depot_bytes / class_size(index));
}

void* Small_block_cache::take(std::size_t bytes) {
    const std::size_t index = class_of(bytes);
    const std::size_t size = class_size(index);
    void* raw = take_kept(index);
    if (raw) {
        OVRA_UNPOISON(raw, bytes);
        return raw;
    }
    raw = std::malloc(size);
    if (raw) OVRA_POISON(static_cast<unsigned char*>(raw) + bytes, size - bytes);
    return raw;
}

void Small_block_cache::give(void* raw, std::size_t bytes) {
    const std::size_t index = class_of(bytes);
    OVRA_POISON(raw, class_size(index));
    give_kept(index, raw);
}

std::size_t Small_block_cache::depot_count(std::size_t index) { return depot().count(index); }

}  // namespace Ovra35
