// Message memory: blocks, references, tokens and the failing allocator.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "Ovra/Memory/Block_pool.h"
#include "Ovra/Memory/Reserved_pool.h"
#include "Ovra/Memory/Small_block_cache.h"
#include "Ovra/Memory/ovra_memory.h"

using namespace Ovra35;

namespace {

class Memory : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(gp_memory, nullptr);
        initialize_memory();
        ASSERT_NE(gp_memory, nullptr);
    }
    void TearDown() override {
        // Every test gives back what it took.
        EXPECT_EQ(gp_memory->get_alloc_total(), 0u);
        EXPECT_EQ(gp_memory->get_alloc_count(), 0u);
        finalize_memory();
        EXPECT_EQ(gp_memory, nullptr);
    }
    static std::size_t total() { return gp_memory->get_alloc_total(); }
};

TEST_F(Memory, HeaderBlockLifeCycle) {
    const std::size_t before = total();
    mm_t h = 0;
    ASSERT_EQ(eproc_alloc_header(&h), OVRA_ERR_NONE_);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(total(), before + 64);
    EXPECT_EQ(gp_memory->get_alloc_count(), 1u);
    EXPECT_EQ(gp_memory->get_ref(h), 1u);
    EXPECT_EQ(get_ptr_size(h), 64u);
    EXPECT_EQ(static_cast<void*>(get_header(h)), get_ptr(h));
    EXPECT_TRUE(is_clean_memory(h));
    // The whole buffer is usable (the sanitizer build checks the bounds).
    std::memset(get_ptr(h), 0xA5, 64);

    EXPECT_EQ(safe_add_ref_mm(h), 2u);
    mm_t copy = h;
    safe_free_mm(&copy);  // one of two references: the block lives on
    EXPECT_EQ(copy, 0u);
    EXPECT_EQ(gp_memory->get_ref(h), 1u);
    EXPECT_EQ(total(), before + 64);
    EXPECT_EQ(static_cast<unsigned char*>(get_ptr(h))[63], 0xA5);

    safe_free_mm(&h);  // the last one: the block and its table entry go
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(total(), before);
    EXPECT_EQ(gp_memory->get_alloc_count(), 0u);
}

TEST_F(Memory, DataBlocksCarryAPacketAreaBeforeThePayload) {
    struct Case {
        std::size_t payload;
    };
    for (Case c : {Case{0}, Case{1}, Case{20}, Case{65536}}) {
        SCOPED_TRACE(c.payload);
        Token t;
        ASSERT_EQ(t.alloc_data(c.payload), OVRA_ERR_NONE_);
        EXPECT_TRUE(t.has_data());
        EXPECT_FALSE(t.has_header());
        EXPECT_EQ(get_ptr_size(t.data_mm), c.payload + 64);
        EXPECT_EQ(get_data_size(t.data_mm), c.payload);
        EXPECT_EQ(total(), c.payload + 64);
        auto* base = static_cast<unsigned char*>(get_ptr(t.data_mm));
        EXPECT_EQ(static_cast<void*>(t.get_data_packet()), static_cast<void*>(base));
        EXPECT_EQ(t.get_data(), static_cast<void*>(base + 64));
        EXPECT_EQ(get_data(t), t.get_data());
        // The header at the end of the Packet area runs straight into the payload.
        EXPECT_EQ(reinterpret_cast<unsigned char*>(&t.get_data_packet()->header) + 20, base + 64);
        if (c.payload) std::memset(t.get_data(), 0x5A, c.payload);
        t.free();
        EXPECT_FALSE(t.has_data());
        EXPECT_EQ(total(), 0u);
    }
}

TEST_F(Memory, PrintMemoryReportsTheLiveTotal) {
    Token t;
    ASSERT_EQ(t.alloc_header(), OVRA_ERR_NONE_);
    ASSERT_EQ(t.alloc_data(100), OVRA_ERR_NONE_);
    testing::internal::CaptureStdout();
    print_memory();
    t.free_header();
    print_memory();
    t.free_data();
    print_memory();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "alloc_total = 228\nalloc_total = 164\nalloc_total = 0\n");
}

