// The default serial processing of a stub's interfaces against the test
// relay: calls of one code one at a time, different codes in parallel, and
// the serial settings that kinds attached later, and proxies, leave.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>

#include <Ovra35/ovra_object_call.h>
#include <Ovra35/ovra_object_event.h>
#include <Ovra35/ovra_proxy_object_event.h>

#include "object_local_support.h"

namespace {

using namespace object_local;

// Calls of code `c` record how many of them run at once.
class Call_part : public ovra_object_call {
public:
    Call_part(msg_code_t c, std::function<void(msg_code_t)> fn)
        : ovra_object_call(c, 4), code_(c), fn_(std::move(fn)) {}
    Call_part(msg_code_t c, const ovra_object& o, std::function<void(msg_code_t)> fn)
        : ovra_object(o), ovra_object_call(c, 4, o), code_(c), fn_(std::move(fn)) {}
    ~Call_part() override = default;

private:
    ovra_err_t on_call(ovra_addr_t, const void*, pksize_t, void*, pksize_t*, double, double) override {
        fn_(code_);
        return 0;
    }
    msg_code_t code_;
    std::function<void(msg_code_t)> fn_;
};

// Two call interfaces of one stub: code 1 integrated, code 2 attached.
class Two_calls : public virtual ovra_object, public Call_part {
public:
    explicit Two_calls(std::function<void(msg_code_t)> fn) : Call_part(1, fn), second_(2, *this, fn) {}
    ~Two_calls() override = default;

private:
    Call_part second_;
};

TEST_F(Library, DefaultSerialProcessing) {
    start_library(4);
    std::mutex m;
    std::condition_variable cv;
    int inside[3] = {0, 0, 0};
    int most[3] = {0, 0, 0};
    bool both_seen = false;
    bool entered[3] = {false, false, false};
    std::atomic<int> done{0};
    bool overlap_phase = false;
    auto fn = [&](msg_code_t c) {
        std::unique_lock<std::mutex> l(m);
        ++inside[c];
        most[c] = std::max(most[c], inside[c]);
        cv.notify_all();
        if (overlap_phase) {
            // Each interface waits until the other has entered too, which
            // happens while it is still inside only when they run in parallel.
            entered[c] = true;
            if (inside[1] > 0 && inside[2] > 0) both_seen = true;
            cv.wait_for(l, std::chrono::seconds(20), [&] { return entered[1] && entered[2]; });
        } else {
            // A second call of the same code would enter meanwhile if the
            // interface were not serial.
            cv.wait_for(l, std::chrono::milliseconds(100), [&] { return inside[c] > 1; });
        }
        --inside[c];
        ++done;
    };
    Two_calls stub(fn);
    port_t port = 0;
    ASSERT_EQ(stub.start("serial", &port), 0);

    const msg_addr_t call1{port, 1, OVRA_TRANSACTION_CALL_};
    const msg_addr_t call2{port, 2, OVRA_TRANSACTION_CALL_};
    EXPECT_EQ(gp_processor->serial_queue_ref(call1), 1);
    EXPECT_EQ(gp_processor->serial_queue_ref(call2), 1);
    EXPECT_FALSE(gp_processor->share_serial_queue(call1, call2));
    const msg_addr_t n5{port, c_mccr_tcp_connected_from_client, OVRA_TRANSACTION_OBJECT_};
    const msg_addr_t n6{port, c_mccr_tcp_disconnected_from_client, OVRA_TRANSACTION_OBJECT_};
    EXPECT_TRUE(gp_processor->share_serial_queue(n5, n6));

    for (Msg_num i = 1; i <= 4; ++i)
        relay().deliver(to_stub(port, ovra_addr_t{c_local, static_cast<port_t>(5000 + i)}, msg_t::call, 1, i));
    ASSERT_TRUE(eventually([&] { return done.load() == 4; }));
    {
        std::lock_guard<std::mutex> l(m);
        EXPECT_EQ(most[1], 1);
        overlap_phase = true;
    }
    relay().deliver(to_stub(port, ovra_addr_t{c_local, 5100}, msg_t::call, 1, 10));
    relay().deliver(to_stub(port, ovra_addr_t{c_local, 5101}, msg_t::call, 2, 11));
    ASSERT_TRUE(eventually([&] { return done.load() == 6; }));
    {
        std::lock_guard<std::mutex> l(m);
        EXPECT_TRUE(both_seen);
    }
    ASSERT_EQ(stub.stop(), 0);
    EXPECT_EQ(gp_processor->serial_queue_ref(call1), 0);
    EXPECT_EQ(gp_processor->serial_queue_ref(n5), 0);
    EXPECT_EQ(gp_processor->serial_queue_count(), 0u);
}

TEST_F(Library, KindAttachedAfterTheStartIsParallelUntilRestart) {
    start_library(1);
    Stub stub;
    port_t port = 0;
    ASSERT_EQ(stub.start("late", &port), 0);
    ovra_object_event late(9, stub);
    const msg_addr_t a{port, 9, OVRA_TRANSACTION_EVENT_};
    EXPECT_EQ(gp_processor->serial_queue_ref(a), 0);
    ASSERT_EQ(stub.stop(), 0);
    ASSERT_EQ(stub.start("late", &port), 0);
    EXPECT_EQ(gp_processor->serial_queue_ref(a), 1);
}

TEST_F(Library, ProxyStopLeavesALocalStubsSerialSettings) {
    start_library(1);
    Two_calls stub([](msg_code_t) {});
    port_t port = 0;
    ASSERT_EQ(stub.start("local", &port), 0);
    const msg_addr_t call1{port, 1, OVRA_TRANSACTION_CALL_};
    const std::size_t queues = gp_processor->serial_queue_count();
    Proxy proxy;
    ovra_proxy_object_event ev(1, proxy);
    ASSERT_EQ(proxy.start(ovra_addr_t{c_local, port}), 0);
    ASSERT_EQ(proxy.stop(), 0);
    EXPECT_EQ(gp_processor->serial_queue_ref(call1), 1);
    EXPECT_EQ(gp_processor->serial_queue_count(), queues);
}

}  // namespace
