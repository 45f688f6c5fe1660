// The reservation of the two kinds that send what the application reserves
// (a command proxy's get, post, cancel and write, an information stub's), as
// an application meets it: a stub and a proxy of the kind in this process,
// linked over the real relay (kinds_holding_data.h). While one thread holds
// the reservation, another thread's write waits for its post or cancel and
// then goes through; the holder's own second get is refused at once; only
// the holder posts or cancels: another thread's post and cancel leave its
// block to it; a stop ends the wait and the holder's reservation; a post
// above what was reserved is refused and leaves the block reserved (in the
// Windows build, after the command proxy's message box, which returns at
// once under wine without a display).
//
// That a writer waits is seen through the count of threads waiting for a
// reservation (block_reservation::threads_waiting), not through time.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "Ovra/SDK/Sync/block_reservation.h"
#include "kinds_holding_data.h"
#include "test_wait.h"

namespace {

using namespace Ovra35;
using kinds_holding::Command_pair;
using kinds_holding::Information_pair;
using kinds_holding::Pair;
using test::eventually;

// The side of a pair that reserves and sends (the command proxy, the
// information stub), and what the other side has received.
struct Kind_row {
    const char* name;
    void* (*get)(Pair&, pksize_t);
    ovra_err_t (*post)(Pair&, pksize_t);
    void (*cancel)(Pair&);
    ovra_err_t (*write)(Pair&, const void*, pksize_t);
    letter_case_t (*history)(Pair&, std::size_t);
    int (*received)(Pair&);
    ovra_err_t (*stop)(Pair&);
};

void PrintTo(const Kind_row& row, std::ostream* os) { *os << row.name; }

Command_pair& command(Pair& p) { return static_cast<Command_pair&>(p); }
Information_pair& information(Pair& p) { return static_cast<Information_pair&>(p); }

const Kind_row c_kinds[] = {
    {"command", [](Pair& p, pksize_t n) { return command(p).proxy.get(n); },
     [](Pair& p, pksize_t n) { return command(p).proxy.post(n); }, [](Pair& p) { command(p).proxy.cancel(); },
     [](Pair& p, const void* d, pksize_t n) { return command(p).proxy.write(d, n); },
     [](Pair& p, std::size_t n) { return command(p).proxy.see_history(n); },
     [](Pair& p) { return command(p).stub.received.load(); }, [](Pair& p) { return command(p).proxy.stop(); }},
    {"information", [](Pair& p, pksize_t n) { return information(p).stub.get(n); },
     [](Pair& p, pksize_t n) { return information(p).stub.post(n); }, [](Pair& p) { information(p).stub.cancel(); },
     [](Pair& p, const void* d, pksize_t n) { return information(p).stub.write(d, n); },
     [](Pair& p, std::size_t n) { return information(p).stub.see_history(n); },
     [](Pair& p) { return information(p).proxy.received.load(); },
     [](Pair& p) { return information(p).stub.stop(); }},
};

// Large enough to stand out of whatever the connection moves in the message
// memory meanwhile: whether it was released shows in the memory held.
constexpr pksize_t c_large = 1 << 20;

// Texts sent, with their terminating zero.
pksize_t size_of(const char* text) { return static_cast<pksize_t>(std::strlen(text) + 1); }

std::vector<std::string> texts_sent(const Kind_row& kind, Pair& pair, std::size_t count) {
    ovra_history history(kind.history(pair, count));
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < history.size(); ++i) texts.emplace_back(static_cast<const char*>(history[i].buffer_));
    return texts;
}

// The stub and the proxy linked on the kind, its sending side holding no
// reservation.
class Reservation : public ::testing::TestWithParam<Kind_row> {
protected:
    void SetUp() override {
        initialize(4, 16, 1);
        pair_ = kinds_holding::make_pair_of(kind().name);
        std::string why;
        ASSERT_TRUE(pair_->hold_data(why)) << why;
        kind().cancel(*pair_);  // the block hold_data reserved
    }
    void TearDown() override {
        pair_.reset();
        finalize();
    }

