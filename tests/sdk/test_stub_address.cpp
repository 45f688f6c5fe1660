// Finding a stub by its name and reaching its interfaces, stub and proxies in
// this process over the real relay: a name is announced, and so found, by its
// first 21 characters; a process has one proxy per stub address, whatever
// its kinds, and reaches a stub's several interfaces through the kinds of
// that one proxy.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <Ovra35/ovra_object_call.h>
#include <Ovra35/ovra_object_signal.h>
#include <Ovra35/ovra_proxy_object_call.h>
#include <Ovra35/ovra_proxy_object_signal.h>
#include <Ovra35/ovra_utility.h>

#include "sdk_test_wait.h"

namespace {

using namespace Ovra35;
using sdk_test::eventually;

constexpr msg_code_t c_call = 1;
constexpr msg_code_t c_signal = 2;
// Announcements come once a second; a name is heard within a few of them
// even on a loaded machine.
constexpr double c_heard_within = 30;

// A call interface that echoes and a signal interface that counts.
class Two_interface_stub : public ovra_object_call, public ovra_object_signal {
public:
    Two_interface_stub() : ovra_object_call(c_call, 8), ovra_object_signal(c_signal) {}
    ~Two_interface_stub() override { stop(); }
    int signals() const { return signals_.load(); }

private:
    ovra_err_t on_call(ovra_addr_t, const void* in, pksize_t in_size, void* out, pksize_t* out_size, double,
                       double) override {
        if (in_size > *out_size) return OVRA_ERR_BOUNDOUT_BUFFER_;
        std::memcpy(out, in, in_size);
        *out_size = in_size;
        return OVRA_ERR_NONE_;
    }
    void on_signal(ovra_addr_t, const void*, pksize_t, double) override { ++signals_; }

    std::atomic<int> signals_{0};
};

// Calls through a call kind, signals through a signal kind; both on one
// proxy.
ovra_err_t echo(ovra_proxy_object_call& proxy) {
    std::uint64_t value = 42;
    std::uint64_t reply = 0;
    pksize_t size = sizeof reply;
    const ovra_err_t err = proxy.async_return(proxy.async_call(&value, sizeof value, 10.0), &reply, &size, nullptr);
    return err == OVRA_ERR_NONE_ && reply != value ? OVRA_ERR_UNKNOWN_ : err;
}
ovra_err_t signal_once(ovra_proxy_object_signal& proxy) {
    std::uint64_t value = 7;
    return proxy.signal(&value, sizeof value, 10.0, nullptr);
}

// A proxy class of both kinds: one proxy object, both interfaces.
class Both_kinds_proxy : public ovra_proxy_object_call, public ovra_proxy_object_signal {
public:
    Both_kinds_proxy() : ovra_proxy_object_call(c_call), ovra_proxy_object_signal(c_signal) {}
    ~Both_kinds_proxy() override { stop(); }
};

class Stub_address : public ::testing::Test {
protected:
    void SetUp() override {
        initialize(4, 16, 1);
        ASSERT_EQ(stub_.start(nullptr, &port_), OVRA_ERR_NONE_);
        addr_ = ovra_addr_t{Ovra35::inet_addr("127.0.0.1"), port_};
    }
    void TearDown() override {
        stub_.stop();
        finalize();
    }

    Two_interface_stub stub_;
    port_t port_ = 0;
    ovra_addr_t addr_{};
};

TEST_F(Stub_address, ANameIsFoundByItsFirst21CharactersOnly) {
    const std::string name = "a_name_of_thirty_characters_xy";
    ASSERT_EQ(name.size(), 30u);
    Two_interface_stub named;
    port_t port = 0;
    ASSERT_EQ(named.start(name.c_str(), &port), OVRA_ERR_NONE_);

    ovra_addr_t found{};
    ASSERT_TRUE(eventually([&] { return get_address(name.substr(0, 21).c_str(), &found) == 1; }, c_heard_within))
        << "the stub's first 21 characters were never heard";
    EXPECT_EQ(found.port, port);
    // Heard, yet the whole name and a shorter prefix find nothing.
    EXPECT_EQ(get_address(name.c_str(), &found), 0u);
    EXPECT_EQ(get_address(name.substr(0, 20).c_str(), &found), 0u);
}

// A second proxy object on the same stub address fails, also of another
// kind, and the stub's second interface is reached through the first proxy:
// a kind attached to it, or a proxy class of both kinds.
TEST_F(Stub_address, OneProxyPerStubAddressReachesSeveralInterfaces) {
    {
        ovra_proxy_object_call caller(c_call);
        ASSERT_EQ(caller.start(addr_), OVRA_ERR_NONE_);
        ovra_proxy_object_signal other(c_signal);
        EXPECT_EQ(other.start(addr_), OVRA_ERR_ALREADY_USED_ADDR_);
        EXPECT_FALSE(other.is_started());

        ovra_proxy_object_signal attached(c_signal, caller);
        ASSERT_TRUE(eventually([&] { return caller.is_connected(); }, c_heard_within));
        EXPECT_EQ(echo(caller), OVRA_ERR_NONE_);
        EXPECT_EQ(signal_once(attached), OVRA_ERR_NONE_);
        EXPECT_TRUE(eventually([&] { return stub_.signals() == 1; }));
    }  // the attached kind stops the proxy it was attached to
    {
        Both_kinds_proxy proxy;
        ASSERT_EQ(proxy.start(addr_), OVRA_ERR_NONE_);
        ovra_proxy_object_call other(c_call);
        EXPECT_EQ(other.start(addr_), OVRA_ERR_ALREADY_USED_ADDR_);
        ASSERT_TRUE(eventually([&] { return proxy.is_connected(); }, c_heard_within));
        EXPECT_EQ(echo(proxy), OVRA_ERR_NONE_);
        EXPECT_EQ(signal_once(proxy), OVRA_ERR_NONE_);
        EXPECT_TRUE(eventually([&] { return stub_.signals() == 2; }));
    }
}

}  // namespace
