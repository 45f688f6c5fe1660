// The event kind against the test relay: the stub side and the proxy side
// each run in this process and are handed the other side's messages as the
// relay's threads would hand them in.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <Ovra35/ovra_object.h>
#include <Ovra35/ovra_object_event.h>
#include <Ovra35/ovra_proxy_object.h>
#include <Ovra35/ovra_proxy_object_event.h>
#include <Ovra35/ovra_utility.h>

#include "Ovra/Memory/ovra_memory.h"
#include "Ovra/SDK/ovra.h"
#include "Ovra/Ovra_processor/Ovra_processor.h"
#include "sdk_test_relay.h"
#include "sdk_test_wait.h"
#include "stub_link_local.h"
#include "test_relay.h"

namespace {

using namespace Ovra35;
using sdk_test::eventually;
using sdk_test::last_error;
using sdk_test::settled_memory;
using test::Message_spec;
using test::Sent_message;
using test::Test_relay;

const ip_t c_local = make_ip(127, 0, 0, 1);
const ovra_addr_t c_stub{c_local, 7000};
constexpr port_t c_gate = 5555;
constexpr msg_code_t c_code = 4;

Test_relay& relay() { return Test_relay::instance(); }

Token message(msg_t type, msg_code_t code, Msg_num num, ovra_err_t error, ovra_addr_t src, ovra_addr_t dst,
              port_t gport, std::vector<unsigned char> payload = {}) {
    Message_spec m;
    m.type = type;
    m.code = code;
    m.num = num;
    m.error = error;
    m.gport = gport;
    m.src = src;
    m.dst = dst;
    m.payload = std::move(payload);
    return test::make_message(m);
}

using stub_link::Log;

class Event_proxy : public ovra_proxy_object_event {
public:
    Event_proxy() : ovra_proxy_object_event(c_code) {}
    ~Event_proxy() override { stop(); }
    Log log;
    std::mutex m;
    std::vector<std::vector<unsigned char>> events;

private:
#if defined(_WIN32)
    // Without the argument in this build; the code is the thread's last error.
    void on_unlink() override { log.add("unlink " + std::to_string(last_error())); }
#else
    void on_unlink(ovra_err_t err) override { log.add("unlink " + std::to_string(err)); }
#endif
    void on_event(const void* data, pksize_t size, double) override {
        {
            std::lock_guard<std::mutex> l(m);
            const auto* b = static_cast<const unsigned char*>(data);
            events.emplace_back(b, b + size);
        }
        log.add("event");
    }
};

// ---------------------------------------------------------------- proxy side

class Event_proxy_local : public ::testing::Test {
protected:
    void SetUp() override {
        relay().reset();
        initialize();
        proxy_ = std::make_unique<Event_proxy>();
        ASSERT_EQ(proxy_->start(c_stub), 0);
        connect(c_gate);
        memory_at_start_ = settled_memory();
        sent_at_start_ = relay().sent_count();
    }
    void TearDown() override {
        relay().set_send_result(0);
        EXPECT_TRUE(eventually([] { return gp_processor->pending_return_count() == 0; }));
        proxy_.reset();
        finalize();
    }

    void connect(port_t gate) {
        relay().deliver(message(msg_t::ctrl, c_mccr_tcp_connected_to_server, 0, 0, c_stub, {c_local, gate}, 0));
        ASSERT_TRUE(eventually([this] { return proxy_->is_connected(); }));
        gate_ = gate;
    }
    void lose_connection() {
        relay().deliver(message(msg_t::ctrl, c_mccr_tcp_disconnected_from_server, 0, OVRA_ERR_DISCONNECTED_TCP_,
                                c_stub, {c_local, gate_}, 0));
        ASSERT_TRUE(eventually([this] { return !proxy_->is_connected(); }));
    }
    // A message of the stub's over the connection with gate port `gate`.
    void from_stub(msg_t type, Msg_num num, ovra_err_t error, std::vector<unsigned char> payload = {},
                   port_t gate = 0) {
        relay().deliver(message(type, c_code, num, error, c_stub, {c_local, gate ? gate : gate_}, 0, payload));
    }
    Sent_message sent(std::size_t i) {
        EXPECT_TRUE(sdk_test::wait_tcp_sent(sent_at_start_, i + 1));
        return sdk_test::tcp_sent_since(sent_at_start_).at(i);
    }
    std::size_t sent_since_start() { return sdk_test::tcp_sent_since(sent_at_start_).size(); }
    // Every message handed in so far has been handled (its blocks released).
    void wait_handled() {
        ASSERT_TRUE(eventually([this] { return gp_memory->get_alloc_total() <= memory_at_start_; }));
    }

