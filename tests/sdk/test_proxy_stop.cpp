// Stopping a proxy while one of its callers waits for a reply, stub and
// proxy in this process over the real relay: the connection ends with the
// proxy, and the caller returns with the disconnection long before its own
// limit, on either platform. And a proxy stopped while its connection cannot
// end at once (its stub, stuck, reads nothing more), followed at once by a
// new proxy on the same stub address: what the old connection does while it
// closes (its end, the events the stub still sends over it) never reaches
// the new proxy, whose calls are all answered.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <Ovra35/ovra_object_call.h>
#include <Ovra35/ovra_object_event.h>
#include <Ovra35/ovra_proxy_object_call.h>
#include <Ovra35/ovra_proxy_object_event.h>
#include <Ovra35/ovra_utility.h>

#include "Ovra/INet_Relay/connection_time_limits.h"
#include "Ovra/inbox.h"
#include "sdk_test_wait.h"

namespace {

using namespace Ovra35;
using sdk_test::eventually;

constexpr msg_code_t c_call = 1;

constexpr msg_code_t c_echo = 2;
constexpr msg_code_t c_event = 3;

// Answers no call of c_call until the test lets go: its callers wait, and so
// do the calls behind them (the interface is serial). Raises events of
// c_event to its linked proxies.
class Silent_stub : public ovra_object_call, public ovra_object_event {
public:
    Silent_stub() : ovra_object_call(c_call, 8), ovra_object_event(c_event) {}
    ~Silent_stub() override {
        let_go();
        ovra_object::stop();
    }
    bool started_on_any_port() { return ovra_object::start(nullptr, &port_) == OVRA_ERR_NONE_; }
    port_t port() const { return port_; }
    bool wait_for_call() {
        std::unique_lock<std::mutex> lock(mutex_);
        return called_.wait_for(lock, std::chrono::seconds(30), [this] { return calls_ > 0; });
    }
    void let_go() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        called_.notify_all();
    }

private:
    ovra_err_t on_call(ovra_addr_t, const void*, pksize_t, void*, pksize_t* out_size, double, double) override {
        std::unique_lock<std::mutex> lock(mutex_);
        ++calls_;
        called_.notify_all();
        called_.wait(lock, [this] { return released_; });
        *out_size = 0;
        return OVRA_ERR_NONE_;
    }

    std::mutex mutex_;
    std::condition_variable called_;
    int calls_ = 0;
    bool released_ = false;
    port_t port_ = 0;
};

class Call_proxy : public ovra_proxy_object_call {
public:
    Call_proxy() : ovra_proxy_object_call(c_call) {}
    ~Call_proxy() override { stop(); }
    ovra_err_t call(double limit) {
        std::uint64_t value = 1;
        std::uint64_t reply = 0;
        pksize_t size = sizeof reply;
        return async_return(async_call(&value, sizeof value, limit), &reply, &size, nullptr);
    }
};

// The stub's other call interface: answers each call with its request,
// after a while, so that a call of its proxy is nearly always under way.
class Echo_call : public ovra_object_call {
public:
    explicit Echo_call(const ovra_object& stub) : ovra_object_call(c_echo, 8, stub) {}

private:
    ovra_err_t on_call(ovra_addr_t, const void* in, pksize_t in_size, void* out, pksize_t* out_size, double,
                       double) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (in_size > *out_size) return OVRA_ERR_BOUNDOUT_BUFFER_;
        std::memcpy(out, in, in_size);
        *out_size = in_size;
        return OVRA_ERR_NONE_;
    }
};

// A proxy of one call interface and the event interface: counts each
// event number it is handed, and its disconnections.
class Watching_proxy : public ovra_proxy_object_call, public ovra_proxy_object_event {
public:
    explicit Watching_proxy(msg_code_t call_code) : ovra_proxy_object_call(call_code), ovra_proxy_object_event(c_event) {}
    ~Watching_proxy() override { ovra_proxy_object::stop(); }

