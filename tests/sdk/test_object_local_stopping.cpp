// Stubs and proxies stopped against the test relay: from inside their own
// callbacks (a deferred stop, carried out after the callback's message),
// from other threads while a callback runs, destroyed right after a deferred
// stop, and under a load of messages that keeps coming.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <Ovra35/ovra_object_call.h>

#include "object_local_support.h"

namespace {

using namespace object_local;

TEST_F(Library, StubStopInsideItsCallback) {
    start_library(2);
    Stub stub;
    port_t port = 0;
    ASSERT_EQ(stub.start("self", &port), 0);
    std::atomic<bool> checked{false};
    stub.connect_fn = [&](ovra_addr_t) {
        EXPECT_EQ(stub.stop(), 0);
        EXPECT_FALSE(stub.is_started());
        // Still registered until this message is done.
        EXPECT_EQ(relay().servers().count(port), 1u);
        EXPECT_EQ(stub.stop(), OVRA_ERR_IS_NOT_CREATED_);
        checked = true;
    };
    relay().deliver(to_stub(port, ovra_addr_t{c_local, 5000}, msg_t::ctrl, c_mccr_tcp_connected_from_client, 0));
    ASSERT_TRUE(eventually([&] { return checked.load(); }));
    EXPECT_TRUE(eventually([&] { return relay().servers().count(port) == 0; }));
    EXPECT_TRUE(gp_processor->snapshot_local_stubes().empty());
    EXPECT_FALSE(stub.is_started());
}

TEST_F(Library, StubStopThenStartInsideItsCallbackKeepsTheNewRegistration) {
    start_library(2);
    Stub stub;
    port_t port = 0;
    ASSERT_EQ(stub.start("again", &port), 0);
    std::atomic<bool> checked{false};
    stub.connect_fn = [&](ovra_addr_t) {
        if (checked) return;
        EXPECT_EQ(stub.stop(), 0);
        port_t p = port;
        EXPECT_EQ(stub.start("again", &p), 0);
        EXPECT_EQ(p, port);
        checked = true;
    };
    relay().deliver(to_stub(port, ovra_addr_t{c_local, 5000}, msg_t::ctrl, c_mccr_tcp_connected_from_client, 0));
    ASSERT_TRUE(eventually([&] { return checked.load(); }));
    // A later message is dispatched to the stub again: the deferred stop did
    // not tear the new registration down.
    const std::size_t first = relay().sent_count();
    relay().deliver(to_stub(port, ovra_addr_t{c_local, 5001}, msg_t::call, 1, 1));
    ASSERT_TRUE(relay().wait_sent(first + 1, 20));
    EXPECT_EQ(relay().sent().back().envelope.header.error, OVRA_ERR_NOT_SUPPORT_CODE_);
    EXPECT_TRUE(stub.is_started());
    EXPECT_EQ(relay().servers().count(port), 1u);
    EXPECT_EQ(gp_processor->snapshot_local_stubes().at("again"), port);
}

// Many rounds: the worker that carries the deferred stop out, and the thread
// that destroys the stub, race each time.
TEST_F(Library, StubDestroyedRightAfterADeferredStop) {
    start_library(2);
    for (int round = 0; round < 2000; ++round) {
        auto stub = std::make_unique<Stub>();
        port_t port = 0;
        ASSERT_EQ(stub->start(nullptr, &port), 0);
        Latch stopped;
        Stub* raw = stub.get();
        stub->connect_fn = [&stopped, raw](ovra_addr_t) {
            EXPECT_EQ(raw->stop(), 0);
            stopped.open();
        };
        relay().deliver(to_stub(port, ovra_addr_t{c_local, 5000}, msg_t::ctrl, c_mccr_tcp_connected_from_client, 0));
        ASSERT_TRUE(stopped.wait());
        stub.reset();  // while the worker may still be finishing the message
        EXPECT_TRUE(eventually([&] { return relay().servers().count(port) == 0; }));
    }
    EXPECT_TRUE(gp_processor->snapshot_local_stubes().empty());
}

// Whoever stops or destroys the stub from another thread waits for a
// callback still running, also when that callback has already stopped the
// stub itself (a deferred stop): the application's members must outlive it.
TEST_F(Library, StopAndDestructionWaitForARunningCallback) {
    start_library(2);
    struct Case {
        const char* name;
        bool destroy;
        bool stopped_inside_first;
    };
    const Case cases[] = {
        {"stop", false, false},
        {"destruction", true, false},
        {"stop after a deferred stop", false, true},
        {"destruction after a deferred stop", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto stub = std::make_unique<Stub>();
        port_t port = 0;
        ASSERT_EQ(stub->start(nullptr, &port), 0);
        Latch entered;
        Latch release;
        std::atomic<bool> callback_done{false};
        Stub* raw = stub.get();
        stub->connect_fn = [&, raw](ovra_addr_t) {
            if (c.stopped_inside_first) {
                EXPECT_EQ(raw->stop(), 0);
            }
            entered.open();
            release.wait();
            callback_done = true;
        };
        relay().deliver(to_stub(port, ovra_addr_t{c_local, 5000}, msg_t::ctrl, c_mccr_tcp_connected_from_client, 0));
        ASSERT_TRUE(entered.wait());
        auto ended = std::async(std::launch::async, [&] {
            if (c.destroy)
                stub.reset();
            else
                EXPECT_EQ(stub->stop(), c.stopped_inside_first ? OVRA_ERR_IS_NOT_CREATED_ : 0);
            return callback_done.load();
        });
        // It cannot end while the callback runs.
        EXPECT_EQ(ended.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
        release.open();
        EXPECT_TRUE(ended.get());
        EXPECT_TRUE(relay().servers().count(port) == 0);
    }
}

// A stop asked for inside a callback takes effect after that callback's
// message, however many messages of the stub keep coming: none of them
// reaches the application, each request is answered as one for a stub that
// is not there, and the stub leaves the registry while the load goes on.
TEST_F(Library, DeferredStopTakesEffectAfterTheCurrentMessageUnderLoad) {
    start_library(4);
    class Stopping_call : public ovra_object_call {
    public:
        Stopping_call() : ovra_object_call(1, 4) {}
        ~Stopping_call() override { stop(); }
        Latch entered;
        Latch release;
        std::atomic<int> calls{0};

    private:
        ovra_err_t on_call(ovra_addr_t, const void*, pksize_t, void*, pksize_t*, double, double) override {
            if (++calls == 1) {
                EXPECT_EQ(stop(), 0);
                entered.open();
                release.wait();
            }
            return 0;
        }
    } stub;
    port_t port = 0;
    ASSERT_EQ(stub.start(nullptr, &port), 0);
    const std::size_t first = relay().sent_count();
    Msg_num n = 1;
    auto call = [&] {
        // The pipe refuses while it is full: the load waits, as a relay would.
        while (relay().deliver(to_stub(port, ovra_addr_t{c_local, 5000}, msg_t::call, 1, n)) != 0)
            std::this_thread::yield();
        ++n;
    };
    call();
    ASSERT_TRUE(stub.entered.wait());
    // Calls queue up behind the running one (the interface is serial).
    for (int i = 0; i < 40; ++i) call();
    stub.release.open();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (relay().servers().count(port) != 0 && std::chrono::steady_clock::now() < end) call();
    EXPECT_EQ(relay().servers().count(port), 0u) << "the stop waited for the load to end";
    const std::size_t calls_made = static_cast<std::size_t>(n - 1);
    ASSERT_TRUE(relay().wait_sent(first + calls_made, 20));
    EXPECT_EQ(stub.calls.load(), 1);
    const auto replies = sent_since(first);
    ASSERT_EQ(replies.size(), calls_made);
    int ok = 0;
    for (const Sent_message& m : replies) {
        if (m.envelope.header.type == msg_t::call_return) {
            ++ok;
            EXPECT_EQ(m.envelope.header.num, 1);
        } else if (m.envelope.header.error == OVRA_ERR_BUSY_) {
            // Came while the serial queue held one sender's share: refused
            // as a full pipe refuses.
        } else {
            EXPECT_EQ(m.envelope.header.error, OVRA_ERR_OBJECT_IS_NOT_EXIST_);
        }
    }
    EXPECT_EQ(ok, 1);
}

// Only the worker whose callback stopped the stub carries the stop out, when
// that callback's message is done: another message of the stub that ends
// first (on another interface) is refused and leaves the stop alone.
TEST_F(Library, DeferredStopIsCarriedOutByTheDispatchThatAskedForIt) {
    start_library(2);
    Stub stub;
    port_t port = 0;
    Latch entered;
    Latch release;
    class Other_call : public ovra_object_call {
    public:
        explicit Other_call(const ovra_object& o) : ovra_object(o), ovra_object_call(2, 0, o) {}
        std::atomic<int> calls{0};

    private:
        ovra_err_t on_call(ovra_addr_t, const void*, pksize_t, void*, pksize_t*, double, double) override {
            ++calls;
            return 0;
        }
    };
    Other_call other(stub);
    ASSERT_EQ(stub.start(nullptr, &port), 0);
    stub.connect_fn = [&](ovra_addr_t) {
        EXPECT_EQ(stub.stop(), 0);
        entered.open();
        release.wait();
    };
    relay().deliver(to_stub(port, ovra_addr_t{c_local, 5000}, msg_t::ctrl, c_mccr_tcp_connected_from_client, 0));
    ASSERT_TRUE(entered.wait());
    const std::size_t first = relay().sent_count();
    relay().deliver(to_stub(port, ovra_addr_t{c_local, 5001}, msg_t::call, 2, 1));
    ASSERT_TRUE(relay().wait_sent(first + 1, 20));
    EXPECT_EQ(relay().sent().back().envelope.header.error, OVRA_ERR_OBJECT_IS_NOT_EXIST_);
    EXPECT_EQ(other.calls.load(), 0);
    EXPECT_EQ(relay().servers().count(port), 1u) << "carried out before its callback ended";
    release.open();
    EXPECT_TRUE(eventually([&] { return relay().servers().count(port) == 0; }));
    EXPECT_FALSE(stub.is_started());
}

// Destroying a kind inside a callback waits only for callbacks of that kind:
// two callbacks of one stub that each destroy another, idle, kind both end.
TEST_F(Library, TwoCallbacksEachRemovingAnotherIdleKind) {
    start_library(4);
    Stub stub;
    port_t port = 0;
    class Removing_call : public ovra_object_call {
    public:
        Removing_call(msg_code_t c, const ovra_object& o) : ovra_object(o), ovra_object_call(c, 0, o) {}
        ~Removing_call() override = default;
        std::function<void()> fn;

    private:
        ovra_err_t on_call(ovra_addr_t, const void*, pksize_t, void*, pksize_t*, double, double) override {
            if (fn) fn();
            return 0;
        }
    };
    auto a = std::make_unique<Removing_call>(1, stub);
    auto b = std::make_unique<Removing_call>(2, stub);
    auto idle_a = std::make_unique<Removing_call>(3, stub);
    auto idle_b = std::make_unique<Removing_call>(4, stub);
    ASSERT_EQ(stub.start(nullptr, &port), 0);
    // Both callbacks run before either removes its kind.
    std::mutex m;
    std::condition_variable cv;
    int inside = 0;
    auto meet = [&] {
        std::unique_lock<std::mutex> l(m);
        ++inside;
        cv.notify_all();
        cv.wait_for(l, std::chrono::seconds(20), [&] { return inside == 2; });
    };
    a->fn = [&] {
        meet();
        idle_a.reset();
    };
    b->fn = [&] {
        meet();
        idle_b.reset();
    };
    const std::size_t first = relay().sent_count();
    relay().deliver(to_stub(port, ovra_addr_t{c_local, 5000}, msg_t::call, 1, 1));
    relay().deliver(to_stub(port, ovra_addr_t{c_local, 5000}, msg_t::call, 2, 2));
    ASSERT_TRUE(relay().wait_sent(first + 2, 20)) << "the callbacks wait for each other";
    for (const Sent_message& msg : sent_since(first)) EXPECT_EQ(msg.envelope.header.type, msg_t::call_return);
    EXPECT_FALSE(stub.is_started());  // destroying an attached kind stops its stub
    EXPECT_TRUE(eventually([&] { return relay().servers().count(port) == 0; }));
}

TEST_F(Library, ProxyStopInsideItsCallback) {
    start_library(2);
    const ovra_addr_t stub{c_local, 7200};
    Proxy proxy;
    ASSERT_EQ(proxy.start(stub), 0);
    std::atomic<bool> checked{false};
    proxy.connect_fn = [&] {
        EXPECT_EQ(proxy.stop(), 0);
        EXPECT_FALSE(proxy.is_started());
        EXPECT_FALSE(proxy.is_connected());
        EXPECT_EQ(relay().clients().count(stub), 1u);
        checked = true;
    };
    relay().deliver(notice(c_mccr_tcp_connected_to_server, stub, 6000));
    ASSERT_TRUE(eventually([&] { return checked.load(); }));
    EXPECT_TRUE(eventually([&] { return relay().clients().count(stub) == 0; }));
    EXPECT_FALSE(proxy.is_connected());
    EXPECT_EQ(proxy.log(), std::vector<std::string>{"connect"});
}

}  // namespace
