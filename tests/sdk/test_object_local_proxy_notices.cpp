// The proxy's connection notices against the test relay: connects and
// losses handed to its dispatch in the test's order (stale, lost and foreign
// notices among them), and notices taken by many workers at once.
#include <gtest/gtest.h>

#include <atomic>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "Ovra/Ovra_processor/Ovra_processor.h"
#include "object_local_support.h"

namespace {

using namespace object_local;

// The proxy's notices, handed to its dispatch directly (no workers run), so
// that the order of handling is the test's. The relay's view of the
// connection is set by delivering the notice to the test relay (which records
// it as a real relay does before handing it on).
class Proxy_notices : public Library {
protected:
    void SetUp() override {
        start_library(0);
        ASSERT_EQ(proxy_.start(stub_), 0);
    }
    void relay_sees(msg_code_t code, port_t gate) { relay().deliver(notice(code, stub_, gate)); }
    void handle(msg_code_t code, port_t gate, ovra_addr_t from) {
        Token t = notice(code, from, gate);
        {
            Dispatch_lock read(Ovra_processor::mutex_01);
            proxy_.impl()->adapter_proxy(t, read);
        }
        t.free();
    }
    void handle(msg_code_t code, port_t gate) { handle(code, gate, stub_); }
    port_t gate() {
        ovra_addr_t p{}, s{};
        EXPECT_EQ(proxy_.get_address(&p, &s), 0);
        EXPECT_EQ(s, stub_);
        EXPECT_EQ(p.ip, c_local);
        return p.port;
    }
    void TearDown() override {
        proxy_.stop();
        Library::TearDown();
    }
    const ovra_addr_t stub_{c_local, 7300};
    Proxy proxy_;
};

TEST_F(Proxy_notices, ConnectAndLoss) {
    relay_sees(c_mccr_tcp_connected_to_server, 6100);
    handle(c_mccr_tcp_connected_to_server, 6100);
    EXPECT_TRUE(proxy_.is_connected());
    EXPECT_EQ(gate(), 6100);
    handle(c_mccr_tcp_connected_to_server, 6100);  // told already
    relay_sees(c_mccr_tcp_disconnected_from_server, 6100);
    handle(c_mccr_tcp_disconnected_from_server, 6100);
    EXPECT_FALSE(proxy_.is_connected());
    EXPECT_EQ(proxy_.get_address(nullptr, nullptr), OVRA_ERR_OBJECT_IS_NOT_EXIST_);
    handle(c_mccr_tcp_disconnected_from_server, 6100);  // not live
    EXPECT_EQ(proxy_.log(), (std::vector<std::string>{"connect", "disconnect"}));
}

TEST_F(Proxy_notices, ConnectHandledAfterItsLossIsStale) {
    relay_sees(c_mccr_tcp_connected_to_server, 6200);
    relay_sees(c_mccr_tcp_disconnected_from_server, 6200);
    // The loss reached a worker first and found the proxy not connected.
    handle(c_mccr_tcp_disconnected_from_server, 6200);
    handle(c_mccr_tcp_connected_to_server, 6200);
    EXPECT_FALSE(proxy_.is_connected());
    EXPECT_TRUE(proxy_.log().empty());
}

TEST_F(Proxy_notices, ALostLossNoticeIsMadeUpBeforeTheNextConnect) {
    relay_sees(c_mccr_tcp_connected_to_server, 6300);
    handle(c_mccr_tcp_connected_to_server, 6300);
    // The loss of 6300 never reached the proxy; the next connection is up.
    relay_sees(c_mccr_tcp_disconnected_from_server, 6300);
    relay_sees(c_mccr_tcp_connected_to_server, 6301);
    handle(c_mccr_tcp_connected_to_server, 6301);
    EXPECT_TRUE(proxy_.is_connected());
    EXPECT_EQ(gate(), 6301);
    // The late loss of the old connection changes nothing.
    handle(c_mccr_tcp_disconnected_from_server, 6300);
    EXPECT_TRUE(proxy_.is_connected());
    EXPECT_EQ(proxy_.log(), (std::vector<std::string>{"connect", "disconnect", "connect"}));
}

TEST_F(Proxy_notices, OnlyControlMessagesWithAConnectionCodeAreNotices) {
    relay_sees(c_mccr_tcp_connected_to_server, 6150);
    handle(c_mccr_tcp_connected_to_server, 6150);
    ASSERT_TRUE(proxy_.is_connected());
    const std::size_t sent = relay().sent_count();
    // Hands one message from the stub to the proxy's dispatch, as a worker does.
    auto dispatch = [&](msg_t type, msg_code_t code, Msg_num num) {
        Message_spec m;
        m.type = type;
        m.code = code;
        m.num = num;
        m.src = stub_;
        m.dst = ovra_addr_t{c_local, 6150};
        Token t = test::make_message(m);
        {
            Dispatch_lock read(Ovra_processor::mutex_01);
            proxy_.impl()->adapter_proxy(t, read);
        }
        t.free();
    };
    // Messages a proxy does not handle, each carrying the loss code.
    for (msg_t type : {msg_t::ctrl_ret, msg_t::call, msg_t::signal_cancel, msg_t::max}) {
        SCOPED_TRACE(static_cast<int>(type));
        dispatch(type, c_mccr_tcp_disconnected_from_server, 3);
        EXPECT_TRUE(proxy_.is_connected());
    }
    // A control message with another code, and data for codes the proxy
    // does not have: dropped without an answer.
    handle(0x1234, 6150);
    for (msg_t type : {msg_t::event, msg_t::event_disconnect, msg_t::broadcast, msg_t::information_tcp,
                       msg_t::command_disconnect}) {
        dispatch(type, 99, 1);
    }
    EXPECT_TRUE(proxy_.is_connected());
    EXPECT_EQ(relay().sent_count(), sent);
    EXPECT_EQ(proxy_.log(), std::vector<std::string>{"connect"});
}

TEST_F(Proxy_notices, NoticesOfAnotherStubOrAfterAStopAreIgnored) {
    relay_sees(c_mccr_tcp_connected_to_server, 6400);
    handle(c_mccr_tcp_connected_to_server, 6400, ovra_addr_t{c_local, 7301});
    EXPECT_FALSE(proxy_.is_connected());
    ASSERT_EQ(proxy_.stop(), 0);
    handle(c_mccr_tcp_connected_to_server, 6400);
    EXPECT_FALSE(proxy_.is_connected());
    EXPECT_TRUE(proxy_.log().empty());
}

TEST_F(Proxy_notices, AddressReadsWhileNoticesChangeIt) {
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            ovra_addr_t p{}, s{};
            if (proxy_.get_address(&p, &s) == 0) {
                EXPECT_EQ(s, stub_);
                EXPECT_GE(p.port, 6500);
            }
            proxy_.is_connected();
        }
    });
    for (port_t g = 6500; g < 6600; ++g) {
        relay_sees(c_mccr_tcp_connected_to_server, g);
        handle(c_mccr_tcp_connected_to_server, g);
        relay_sees(c_mccr_tcp_disconnected_from_server, g);
        handle(c_mccr_tcp_disconnected_from_server, g);
    }
    stop = true;
    reader.join();
    EXPECT_EQ(proxy_.log().size(), 200u);
}

