#include "Reserved_block.h"

#include <quistel/platforms.h>

#if !defined(_WIN32)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <new>

#include "asan_poison.h"

namespace Ovra35 {

namespace {

// Before the block: the length of the whole reserved range, the bytes of
// block it may grow to, and the range's bytes committed from its start.
struct Head {
    std::size_t length;
    std::size_t reserve;
    std::size_t committed;
};
// The head's room: the block keeps the 16-byte alignment its buffer needs.
constexpr std::size_t c_head = 32;
static_assert(sizeof(Head) <= c_head && c_head % 16 == 0, "the head fits before the block, aligned");

std::size_t page_size() {
    static const std::size_t size = [] {
#if defined(_WIN32)
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        return static_cast<std::size_t>(info.dwPageSize);
#else
        return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
#endif
    }();
    return size;
}

// The range's bytes from its start through `bytes` of block, in whole pages;
// 0 when that is more than a size_t holds.
std::size_t pages_for(std::size_t bytes) {
    const std::size_t page = page_size();
    if (bytes > static_cast<std::size_t>(-1) - c_head - page) return 0;
    return (c_head + bytes + page - 1) / page * page;
}

unsigned char* base_of(const void* raw) {
    return const_cast<unsigned char*>(static_cast<const unsigned char*>(raw)) - c_head;
}
Head& head_of(const void* raw) { return *reinterpret_cast<Head*>(base_of(raw)); }

// Reserves `length` bytes of address space; null when there is none.
unsigned char* reserve_range(std::size_t length) {
#if defined(_WIN32)
    return static_cast<unsigned char*>(VirtualAlloc(nullptr, length, MEM_RESERVE, PAGE_NOACCESS));
#else
    void* at = mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return at == MAP_FAILED ? nullptr : static_cast<unsigned char*>(at);
#endif
}

// Commits [at, at + length) of a reserved range for reading and writing.
bool commit(unsigned char* at, std::size_t length) {
    if (length == 0) return true;
#if defined(_WIN32)
    return VirtualAlloc(at, length, MEM_COMMIT, PAGE_READWRITE) != nullptr;
#else
    return mprotect(at, length, PROT_READ | PROT_WRITE) == 0;
#endif
}

// Gives [at, at + length) of a reserved range back to the system, keeping
// it reserved.
bool decommit(unsigned char* at, std::size_t length) {
#if defined(_WIN32)
    return VirtualFree(at, length, MEM_DECOMMIT) != 0;
#else
    return mmap(at, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED;
#endif
}

void release_range(unsigned char* base, std::size_t length) {
#if defined(_WIN32)
    (void)length;
    VirtualFree(base, 0, MEM_RELEASE);
#else
    munmap(base, length);
#endif
}

// Commits the range of the block at `raw` through `bytes` of block, unless
// it is committed that far; false when the system refuses.
bool commit_through(void* raw, std::size_t bytes) {
    Head& head = head_of(raw);
    const std::size_t wanted = pages_for(bytes);
    if (wanted <= head.committed) return true;
    if (!commit(base_of(raw) + head.committed, wanted - head.committed)) return false;
    head.committed = wanted;
    return true;
}

// The committed bytes of the block at `raw` from `from` bytes into it on.
unsigned char* tail_of(void* raw, std::size_t from) { return static_cast<unsigned char*>(raw) + from; }
std::size_t tail_length(void* raw, std::size_t from) { return head_of(raw).committed - c_head - from; }

}  // namespace

void* Reserved_block::take(std::size_t bytes, std::size_t reserve, std::size_t range) {
    if (reserve < bytes) reserve = bytes;
    if (range < reserve) range = reserve;
    std::size_t length = pages_for(range);
    unsigned char* base = length == 0 ? nullptr : reserve_range(length);
    if (!base && range > reserve) {
        // No room for the range asked for (a limit on the process's
        // address space): the reserve will do.
        length = pages_for(reserve);
        base = length == 0 ? nullptr : reserve_range(length);
    }
    if (!base) return nullptr;
    const std::size_t committed = pages_for(bytes);
    if (!commit(base, committed)) {
        release_range(base, length);
        return nullptr;
    }
    new (base) Head{length, reserve, committed};
    void* raw = base + c_head;
    OVRA_POISON(tail_of(raw, bytes), tail_length(raw, bytes));
    return raw;
}

bool Reserved_block::reuse(void* raw, std::size_t bytes, std::size_t reserve) {
    if (reserve < bytes) reserve = bytes;
    Head& head = head_of(raw);
    const std::size_t most = pages_for(reserve);
    if (most == 0 || most > head.length) return false;
    if (head.committed > most) {
        // Pages the block can never use would be held for nothing: a block
        // holds no more than it would hold had it been made for its reserve.
        OVRA_UNPOISON(base_of(raw) + most, head.committed - most);
        if (!decommit(base_of(raw) + most, head.committed - most)) return false;
        head.committed = most;
    }
    if (!commit_through(raw, bytes)) return false;
    head.reserve = reserve;
    OVRA_UNPOISON(raw, bytes);
    OVRA_POISON(tail_of(raw, bytes), tail_length(raw, bytes));
    return true;
}

bool Reserved_block::grow(void* raw, std::size_t used, std::size_t bytes) {
    if (bytes < used || bytes > head_of(raw).reserve) return false;
    OVRA_UNPOISON(tail_of(raw, used), tail_length(raw, used));
    const bool grown = commit_through(raw, bytes);
    const std::size_t usable = grown ? bytes : used;
    OVRA_POISON(tail_of(raw, usable), tail_length(raw, usable));
    return grown;
}

void Reserved_block::keep(void* raw, std::size_t used) { OVRA_POISON(raw, used); }

void Reserved_block::give(void* raw) {
    // The sanitizer's marks go with the block: a range mapped later at the
    // same addresses starts unmarked.
    OVRA_UNPOISON(raw, tail_length(raw, 0));
    release_range(base_of(raw), head_of(raw).length);
}

std::size_t Reserved_block::held(const void* raw) { return head_of(raw).committed; }

std::size_t Reserved_block::held_for(std::size_t bytes) { return pages_for(bytes); }

}  // namespace Ovra35
