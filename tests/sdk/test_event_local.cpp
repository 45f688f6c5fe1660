// The event kind against the test relay: the stub side and the proxy side
// each run in this process and are handed the other side's messages as the
// relay's threads would hand them in. How links begin and end, the same for
// every linked kind: test_link_local.cpp.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

#include <Ovra35/ovra_object_event.h>
#include <Ovra35/ovra_proxy_object_event.h>

#include "Ovra/Memory/ovra_memory.h"
#include "link_kinds_local.h"
#include "test_relay.h"

namespace {

using namespace Ovra35;
using link_local::c_local;
using test::Sent_message;

constexpr msg_code_t c_code = link_local::Event_link::code;

// ---------------------------------------------------------------- proxy side

using Event_proxy_local = link_local::Proxy_link_local<link_local::Event_link>;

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
    link();
    test::Message_spec m;
    m.type = msg_t::event;
    m.code = c_code;
    m.num = 7;
    m.src = link_local::c_stub;
    m.dst = {c_local, gate_};
    m.payload = {5, 6, 7};
    m.size_override = true;
    m.size = 1000;
    relay().deliver(test::make_message(m));
    ASSERT_TRUE(proxy_->log.wait_count("event", 1));
    std::lock_guard<std::mutex> l(proxy_->m);
    EXPECT_EQ(proxy_->events.at(0), (std::vector<unsigned char>{5, 6, 7}));
}

// ---------------------------------------------------------------- stub side
// (how links begin and end: test_link_local.cpp)

class Event_stub_local : public link_local::Stub_link_local<link_local::Event_link> {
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
    ASSERT_TRUE(stub_->log.wait_count(link_local::unlink_entry(proxy_addr(1), 0), 1));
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
