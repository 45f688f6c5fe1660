// How a link begins and ends on the stub side, the same for the event, the
// command and the information kind (stub_link_local.h): the handshake, the
// three ends of a link, and the races of a link request with the loss of
// its connection, a refused confirm, a stop and a late confirm's withdrawal.
#include <condition_variable>
#include <thread>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include <Ovra35/ovra_serial_parallel.h>

#include "link_kinds_local.h"

namespace {

using namespace Ovra35;
using namespace link_local;

template <class K>
using Stub_links = Stub_link_local<K>;
template <class K>
using Proxy_links = Proxy_link_local<K>;

using Kinds = ::testing::Types<Event_link, Command_link, Information_link, Information_udp_link>;

class Kind_names {
public:
    template <class K>
    static std::string GetName(int) {
        if (std::is_same<K, Event_link>::value) return "event";
        if (std::is_same<K, Command_link>::value) return "command";
        if (std::is_same<K, Information_link>::value) return "information_tcp";
        return "information_udp";
    }
};

TYPED_TEST_SUITE(Stub_links, Kinds, Kind_names);
TYPED_TEST_SUITE(Proxy_links, Kinds, Kind_names);

// ---------------------------------------------------------------- stub side

// A refusal answers with on_link's code under the request's number and
// links nothing.
TYPED_TEST(Stub_links, RefusedLinkIsNotRecorded) {
    this->stub_->link_fn = [](ovra_addr_t) { return ovra_err_t{9}; };
    this->to_stub(TypeParam::connect, 0, 10);
    const test::Sent_message m = this->sent(0);
    EXPECT_EQ(m.envelope.header.type, TypeParam::reject);
    EXPECT_EQ(m.envelope.header.error, 9);
    EXPECT_EQ(m.envelope.header.num, 10);
    EXPECT_EQ(m.to, this->proxy_addr(0));
    EXPECT_TRUE(this->unlink_all().empty());
}

// The stub's unlink tells the proxy and calls no stub callback; the proxy's
// shutdown and the loss of its connection call on_unlink, with the code in
// get_last_error as well.
TYPED_TEST(Stub_links, EndsOfALink) {
    for (int i = 0; i < 4; ++i) this->link(i);
    this->stub_->unlink(this->proxy_addr(0));
    const test::Sent_message m = this->sent(4);
    EXPECT_EQ(m.envelope.header.type, TypeParam::disconnect);
    EXPECT_EQ(m.envelope.header.code, TypeParam::code);
    EXPECT_EQ(m.envelope.header.size, 0u);
    EXPECT_TRUE(m.envelope.header.limit.is_infinite());
    EXPECT_EQ(m.to, this->proxy_addr(0));
    EXPECT_EQ(m.envelope.get_src_addr(), (ovra_addr_t{c_local, this->port_}));
    this->stub_->unlink(this->proxy_addr(0));  // not linked any more: nothing sent
    EXPECT_EQ(this->sent_count(), 5u);

    this->to_stub(TypeParam::shutdown, 1, 20);
    ASSERT_TRUE(this->stub_->log.wait_count(unlink_entry(this->proxy_addr(1), 0), 1));
    this->notice(c_mccr_tcp_connected_from_client, 2);
    this->lose(2);
    ASSERT_TRUE(this->stub_->log.wait_count("disconnect 6002", 1));
    EXPECT_EQ(this->stub_->log.count(unlink_entry(this->proxy_addr(2), OVRA_ERR_DISCONNECTED_TCP_)), 1u);
    // A shutdown from a proxy that is not linked still calls on_unlink; the
    // loss of an unlinked proxy's connection does not.
    this->to_stub(TypeParam::shutdown, 7, 21, 5);
    ASSERT_TRUE(this->stub_->log.wait_count(unlink_entry(this->proxy_addr(7), 5), 1));
    this->notice(c_mccr_tcp_connected_from_client, 8);
    this->lose(8);
    ASSERT_TRUE(this->stub_->log.wait_count("disconnect 6008", 1));

    EXPECT_EQ(this->unlink_all(), (std::vector<int>{3}));
    EXPECT_TRUE(this->unlink_all().empty());
    EXPECT_EQ(this->stub_->log.entries().size(), 4u + 3u + 4u) << "links, the three unlinks, the notices";
}

// The loss handler runs while the link request waits in on_link: the link
// is not recorded, and the proxy is told it failed. The interface is
// parallel: on a serial one the end of the link, and on_disconnect with it,
// would wait behind the request, and nothing would tell the test that the
// loss has been handled.
TYPED_TEST(Stub_links, ConnectionLostDuringOnLinkRecordsNothing) {
    msg_processing_by_parallel(msg_addr_t{this->port_, TypeParam::code,
                                          Ovra_processor::trans_listen_type_to_transaction(TypeParam::connect)});
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    this->stub_->link_fn = [&](ovra_addr_t) {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return go; });
        return ovra_err_t{0};
    };
    this->notice(c_mccr_tcp_connected_from_client, 0);
    this->to_stub(TypeParam::connect, 0, 10);
    ASSERT_TRUE(eventually([this] { return !this->stub_->log.entries("link 6000").empty(); }));
    this->lose(0);
    ASSERT_TRUE(this->stub_->log.wait_count("disconnect 6000", 1));
    {
        std::lock_guard<std::mutex> l(m);
        go = true;
    }
    cv.notify_all();
    const test::Sent_message a = this->sent(0);
    EXPECT_EQ(a.envelope.header.type, TypeParam::reject);
    EXPECT_EQ(a.envelope.header.error, OVRA_ERR_DISCONNECTED_TCP_);
    EXPECT_TRUE(this->unlink_all().empty());
    EXPECT_TRUE(this->stub_->log.entries("unlink ").empty()) << "never linked: no on_unlink";
}

