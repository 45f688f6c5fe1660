// Stopping a proxy while one of its callers waits for a reply, stub and
// proxy in this process over the real relay: the connection ends with the
// proxy, and the caller returns with the disconnection long before its own
// limit, on either platform.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>

#include <Ovra35/ovra_object_call.h>
#include <Ovra35/ovra_proxy_object_call.h>
#include <Ovra35/ovra_utility.h>

#include "sdk_test_wait.h"

namespace {

using namespace Ovra35;
using sdk_test::eventually;

constexpr msg_code_t c_call = 1;

// Answers no call until the test lets go: its callers wait.
class Silent_stub : public ovra_object_call {
public:
    Silent_stub() : ovra_object_call(c_call, 8) {}
    ~Silent_stub() override {
        let_go();
        stop();
    }
    bool started_on_any_port() { return start(nullptr, &port_) == OVRA_ERR_NONE_; }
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

class Proxy_stop : public ::testing::Test {
protected:
    void SetUp() override { initialize(4, 16, 1); }
    void TearDown() override { finalize(); }
};

// A caller blocked on a call with a limit of 60 s; another thread stops
// the proxy: the caller returns with the disconnection within seconds.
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
    EXPECT_EQ(caller.get(), OVRA_ERR_DISCONNECTED_TCP_);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(20));
    stub.let_go();
}

}  // namespace
