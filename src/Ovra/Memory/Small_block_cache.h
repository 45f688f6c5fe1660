// Keeps freed small blocks (message headers, payloads of a few bytes) for
// the next allocation of their size class, on whichever thread it happens.
//
// Small message blocks are allocated on one thread and freed on another: a
// publisher allocates a header for every proxy an event goes to and the
// relay's send thread frees it once written; the relay's receive thread
// allocates what it reads and a worker frees it once handled. The C library
// gives each thread an arena of its own and returns a block to the arena it
// came from, so the allocating thread finds freed blocks only by sorting
// its bins, and an arena that a burst emptied shrinks and grows again with
// the next one. Under a stream of events that was the largest cost on both
// sides of a connection.
//
// Only blocks of up to c_max_bytes are kept: with larger ones (a kilobyte
// payload) the blocks held by every thread cost more in cache misses than
// the C library's arenas did. Blocks are sorted into classes of
// c_class_bytes. Each thread keeps up to c_magazine blocks of each class
// on its own, without a lock; a thread that runs out takes c_batch from a
// depot shared by all threads, and one that has too many gives c_batch to
// it: one lock per c_batch blocks. The depot keeps a bounded number of each
// class and frees the rest; a thread's own blocks go to the depot when the
// thread ends. (The Windows build keeps no blocks per thread: see the .cpp.)
// Nothing kept is counted as live memory. A kept block is poisoned for the
// address sanitizer, and so is the unused tail of a block handed out, so
// that a use after free or past the end is reported as it would be for the
// C library's blocks.
#pragma once

#include <cstddef>

namespace Ovra35 {

class Small_block_cache final {
public:
    static constexpr std::size_t c_class_bytes = 128;
    static constexpr std::size_t c_classes = 2;  // blocks of up to 256 bytes
    static constexpr std::size_t c_max_bytes = c_class_bytes * c_classes;
    static constexpr std::size_t c_magazine = 32;  // kept by a thread, per class
    static constexpr std::size_t c_batch = 16;     // moved to or from the depot at once

    Small_block_cache() = delete;

    static bool keeps(std::size_t bytes) { return bytes > 0 && bytes <= c_max_bytes; }
    // Blocks of `bytes` (see keeps) are allocated with their class's size,
    // so that any kept block of the class serves any of them.
    static std::size_t class_of(std::size_t bytes) { return (bytes - 1) / c_class_bytes; }
    static std::size_t class_size(std::size_t index) { return (index + 1) * c_class_bytes; }
    // Blocks the depot keeps of a class at most: up to 256 KiB of each.
    static std::size_t depot_bound(std::size_t index);

    // A kept block of `bytes`' class, else one from the C library (null when
    // it has none).
    static void* take(std::size_t bytes);
    // Keeps `raw`, which take returned for `bytes`, or frees it.
    static void give(void* raw, std::size_t bytes);

    // Blocks of a class the depot holds now (those kept by threads are not
    // seen from outside them).
    static std::size_t depot_count(std::size_t index);
};

}  // namespace Ovra35
