// The message history: a kind's history queue, the snapshots see_history
// takes of it, and the public handle ovra_history that owns and reads them.
// Only the message memory runs; every test gives back every block.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <Ovra35/ovra_history.h>

#include "Ovra/Memory/ovra_memory.h"
#include "Ovra/SDK/History/history_queue.h"

namespace {

using namespace Ovra35;

class History : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(gp_memory, nullptr);
        initialize_memory();
    }
    void TearDown() override {
        clear_history(history_);
        EXPECT_EQ(gp_memory->get_alloc_total(), 0u) << "message memory is not back to its start";
        finalize_memory();
    }

    // A message as a kind records it: a header block whose envelope carries
    // the arrival clock and the limit, and a data block with the payload.
    static Token message(const std::string& payload, double limit = 1.0, qs_clock_t clock = qs_clock()) {
        Token t;
        t.alloc_header_force();
        Packet* p = t.get_header_packet();
        p->initialize_packet(OVRA_LOCAL_HOST_, clock, limit);
        p->initialize_header(static_cast<pksize_t>(payload.size()), 1, msg_t::command_tcp, 4, 0);
        if (!payload.empty()) {
            t.alloc_data_force(payload.size());
            std::memcpy(t.get_data(), payload.data(), payload.size());
        }
        return t;
    }

    // Records `t` in history_ and gives up the maker's references, as a kind
    // does with a message it keeps.
    void record(Token t, std::size_t limit = 10) {
        record_history(history_, t, limit);
        t.free();
    }

    static std::string text(const template_history_elem<void>& e) {
        return e.buffer_ ? std::string(static_cast<const char*>(e.buffer_), e.size) : std::string();
    }
    static bool all_zero(const template_history_elem<void>& e) {
        return e.buffer_ == nullptr && e.size == 0 && e.interval == 0 && e.clock == 0;
    }
    static ref_count_t refs(mm_t mm) { return gp_memory->get_ref(mm); }

    history_t history_;
};

// Snapshots of every length over a history of three: newest first, and past
// the end the all-zero entry.
TEST_F(History, SnapshotsAreNewestFirst) {
    const qs_clock_t t0 = qs_clock();
    record(message("one", 1.0, t0));
    record(message("two", 2.0, t0 + std::chrono::seconds(1)));
    record(message("three", 0.5, t0 + std::chrono::seconds(2)));

    struct Row {
        std::size_t asked;
        std::vector<std::string> expected;
    } rows[] = {{0, {}}, {1, {"three"}}, {3, {"three", "two", "one"}}, {10, {"three", "two", "one"}}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.asked);
        ovra_history h(see_history(history_, row.asked));
        EXPECT_TRUE(static_cast<bool>(h));
        EXPECT_EQ(h.size(), row.expected.size());
        EXPECT_EQ(h.empty(), row.expected.empty());
        for (unsigned i = 0; i < row.expected.size(); ++i) EXPECT_EQ(text(h[i]), row.expected[i]) << i;
        EXPECT_TRUE(all_zero(h[static_cast<unsigned>(row.expected.size())]));
        EXPECT_TRUE(all_zero(h[std::numeric_limits<unsigned>::max()]));
    }

    ovra_history h(see_history(history_, 3));
    EXPECT_EQ(h[0].size, 5u);
    EXPECT_EQ(h[0].interval, 0.5);
    EXPECT_EQ(h[1].interval, 2.0);
    EXPECT_EQ(h[2].clock, static_cast<ovra_clock_t>(t0.time_since_epoch().count()));
    EXPECT_EQ(h[0].clock - h[2].clock, 2000000000u);
}

// The limit reads as the plain decoding of its 16-bit word.
TEST_F(History, IntervalIsTheDecodedLimit) {
    struct Row {
        double limit;
        double interval;
    } rows[] = {{std::numeric_limits<double>::infinity(), 4290772992.0},
                {std::numeric_limits<double>::max(), 4290772992.0},
                {2.5, 2.5},
                {0, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.limit);
        record(message("x", row.limit));
        ovra_history h(see_history(history_, 1));
        EXPECT_EQ(h[0].interval, row.interval);
    }
}