    // Links over the current connection; the link request is message `i`.
    void link(std::size_t i) {
        return_promise_t p = proxy_->async_link(5);
        const Sent_message m = sent(i);
        ASSERT_EQ(m.envelope.header.type, msg_t::event_connect);
        from_stub(msg_t::event_confirm, m.envelope.header.num, 0);
        ASSERT_EQ(proxy_->async_link_return(p, nullptr), 0);
        ASSERT_TRUE(proxy_->is_linked());
    }

    std::unique_ptr<Event_proxy> proxy_;
    port_t gate_ = 0;
    std::size_t memory_at_start_ = 0;
    std::size_t sent_at_start_ = 0;
};

TEST_F(Event_proxy_local, LinkRequestConfirmAndSecondLinkRefused) {
    return_promise_t p = proxy_->async_link(2.5);
    const Sent_message m = sent(0);
    EXPECT_EQ(m.to, c_stub);
    EXPECT_EQ(m.envelope.header.type, msg_t::event_connect);
    EXPECT_EQ(m.envelope.header.code, c_code);
    EXPECT_EQ(m.envelope.header.size, 0u);
    EXPECT_FALSE(proxy_->is_linked()) << "linked only once the confirm is collected";
    from_stub(msg_t::event_confirm, m.envelope.header.num, 0);
    double time = -1;
    EXPECT_EQ(proxy_->async_link_return(p, &time), 0);
    EXPECT_GE(time, 0);
    EXPECT_TRUE(proxy_->is_linked());
    EXPECT_EQ(proxy_->async_link_return(proxy_->async_link(1), nullptr), OVRA_ERR_ALREADY_CONNECTED_);
    EXPECT_EQ(sent_since_start(), 1u);
}

TEST_F(Event_proxy_local, RejectLeavesUnlinked) {
    return_promise_t p = proxy_->async_link(5);
    from_stub(msg_t::event_reject, sent(0).envelope.header.num, 9);
    EXPECT_EQ(proxy_->async_link_return(p, nullptr), 9);
    EXPECT_FALSE(proxy_->is_linked());
}

TEST_F(Event_proxy_local, EventBeforeTheConfirmIsCollectedIsDropped) {
    return_promise_t p = proxy_->async_link(5);
    const Msg_num num = sent(0).envelope.header.num;
    from_stub(msg_t::event, 100, 0, {1});
    wait_handled();
    from_stub(msg_t::event_confirm, num, 0);
    ASSERT_EQ(proxy_->async_link_return(p, nullptr), 0);
    from_stub(msg_t::event, 101, 0, {2, 3});
    ASSERT_TRUE(proxy_->log.wait_count("event", 1));
    wait_handled();
    std::lock_guard<std::mutex> l(proxy_->m);
    ASSERT_EQ(proxy_->events.size(), 1u);
    EXPECT_EQ(proxy_->events[0], (std::vector<unsigned char>{2, 3}));
}

// A header claiming more bytes than the block holds never reads past it.
TEST_F(Event_proxy_local, EventPayloadBoundedByItsBlock) {
    link(0);
    Message_spec m;
    m.type = msg_t::event;
    m.code = c_code;
    m.num = 7;
    m.src = c_stub;
    m.dst = {c_local, gate_};
    m.payload = {5, 6, 7};
    m.size_override = true;
    m.size = 1000;
    relay().deliver(test::make_message(m));
    ASSERT_TRUE(proxy_->log.wait_count("event", 1));
    std::lock_guard<std::mutex> l(proxy_->m);
    EXPECT_EQ(proxy_->events.at(0), (std::vector<unsigned char>{5, 6, 7}));
}

// The proxy's unlink tells the stub and calls no proxy callback; a second
// unlink sends nothing.
TEST_F(Event_proxy_local, UnlinkSendsShutdownOnce) {
    link(0);
    proxy_->unlink();
    const Sent_message m = sent(1);
    EXPECT_EQ(m.envelope.header.type, msg_t::event_shutdown);
    EXPECT_EQ(m.envelope.header.code, c_code);
    EXPECT_TRUE(m.envelope.header.limit.is_infinite());
    EXPECT_FALSE(proxy_->is_linked());
    proxy_->unlink();
    wait_handled();
    EXPECT_EQ(sent_since_start(), 2u);
    EXPECT_EQ(proxy_->log.entries().size(), 0u);
    link(2);  // and it can link again
}

// The stub's unlink notice and the loss of the connection both end the link
// from worker threads at once: on_unlink runs exactly once.
TEST_F(Event_proxy_local, StubUnlinkAndLossMeetingCallOnUnlinkOnce) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        link(sent_since_start());
        std::thread a([this] { from_stub(msg_t::event_disconnect, 9, 0); });
        lose_connection();
        a.join();
        wait_handled();
        EXPECT_EQ(proxy_->log.entries().size(), static_cast<std::size_t>(round + 1));
        EXPECT_FALSE(proxy_->is_linked());
        connect(static_cast<port_t>(c_gate + 1 + round));
    }
    const auto entries = proxy_->log.entries();
    for (const auto& e : entries)
        EXPECT_TRUE(e == "unlink 0" || e == "unlink " + std::to_string(OVRA_ERR_DISCONNECTED_TCP_)) << e;
}