    ovra_err_t link(double limit) {
        ovra_proxy_object_event& kind = *this;
        return kind.async_link_return(kind.async_link(limit), nullptr);
    }
    ovra_err_t echo(std::uint64_t value, double limit) {
        std::uint64_t reply = 0;
        pksize_t size = sizeof reply;
        const ovra_err_t err = async_return(async_call(&value, sizeof value, limit), &reply, &size, nullptr);
        if (err == OVRA_ERR_NONE_ && (size != sizeof reply || reply != value)) return OVRA_ERR_UNKNOWN_;
        return err;
    }
    std::map<std::uint64_t, int> events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::atomic<int> disconnects{0};

private:
    void on_event(const void* data, pksize_t size, double) override {
        std::uint64_t n = 0;
        if (size != sizeof n) return;
        std::memcpy(&n, data, sizeof n);
        std::lock_guard<std::mutex> lock(mutex_);
        ++events_[n];
    }
    void on_disconnect() override { ++disconnects; }

    std::mutex mutex_;
    std::map<std::uint64_t, int> events_;
};

class Proxy_stop : public ::testing::Test {
protected:
    void SetUp() override { initialize(4, 16, 1); }
    void TearDown() override { finalize(); }
};

// A caller blocked on a call with a limit of 60 s; another thread stops
// the proxy: the caller returns within seconds, with the disconnection (or,
// when its thread had sent the request but not yet begun to collect the
// reply as the stop came, which a loaded machine can make happen, with the
// refusal of a proxy that is not started).
TEST_F(Proxy_stop, CallerWaitingForAReplyReturnsWithTheDisconnection) {
    constexpr double c_limit = 60;
    Silent_stub stub;
    ASSERT_TRUE(stub.started_on_any_port());
    Call_proxy proxy;
    ASSERT_EQ(proxy.start(ovra_addr_t{Ovra35::inet_addr("127.0.0.1"), stub.port()}), OVRA_ERR_NONE_);
    ASSERT_TRUE(eventually([&] { return proxy.is_connected(); }, 30));

    std::future<ovra_err_t> caller = std::async(std::launch::async, [&] { return proxy.call(c_limit); });
    ASSERT_TRUE(stub.wait_for_call()) << "the call never reached the stub";
    const auto stopped = std::chrono::steady_clock::now();
    std::async(std::launch::async, [&] { proxy.stop(); }).get();
    ASSERT_EQ(caller.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the caller still waits after the proxy stopped";
    const ovra_err_t err = caller.get();
    EXPECT_TRUE(err == OVRA_ERR_DISCONNECTED_TCP_ || err == OVRA_ERR_IS_NOT_CREATED_) << get_err_str(err);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(20));
    stub.let_go();
}

// A proxy floods the stuck interface of the stub, so that the stub's relay
// stops reading its connection (it holds as much of it as it may), and
// stops: its connection cannot end before its closing limit. A second proxy
// starts at once on the same stub address, links to the stub's events and
// calls the other interface throughout the old connection's closing; the
// stub raises numbered events meanwhile, which it still sends over the old
// connection too (it has not seen that end). The bounds are lowered so that
// this takes seconds.
class Proxy_replaced : public Proxy_stop {
protected:
    // What the old connection's end waits for, and a tick to notice it.
    static constexpr double c_closing_limit = 1.0;
    static constexpr double c_watch_seconds = 3 * c_closing_limit + 2;
    static constexpr double c_call_limit = 3;

    void SetUp() override {
        old_closing_limit_ = get_closing_limit();
        old_inbox_limit_ = get_inbox_limit();
        set_closing_limit(c_closing_limit);
        set_inbox_limit(c_flood_payload);
        Proxy_stop::SetUp();
        stub_.reset(new Silent_stub);
        echo_.reset(new Echo_call(*stub_));
        ASSERT_TRUE(stub_->started_on_any_port());
        address_ = ovra_addr_t{Ovra35::inet_addr("127.0.0.1"), stub_->port()};
    }
    void TearDown() override {
        stub_->let_go();
        echo_.reset();
        stub_.reset();
        Proxy_stop::TearDown();
        // finalize has ended every wait: the old proxy's caller is done with it.
        if (first_.valid()) first_.wait();
        old_.reset();
        set_closing_limit(old_closing_limit_);
        set_inbox_limit(old_inbox_limit_);
    }