TEST_F(Memory, TokenOperationsAndReferences) {
    Token a;
    EXPECT_FALSE(a.has_header());
    EXPECT_FALSE(a.has_data());
    ASSERT_EQ(eproc_alloc_header(&a), OVRA_ERR_NONE_);
    ASSERT_EQ(eproc_alloc_data(&a, 8), OVRA_ERR_NONE_);
    EXPECT_EQ(get_header(a), a.get_header_packet());

    // Copying a token adds no reference.
    Token copy = a;
    EXPECT_EQ(gp_memory->get_ref(a.header_mm), 1u);

    // set_header / set_data take the handle and add one reference each.
    Token b;
    b.set_header(a);
    b.set_data(a);
    EXPECT_EQ(b.header_mm, a.header_mm);
    EXPECT_EQ(b.data_mm, a.data_mm);
    EXPECT_EQ(gp_memory->get_ref(a.header_mm), 2u);
    EXPECT_EQ(gp_memory->get_ref(a.data_mm), 2u);

    // ... and replace a held handle without releasing its block.
    Token other;
    ASSERT_EQ(other.alloc_header(), OVRA_ERR_NONE_);
    const mm_t old = b.header_mm;
    b.set_header(other);
    EXPECT_EQ(b.header_mm, other.header_mm);
    EXPECT_EQ(gp_memory->get_ref(old), 2u);
    EXPECT_EQ(gp_memory->get_ref(other.header_mm), 2u);
    mm_t release_old = old;
    safe_free_mm(&release_old);

    safe_add_ref_token(a);
    a.ref_header();
    a.ref_data();
    safe_add_ref_header(a);
    safe_add_ref_data(a);
    EXPECT_EQ(gp_memory->get_ref(a.header_mm), 4u);
    EXPECT_EQ(gp_memory->get_ref(a.data_mm), 5u);
    for (int i = 0; i < 3; ++i) {
        Token t = a;
        safe_free_header(&t);
        EXPECT_EQ(t.header_mm, 0u);
        EXPECT_NE(t.data_mm, 0u);
    }
    for (int i = 0; i < 3; ++i) {
        Token t = a;
        safe_free_data(&t);
        EXPECT_EQ(t.data_mm, 0u);
    }
    EXPECT_EQ(gp_memory->get_ref(a.header_mm), 1u);
    EXPECT_EQ(gp_memory->get_ref(a.data_mm), 2u);  // a's and b's

    // reset drops handles without releasing; the copy still releases them.
    a.reset_data();
    EXPECT_EQ(a.data_mm, 0u);
    a.reset();
    EXPECT_EQ(a.header_mm, 0u);
    safe_free_token(&copy);
    EXPECT_EQ(copy.header_mm, 0u);
    EXPECT_EQ(copy.data_mm, 0u);
    b.free();
    other.free();
}

TEST_F(Memory, SafeFunctionsAcceptEmptyHandles) {
    mm_t none = 0;
    safe_free_mm(&none);
    EXPECT_EQ(none, 0u);
    EXPECT_EQ(safe_add_ref_mm(0), 0u);
    EXPECT_EQ(gp_memory->safe_add_ref(0), 0u);
    gp_memory->safe_free(&none);
    EXPECT_EQ(get_header(mm_t{0}), nullptr);
    EXPECT_EQ(get_data(mm_t{0}), nullptr);
    EXPECT_EQ(get_ptr(0), nullptr);

    Token empty;
    safe_free_token(&empty);
    safe_free_header(&empty);
    safe_free_data(&empty);
    safe_add_ref_token(empty);
    safe_add_ref_header(empty);
    safe_add_ref_data(empty);
    empty.ref_header();
    empty.ref_data();
    EXPECT_EQ(empty.get_header_packet(), nullptr);
    EXPECT_EQ(empty.get_data_packet(), nullptr);
    EXPECT_EQ(empty.get_data(), nullptr);

    // A token with a header only: its header goes, its data handle stays 0.
    Token header_only;
    ASSERT_EQ(header_only.alloc_header(), OVRA_ERR_NONE_);
    safe_free_token(&header_only);
    EXPECT_EQ(header_only.header_mm, 0u);
    EXPECT_EQ(header_only.data_mm, 0u);
    EXPECT_EQ(total(), 0u);
}

TEST(MemoryWithoutAllocator, SafeFunctionsNeedNoAllocatorForEmptyHandles) {
    ASSERT_EQ(gp_memory, nullptr);
    Token empty;
    safe_free_token(&empty);
    safe_add_ref_token(empty);
    mm_t none = 0;
    safe_free_mm(&none);
    EXPECT_EQ(safe_add_ref_mm(0), 0u);
    print_memory();  // nothing to report, and no crash
    finalize_memory();
    EXPECT_EQ(gp_memory, nullptr);
}