// The relay refuses the confirm (the connection is gone, its loss already
// handled): the link is withdrawn and on_unlink ends it once.
TYPED_TEST(Stub_links, ConfirmTheRelayRefusesUndoesTheLink) {
    this->notice(c_mccr_tcp_connected_from_client, 0);
    this->relay().set_send_result(-1);
    this->to_stub(TypeParam::connect, 0, 10);
    const std::string lost = unlink_entry(this->proxy_addr(0), OVRA_ERR_DISCONNECTED_TCP_);
    ASSERT_TRUE(this->stub_->log.wait_count(lost, 1));
    this->relay().set_send_result(0);
    EXPECT_TRUE(this->unlink_all().empty());
    this->lose(0);  // the loss notice that follows finds nothing linked
    ASSERT_TRUE(this->stub_->log.wait_count("disconnect 6000", 1));
    EXPECT_EQ(this->stub_->log.count(lost), 1u);
}

// An on_unlink that uses the interface and unlinks every proxy does not
// deadlock.
TYPED_TEST(Stub_links, OnUnlinkMayUseTheInterface) {
    this->stub_->unlink_fn = [this](ovra_addr_t proxy, ovra_err_t) {
        TypeParam::use(*this->stub_, proxy);
        this->stub_->unlink_all_proxy();
    };
    this->link(0);
    this->link(1);
    this->to_stub(TypeParam::shutdown, 0, 20);
    ASSERT_TRUE(this->stub_->log.wait_count(unlink_entry(this->proxy_addr(0), 0), 1));
    ASSERT_TRUE(eventually([this] {
        for (const test::Sent_message& m : this->sent_by_kind())
            if (m.envelope.header.type == TypeParam::disconnect && m.to == this->proxy_addr(1)) return true;
        return false;
    }));
    EXPECT_TRUE(this->unlink_all().empty());
}

// Stopping unlinks locally: nothing sent, no callback; after a new start
// nobody is linked.
TYPED_TEST(Stub_links, StopUnlinksSilently) {
    this->link(0);
    ASSERT_EQ(this->stub_->stop(), 0);
    EXPECT_NE(TypeParam::use(*this->stub_, this->proxy_addr(0)), OVRA_ERR_NONE_);
    this->stub_->unlink(this->proxy_addr(0));
    this->stub_->unlink_all_proxy();
    EXPECT_EQ(this->sent_count(), 1u) << "only the confirm";
    EXPECT_EQ(this->stub_->log.entries().size(), 1u) << "only on_link";
    port_t port = this->port_;
    ASSERT_EQ(this->stub_->start(nullptr, &port), 0);
    EXPECT_TRUE(this->unlink_all().empty());
}

