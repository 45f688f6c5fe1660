// A proxy in this process on a stub in a helper process, over the real relay:
// connection callbacks on both sides, the proxy's addresses, the stub process
// killed and started again on its port, the proxy stopped, and the stub's
// error replies for interfaces it does not have.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <Ovra35/ovra_proxy_object.h>
#include <Ovra35/ovra_utility.h>

#include "Ovra/Ovra_processor/Ovra_processor.h"
#include "Ovra/SDK/Proxy/_ovra_proxy_object.h"
#include "Ovra/SDK/Proxy/ovra_return_promise.h"
#include "test_call_process.h"
#include "test_wait.h"

namespace {

using namespace Ovra35;
using call_test::Child_process;

using Ovra35::test::eventually;

// The helper's stub: its port, and the lines its callbacks write.
class Stub_process {
public:
    explicit Stub_process(port_t port) : process_(start(port)) {
        const std::string line = process_->read_line(30);
        first_line_ = line;
        unsigned p = 0;
        if (std::sscanf(line.c_str(), "PORT %u", &p) == 1) port_ = static_cast<port_t>(p);
    }
    port_t port() const { return port_; }
    ovra_addr_t address() const { return ovra_addr_t{Ovra35::inet_addr("127.0.0.1"), port_}; }
    // The next callback line, e.g. "CONNECT 127.0.0.1 40000"; empty on none.
    std::string next_line() { return process_->read_line(30); }
    void kill_now() { process_->kill_now(); }

private:
    static std::unique_ptr<Child_process> start(port_t port) {
        const std::string p = std::to_string(port);
#if defined(_WIN32)
        _putenv_s("OVRA_HELPER_PORT", p.c_str());  // the child inherits this process's environment
#else
        setenv("OVRA_HELPER_PORT", p.c_str(), 1);
#endif
        return std::make_unique<Child_process>(OVRA_OBJECT_HELPER);
    }
    std::unique_ptr<Child_process> process_;
    port_t port_ = 0;

public:
    std::string first_line_;
};

class Counting_proxy : public ovra_proxy_object {
public:
    ~Counting_proxy() override { stop(); }
    _ovra_proxy_object* impl() { return _pp; }
    std::atomic<int> connects{0};
    std::atomic<int> disconnects{0};

protected:
    void on_connect() override { ++connects; }
    void on_disconnect() override { ++disconnects; }
};

class Object_process : public ::testing::Test {
protected:
    void SetUp() override { initialize(); }
    void TearDown() override { finalize(); }
};

std::string address_line(const char* what, ovra_addr_t a) {
    return std::string(what) + " " + Ovra35::inet_ntoa(a.ip) + " " + std::to_string(a.port);
}

TEST_F(Object_process, ConnectionOnBothSides) {
    Stub_process stub(0);
    ASSERT_NE(stub.port(), 0);
    Counting_proxy proxy;
    ASSERT_EQ(proxy.start(stub.address()), 0);
    // The live state is set before on_connect runs: wait for both.
    ASSERT_TRUE(eventually([&] { return proxy.is_connected() && proxy.connects.load() >= 1; }));
    EXPECT_EQ(proxy.connects.load(), 1);
    ovra_addr_t mine{}, theirs{};
    ASSERT_EQ(proxy.get_address(&mine, &theirs), 0);
    EXPECT_EQ(theirs, stub.address());
    EXPECT_EQ(mine.ip, Ovra35::inet_addr("127.0.0.1"));
    EXPECT_NE(mine.port, 0);
    // The stub names the proxy by the same address.
    EXPECT_EQ(stub.next_line(), address_line("CONNECT", mine));

    // The proxy stops: the stub sees the connection end.
    ASSERT_EQ(proxy.stop(), 0);
    EXPECT_FALSE(proxy.is_connected());
    EXPECT_EQ(proxy.get_address(&mine, &theirs), OVRA_ERR_OBJECT_IS_NOT_EXIST_);
    EXPECT_EQ(stub.next_line(), address_line("DISCONNECT", mine));
    EXPECT_EQ(proxy.disconnects.load(), 0);  // a stop calls neither callback
}

TEST_F(Object_process, StubProcessKilledAndStartedAgain) {
    auto stub = std::make_unique<Stub_process>(0);
    const port_t port = stub->port();
    ASSERT_NE(port, 0);
    Counting_proxy proxy;
    ASSERT_EQ(proxy.start(stub->address()), 0);
    ASSERT_TRUE(eventually([&] { return proxy.is_connected(); }));
    ovra_addr_t before{};
    ASSERT_EQ(proxy.get_address(&before, nullptr), 0);

    stub->kill_now();
    ASSERT_TRUE(eventually([&] { return proxy.disconnects.load() == 1; }));
    EXPECT_FALSE(proxy.is_connected());
    EXPECT_EQ(proxy.get_address(nullptr, nullptr), OVRA_ERR_OBJECT_IS_NOT_EXIST_);
    EXPECT_EQ(proxy.connects.load(), 1);

    stub = std::make_unique<Stub_process>(port);
    ASSERT_EQ(stub->port(), port) << stub->first_line_;
    ASSERT_TRUE(eventually([&] { return proxy.is_connected(); }));
    ovra_addr_t after{};
    ASSERT_EQ(proxy.get_address(&after, nullptr), 0);
    EXPECT_EQ(stub->next_line(), address_line("CONNECT", after));
    // Exactly one new on_connect: nothing more comes while the connection
    // stands through the relay's next tick.
    const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < settle) {
        EXPECT_TRUE(proxy.is_connected());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(proxy.connects.load(), 2);
    EXPECT_EQ(proxy.disconnects.load(), 1);
}

// What a reply carried, read before it is released.
struct Reply_seen {
    msg_t type = msg_t::null;
    ovra_err_t error = 0;
    pksize_t size = 0;
    ovra_addr_t src;
    bool data = false;
};

ovra_err_t read_reply(void* context, Token reply, ovra_err_t error) {
    auto* seen = static_cast<Reply_seen*>(context);
    const Packet* p = reply.get_header_packet();
    seen->type = p->header.type;
    seen->error = p->header.error;
    seen->size = p->header.size;
    seen->src = p->get_src_addr();
    seen->data = reply.has_data();
    return error;
}

TEST_F(Object_process, RequestsForInterfacesTheStubLacks) {
    Stub_process stub(0);
    Counting_proxy proxy;
    ASSERT_EQ(proxy.start(stub.address()), 0);
    ASSERT_TRUE(eventually([&] { return proxy.is_connected(); }));
    const struct {
        msg_t request;
        msg_t reply;
    } cases[] = {
        {msg_t::signal, msg_t::signal_error_return},
        {msg_t::call, msg_t::call_error_return},
        {msg_t::event_connect, msg_t::event_reject},
        {msg_t::command_connect, msg_t::command_reject},
        {msg_t::information_tcp_connect, msg_t::information_tcp_reject},
        {msg_t::information_udp_connect, msg_t::information_udp_reject},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.request));
        // A payload on the request: the error reply carries none.
        const char payload[] = "xyz";
        struct_request_args request{c.request, 77, payload, sizeof payload, 10.0};
        return_promise_t promise = issue_request(proxy.impl(), request);
        Reply_seen seen;
        double time = -1;
        EXPECT_EQ(collect_request(proxy.impl(), promise, &time, read_reply, &seen), OVRA_ERR_NOT_SUPPORT_CODE_);
        EXPECT_EQ(seen.type, c.reply);
        EXPECT_EQ(seen.error, OVRA_ERR_NOT_SUPPORT_CODE_);
        EXPECT_EQ(seen.size, 0u);
        EXPECT_FALSE(seen.data);
        EXPECT_EQ(seen.src, stub.address());
        EXPECT_GE(time, 0.0);
    }
    EXPECT_TRUE(proxy.is_connected());
}