// Blocks still held at finalize_memory (by objects that outlive the library)
// are read, referenced and released as before; the memory goes with the
// last of them. Initialized again before that, the library takes the same
// memory up again, counting the blocks, and without a limit left from before.
TEST_F(Memory, BlocksHeldPastFinalizeKeepTheirMemory) {
    Token held;
    ASSERT_EQ(held.alloc_header(), OVRA_ERR_NONE_);
    ASSERT_EQ(held.alloc_data(10), OVRA_ERR_NONE_);
    std::memcpy(held.get_data(), "held", 5);
    Ref_memory* const memory = gp_memory;
    gp_memory->set_alloc_limit(total());

    finalize_memory();
    EXPECT_EQ(gp_memory, nullptr);
    ASSERT_EQ(Ref_memory::current(), memory);
    EXPECT_STREQ(static_cast<const char*>(held.get_data()), "held");
    Token copy;
    copy.set_header(held);
    copy.set_data(held);
    EXPECT_EQ(memory->get_ref(held.header_mm), 2u);
    copy.free();

    initialize_memory();
    EXPECT_EQ(gp_memory, memory) << "taken up again";
    EXPECT_EQ(total(), 64u + 74u);
    EXPECT_EQ(gp_memory->get_alloc_count(), 2u);
    mm_t more = 0;
    EXPECT_EQ(eproc_alloc_header(&more), OVRA_ERR_NONE_) << "no limit left from before";
    safe_free_mm(&more);

    finalize_memory();
    held.free_header();
    EXPECT_EQ(Ref_memory::current(), memory) << "the data block still holds it";
    held.free_data();
    EXPECT_EQ(Ref_memory::current(), nullptr) << "gone with its last block";
    initialize_memory();  // the fixture's
    EXPECT_EQ(total(), 0u);
}

// The last block of a finalized memory released on one thread while another
// initializes the memory again: the memory is either taken up again or
// replaced by a new one, never used once freed (the sanitizer trees see it).
TEST_F(Memory, LastReleaseBesideInitialize) {
    constexpr int c_rounds = 2000;
    mm_t held = 0;
    std::atomic<int> handed{-1};    // the round whose block the releaser frees
    std::atomic<int> released{-1};  // the last round it freed
    std::thread releaser([&] {
        for (int round = 0; round < c_rounds; ++round) {
            while (handed.load() != round) std::this_thread::yield();
            safe_free_mm(&held);
            released.store(round);
        }
    });
    int wrong = 0;  // rounds that went wrong; every round runs, so that the releaser ends
    for (int round = 0; round < c_rounds; ++round) {
        if (eproc_alloc_header(&held) != OVRA_ERR_NONE_) ++wrong;
        finalize_memory();
        handed.store(round);
        initialize_memory();
        while (released.load() != round) std::this_thread::yield();
        if (Ref_memory::current() != gp_memory || total() != 0 || gp_memory->get_alloc_count() != 0) ++wrong;
    }
    releaser.join();
    EXPECT_EQ(wrong, 0);
}

TEST_F(Memory, TokenGuardReleasesUnlessHandedOver) {
    {
        Token t;
        ASSERT_EQ(t.alloc_header(), OVRA_ERR_NONE_);
        ASSERT_EQ(t.alloc_data(10), OVRA_ERR_NONE_);
        Token_guard g(t);
        EXPECT_EQ(total(), 64u + 74u);
    }
    EXPECT_EQ(total(), 0u);

    Token kept;
    {
        Token t;
        ASSERT_EQ(t.alloc_header(), OVRA_ERR_NONE_);
        Token_guard g(t);
        kept = g.release();
        EXPECT_FALSE(g.get().has_header());
    }
    EXPECT_EQ(total(), 64u);
    kept.free();
}

// Several threads add and release references on shared blocks while they
// allocate and release blocks of their own; every count ends where it began.
TEST_F(Memory, ConcurrentReferencesEndAtZero) {
    Token shared;
    ASSERT_EQ(shared.alloc_header(), OVRA_ERR_NONE_);
    ASSERT_EQ(shared.alloc_data(256), OVRA_ERR_NONE_);
    const std::size_t threads = 6;
    const int rounds = 3000;
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    for (std::size_t i = 0; i < threads; ++i) {
        pool.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            for (int r = 0; r < rounds; ++r) {
                Token mine;
                mine.set_header(shared);  // one more reference on the shared header
                mine.set_data(shared);
                Token own;
                proc_alloc_data_force(&own.data_mm, i * 8 + static_cast<std::size_t>(r % 5));
                if (r % 3 == 0) {
                    safe_add_ref_token(mine);
                    Token second = mine;
                    safe_free_token(&second);
                }
                safe_free_token(&mine);
                own.free();
            }
        });
    }
    go = true;
    for (auto& t : pool) t.join();
    EXPECT_EQ(gp_memory->get_ref(shared.header_mm), 1u);
    EXPECT_EQ(gp_memory->get_ref(shared.data_mm), 1u);
    EXPECT_EQ(total(), 64u + 256u + 64u);
    EXPECT_EQ(gp_memory->get_alloc_count(), 2u);
    shared.free();
}