// A confirm that reached the proxy's process after its wait had ended is
// withdrawn with a shutdown carrying OVRA_ERR_REMOTE_TIMEOUT_: the link ends
// and on_unlink hears that code.
TYPED_TEST(Stub_links, LateConfirmWithdrawnEndsTheLink) {
    this->link(0);
    this->link(1);
    this->to_stub(TypeParam::shutdown, 0, 30, OVRA_ERR_REMOTE_TIMEOUT_);
    ASSERT_TRUE(this->stub_->log.wait_count(unlink_entry(this->proxy_addr(0), OVRA_ERR_REMOTE_TIMEOUT_), 1));
    EXPECT_EQ(this->unlink_all(), (std::vector<int>{1}));
}

// A proxy that links again while linked (its confirm never collected) stays
// linked once, and one shutdown ends it.
TYPED_TEST(Stub_links, LinkAgainWhileLinked) {
    this->link(0);
    this->link(0);
    this->to_stub(TypeParam::shutdown, 0, 30);
    ASSERT_TRUE(this->stub_->log.wait_count(unlink_entry(this->proxy_addr(0), 0), 1));
    EXPECT_TRUE(this->unlink_all().empty());
}

// ---------------------------------------------------------------- proxy side

TYPED_TEST(Proxy_links, LinkRequestConfirmAndSecondLinkRefused) {
    return_promise_t p = TypeParam::async_link(*this->proxy_, 2.5);
    const test::Sent_message m = this->sent(0);
    EXPECT_EQ(m.to, c_stub);
    EXPECT_EQ(m.via, test::Sent_via::tcp_client);
    EXPECT_EQ(m.envelope.header.type, TypeParam::connect);
    EXPECT_EQ(m.envelope.header.code, TypeParam::code);
    EXPECT_EQ(m.envelope.header.size, 0u);
    EXPECT_FALSE(this->proxy_->is_linked()) << "linked only once the confirm is collected";
    this->from_stub(TypeParam::confirm, m.envelope.header.num);
    double time = -1;
    EXPECT_EQ(this->proxy_->async_link_return(p, &time), 0);
    EXPECT_GE(time, 0);
    EXPECT_TRUE(this->proxy_->is_linked());
    EXPECT_EQ(this->proxy_->async_link_return(TypeParam::async_link(*this->proxy_, 1), nullptr),
              OVRA_ERR_ALREADY_CONNECTED_);
    EXPECT_EQ(this->sent_count(), 1u);
}

TYPED_TEST(Proxy_links, RejectLeavesUnlinked) {
    return_promise_t p = TypeParam::async_link(*this->proxy_, 5);
    this->from_stub(TypeParam::reject, this->sent(0).envelope.header.num, 9);
    EXPECT_EQ(this->proxy_->async_link_return(p, nullptr), 9);
    EXPECT_FALSE(this->proxy_->is_linked());
    EXPECT_TRUE(this->relay().memberships().empty());
}

// The proxy's unlink tells the stub and calls no proxy callback; a second
// unlink sends nothing.
TYPED_TEST(Proxy_links, UnlinkSendsShutdownOnce) {
    this->link();
    this->proxy_->unlink();
    const test::Sent_message m = this->sent(1);
    EXPECT_EQ(m.envelope.header.type, TypeParam::shutdown);
    EXPECT_EQ(m.envelope.header.code, TypeParam::code);
    EXPECT_EQ(m.envelope.header.error, 0);
    EXPECT_TRUE(m.envelope.header.limit.is_infinite());
    EXPECT_FALSE(this->proxy_->is_linked());
    this->proxy_->unlink();
    this->wait_handled();
    EXPECT_EQ(this->sent_count(), 2u);
    EXPECT_TRUE(this->proxy_->log.entries().empty());
    this->link();  // and it can link again
}

