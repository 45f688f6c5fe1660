// The command kind, its timer thread and its reservation against the test
// relay: the proxy side and the stub side each run in this process and are
// handed the other side's messages as the relay's threads would.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <Ovra35/ovra_history.h>
#include <Ovra35/ovra_object.h>
#include <Ovra35/ovra_object_command.h>
#include <Ovra35/ovra_proxy_object.h>
#include <Ovra35/ovra_proxy_object_command.h>
#include <Ovra35/ovra_utility.h>

#include "Ovra/Memory/ovra_memory.h"
#include "Ovra/SDK/ovra.h"
#include "Ovra/Ovra_processor/Ovra_processor.h"
#include "Ovra/SDK/Sync/block_reservation.h"
#include "Ovra/SDK/Sync/sync_timer.h"
#include "link_kinds_local.h"
#include "sdk_test_wait.h"
#include "test_relay.h"

namespace {

using namespace Ovra35;
using sdk_test::eventually;
using test::Sent_message;
using test::Test_relay;

using link_local::c_stub;
constexpr msg_code_t c_code = link_local::Command_link::code;

Test_relay& relay() { return Test_relay::instance(); }

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// ---------------------------------------------------------------- timer

TEST(Sync_timer, PeriodsOfUnusableIntervals) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Row {
        double interval;
        double period;
    } rows[] = {{std::nan(""), sync_timer::c_min_period},
                {-5, sync_timer::c_min_period},
                {0, sync_timer::c_min_period},
                {1e-9, sync_timer::c_min_period},
                {0.25, 0.25},
                {4294967295.0, inf},
                {inf, inf}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.interval);
        EXPECT_EQ(sync_timer::period_of(row.interval), row.period);
    }
}

// A stop returns at once whatever the period, also one that never comes due.
TEST(Sync_timer, StopWakesALongWait) {
    for (double interval : {60.0, 1e12, std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(interval);
        std::atomic<int> calls{0};
        sync_timer timer;
        timer.start(interval, [&] { ++calls; });
        const auto t = std::chrono::steady_clock::now();
        timer.stop();
        EXPECT_LT(seconds_since(t), 1.0);
        EXPECT_EQ(calls.load(), 0);
        EXPECT_FALSE(timer.running());
    }
}

// Periods a slow sync overran are skipped: after a stall of 30 periods the
// thread does not make them up back to back.
TEST(Sync_timer, MissedPeriodsAreSkipped) {
    constexpr double period = 0.01;
    std::atomic<int> calls{0};
    std::atomic<bool> stalled{false};
    std::chrono::steady_clock::time_point stall_end;
    std::mutex m;
    sync_timer timer;
    timer.start(period, [&] {
        if (++calls == 1) {
            std::this_thread::sleep_for(std::chrono::duration<double>(30 * period));
            std::lock_guard<std::mutex> l(m);
            stall_end = std::chrono::steady_clock::now();
            stalled = true;
        }
    });
    ASSERT_TRUE(eventually([&] { return stalled.load(); }));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> l(m);
        return seconds_since(stall_end) >= 5 * period;
    }));
    const int made = calls.load();
    timer.stop();
    // With a burst the 30 missed periods would have come at once.
    EXPECT_LT(made, 20);
}

// ---------------------------------------------------------------- reservation

class Reservation : public ::testing::Test {
protected:
    void SetUp() override {
        relay().reset();
        initialize();
        memory_ = gp_memory->get_alloc_total();
    }
    void TearDown() override {
        EXPECT_EQ(gp_memory->get_alloc_total(), memory_);
        finalize();
    }
    std::size_t memory_ = 0;
};

// Always serving: the reservation alone; and a post's publishing that
// only lets the block go.
const std::function<bool()> c_serving = [] { return true; };
const auto c_release = [](mm_t block) { safe_free_mm(&block); };