// The test hook makes the allocator fail: the failing allocators report it
// and leave the handle as it was; the forcing ones wait for memory.
TEST_F(Memory, FailingAllocatorReportsAndForcingAllocatorWaits) {
    Token first;
    ASSERT_EQ(first.alloc_header(), OVRA_ERR_NONE_);
    gp_memory->set_alloc_limit(100);

    mm_t untouched = 0x1234;
    EXPECT_EQ(eproc_alloc_header(&untouched), OVRA_ERR_EMPTY_OVRA_MEMORY_);
    EXPECT_EQ(untouched, 0x1234u);
    EXPECT_EQ(eproc_alloc_data(&untouched, 0), OVRA_ERR_EMPTY_OVRA_MEMORY_);
    EXPECT_EQ(untouched, 0x1234u);
    EXPECT_EQ(eproc_alloc_data(&untouched, 36), OVRA_ERR_EMPTY_OVRA_MEMORY_);  // 164 > 100
    mm_t fits = 0;
    EXPECT_EQ(gp_memory->eproc_alloc(&fits, 36), OVRA_ERR_NONE_);  // exactly 100
    safe_free_mm(&fits);
    EXPECT_EQ(total(), 64u);

    // A forced allocation waits until memory is given back.
    Token waiting;
    auto done = std::async(std::launch::async, [&] { waiting.alloc_header_force(); });
    auto extra = std::async(std::launch::async, [] {
        mm_t d = 0;
        proc_alloc_data_force(&d, 0);
        return d;
    });
    // Neither can finish while the limit holds.
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_EQ(extra.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    first.free();  // room for one of them
    gp_memory->set_alloc_limit(128);  // and then for both
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ASSERT_EQ(extra.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    mm_t d = extra.get();
    EXPECT_NE(d, 0u);
    EXPECT_TRUE(waiting.has_header());
    EXPECT_EQ(total(), 128u);
    safe_free_mm(&d);
    waiting.free();
}

// proc_stop holds every other thread at the allocator's gate until
// proc_continue: no other thread starts an allocation or release meanwhile.
TEST_F(Memory, StopHoldsEveryOtherThreadUntilContinue) {
    mm_t held = 0;
    ASSERT_EQ(eproc_alloc_header(&held), OVRA_ERR_NONE_);
    gp_memory->proc_stop();
    auto alloc = std::async(std::launch::async, [] {
        mm_t m = 0;
        const ovra_err_t e = eproc_alloc_header(&m);
        safe_free_mm(&m);
        return e;
    });
    auto release = std::async(std::launch::async, [&held] { safe_free_mm(&held); });
    EXPECT_EQ(alloc.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_EQ(release.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    gp_memory->proc_continue();
    ASSERT_EQ(alloc.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ASSERT_EQ(release.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(alloc.get(), OVRA_ERR_NONE_);
    EXPECT_EQ(held, 0u);
}

// The stopping thread itself is not held: it can prepare what the others
// will find once it continues.
TEST_F(Memory, StopLetsTheStoppingThreadGoOn) {
    gp_memory->proc_stop();
    mm_t m = 0;
    EXPECT_EQ(eproc_alloc_header(&m), OVRA_ERR_NONE_);
    EXPECT_EQ(safe_add_ref_mm(m), 2u);
    EXPECT_EQ(gp_memory->get_ref(m), 2u);
    mm_t second = m;
    safe_free_mm(&second);
    safe_free_mm(&m);
    gp_memory->proc_continue();
    EXPECT_EQ(total(), 0u);
}

// Threads allocating together under a limit: the live total never passes
// it, however the allocations interleave, and every refusal leaves nothing
// counted.
TEST_F(Memory, ConcurrentAllocationsNeverPassTheLimit) {
    constexpr std::size_t c_room = 5;  // header blocks that fit at once
    gp_memory->set_alloc_limit(c_room * 64);
    std::atomic<bool> go{false};
    std::atomic<bool> passed{false};
    std::atomic<long> taken{0};
    std::atomic<long> refused{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < 8; ++t) {
        pool.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            for (int r = 0; r < 2000; ++r) {
                mm_t held[2] = {0, 0};
                for (mm_t& h : held) {
                    if (eproc_alloc_header(&h) == OVRA_ERR_NONE_)
                        ++taken;
                    else
                        ++refused;
                    if (total() > c_room * 64) passed = true;
                }
                for (mm_t& h : held) safe_free_mm(&h);
            }
        });
    }
    go = true;
    for (auto& t : pool) t.join();
    gp_memory->set_alloc_limit(static_cast<std::size_t>(-1));
    EXPECT_FALSE(passed.load());
    EXPECT_GT(taken.load(), 0);
    EXPECT_EQ(taken.load() + refused.load(), 8 * 2000 * 2);
    EXPECT_EQ(total(), 0u);
    EXPECT_EQ(gp_memory->get_alloc_count(), 0u);
}

// A freed large block is kept and handed out again for the next allocation
// of its size, while the totals count live blocks only; very large blocks go
// back to the C library at once, and small ones are no concern of the pool.
TEST_F(Memory, FreedLargeBlocksAreKeptForTheirSizeOnly) {
    struct Case {
        std::size_t size;
        bool kept;
    };
    const Case cases[] = {{4096, false}, {64 * 1024, true}, {200 * 1000, true}, {2 * 1024 * 1024, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const std::size_t kept_before = gp_memory->get_kept_count();
        mm_t m = 0;
        ASSERT_EQ(gp_memory->eproc_alloc(&m, c.size), OVRA_ERR_NONE_);
        void* const first = get_ptr(m);
        std::memset(first, 0x5A, c.size);
        safe_free_mm(&m);
        EXPECT_EQ(total(), 0u);
        EXPECT_EQ(gp_memory->get_alloc_count(), 0u);
        EXPECT_EQ(gp_memory->get_kept_count(), kept_before + (c.kept ? 1u : 0u));
        if (!c.kept) continue;

        // Another size does not take it.
        mm_t other = 0;
        ASSERT_EQ(gp_memory->eproc_alloc(&other, c.size + 16), OVRA_ERR_NONE_);
        EXPECT_NE(get_ptr(other), first);
        EXPECT_EQ(gp_memory->get_kept_count(), kept_before + 1);

        ASSERT_EQ(gp_memory->eproc_alloc(&m, c.size), OVRA_ERR_NONE_);
        EXPECT_EQ(get_ptr(m), first);
        EXPECT_EQ(gp_memory->get_ref(m), 1u);
        EXPECT_EQ(total(), c.size + c.size + 16);
        EXPECT_EQ(gp_memory->get_kept_count(), kept_before);
        safe_free_mm(&m);
        safe_free_mm(&other);
    }
}

// The pool keeps a bounded number of blocks and bytes; a block that finds no
// room replaces a kept one, so a size that comes into use is kept as well.
TEST(BlockPool, StaysBoundedAndFollowsTheSizesInUse) {
    Block_pool pool;
    const std::size_t small = 64 * 1024;
    std::vector<void*> given;
    for (std::size_t i = 0; i < Block_pool::c_slots + 4; ++i) given.push_back(std::malloc(small));
    for (void* raw : given) pool.give(raw, small);
    EXPECT_EQ(pool.kept_count(), Block_pool::c_slots);

    // Four blocks of 1 MiB fill the byte bound; each replaces small ones.
    const std::size_t big = Block_pool::c_max_bytes;
    std::vector<void*> big_given;
    for (int i = 0; i < 4; ++i) big_given.push_back(std::malloc(big));
    for (void* raw : big_given) pool.give(raw, big);
    std::size_t big_kept = 0;
    std::vector<void*> taken;
    for (int i = 0; i < 4; ++i) {
        void* raw = pool.take(big);
        ASSERT_NE(raw, nullptr);
        if (std::find(big_given.begin(), big_given.end(), raw) != big_given.end()) ++big_kept;
        taken.push_back(raw);
    }
    EXPECT_GE(big_kept, 3u);  // at least three fit beside what is left of the small ones
    for (void* raw : taken) std::free(raw);

    const std::size_t newer = 40 * 1024;
    void* raw = std::malloc(newer);
    pool.give(raw, newer);
    EXPECT_EQ(pool.take(newer), raw);
    std::free(raw);
    EXPECT_LE(pool.kept_count(), Block_pool::c_slots);
}

// The bytes the pool keeps never pass their bound, whatever the order of
// gives and takes: a slot a take has emptied, then chosen in turn for a block
// that finds no room, counts as holding nothing.
TEST(BlockPool, KeptBytesStayWithinTheBoundWhateverTheOrder) {
    struct Step {
        bool give;
        std::size_t bytes;
    };
    const std::size_t half = 512 * 1024;
    const std::size_t whole = Block_pool::c_max_bytes;
    // The bound filled with a half-size block first; that one taken again;
    // then a whole block that does not fit beside the rest.
    const Step emptied_then_replaced[] = {{true, half}, {true, whole}, {true, whole}, {true, whole},
                                          {true, half}, {false, half}, {true, whole}};
    // The same in many orders: a fixed pseudo-random walk over the sizes.
    std::vector<Step> walk;
    const std::size_t sizes[] = {Block_pool::c_min_bytes, 64 * 1024, 200 * 1000, half, whole};
    std::uint32_t seed = 12345;
    for (int i = 0; i < 4000; ++i) {
        seed = seed * 1103515245u + 12345u;
        walk.push_back(Step{(seed >> 16) % 3 != 0, sizes[(seed >> 8) % 5]});
    }
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"a taken slot replaced", std::vector<Step>(std::begin(emptied_then_replaced), std::end(emptied_then_replaced))},
        {"a long walk", walk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Block_pool pool;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            if (step.give) {
                pool.give(std::malloc(step.bytes), step.bytes);
            } else {
                std::free(pool.take(step.bytes));
            }
            ASSERT_LE(pool.kept_bytes(), Block_pool::c_max_kept_bytes) << "after step " << i;
            ASSERT_LE(pool.kept_count(), Block_pool::c_slots) << "after step " << i;
        }
    }
}

// Threads allocating and freeing blocks at the same time never get one block
// at once: small ones (kept by each thread and a shared depot) and
// reply-sized ones (kept by the pool), the small ones in sizes of one class.
TEST_F(Memory, ThreadsNeverShareAKeptBlock) {
    struct Case {
        const char* name;
        std::size_t size;  // of thread i's blocks: size + i % 2
    };
    for (const Case& c : {Case{"header", c_packet_size}, Case{"short payload", 150}, Case{"reply", 64 * 1024}}) {
        SCOPED_TRACE(c.name);
        const int threads = 6;
        const int rounds = 2000;
        std::atomic<bool> go{false};
        std::atomic<int> mixed{0};
        std::vector<std::thread> pool;
        for (int i = 0; i < threads; ++i) {
            pool.emplace_back([&, i] {
                while (!go.load()) std::this_thread::yield();
                const auto mark = static_cast<unsigned char>(i + 1);
                const std::size_t size = c.size + static_cast<std::size_t>(i % 2);
                std::vector<mm_t> held;  // a few at a time, freed in another order than taken
                for (int r = 0; r < rounds; ++r) {
                    mm_t m = 0;
                    ASSERT_EQ(gp_memory->eproc_alloc(&m, size), OVRA_ERR_NONE_);
                    auto* bytes = static_cast<unsigned char*>(get_ptr(m));
                    std::memset(bytes, mark, size);
                    held.push_back(m);
                    if (held.size() < 40 && r + 1 < rounds) continue;
                    std::this_thread::yield();
                    for (mm_t h : held) {
                        const auto* b = static_cast<const unsigned char*>(get_ptr(h));
                        if (b[0] != mark || b[size / 2] != mark || b[size - 1] != mark) ++mixed;
                        safe_free_mm(&h);
                    }
                    held.clear();
                }
            });
        }
        go = true;
        for (auto& t : pool) t.join();
        EXPECT_EQ(mixed.load(), 0);
        EXPECT_LE(gp_memory->get_kept_count(), Block_pool::c_slots);
    }
}

// A small block freed on one thread serves the next allocation of its class
// on another (a relay thread frees what a publisher allocated); a thread
// that ends leaves its blocks to the others, and what the depot keeps stays
// within its bound however much is freed.
TEST_F(Memory, FreedSmallBlocksServeOtherThreadsWithinTheBound) {
    const std::size_t index = Small_block_cache::class_of(offsetof(struct_smart_memory, buffer) + c_packet_size +
                                                          Ref_memory::c_spare_bytes);
    const std::size_t bound = Small_block_cache::depot_bound(index);
    std::vector<mm_t> blocks(bound * 4);
    for (mm_t& m : blocks) ASSERT_EQ(eproc_alloc_header(&m), OVRA_ERR_NONE_);
    std::thread([&] {
        for (mm_t& m : blocks) safe_free_mm(&m);
    }).join();
    EXPECT_EQ(total(), 0u);
    EXPECT_EQ(Small_block_cache::depot_count(index), bound) << "the depot keeps what it may and no more";

    // A thread without blocks of its own takes a batch from the depot; once
    // it ends, they are back.
    std::thread([&] {
        std::vector<mm_t> again(Small_block_cache::c_batch);
        for (mm_t& m : again) ASSERT_EQ(eproc_alloc_header(&m), OVRA_ERR_NONE_);
        EXPECT_EQ(Small_block_cache::depot_count(index), bound - Small_block_cache::c_batch);
        for (mm_t& m : again) safe_free_mm(&m);
    }).join();
    EXPECT_EQ(Small_block_cache::depot_count(index), bound);
}

// A growable block grows where it is: its buffer never moves, what it holds
// stays, and the memory counts what it has grown to (in whole pages as
// held), never what it may grow to. It grows no further than its reserve,
// and not below its size; a block that failed to grow is as it was.
TEST_F(Memory, GrowableBlockGrowsInPlaceCountingWhatItHolds) {
    struct Case {
        const char* name;
        std::size_t size;
        std::size_t reserve;
        std::vector<std::size_t> steps;
    };
    const Case cases[] = {
        {"a page of a gigabyte", 4000, std::size_t{1} << 30, {8000, std::size_t{1} << 20, (std::size_t{1} << 20) + 1}},
        {"odd sizes up to its reserve", 1000, 5000003, {1001, 3000001, 5000003}},
        {"reserved for its own size", 64 << 10, 64 << 10, {64 << 10}},
    };
    constexpr std::size_t c_head_and_spare = offsetof(struct_smart_memory, buffer) + Ref_memory::c_spare_bytes;
    const auto mark = [](std::size_t i) { return static_cast<unsigned char>(i * 7 / 4093 + 1); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mm_t m = 0;
        ASSERT_EQ(gp_memory->eproc_alloc_growable(&m, c.size, c.reserve), OVRA_ERR_NONE_);
        auto* const buffer = static_cast<unsigned char*>(get_ptr(m));
        std::size_t size = c.size;
        for (std::size_t i = 0; i < size; ++i) buffer[i] = mark(i);
        for (const std::size_t step : c.steps) {
            ASSERT_EQ(gp_memory->eproc_grow(m, step), OVRA_ERR_NONE_) << step;
            EXPECT_EQ(get_ptr(m), buffer) << "the block moved";
            EXPECT_EQ(get_ptr_size(m), step);
            EXPECT_EQ(total(), step);
            EXPECT_GE(gp_memory->get_held_size(m), step + c_head_and_spare);
            std::size_t kept = 0;
            for (std::size_t i = 0; i < size; ++i) kept += buffer[i] == mark(i) ? 1 : 0;
            EXPECT_EQ(kept, size) << "what the block held did not stay";
            for (std::size_t i = size; i < step; ++i) buffer[i] = mark(i);
            size = step;
        }
        EXPECT_NE(gp_memory->eproc_grow(m, c.reserve + 1), OVRA_ERR_NONE_) << "grown past its reserve";
        EXPECT_NE(gp_memory->eproc_grow(m, size - 1), OVRA_ERR_NONE_) << "shrunk";
        EXPECT_EQ(get_ptr_size(m), size);
        EXPECT_EQ(total(), size);
        EXPECT_EQ(buffer[size - 1], mark(size - 1));
        safe_free_mm(&m);
        EXPECT_EQ(total(), 0u);
    }
}

// A freed growable block is kept with the pages it committed, and the next
// growable block is that one (no page of it to fault in again), holding no
// more than a block made for its reserve; the pool keeps a few blocks of
// some megabytes and no more.
TEST_F(Memory, FreedGrowableBlocksServeTheNextWithinTheBound) {
    constexpr std::size_t c_mib = std::size_t{1} << 20;
    mm_t m = 0;
    ASSERT_EQ(gp_memory->eproc_alloc_growable(&m, c_mib, 16 * c_mib), OVRA_ERR_NONE_);
    ASSERT_EQ(gp_memory->eproc_grow(m, 16 * c_mib), OVRA_ERR_NONE_);
    void* const first = get_ptr(m);
    std::memset(first, 0x5A, 16 * c_mib);
    safe_free_mm(&m);
    EXPECT_EQ(gp_memory->get_kept_growable_count(), 1u);

    struct Case {
        const char* name;
        std::size_t reserve;
        std::size_t held_at_least;  // the pages kept that the block may use
    };
    for (const Case& c : {Case{"for as much again", 16 * c_mib, 16 * c_mib}, Case{"for less", 4 * c_mib, 4 * c_mib},
                          Case{"for more", 64 * c_mib, 4 * c_mib}}) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(gp_memory->eproc_alloc_growable(&m, c_mib, c.reserve), OVRA_ERR_NONE_);
        EXPECT_EQ(get_ptr(m), first) << "not the kept block";
        EXPECT_EQ(gp_memory->get_kept_growable_count(), 0u);
        EXPECT_EQ(total(), c_mib);
        EXPECT_GE(gp_memory->get_held_size(m), c.held_at_least);
        EXPECT_LE(gp_memory->get_held_size(m), Ref_memory::held_size_for(c.reserve));
        std::memset(get_ptr(m), 0x3C, c_mib);  // usable, whatever the sanitizer marked before
        safe_free_mm(&m);
    }

    // More blocks than the pool keeps, and one larger than it keeps.
    std::vector<mm_t> blocks(Reserved_pool::c_slots + 2);
    for (mm_t& b : blocks) ASSERT_EQ(gp_memory->eproc_alloc_growable(&b, c_mib, 2 * c_mib), OVRA_ERR_NONE_);
    mm_t large = 0;
    ASSERT_EQ(gp_memory->eproc_alloc_growable(&large, Reserved_pool::c_max_block_bytes + 1,
                                              Reserved_pool::c_max_block_bytes + 1),
              OVRA_ERR_NONE_);
    safe_free_mm(&large);
    EXPECT_EQ(gp_memory->get_kept_growable_count(), 0u) << "a block larger than the pool keeps was kept";
    for (mm_t& b : blocks) safe_free_mm(&b);
    EXPECT_EQ(gp_memory->get_kept_growable_count(), Reserved_pool::c_slots);
}

// Growing counts against the allocation limit like allocating does, and a
// growth the limit refuses leaves the block as it was; a plain block does
// not grow.
TEST_F(Memory, GrowthIsCountedAgainstTheLimitAndOnlyForGrowableBlocks) {
    mm_t m = 0;
    ASSERT_EQ(eproc_alloc_data_growable(&m, 1000, 100000), OVRA_ERR_NONE_);
    EXPECT_EQ(get_data_size(m), 1000u);
    gp_memory->set_alloc_limit(total() + 500);
    EXPECT_EQ(eproc_grow_data(m, 2000), OVRA_ERR_EMPTY_OVRA_MEMORY_);
    EXPECT_EQ(get_data_size(m), 1000u);
    EXPECT_EQ(eproc_grow_data(m, 1500), OVRA_ERR_NONE_);
    EXPECT_EQ(get_data_size(m), 1500u);
    gp_memory->set_alloc_limit(static_cast<std::size_t>(-1));
    mm_t plain = 0;
    ASSERT_EQ(eproc_alloc_data(&plain, 1000), OVRA_ERR_NONE_);
    EXPECT_EQ(eproc_grow_data(plain, 1001), OVRA_ERR_EMPTY_OVRA_MEMORY_);
    EXPECT_EQ(get_data_size(plain), 1000u);
    EXPECT_EQ(eproc_alloc_data_growable(&plain, 1, static_cast<std::size_t>(-1)), OVRA_ERR_EMPTY_OVRA_MEMORY_);
    safe_free_mm(&plain);
    safe_free_mm(&m);
}

#if defined(__SANITIZE_ADDRESS__)
// A kept block is poisoned: touching it after its release is reported as
// it would be for a block freed to the C library; so is a touch past the
// end of a small block that its class's size would still hold.
TEST_F(Memory, UseOfAKeptBlockIsReported) {
    for (const std::size_t size : {std::size_t{c_packet_size}, std::size_t{64 * 1024}}) {
        SCOPED_TRACE(size);
        mm_t m = 0;
        ASSERT_EQ(gp_memory->eproc_alloc(&m, size), OVRA_ERR_NONE_);
        auto* bytes = static_cast<volatile unsigned char*>(get_ptr(m));
        safe_free_mm(&m);
        EXPECT_DEATH(bytes[10] = 1, "use-after-poison");
    }
    // 40 bytes and the spare ones behind them, in a block of 128.
    mm_t m = 0;
    ASSERT_EQ(gp_memory->eproc_alloc(&m, 40), OVRA_ERR_NONE_);
    auto* bytes = static_cast<volatile unsigned char*>(get_ptr(m));
    EXPECT_DEATH(bytes[100] = 1, "use-after-poison");
    safe_free_mm(&m);
    // A growable block's committed page behind its end, until it grows;
    // and the block once freed and kept.
    ASSERT_EQ(gp_memory->eproc_alloc_growable(&m, 1000, 100000), OVRA_ERR_NONE_);
    bytes = static_cast<volatile unsigned char*>(get_ptr(m));
    EXPECT_DEATH(bytes[1100] = 1, "use-after-poison");
    ASSERT_EQ(gp_memory->eproc_grow(m, 2000), OVRA_ERR_NONE_);
    bytes[1100] = 1;
    EXPECT_DEATH(bytes[2100] = 1, "use-after-poison");
    safe_free_mm(&m);
    ASSERT_EQ(gp_memory->get_kept_growable_count(), 1u);
    EXPECT_DEATH(bytes[10] = 1, "use-after-poison");
}
#endif

TEST_F(Memory, ImpossibleSizesFailWithoutThrowing) {
    mm_t m = 0;
    EXPECT_EQ(gp_memory->eproc_alloc(&m, std::size_t{1} << 63), OVRA_ERR_EMPTY_OVRA_MEMORY_);
    EXPECT_EQ(eproc_alloc_data(&m, static_cast<std::size_t>(-1)), OVRA_ERR_EMPTY_OVRA_MEMORY_);
    EXPECT_EQ(eproc_alloc_data(&m, static_cast<std::size_t>(-1) - 64), OVRA_ERR_EMPTY_OVRA_MEMORY_);
    EXPECT_EQ(gp_memory->eproc_alloc(&m, static_cast<std::size_t>(-1) - 51), OVRA_ERR_EMPTY_OVRA_MEMORY_);
    EXPECT_EQ(m, 0u);
}

}  // namespace