    // The old proxy floods the stuck interface, and is stopped as soon as
    // its first call has reached the stub. (It outlives the library: its
    // caller may still wait when a test fails.)
    void flood_and_stop() {
        old_.reset(new Watching_proxy(c_call));
        Watching_proxy& old = *old_;
        ASSERT_EQ(old.ovra_proxy_object::start(address_), OVRA_ERR_NONE_);
        ASSERT_TRUE(eventually([&] { return old.is_connected(); }, 30));
        ASSERT_EQ(old.link(10), OVRA_ERR_NONE_);
        first_ = std::async(std::launch::async, [&old] { return old.echo(0, 60); });
        ASSERT_TRUE(stub_->wait_for_call()) << "the first call never reached the stub";
        const std::vector<unsigned char> payload(c_flood_payload, 7);
        std::vector<return_promise_t> flood;
        for (int i = 0; i < c_flood_calls; ++i) flood.push_back(old.async_call(payload.data(), c_flood_payload, 60));
        ASSERT_EQ(old.ovra_proxy_object::stop(), OVRA_ERR_NONE_);
        stopped_ = std::chrono::steady_clock::now();
        for (return_promise_t p : flood) old.async_return(p, nullptr, nullptr, nullptr);
    }

    // Starts the new proxy at once, links it and runs `during` until the old
    // connection's closing is certainly over; the old proxy's caller, whose
    // call the stub still holds, has not waited out its limit of 60 s.
    template <class Fn>
    void replace_and_watch(Watching_proxy& fresh, Fn during) {
        ASSERT_EQ(fresh.ovra_proxy_object::start(address_), OVRA_ERR_NONE_);
        ASSERT_TRUE(eventually([&] { return fresh.is_connected(); }, 30));
        ASSERT_EQ(fresh.link(10), OVRA_ERR_NONE_);
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(c_watch_seconds);
        while (std::chrono::steady_clock::now() < end) during();
        // The disconnection, or, when the caller came to collect only after
        // the stop, that the proxy is not started.
        if (first_.wait_until(stopped_ + std::chrono::seconds(20)) == std::future_status::ready) {
            const ovra_err_t err = first_.get();
            EXPECT_TRUE(err == OVRA_ERR_DISCONNECTED_TCP_ || err == OVRA_ERR_IS_NOT_CREATED_) << err;
        } else {
            ADD_FAILURE() << "a caller of the stopped proxy still waits";
        }
    }

    static constexpr pksize_t c_flood_payload = 16 * 1024;
    static constexpr int c_flood_calls = 64;
    std::unique_ptr<Silent_stub> stub_;
    std::unique_ptr<Echo_call> echo_;
    std::unique_ptr<Watching_proxy> old_;
    ovra_addr_t address_{};
    std::future<ovra_err_t> first_;
    std::chrono::steady_clock::time_point stopped_;
    double old_closing_limit_ = 0;
    std::uint64_t old_inbox_limit_ = 0;
};

// The old connection's end is not the new proxy's: every call of the new
// proxy is answered, and it is never told it was disconnected.
TEST_F(Proxy_replaced, EveryCallOfTheNewProxyIsAnswered) {
    ASSERT_NO_FATAL_FAILURE(flood_and_stop());
    Watching_proxy fresh(c_echo);
    std::map<ovra_err_t, int> results;
    std::uint64_t n = 0;
    ASSERT_NO_FATAL_FAILURE(replace_and_watch(fresh, [&] { ++results[fresh.echo(++n, c_call_limit)]; }));
    EXPECT_EQ(results[OVRA_ERR_NONE_], static_cast<int>(n)) << "failed: " << ::testing::PrintToString(results);
    EXPECT_EQ(fresh.disconnects.load(), 0);
    EXPECT_TRUE(fresh.is_connected());
}

// Events the stub raises while the old connection closes reach the new proxy
// once each, over its own link: those sent over the old connection are not
// handed to it as well.
TEST_F(Proxy_replaced, EventsSentOverTheOldConnectionDoNotReachTheNewProxy) {
    ASSERT_NO_FATAL_FAILURE(flood_and_stop());
    Watching_proxy fresh(c_echo);
    ovra_object_event& events = *stub_;
    std::uint64_t n = 0;
    ASSERT_NO_FATAL_FAILURE(replace_and_watch(fresh, [&] {
        ++n;
        events.event(&n, sizeof n);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }));
    ASSERT_TRUE(eventually([&] { return fresh.events().count(n) != 0; }, 30)) << "the last event never came";
    std::map<std::uint64_t, int> got = fresh.events();
    int twice = 0;
    for (const auto& e : got) twice += e.second > 1 ? 1 : 0;
    EXPECT_EQ(twice, 0) << "events handed to the new proxy more than once, of " << got.size();
    EXPECT_EQ(got.size(), n) << "events lost";
    EXPECT_EQ(fresh.disconnects.load(), 0);
}

}  // namespace