template <class T>
bool waits(const std::future<T>& get) {
    return get.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

// A thread of its own that reserves `size` bytes and, once `go` is set,
// ends its reservation: posts it, or cancels it. True when both succeeded.
std::future<bool> reserve_then_end(block_reservation& r, pksize_t size, std::shared_future<void> go, bool post) {
    return std::async(std::launch::async, [&r, size, go, post] {
        if (!r.get(size, c_serving)) return false;
        go.wait();
        if (post) return r.post(true, size, c_release) == OVRA_ERR_NONE_;
        r.cancel();
        return true;
    });
}

// The holder's own second get is refused at once; gets of other threads
// wait and take the reservation in the order they came, each once the one
// before has posted or cancelled. Only the holder posts or cancels: the
// same from another thread finds nothing reserved and changes nothing.
TEST_F(Reservation, OtherThreadsWaitInTurn) {
    block_reservation r;
    ASSERT_NE(r.get(10, c_serving), nullptr);
    ovra_err_t why = OVRA_ERR_NONE_;
    EXPECT_EQ(r.get(10, c_serving, &why), nullptr) << "the holder's own thread";
    EXPECT_EQ(why, OVRA_ERR_EMPTY_OVRA_MEMORY_);
    std::promise<void> first_go;
    std::promise<void> second_go;
    std::future<bool> first = reserve_then_end(r, 4, first_go.get_future().share(), false);
    ASSERT_TRUE(eventually([] { return block_reservation::threads_waiting() == 1; }));
    std::future<bool> second = reserve_then_end(r, 6, second_go.get_future().share(), true);
    ASSERT_TRUE(eventually([] { return block_reservation::threads_waiting() == 2; }));
    ASSERT_EQ(r.post(true, 10, c_release), OVRA_ERR_NONE_);
    EXPECT_TRUE(eventually([] { return block_reservation::threads_waiting() == 1; }))
        << "the first to come reserves once the holder posted";
    EXPECT_TRUE(waits(second)) << "the second waits for the first";
    // This thread holds nothing now: its cancel and post leave the first's
    // block to it, and the second waiting.
    r.cancel();
    EXPECT_EQ(r.post(true, 4, c_release), OVRA_ERR_DONT_GET_);
    EXPECT_EQ(block_reservation::threads_waiting(), 1);
    EXPECT_TRUE(waits(second));
    first_go.set_value();
    EXPECT_TRUE(first.get()) << "the first cancels its own";
    second_go.set_value();
    EXPECT_TRUE(second.get()) << "the second reserves after the first's cancel and posts";
    EXPECT_EQ(block_reservation::threads_waiting(), 0);
}

TEST_F(Reservation, ChecksInTheirOrder) {
    block_reservation r;
    EXPECT_EQ(r.post(true, 1, c_release), OVRA_ERR_DONT_GET_);
    EXPECT_EQ(r.post(false, 1, c_release), OVRA_ERR_IS_NOT_CREATED_);
    ASSERT_NE(r.get(8, c_serving), nullptr);
    EXPECT_EQ(r.post(true, 9, c_release), OVRA_ERR_TOO_BIG_SIZE_);
    EXPECT_EQ(r.get(8, c_serving), nullptr) << "still reserved";
    EXPECT_EQ(r.post(true, 0, c_release), OVRA_ERR_NONE_);
    ASSERT_NE(r.get(8, c_serving), nullptr);
    EXPECT_EQ(r.post(false, 8, c_release), OVRA_ERR_IS_NOT_CREATED_) << "not serving: released";
    EXPECT_NE(r.get(8, c_serving), nullptr);
    r.cancel();
    ovra_err_t why = OVRA_ERR_NONE_;
    EXPECT_EQ(r.get(8, [] { return false; }, &why), nullptr);
    EXPECT_EQ(why, OVRA_ERR_IS_NOT_CREATED_);
}

// A post holds the reservation until what it publishes has gone: a get
// from another thread waits for the end of the publishing, and a cancel
// meanwhile has nothing to release.
TEST_F(Reservation, PostHoldsItWhilePublishing) {
    block_reservation r;
    ASSERT_NE(r.get(8, c_serving), nullptr);
    std::promise<void> go;
    std::future<bool> waiting;
    EXPECT_EQ(r.post(true, 8,
                     [&](mm_t block) {
                         waiting = reserve_then_end(r, 4, go.get_future().share(), false);
                         EXPECT_TRUE(eventually([] { return block_reservation::threads_waiting() == 1; }));
                         r.cancel();
                         EXPECT_TRUE(waits(waiting));
                         safe_free_mm(&block);
                     }),
              OVRA_ERR_NONE_);
    go.set_value();
    EXPECT_TRUE(waiting.get());
}

// A stop revokes without freeing the block under its holder; the holder's
// post then fails and releases it (and a cancel would too). The stop ends
// the waits begun before it, also when the interface serves again by the
// time a waiter wakes; a waiter that then cleans up with cancel, or posts,
// leaves the block to its holder. A later get waits for the revoked
// block's holder.
TEST_F(Reservation, RevokedReservation) {
    block_reservation r;
    auto* data = static_cast<unsigned char*>(r.get(64, c_serving));
    ASSERT_NE(data, nullptr);
    ovra_err_t why = OVRA_ERR_NONE_;
    ovra_err_t posted = OVRA_ERR_NONE_;
    auto waiting = std::async(std::launch::async, [&] {
        void* block = r.get(4, c_serving, &why);
        if (!block) {
            r.cancel();
            posted = r.post(true, 4, c_release);
        }
        return block;
    });
    ASSERT_TRUE(eventually([] { return block_reservation::threads_waiting() == 1; }));
    r.revoke();
    EXPECT_EQ(waiting.get(), nullptr);
    EXPECT_EQ(why, OVRA_ERR_IS_NOT_CREATED_);
    EXPECT_EQ(posted, OVRA_ERR_DONT_GET_);
    EXPECT_EQ(r.get(4, c_serving), nullptr) << "the holder's own thread, its block revoked";
    std::promise<void> go;
    std::future<bool> later = reserve_then_end(r, 4, go.get_future().share(), false);
    ASSERT_TRUE(eventually([] { return block_reservation::threads_waiting() == 1; }));
    std::memset(data, 7, 64);  // still the holder's to write
    EXPECT_EQ(r.post(true, 64, c_release), OVRA_ERR_IS_NOT_CREATED_);
    EXPECT_TRUE(eventually([] { return block_reservation::threads_waiting() == 0; }))
        << "reserved once the revoked block was released";
    go.set_value();
    EXPECT_TRUE(later.get());
    EXPECT_EQ(r.post(true, 64, c_release), OVRA_ERR_DONT_GET_);
    ASSERT_NE(r.get(64, c_serving), nullptr);
    r.revoke();
    r.cancel();
}

// Destruction frees a block still reserved, and first ends the waits: the
// waiting get returns null and has left when the destructor returns.
TEST_F(Reservation, DestructionEndsTheWaits) {
    auto r = std::make_unique<block_reservation>();
    ASSERT_NE(r->get(32, c_serving), nullptr);
    ovra_err_t why = OVRA_ERR_NONE_;
    auto waiting = std::async(std::launch::async, [&] { return r->get(4, c_serving, &why); });
    ASSERT_TRUE(eventually([] { return block_reservation::threads_waiting() == 1; }));
    r.reset();
    EXPECT_EQ(block_reservation::threads_waiting(), 0);
    EXPECT_EQ(waiting.get(), nullptr);
    EXPECT_EQ(why, OVRA_ERR_IS_NOT_CREATED_);
}

// ---------------------------------------------------------------- proxy side

class Command_proxy_local : public link_local::Proxy_link_local<link_local::Command_link> {
protected:
    ovra_err_t write_text(const std::string& s) { return proxy_->write(s.data(), static_cast<pksize_t>(s.size())); }
};

TEST_F(Command_proxy_local, PostChecksInTheirOrder) {
    link();
    EXPECT_EQ(proxy_->post(1), OVRA_ERR_DONT_GET_);
    void* b = proxy_->get(4);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(proxy_->get(4), nullptr) << "a second get";
    auto waiting = std::async(std::launch::async, [this] {
        const bool reserved = proxy_->get(4) != nullptr;
        proxy_->cancel();
        return reserved;
    });
    ASSERT_TRUE(eventually([] { return block_reservation::threads_waiting() == 1; }))
        << "another thread's get waits";
    std::memcpy(b, "abcd", 4);
    EXPECT_EQ(proxy_->post(5), OVRA_ERR_TOO_BIG_SIZE_);
    EXPECT_EQ(sent_count(), 1u) << "nothing sent";
    EXPECT_EQ(std::async(std::launch::async, [this] { return proxy_->post(3); }).get(), OVRA_ERR_DONT_GET_)
        << "a thread without the reservation";
    EXPECT_EQ(sent_count(), 1u) << "nothing sent";
    EXPECT_EQ(proxy_->post(3), OVRA_ERR_NONE_) << "still reserved after the size was refused";
    EXPECT_TRUE(waiting.get()) << "the waiting get reserves once the block was posted";
    const Sent_message m = sent(1);
    EXPECT_EQ(m.envelope.header.type, msg_t::command_tcp);
    EXPECT_EQ(m.envelope.header.code, c_code);
    EXPECT_EQ(m.envelope.header.num, 1);
    EXPECT_TRUE(m.envelope.header.limit.is_infinite());
    ASSERT_EQ(m.wire.size(), 23u);
    EXPECT_EQ(std::memcmp(m.wire.data() + 20, "abc", 3), 0);

    ASSERT_NE(proxy_->get(4), nullptr);
    ASSERT_EQ(proxy_->stop(), 0);
    EXPECT_EQ(proxy_->post(4), OVRA_ERR_IS_NOT_CREATED_);
    EXPECT_EQ(proxy_->post(4), OVRA_ERR_IS_NOT_CREATED_);
    EXPECT_EQ(proxy_->get(4), nullptr);
}

TEST_F(Command_proxy_local, PostWhileUnlinkedSendsAndRecordsNothing) {
    EXPECT_EQ(write_text("xy"), OVRA_ERR_NONE_);
    EXPECT_EQ(sent_count(), 0u);
    char buf[4];
    pksize_t size = sizeof buf;
    EXPECT_EQ(proxy_->read(buf, &size), OVRA_ERR_EMPTY_HISTORY_);
    // Linked later, the next post sends.
    link();
    EXPECT_EQ(proxy_->write(nullptr, 0), OVRA_ERR_NONE_);
    const Sent_message m = sent(1);
    EXPECT_EQ(m.envelope.header.type, msg_t::command_tcp);
    EXPECT_EQ(m.envelope.header.size, 0u) << "a size-0 update is sent";
    EXPECT_EQ(m.wire.size(), 20u);
}

TEST_F(Command_proxy_local, HistoryAndRead) {
    link();
    proxy_->set_history_size(0);
    ASSERT_EQ(write_text("one"), 0);
    char buf[8] = {};
    pksize_t size = sizeof buf;
    EXPECT_EQ(proxy_->read(buf, &size), OVRA_ERR_EMPTY_HISTORY_);
    proxy_->set_history_size(2);
    ASSERT_EQ(write_text("two"), 0);
    ASSERT_EQ(write_text("three"), 0);
    ASSERT_EQ(write_text("four!"), 0);
    {
        ovra_history h = proxy_->see_history(5);
        ASSERT_EQ(h.size(), 2u);
        EXPECT_EQ(std::string(static_cast<const char*>(h[0].buffer_), h[0].size), "four!");
        EXPECT_EQ(std::string(static_cast<const char*>(h[1].buffer_), h[1].size), "three");
        EXPECT_EQ(h[0].interval, Packet_time(4294967295.0).get_time());
    }
    struct Row {
        const char* what;
        bool null_data;
        pksize_t capacity;
        ovra_err_t result;
        pksize_t size_after;
        std::string copied;
    } rows[] = {{"larger buffer", false, 8, 0, 5, "four!"},
                {"smaller buffer", false, 2, 0, 2, "fo"},
                {"capacity 0", false, 0, 0, 0, ""},
                {"null buffer", true, 3, OVRA_ERR_BOUNDOUT_BUFFER_, 3, ""}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        char out[8] = {};
        size = row.capacity;
        EXPECT_EQ(proxy_->read(row.null_data ? nullptr : out, &size), row.result);
        EXPECT_EQ(size, row.size_after);
        EXPECT_EQ(std::string(out, std::strlen(out)), row.copied);
    }
    EXPECT_EQ(proxy_->read(buf, nullptr), OVRA_ERR_BOUNDOUT_BUFFER_);
    EXPECT_EQ(proxy_->write(nullptr, 4), OVRA_ERR_BOUNDOUT_BUFFER_);
}

// Update numbers count per interface and wrap from 65535 to 0.
TEST_F(Command_proxy_local, UpdateNumbersWrap) {
    link();
    const std::size_t base = sent_count();
    for (int i = 0; i < 65536; ++i) ASSERT_EQ(proxy_->write("n", 1), 0);
    ASSERT_EQ(proxy_->write("n", 1), 0);
    const auto all = sent_by_kind();
    ASSERT_EQ(all.size(), base + 65537);
    EXPECT_EQ(all[base].envelope.header.num, 1);
    EXPECT_EQ(all[base + 65534].envelope.header.num, 65535);
    EXPECT_EQ(all[base + 65535].envelope.header.num, 0);
    EXPECT_EQ(all[base + 65536].envelope.header.num, 1);
}

TEST_F(Command_proxy_local, UnreliableUpdates) {
    link();
    proxy_->set_sync_model(false, on_post, 0);
    ASSERT_EQ(write_text("u"), 0);
    EXPECT_EQ(sent(1).envelope.header.type, msg_t::command_udp);
    EXPECT_TRUE(sent(1).envelope.header.limit.is_infinite());
}

// Under on_timer the current data goes once per period, each time with the
// next number and a new history entry, with a limit of one period plus a
// microsecond per byte.
TEST_F(Command_proxy_local, TimerSendsOncePerPeriod) {
    link();
    proxy_->set_history_size(100);
    proxy_->set_sync_model(true, on_timer, 0.02);
    ASSERT_EQ(write_text("tick"), 0);
    ASSERT_TRUE(eventually([this] { return sent_count() >= 5; }));
    const auto t = std::chrono::steady_clock::now();
    proxy_->set_sync_model(true, on_post, 0);
    EXPECT_LT(seconds_since(t), 1.0);
    const std::size_t n = sent_count();
    for (std::size_t i = 1; i < n; ++i) {
        const Header& h = sent(i).envelope.header;
        EXPECT_EQ(h.type, msg_t::command_tcp);
        EXPECT_EQ(h.num, static_cast<Msg_num>(i));
        EXPECT_FALSE(h.limit.is_infinite());
        EXPECT_NEAR(h.limit.get_time(), 0.02, 0.002);
    }
    ovra_history h = proxy_->see_history(1000);
    EXPECT_EQ(h.size(), n - 1);
}

// Re-modelling or destroying an interface whose timer waits out a long
// period returns at once.
TEST_F(Command_proxy_local, LongTimerEndsAtOnce) {
    proxy_->set_sync_model(true, on_timer, 60);
    auto t = std::chrono::steady_clock::now();
    proxy_->set_sync_model(true, on_timer, std::numeric_limits<double>::infinity());
    proxy_->set_sync_model(true, on_timer, 60);
    EXPECT_LT(seconds_since(t), 1.0);
    t = std::chrono::steady_clock::now();
    proxy_.reset();
    EXPECT_LT(seconds_since(t), 1.0);
}

// A reservation outstanding at a stop or a destruction neither hangs them
// nor is freed under its holder.
TEST_F(Command_proxy_local, ReservationOutstandingAtStopAndDestruction) {
    link();
    auto* data = static_cast<unsigned char*>(proxy_->get(256));
    ASSERT_NE(data, nullptr);
    auto stopped = std::async(std::launch::async, [this] { return proxy_->stop(); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(stopped.get(), 0);
    std::memset(data, 1, 256);
    EXPECT_EQ(proxy_->post(256), OVRA_ERR_IS_NOT_CREATED_);
    ASSERT_EQ(proxy_->start(c_stub), 0);
    ASSERT_NE(proxy_->get(16), nullptr);
    auto destroyed = std::async(std::launch::async, [this] { proxy_.reset(); });
    ASSERT_EQ(destroyed.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

TEST_F(Command_proxy_local, StubUnlinkCallsOnUnlinkOnce) {
    link();
    from_stub(msg_t::command_disconnect, 40);
    ASSERT_TRUE(eventually([this] { return proxy_->unlinks.load() == 1; }));
    EXPECT_EQ(proxy_->last_unlink.load(), 0);
    EXPECT_FALSE(proxy_->is_linked());
    ASSERT_EQ(write_text("late"), 0);
    EXPECT_EQ(sent_count(), 1u) << "unlinked: nothing sent";
    link();
    proxy_->unlink();
    EXPECT_EQ(sent(2).envelope.header.type, msg_t::command_shutdown);
    EXPECT_EQ(proxy_->unlinks.load(), 1);
}

// ---------------------------------------------------------------- stub side
// (how links begin and end: test_link_local.cpp)

class Command_stub_local : public link_local::Stub_link_local<link_local::Command_link> {
protected:
    void update(msg_t type, int i, Msg_num num, std::string payload, double limit = 10.0) {
        to_stub(type, i, num, 0, std::move(payload), limit);
    }
    std::string newest(int i) {
        char buf[64] = {};
        pksize_t size = sizeof buf;
        const ovra_err_t r = stub_->read(proxy_addr(i), buf, &size);
        return r == 0 ? std::string(buf, size) : "error " + std::to_string(r);
    }
};

TEST_F(Command_stub_local, UpdatesOfLinkedProxiesOnly) {
    const double inf = std::numeric_limits<double>::infinity();
    update(msg_t::command_tcp, 0, 1, "stray", inf);
    link(0);
    update(msg_t::command_tcp, 0, 1, "posted", inf);
    update(msg_t::command_udp, 0, 2, "timed", 0.5);
    ASSERT_TRUE(eventually([this] { return stub_->sync_count() == 2; }));
    {
        std::lock_guard<std::mutex> l(stub_->m);
        EXPECT_EQ(stub_->syncs[0].data, "posted");
        EXPECT_EQ(stub_->syncs[0].model, on_post);
        EXPECT_EQ(stub_->syncs[0].proxy, proxy_addr(0));
        EXPECT_EQ(stub_->syncs[1].data, "timed");
        EXPECT_EQ(stub_->syncs[1].model, on_timer);
        EXPECT_GT(stub_->syncs[1].limit, 0);
        EXPECT_LE(stub_->syncs[1].limit, 0.5);
    }
    EXPECT_EQ(newest(0), "timed");
    EXPECT_EQ(newest(1), "error " + std::to_string(OVRA_ERR_EMPTY_HISTORY_));
    ovra_history none = stub_->see_history(proxy_addr(1), 3);
    EXPECT_TRUE(bool(none)) << "not linked: an empty snapshot, not null";
    EXPECT_TRUE(none.empty());
}

// Two proxies of one host, each counting its own update numbers: equal
// numbers one after the other are two updates, not a duplicate.
TEST_F(Command_stub_local, EqualNumbersFromTwoProxiesOfOneHost) {
    link(0);
    link(1);
    update(msg_t::command_tcp, 0, 1, "a");
    update(msg_t::command_tcp, 1, 1, "b");
    ASSERT_TRUE(eventually([this] { return stub_->sync_count() == 2; }));
    EXPECT_EQ(newest(0), "a");
    EXPECT_EQ(newest(1), "b");
}

TEST_F(Command_stub_local, RecordOnlyAndHistoryAcrossRelink) {
    stub_->set_sync(false);
    stub_->set_history_size(3);
    link(0);
    for (int i = 1; i <= 4; ++i) update(msg_t::command_tcp, 0, static_cast<Msg_num>(i), std::to_string(i));
    ASSERT_TRUE(eventually([this] { return newest(0) == "4"; }));
    EXPECT_EQ(stub_->sync_count(), 0u);
    link(0);  // linked again (its earlier confirm never collected)
    ovra_history h = stub_->see_history(proxy_addr(0), 10);
    ASSERT_EQ(h.size(), 3u);
    EXPECT_EQ(std::string(static_cast<const char*>(h[2].buffer_), h[2].size), "2");
    stub_->set_history_size(0);
    update(msg_t::command_tcp, 0, 5, "5");
    ASSERT_TRUE(eventually([this] { return newest(0) == "error " + std::to_string(OVRA_ERR_EMPTY_HISTORY_); }));
}

// A proxy's history goes with its link, however the link ends.
TEST_F(Command_stub_local, HistoryGoesWithTheLink) {
    enum class End { stub_unlink, unlink_all, shutdown, loss };
    struct Row {
        const char* what;
        End end;
    } rows[] = {{"unlink", End::stub_unlink},
                {"unlink_all_proxy", End::unlink_all},
                {"the proxy's shutdown", End::shutdown},
                {"the connection lost", End::loss}};
    int proxy = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        link(proxy);
        update(msg_t::command_tcp, proxy, 1, "x");
        ASSERT_TRUE(eventually([&] { return newest(proxy) == "x"; }));
        const std::size_t unlinks = stub_->log.entries("unlink ").size();
        switch (row.end) {
            case End::stub_unlink: stub_->unlink(proxy_addr(proxy)); break;
            case End::unlink_all: stub_->unlink_all_proxy(); break;
            case End::shutdown: to_stub(msg_t::command_shutdown, proxy, 20); break;
            case End::loss: lose(proxy); break;
        }
        if (row.end == End::shutdown || row.end == End::loss) {
            ASSERT_TRUE(eventually([&] { return stub_->log.entries("unlink ").size() == unlinks + 1; }));
        }
        EXPECT_EQ(newest(proxy), "error " + std::to_string(OVRA_ERR_EMPTY_HISTORY_));
        ++proxy;
    }
}

TEST_F(Command_stub_local, StoppedStub) {
    link(0);
    ASSERT_EQ(stub_->stop(), 0);
    EXPECT_EQ(stub_->see_history(proxy_addr(0), 1), nullptr);
    EXPECT_EQ(newest(0), "error " + std::to_string(OVRA_ERR_IS_NOT_CREATED_));
    EXPECT_TRUE(stub_->log.entries("unlink ").empty());
}

}  // namespace