TEST_F(History, EmptySnapshotAndEmptyHandle) {
    ovra_history none;
    ovra_history null_adopted(nullptr);
    ovra_history no_entries(see_history(history_, 5));
    for (ovra_history* h : {&none, &null_adopted}) {
        EXPECT_FALSE(static_cast<bool>(*h));
        EXPECT_TRUE(h->empty());
        EXPECT_EQ(h->size(), 0u);
        EXPECT_TRUE(all_zero((*h)[0]));
    }
    EXPECT_TRUE(static_cast<bool>(no_entries));
    EXPECT_TRUE(no_entries.empty());
    EXPECT_EQ(no_entries.size(), 0u);
    EXPECT_TRUE(all_zero(no_entries[0]));

    // Copies of both stay what they were; clear on an empty handle does nothing.
    ovra_history copy_none(none);
    ovra_history copy_no_entries(no_entries);
    EXPECT_FALSE(static_cast<bool>(copy_none));
    EXPECT_TRUE(static_cast<bool>(copy_no_entries));
    EXPECT_TRUE(copy_no_entries.empty());
    none.clear();
    EXPECT_FALSE(static_cast<bool>(none));
    // Assigning an empty handle leaves a handle empty.
    copy_no_entries = none;
    EXPECT_FALSE(static_cast<bool>(copy_no_entries));
}

// A copy holds references of its own: it outlives the original and the
// history itself, and the last holder frees the blocks.
TEST_F(History, CopyOutlivesTheOriginal) {
    record(message("old"));
    record(message("new"));
    const Token newest = history_.front();
    EXPECT_EQ(refs(newest.header_mm), 1u);

    ovra_history* original = new ovra_history(see_history(history_, 2));
    EXPECT_EQ(refs(newest.header_mm), 2u);
    EXPECT_EQ(refs(newest.data_mm), 2u);
    ovra_history copy(*original);
    ovra_history assigned;
    assigned = *original;
    EXPECT_EQ(refs(newest.header_mm), 4u);
    EXPECT_EQ(refs(newest.data_mm), 4u);

    delete original;
    clear_history(history_);
    EXPECT_EQ(refs(newest.header_mm), 2u);
    EXPECT_EQ(text(copy[0]), "new");
    EXPECT_EQ(text(copy[1]), "old");
    EXPECT_NE(gp_memory->get_alloc_total(), 0u);
    copy.clear();
    EXPECT_FALSE(static_cast<bool>(copy));
    EXPECT_EQ(text(assigned[0]), "new");
    EXPECT_NE(gp_memory->get_alloc_total(), 0u);
    assigned.clear();
    EXPECT_EQ(gp_memory->get_alloc_total(), 0u);
}

// Reassignment releases what the handle held; assigning what it already
// holds, through either operator, changes nothing.
TEST_F(History, AssignmentAndSelfAssignment) {
    record(message("a"));
    const Token a = history_.front();
    ovra_history h(see_history(history_, 1));
    EXPECT_EQ(refs(a.header_mm), 2u);

    letter_case_t held = see_history(history_, 1);
    h = held;  // the old snapshot is released, this one adopted
    EXPECT_EQ(refs(a.header_mm), 2u);
    h = held;
    ovra_history& same = h;
    h = same;
    EXPECT_EQ(refs(a.header_mm), 2u);
    EXPECT_EQ(refs(a.data_mm), 2u);
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(text(h[0]), "a");

    h = letter_case_t{nullptr};
    EXPECT_FALSE(static_cast<bool>(h));
    EXPECT_EQ(refs(a.header_mm), 1u);
}