// A confirm collected after its connection was lost links nothing, and the
// next link after the reconnection is sent; likewise an unlink notice of an
// earlier connection does not end a link made on the newer one.
TEST_F(Event_proxy_local, ConfirmOfALostConnectionLinksNothing) {
    return_promise_t p = proxy_->async_link(5);
    from_stub(msg_t::event_confirm, sent(0).envelope.header.num, 0);  // stored at once
    const port_t old_gate = gate_;
    lose_connection();
    EXPECT_EQ(proxy_->async_link_return(p, nullptr), OVRA_ERR_DISCONNECTED_TCP_);
    EXPECT_FALSE(proxy_->is_linked());
    EXPECT_EQ(proxy_->async_link_return(proxy_->async_link(1), nullptr), OVRA_ERR_OBJECT_IS_NOT_EXIST_);
    connect(c_gate + 50);
    link(1);
    from_stub(msg_t::event_disconnect, 77, 0, {}, old_gate);
    wait_handled();
    EXPECT_TRUE(proxy_->is_linked());
    EXPECT_EQ(proxy_->log.entries().size(), 0u);
    from_stub(msg_t::event_disconnect, 78, 0);
    ASSERT_TRUE(proxy_->log.wait_count("unlink 0", 1));
    EXPECT_FALSE(proxy_->is_linked());
}

TEST_F(Event_proxy_local, ConfirmCollectedAfterAStopLinksNothing) {
    return_promise_t p = proxy_->async_link(5);
    from_stub(msg_t::event_confirm, sent(0).envelope.header.num, 0);
    ASSERT_EQ(proxy_->stop(), 0);
    EXPECT_EQ(proxy_->async_link_return(p, nullptr), OVRA_ERR_IS_NOT_CREATED_);
    EXPECT_FALSE(proxy_->is_linked());
    ASSERT_EQ(proxy_->start(c_stub), 0);
    connect(c_gate + 60);
    link(1);
}

// A confirm that reaches the process after the wait has ended is withdrawn:
// the stub gets an event_shutdown carrying OVRA_ERR_REMOTE_TIMEOUT_.
TEST_F(Event_proxy_local, LateConfirmIsWithdrawn) {
    return_promise_t p = proxy_->async_link(0.05);
    const Msg_num num = sent(0).envelope.header.num;
    EXPECT_EQ(proxy_->async_link_return(p, nullptr), OVRA_ERR_LOCAL_TIMEOUT_);
    from_stub(msg_t::event_confirm, num, 0);
    const Sent_message w = sent(1);
    EXPECT_EQ(w.envelope.header.type, msg_t::event_shutdown);
    EXPECT_EQ(w.envelope.header.error, OVRA_ERR_REMOTE_TIMEOUT_);
    EXPECT_EQ(w.to, c_stub);
    EXPECT_FALSE(proxy_->is_linked());
}