// Notices handed to eight workers in quick succession: whatever order the
// workers take them in, the proxy's callbacks alternate (never a disconnect
// before its connect, never two connects in a row), and the proxy ends in
// the state of the relay's last notice.
//
// A worker's turn ends before its notice reaches the proxy, so a message
// routed later says nothing about the notices: the test waits for the
// proxy's own state instead. Once the proxy is connected on the last
// connection named, every notice still on its way is stale and calls back
// nothing.
TEST_F(Library, ProxyNoticesOnManyWorkers) {
    start_library(8);
    const ovra_addr_t stub{c_local, 7600};
    for (bool end_connected : {false, true}) {
        SCOPED_TRACE(end_connected ? "ends connected" : "ends lost");
        Proxy proxy;
        ASSERT_EQ(proxy.start(stub), 0);
        port_t g = 8000;
        for (int i = 0; i < 60; ++i, ++g) {
            relay().deliver(notice(c_mccr_tcp_connected_to_server, stub, g));
            relay().deliver(notice(c_mccr_tcp_disconnected_from_server, stub, g));
        }
        relay().deliver(notice(c_mccr_tcp_connected_to_server, stub, g));
        EXPECT_TRUE(eventually([&] {
            ovra_addr_t self{};
            ovra_addr_t peer{};
            return proxy.is_connected() && proxy.get_address(&self, &peer) == 0 && self.port == g;
        }));
        if (!end_connected) {
            relay().deliver(notice(c_mccr_tcp_disconnected_from_server, stub, g));
            EXPECT_TRUE(eventually([&] { return !proxy.is_connected(); }));
        }
        // A callback under way when the proxy stops ends before stop returns.
        ASSERT_EQ(proxy.stop(), 0);
        const auto log = proxy.log();
        for (std::size_t i = 0; i < log.size(); ++i) EXPECT_EQ(log[i], i % 2 == 0 ? "connect" : "disconnect") << i;
        if (end_connected) {
            ASSERT_FALSE(log.empty());
            EXPECT_EQ(log.back(), "connect");
        } else {
            EXPECT_EQ(log.size() % 2, 0u);
        }
    }
}

}  // namespace