// An entry is read only within its own block: a header that claims more
// than the block holds, or a payload without a block, is cut to what is
// there. An entry that is its own header is read from its one block.
TEST_F(History, EntriesAreReadWithinTheirBlocks) {
    Token claims_more = message("four");
    claims_more.get_header_packet()->header.size = 4000;
    record(claims_more);
    Token no_block = message("");
    no_block.get_header_packet()->header.size = 12;
    record(no_block);
    Token self;
    self.alloc_data_force(5);
    self.get_data_packet()->initialize_packet(OVRA_LOCAL_HOST_, qs_clock(), 3.0);
    self.get_data_packet()->initialize_header(5, 1, msg_t::information_tcp, 4, 0);
    std::memcpy(self.get_data(), "self!", 5);
    self.header_mm = self.data_mm;  // one block, two roles
    record_history(history_, self, 10);
    EXPECT_EQ(refs(self.data_mm), 3u);
    safe_free_mm(&self.data_mm);  // the maker's one reference

    ovra_history h(see_history(history_, 3));
    EXPECT_EQ(refs(history_.front().data_mm), 4u);
    EXPECT_EQ(text(h[0]), "self!");
    EXPECT_EQ(h[0].interval, 3.0);
    EXPECT_EQ(h[1].buffer_, nullptr);
    EXPECT_EQ(h[1].size, 0u);
    EXPECT_EQ(h[2].size, 4u);
    EXPECT_EQ(text(h[2]), "four");
}

TEST_F(History, QueueKeepsItsLimit) {
    struct Row {
        std::size_t limit;
        std::size_t kept;
    } rows[] = {{0, 0}, {1, 1}, {3, 3}, {10, 5}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.limit);
        for (int i = 0; i < 5; ++i) record(message(std::to_string(i)), row.limit);
        EXPECT_EQ(history_.size(), row.kept);
        ovra_history h(see_history(history_, 10));
        if (row.kept > 0) {
            EXPECT_EQ(text(h[0]), "4");
            EXPECT_EQ(text(h[static_cast<unsigned>(row.kept - 1)]), std::to_string(5 - row.kept));
        }
        h.clear();
        // Lowering the limit takes effect at the next trim.
        trim_history(history_, 1);
        EXPECT_LE(history_.size(), 1u);
        clear_history(history_);
        EXPECT_EQ(gp_memory->get_alloc_total(), 0u);
    }
}

// Yields a history's tokens and throws once *left reads run out.
struct Throwing_iterator {
    using iterator_category = std::input_iterator_tag;
    using value_type = Token;
    using difference_type = std::ptrdiff_t;
    using pointer = const Token*;
    using reference = const Token&;
    history_t::const_iterator it;
    int* left;
    const Token& operator*() const {
        if (--*left < 0) throw std::runtime_error("copy fails");
        return *it;
    }
    Throwing_iterator& operator++() {
        ++it;
        return *this;
    }
    bool operator==(const Throwing_iterator& o) const { return it == o.it; }
    bool operator!=(const Throwing_iterator& o) const { return it != o.it; }
};

// A copy that fails part way adds no reference at all.
TEST_F(History, FailedCopyLeavesNothingBehind) {
    record(message("a"));
    record(message("b"));
    record(message("c"));
    int left = 2;
    EXPECT_THROW(new_letter_case(Throwing_iterator{history_.cbegin(), &left}, Throwing_iterator{history_.cend(), &left}),
                 std::runtime_error);
    for (const Token& t : history_) {
        EXPECT_EQ(refs(t.header_mm), 1u);
        EXPECT_EQ(refs(t.data_mm), 1u);
    }
}

// A handle still holding a snapshot when the message memory is finalized
// reads and releases it afterwards as before: the memory stays for the
// blocks still held and goes with the last of them.
TEST_F(History, ClearAfterTheMemoryIsFinalized) {
    record(message("kept"));
    ovra_history h(see_history(history_, 1));
    clear_history(history_);  // the snapshot alone holds the blocks
    finalize_memory();
    ASSERT_NE(Ref_memory::current(), nullptr) << "the snapshot's blocks keep their memory";
    EXPECT_EQ(text(h[0]), "kept");
    h.clear();
    EXPECT_FALSE(static_cast<bool>(h));
    EXPECT_EQ(Ref_memory::current(), nullptr) << "the memory went with its last block";
    initialize_memory();  // the fixture's
}

}  // namespace