// ---------------------------------------------------------------- stub side
// (how links begin and end: test_stub_link_local.cpp)

class Event_stub_local : public stub_link::Stub_link_local<stub_link::Event_link> {
protected:
    // Emits and returns the messages that emission sent.
    std::vector<Sent_message> emit(const void* data, pksize_t size) {
        const std::size_t before = sent_count();
        EXPECT_EQ(stub_->event(data, size), 0);
        const std::vector<Sent_message> all = sent_by_kind();
        return std::vector<Sent_message>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    }
};

TEST_F(Event_stub_local, EmissionReachesEveryLinkedProxyWithOnePayload) {
    EXPECT_EQ(stub_->event(), 0) << "nobody linked";
    EXPECT_EQ(sent_count(), 0u);
    for (int i = 0; i < 3; ++i) link(i);
    const unsigned char payload[100] = {1, 2, 3};
    const auto sent = emit(payload, sizeof payload);
    ASSERT_EQ(sent.size(), 3u);
    Msg_num last = 0;
    for (int i = 0; i < 3; ++i) {
        const Header& h = sent[i].envelope.header;
        EXPECT_EQ(sent[i].to, proxy_addr(i));
        EXPECT_EQ(sent[i].via, test::Sent_via::tcp_server);
        EXPECT_EQ(h.type, msg_t::event);
        EXPECT_EQ(h.code, c_code);
        EXPECT_EQ(h.size, 100u);
        EXPECT_TRUE(h.limit.is_infinite());
        EXPECT_EQ(sent[i].envelope.get_src_addr(), (ovra_addr_t{c_local, port_}));
        ASSERT_EQ(sent[i].wire.size(), 120u);
        EXPECT_EQ(std::memcmp(sent[i].wire.data() + 20, payload, 100), 0);
        EXPECT_NE(h.num, last) << "each message its own number";
        last = h.num;
    }
    struct Row {
        const char* what;
        const void* data;
        pksize_t size;
    } rows[] = {{"no payload", nullptr, 0}, {"size 0", payload, 0}, {"null buffer", nullptr, 5}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const auto s = emit(row.data, row.size);
        ASSERT_EQ(s.size(), 3u);
        for (const auto& m : s) EXPECT_EQ(m.wire.size(), 20u);
    }
}

TEST_F(Event_stub_local, EmissionWithoutMemoryForThePayload) {
    link(0);
    gp_memory->set_alloc_limit(gp_memory->get_alloc_total());
    const unsigned char payload[100] = {};
    EXPECT_EQ(stub_->event(payload, sizeof payload), OVRA_ERR_EMPTY_OVRA_MEMORY_);
    gp_memory->set_alloc_limit(static_cast<std::size_t>(-1));
    EXPECT_EQ(sent_count(), 1u) << "only the confirm";
}

// Emissions and unlinks reach the proxies linked at the time, and a stopped
// stub's emission is refused.
TEST_F(Event_stub_local, EmissionsFollowTheLinks) {
    for (int i = 0; i < 3; ++i) link(i);
    stub_->unlink(proxy_addr(0));
    to_stub(msg_t::event_shutdown, 1, 20);
    ASSERT_TRUE(stub_->log.wait_count(stub_link::unlink_entry(proxy_addr(1), 0), 1));
    const auto s = emit(nullptr, 0);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].to, proxy_addr(2));
    stub_->unlink_all_proxy();
    EXPECT_TRUE(emit(nullptr, 0).empty());
    link(0);
    ASSERT_EQ(stub_->stop(), 0);
    EXPECT_EQ(stub_->event(), OVRA_ERR_IS_NOT_CREATED_);
    port_t port = port_;
    ASSERT_EQ(stub_->start(nullptr, &port), 0);
    EXPECT_TRUE(emit(nullptr, 0).empty());
}

}  // namespace