// Two proxies of one host (two connections from 127.0.0.1) each send their
// first request, both numbered 1: the stub answers both, since the sender's
// port is part of what makes a message a duplicate.
TEST_F(Object_process, FirstRequestsOfTwoProxiesOfOneHost) {
    Stub_process stub(0);
    Counting_proxy first;
    Counting_proxy second;
    ASSERT_EQ(first.start(stub.address()), 0);
    ASSERT_EQ(second.start(ovra_addr_t{Ovra35::inet_addr("127.0.0.2"), stub.port()}), 0);
    ASSERT_TRUE(eventually([&] { return first.is_connected() && second.is_connected(); }));
    ovra_addr_t a{}, b{};
    ASSERT_EQ(first.get_address(&a, nullptr), 0);
    ASSERT_EQ(second.get_address(&b, nullptr), 0);
    ASSERT_NE(a.port, b.port);
    for (Counting_proxy* p : {&first, &second}) {
        struct_request_args request{msg_t::call, 77, nullptr, 0, 10.0};
        return_promise_t promise = issue_request(p->impl(), request);
        ASSERT_EQ(promise->key.msg_num, 1);
        EXPECT_EQ(collect_request(p->impl(), promise, nullptr), OVRA_ERR_NOT_SUPPORT_CODE_);
    }
}

}  // namespace