    const Kind_row& kind() const { return GetParam(); }

    // A write of `text` from a thread of its own; `returned` is set once it
    // has returned.
    std::future<ovra_err_t> write_from_another_thread(const char* text) {
        returned_ = false;
        return std::async(std::launch::async, [this, text] {
            const ovra_err_t r = kind().write(*pair_, text, size_of(text));
            returned_ = true;
            return r;
        });
    }
    // `f` run on a thread of its own, which holds no reservation.
    template <class F>
    static auto on_another_thread(F f) {
        return std::async(std::launch::async, f).get();
    }
    // One thread waits for a reservation: the writer. Else `*why` says what
    // the writer did.
    bool writer_waits(std::future<ovra_err_t>& writer, std::string* why) {
        if (eventually([] { return block_reservation::threads_waiting() == 1; })) return true;
        *why = returned_ ? std::string("it returned ") + get_err_str(writer.get()) : "it has not returned";
        return false;
    }

    std::unique_ptr<Pair> pair_;
    std::atomic<bool> returned_{false};
};

// The write waits until the holder posts, or cancels, and then sends.
TEST_P(Reservation, AnotherThreadsWriteWaitsForThePostOrTheCancel) {
    const Kind_row& k = kind();
    Pair& p = *pair_;
    struct End {
        const char* name;
        bool post;
    } ends[] = {{"post", true}, {"cancel", false}};
    for (const End& end : ends) {
        SCOPED_TRACE(end.name);
        const int received = k.received(p);
        const char* held = end.post ? "posted" : "cancelled";
        void* block = k.get(p, size_of(held));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(k.get(p, size_of(held)), nullptr) << "the holder's own second get";

        std::future<ovra_err_t> writer = write_from_another_thread("written");
        std::string why;
        ASSERT_TRUE(writer_waits(writer, &why)) << "the other thread's write did not wait: " << why;
        EXPECT_FALSE(returned_.load()) << "the write returned while the reservation was held";
        std::memcpy(block, held, size_of(held));
        if (end.post) {
            EXPECT_EQ(k.post(p, size_of(held)), OVRA_ERR_NONE_);
        } else {
            k.cancel(p);
        }
        EXPECT_EQ(writer.get(), OVRA_ERR_NONE_);

        const std::vector<std::string> sent = texts_sent(k, p, 2);
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0], "written") << "the write came after the holder's post";
        if (end.post) {
            EXPECT_EQ(sent[1], "posted");
        }
        const int expected = received + (end.post ? 2 : 1);
        EXPECT_TRUE(eventually([&] { return k.received(p) == expected; }));
    }
}

