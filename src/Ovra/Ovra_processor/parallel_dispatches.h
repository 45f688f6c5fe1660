// The data messages of links (events, command and information updates:
// is_stream_kind) that workers are handing to their targets in parallel,
// one slot per worker: the end of a link waits here for those of its
// messages that workers took out of the pipe before it
// (Ovra_processor::queue_behind).
//
// A worker marks its slot before its message's pipe ticket ends and clears
// it once the adapter has returned. A message that waited for its turn in the
// pipe order therefore finds every earlier data message that is still being
// handled marked here. Only data messages are marked, and a waiter never is,
// so no two waiters wait for each other.
//
// A slot is written by its worker alone, as a sequence lock: generation is 0
// while the slot is idle or being rewritten, else the generation of the
// message it names (unique per slot); a reader that sees the same generation
// before and after it reads the fields has read that message's fields.
//
// Locks: mutex_ is held by a waiter from its count to its sleep, and briefly
// by a worker that clears its slot while someone waits; nothing is called
// under it. A worker that clears its slot with no waiter takes no lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <Ovra35/ovra_serial_parallel.h>

namespace Ovra35 {

class Parallel_dispatches {
public:
    // One message seen in a slot: waited for until the slot names another.
    struct Seen {
        std::size_t slot;
        std::uint64_t generation;
    };

    explicit Parallel_dispatches(std::size_t workers) : slots_(new Slot[workers]), count_(workers) {}
    Parallel_dispatches(const Parallel_dispatches&) = delete;
    Parallel_dispatches& operator=(const Parallel_dispatches&) = delete;

    // The worker of `slot` hands message `generation` (non-zero) of address
    // `addr` from `source` to `target` until the mark goes out of scope.
    class Mark {
    public:
        Mark(Parallel_dispatches& all, std::size_t slot, std::uint64_t generation, const msg_addr_t& addr,
             const ovra_addr_t& source, const void* target)
            : all_(&all), slot_(slot) {
            all.mark(slot, generation, addr, source, target);
        }
        Mark(const Mark&) = delete;
        Mark& operator=(const Mark&) = delete;
        ~Mark() { all_->clear(slot_); }

    private:
        Parallel_dispatches* all_;
        std::size_t slot_;
    };

    // The messages of `addr` from `source` to `target` being handled now.
    std::vector<Seen> find(const msg_addr_t& addr, const ovra_addr_t& source, const void* target) const {
        std::vector<Seen> seen;
        for (std::size_t i = 0; i < count_; ++i) {
            const Slot& s = slots_[i];
            const std::uint64_t before = s.generation.load(std::memory_order_acquire);
            if (before == 0) continue;
            const bool match = s.addr.load(std::memory_order_relaxed) == pack(addr) &&
                               s.source.load(std::memory_order_relaxed) == pack(source) &&
                               s.target.load(std::memory_order_relaxed) == target;
            std::atomic_thread_fence(std::memory_order_acquire);
            // Rewritten meanwhile: the message seen before has ended.
            if (s.generation.load(std::memory_order_relaxed) != before) continue;
            if (match) seen.push_back(Seen{i, before});
        }
        return seen;
    }

    // Holding no lock: until every message in `seen` has been handled.
    void wait(const std::vector<Seen>& seen) {
        if (seen.empty()) return;
        std::unique_lock<std::mutex> guard(mutex_);
        // Counted before the slots are looked at (both sequentially
        // consistent, as in clear): either the clearing worker sees this
        // waiter or the wait sees the slot cleared.
        waiters_.fetch_add(1, std::memory_order_seq_cst);
        ended_.wait(guard, [&] {
            for (const Seen& s : seen)
                if (slots_[s.slot].generation.load(std::memory_order_seq_cst) == s.generation) return false;
            return true;
        });
        waiters_.fetch_sub(1, std::memory_order_relaxed);
    }

private:
    // A line of its own: each worker writes its slot for every message it
    // hands over in parallel.
    struct alignas(64) Slot {
        std::atomic<std::uint64_t> generation{0};
        std::atomic<std::uint64_t> addr{0};
        std::atomic<std::uint64_t> source{0};
        std::atomic<const void*> target{nullptr};
    };

    static std::uint64_t pack(const msg_addr_t& a) {
        return (std::uint64_t{a.port} << 24) | (std::uint64_t{a.code} << 8) | std::uint64_t{a.transaction};
    }
    static std::uint64_t pack(const ovra_addr_t& a) { return (std::uint64_t{a.ip} << 16) | a.port; }

    void mark(std::size_t slot, std::uint64_t generation, const msg_addr_t& addr, const ovra_addr_t& source,
              const void* target) {
        Slot& s = slots_[slot];
        // The slot is idle (0) since its last clear: the fields are written
        // after that, and published with the generation.
        std::atomic_thread_fence(std::memory_order_release);
        s.addr.store(pack(addr), std::memory_order_relaxed);
        s.source.store(pack(source), std::memory_order_relaxed);
        s.target.store(target, std::memory_order_relaxed);
        // Seen by the end of a link through the pipe order (the ticket this
        // worker ends next), which orders it before that reader.
        s.generation.store(generation, std::memory_order_release);
    }

    void clear(std::size_t slot) {
        slots_[slot].generation.store(0, std::memory_order_seq_cst);
        if (waiters_.load(std::memory_order_seq_cst) == 0) return;
        // A waiter holds mutex_ from its count until it sleeps: once the
        // lock is had, it sleeps and the notice reaches it.
        { std::lock_guard<std::mutex> passed(mutex_); }
        ended_.notify_all();
    }

    std::unique_ptr<Slot[]> slots_;
    const std::size_t count_;
    std::mutex mutex_;
    std::condition_variable ended_;
    std::atomic<int> waiters_{0};
};

}  // namespace Ovra35