// The stub's unlink notice and the loss of the connection both end the link
// from worker threads at once: on_unlink runs exactly once.
TYPED_TEST(Proxy_links, StubUnlinkAndLossMeetingCallOnUnlinkOnce) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        this->link();
        std::thread a([this] { this->from_stub(TypeParam::disconnect, 9); });
        this->lose_connection();
        a.join();
        this->wait_handled();
        EXPECT_EQ(this->proxy_->log.entries().size(), static_cast<std::size_t>(round + 1));
        EXPECT_FALSE(this->proxy_->is_linked());
        this->connect(static_cast<port_t>(c_gate + 1 + round));
    }
    for (const auto& e : this->proxy_->log.entries())
        EXPECT_TRUE(e == "unlink 0" || e == "unlink " + std::to_string(OVRA_ERR_DISCONNECTED_TCP_)) << e;
    EXPECT_TRUE(eventually([this] { return this->relay().memberships().empty(); }));
}

// A confirm collected after its connection was lost links nothing, and the
// next link after the reconnection is sent; likewise an unlink notice of an
// earlier connection does not end a link made on the newer one.
TYPED_TEST(Proxy_links, ConfirmOfALostConnectionLinksNothing) {
    return_promise_t p = TypeParam::async_link(*this->proxy_, 5);
    this->from_stub(TypeParam::confirm, this->sent(0).envelope.header.num);  // stored at once
    const port_t old_gate = this->gate_;
    this->lose_connection();
    EXPECT_EQ(this->proxy_->async_link_return(p, nullptr), OVRA_ERR_DISCONNECTED_TCP_);
    EXPECT_FALSE(this->proxy_->is_linked());
    EXPECT_TRUE(this->relay().memberships().empty());
    EXPECT_EQ(this->proxy_->async_link_return(TypeParam::async_link(*this->proxy_, 1), nullptr),
              OVRA_ERR_OBJECT_IS_NOT_EXIST_);
    this->connect(c_gate + 50);
    this->link();
    this->from_stub(TypeParam::disconnect, 77, 0, {}, 10.0, old_gate);
    this->wait_handled();
    EXPECT_TRUE(this->proxy_->is_linked());
    EXPECT_TRUE(this->proxy_->log.entries().empty());
    this->from_stub(TypeParam::disconnect, 78);
    ASSERT_TRUE(this->proxy_->log.wait_count("unlink 0", 1));
    EXPECT_FALSE(this->proxy_->is_linked());
}

TYPED_TEST(Proxy_links, ConfirmCollectedAfterAStopLinksNothing) {
    return_promise_t p = TypeParam::async_link(*this->proxy_, 5);
    this->from_stub(TypeParam::confirm, this->sent(0).envelope.header.num);
    ASSERT_EQ(this->proxy_->stop(), 0);
    EXPECT_EQ(this->proxy_->async_link_return(p, nullptr), OVRA_ERR_IS_NOT_CREATED_);
    EXPECT_FALSE(this->proxy_->is_linked());
    EXPECT_TRUE(this->relay().memberships().empty());
    ASSERT_EQ(this->proxy_->start(c_stub), 0);
    this->connect(c_gate + 60);
    this->link();
}

// A confirm that reaches the process after the wait has ended is withdrawn:
// the stub gets the kind's shutdown carrying OVRA_ERR_REMOTE_TIMEOUT_, and
// the proxy is not linked (nor joined to a group).
TYPED_TEST(Proxy_links, LateConfirmIsWithdrawn) {
    return_promise_t p = TypeParam::async_link(*this->proxy_, 0.05);
    const Msg_num num = this->sent(0).envelope.header.num;
    EXPECT_EQ(this->proxy_->async_link_return(p, nullptr), OVRA_ERR_LOCAL_TIMEOUT_);
    this->from_stub(TypeParam::confirm, num);
    const test::Sent_message w = this->sent(1);
    EXPECT_EQ(w.envelope.header.type, TypeParam::shutdown);
    EXPECT_EQ(w.envelope.header.error, OVRA_ERR_REMOTE_TIMEOUT_);
    EXPECT_EQ(w.to, c_stub);
    this->wait_handled();
    EXPECT_FALSE(this->proxy_->is_linked());
    EXPECT_TRUE(this->relay().memberships().empty());
    EXPECT_TRUE(this->proxy_->log.entries().empty());
}

}  // namespace