// Only the holder posts or cancels. Another thread's post, of the reserved
// size or beyond it, is told that thread holds nothing and sends nothing;
// its cancel (a clean-up, say) frees nothing. The holder goes on writing
// into its block, the waiting writer goes on waiting, and the holder's post
// sends what it wrote, before the writer's.
TEST_P(Reservation, PostAndCancelOfAThreadWithoutTheReservation) {
    const Kind_row& k = kind();
    Pair& p = *pair_;
    const int received = k.received(p);
    auto* block = static_cast<char*>(k.get(p, c_large));
    ASSERT_NE(block, nullptr);
    std::future<ovra_err_t> writer = write_from_another_thread("written");
    std::string why;
    ASSERT_TRUE(writer_waits(writer, &why)) << "the other thread's write did not wait: " << why;

    struct Other {
        const char* name;
        std::function<void()> run;
    } others[] = {
        {"post", [&] { EXPECT_EQ(on_another_thread([&] { return k.post(p, c_large); }), OVRA_ERR_DONT_GET_); }},
        {"post beyond the reserved size",
         [&] { EXPECT_EQ(on_another_thread([&] { return k.post(p, c_large + 1); }), OVRA_ERR_DONT_GET_); }},
        {"cancel", [&] { on_another_thread([&] { k.cancel(p); }); }},
    };
    for (const Other& other : others) {
        SCOPED_TRACE(other.name);
        const long long before = static_cast<long long>(test::resting_memory());
        other.run();
        EXPECT_LT(before - static_cast<long long>(test::resting_memory()), c_large) << "the block was released";
        std::memset(block, 1, c_large);  // still the holder's to write into
        EXPECT_EQ(block_reservation::threads_waiting(), 1) << "the writer waits on";
        EXPECT_FALSE(returned_.load());
    }
    EXPECT_EQ(k.received(p), received) << "nothing was sent";

    const char* held = "held";
    std::memcpy(block, held, size_of(held));
    EXPECT_EQ(k.post(p, size_of(held)), OVRA_ERR_NONE_);
    EXPECT_EQ(writer.get(), OVRA_ERR_NONE_);
    EXPECT_EQ(texts_sent(k, p, 2), (std::vector<std::string>{"written", held}));
    EXPECT_TRUE(eventually([&] { return k.received(p) == received + 2; }));
}

// A stop ends the wait as on a stopped object, and the holder's
// reservation: its post fails and releases the block it was writing into.
// The writer's thread that cleans up after its failed write (a cancel, a
// post) releases nothing of the holder's.
TEST_P(Reservation, StopEndsTheWaitAndTheReservation) {
    const Kind_row& k = kind();
    Pair& p = *pair_;
    void* block = k.get(p, c_large);
    ASSERT_NE(block, nullptr);
    std::future<ovra_err_t> writer = write_from_another_thread("written");
    std::string why;
    ASSERT_TRUE(writer_waits(writer, &why)) << "the other thread's write did not wait: " << why;

    EXPECT_EQ(k.stop(p), OVRA_ERR_NONE_);
    EXPECT_EQ(writer.get(), OVRA_ERR_IS_NOT_CREATED_);
    const long long held = static_cast<long long>(test::resting_memory());
    EXPECT_EQ(on_another_thread([&] {
                  k.cancel(p);
                  return k.post(p, c_large);
              }),
              OVRA_ERR_IS_NOT_CREATED_);
    EXPECT_LT(held - static_cast<long long>(test::resting_memory()), c_large) << "the holder's block was released";
    std::memset(block, 1, c_large);  // still the holder's to write into
    const long long before = static_cast<long long>(test::resting_memory());
    EXPECT_EQ(k.post(p, c_large), OVRA_ERR_IS_NOT_CREATED_);
    EXPECT_GE(before - static_cast<long long>(test::resting_memory()), c_large) << "the block was not released";
}

// Refused, and still reserved: a post that fits then sends the block.
TEST_P(Reservation, PostAboveTheReservationKeepsTheBlock) {
    const Kind_row& k = kind();
    Pair& p = *pair_;
    const int received = k.received(p);
    const char* text = "fits";
    void* block = k.get(p, size_of(text));
    ASSERT_NE(block, nullptr);
    std::memcpy(block, text, size_of(text));
    EXPECT_EQ(k.post(p, size_of(text) + 1), OVRA_ERR_TOO_BIG_SIZE_);
    EXPECT_EQ(k.get(p, size_of(text)), nullptr) << "still reserved by this thread";
    EXPECT_EQ(k.post(p, size_of(text)), OVRA_ERR_NONE_);
    EXPECT_TRUE(eventually([&] { return k.received(p) == received + 1; }));
    EXPECT_EQ(texts_sent(k, p, 1), std::vector<std::string>{text});
}

INSTANTIATE_TEST_SUITE_P(Kinds, Reservation, ::testing::ValuesIn(c_kinds),
                         [](const ::testing::TestParamInfo<Kind_row>& row) { return std::string(row.param.name); });

}  // namespace
