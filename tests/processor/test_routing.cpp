// Routing: gate port, unknown targets, expired messages, adapters that fail,
// objects that refuse a message.
#include <cstring>
#include <functional>
#include <new>

#include "processor_fixture.h"

namespace Ovra35 {
namespace test {
namespace {

class Routing : public Processor_test {};

TEST_F(Routing, GatePortSelectsStubByPortOrProxyByStubAddress) {
    start();
    Test_stub stub;
    Test_proxy proxy;
    ASSERT_EQ(register_stub(stub, c_stub_addr.port), 0);
    // The proxy is registered on the remote stub that sends to it.
    ASSERT_EQ(register_proxy(proxy, c_stub_addr), 0);

    ASSERT_EQ(deliver(to_stub(msg_t::call, 3, 11)), 0);
    ASSERT_EQ(deliver(to_proxy(msg_t::event, 4, 12)), 0);
    ASSERT_TRUE(stub.wait_count(1));
    ASSERT_TRUE(proxy.wait_count(1));
    EXPECT_EQ(stub.seen()[0].num, 11);
    EXPECT_EQ(proxy.seen()[0].num, 12);

    // A stub message whose source is not the proxy's stub finds no proxy;
    // a proxy message for another port finds no stub.
    Message_spec other_source = to_proxy(msg_t::event, 4, 13);
    other_source.src.port = 7001;
    Message_spec other_port = to_stub(msg_t::call_cancel, 3, 14);
    other_port.dst.port = 7001;
    ASSERT_EQ(deliver(other_source), 0);
    ASSERT_EQ(deliver(other_port), 0);
    // Behind them in the pipe, one more for each object.
    ASSERT_EQ(deliver(to_stub(msg_t::call, 3, 15)), 0);
    ASSERT_EQ(deliver(to_proxy(msg_t::event, 4, 16)), 0);
    ASSERT_TRUE(stub.wait_count(2));
    ASSERT_TRUE(proxy.wait_count(2));
    processor_.reset();  // joins the workers: everything routed is finished
    EXPECT_EQ(stub.count(), 2u);
    EXPECT_EQ(proxy.count(), 2u);
    EXPECT_EQ(Test_relay::instance().sent_count(), 0u) << "events and cancels are not answered";
}

TEST_F(Routing, RequestToUnknownTargetIsAnsweredWithItsErrorReply) {
    struct Case {
        msg_t request;
        msg_t reply;
        bool from_proxy;  // gport != 0
    };
    const Case cases[] = {
        {msg_t::signal, msg_t::signal_error_return, true},
        {msg_t::call, msg_t::call_error_return, true},
        {msg_t::event_connect, msg_t::event_reject, true},
        {msg_t::command_connect, msg_t::command_reject, true},
        {msg_t::information_tcp_connect, msg_t::information_tcp_reject, true},
        {msg_t::information_udp_connect, msg_t::information_udp_reject, true},
        {msg_t::call, msg_t::call_error_return, false},
    };
    start(1);
    std::size_t expected_sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.request));
        Message_spec message = c.from_proxy ? to_stub(c.request, 0x1234, 0x4321) : to_proxy(c.request, 0x1234, 0x4321);
        message.payload = {1, 2, 3, 4};
        message.limit = 100;
        ASSERT_EQ(deliver(message), 0);
        ASSERT_TRUE(Test_relay::instance().wait_sent(++expected_sent, c_deadline));
        const Sent_message m = Test_relay::instance().sent().back();
        EXPECT_EQ(m.via, c.from_proxy ? Sent_via::tcp_server : Sent_via::tcp_client);
        EXPECT_EQ(m.to, message.src);
        EXPECT_EQ(m.envelope.get_src_addr(), message.dst);
        EXPECT_EQ(m.envelope.get_dst_addr(), message.src);
        // The wire bytes: version 2, the reply kind, the gate port as received,
        // the limit and age as charged, code and number kept, the error, no payload.
        ASSERT_EQ(m.wire.size(), 20u);
        EXPECT_EQ(m.wire[0], 0x02);
        EXPECT_EQ(m.wire[1], static_cast<unsigned char>(c.reply));
        EXPECT_EQ(m.wire[2] | (m.wire[3] << 8), message.gport);
        EXPECT_EQ(m.wire[8] | (m.wire[9] << 8), 0x1234);
        EXPECT_EQ(m.wire[10] | (m.wire[11] << 8), 0x4321);
        ovra_err_t error;
        std::memcpy(&error, &m.wire[12], 4);
        EXPECT_EQ(error, OVRA_ERR_OBJECT_IS_NOT_EXIST_);
        EXPECT_EQ(m.wire[16] | m.wire[17] | m.wire[18] | m.wire[19], 0);
        EXPECT_GT(m.envelope.header.limit.get_time(), 0.0);
        EXPECT_LE(m.envelope.header.limit.get_time(), 100.0);
    }
    processor_.reset();
    EXPECT_EQ(Test_relay::instance().sent_count(), expected_sent);
}

TEST_F(Routing, OtherKindsToUnknownTargetAreDropped) {
    const msg_t kinds[] = {msg_t::call_cancel,     msg_t::signal_cancel,     msg_t::event_shutdown,
                           msg_t::command_tcp,     msg_t::command_udp,       msg_t::information_tcp_shutdown,
                           msg_t::event,           msg_t::broadcast,         msg_t::ctrl,
                           msg_t::null,            msg_t::call_return_ack,   msg_t::information_udp};
    start(1);
    for (msg_t k : kinds) {
        Message_spec s = to_stub(k);
        // One at a time, so that the unreliable kinds are admitted.
        ASSERT_EQ(deliver(s), 0) << static_cast<int>(k);
        ASSERT_TRUE(eventually([&] { return proc().get_count() == 0; }));
    }
    processor_.reset();
    EXPECT_EQ(Test_relay::instance().sent_count(), 0u);
}

TEST_F(Routing, ExpiredMessageIsNeitherDeliveredNorAnswered) {
    start(1);
    Test_stub stub;
    ASSERT_EQ(register_stub(stub, c_stub_addr.port), 0);
    Message_spec expired = to_stub(msg_t::call, 1, 1);
    expired.limit = 0;  // used up at its first charge
    Message_spec expired_unknown = expired;
    expired_unknown.dst.port = 7001;
    expired_unknown.num = 2;
    ASSERT_EQ(deliver(expired), 0);
    ASSERT_EQ(deliver(expired_unknown), 0);
    ASSERT_EQ(deliver(to_stub(msg_t::call, 1, 3)), 0);
    Message_spec live_unknown = to_stub(msg_t::call, 1, 4);
    live_unknown.dst.port = 7001;
    ASSERT_EQ(deliver(live_unknown), 0);
    ASSERT_TRUE(stub.wait_count(1));
    ASSERT_TRUE(Test_relay::instance().wait_sent(1, c_deadline));
    processor_.reset();
    ASSERT_EQ(stub.count(), 1u);
    EXPECT_EQ(stub.seen()[0].num, 3);
    ASSERT_EQ(Test_relay::instance().sent_count(), 1u);
    EXPECT_EQ(Test_relay::instance().sent()[0].envelope.header.num, 4);
}

TEST_F(Routing, AdapterSeesChargedEnvelope) {
    start(1);
    Test_stub stub;
    ASSERT_EQ(register_stub(stub, c_stub_addr.port), 0);
    std::atomic<bool> ok{false};
    stub.hook = [&](Token token) {
        const Packet* p = token.get_header_packet();
        ok = p->packet_limit_time <= 10.0 && p->packet_limit_time > 0 && p->packet_live_time >= 0 &&
             p->header.limit.get_time() <= p->packet_limit_time && p->header.limit.get_time() > 0;
    };
    ASSERT_EQ(deliver(to_stub(msg_t::call)), 0);
    ASSERT_TRUE(stub.wait_count(1));
    EXPECT_TRUE(ok.load());
}

TEST_F(Routing, FailingAdapterDoesNotEndItsWorker) {
    start(1);
    Test_stub stub;
    ASSERT_EQ(register_stub(stub, c_stub_addr.port), 0);
    stub.hook = [](Token token) {
        if (token.get_header_packet()->header.num == 1) throw std::runtime_error("adapter failure");
    };
    ASSERT_EQ(deliver(to_stub(msg_t::call, 1, 1)), 0);
    ASSERT_EQ(deliver(to_stub(msg_t::call, 1, 2)), 0);
    ASSERT_TRUE(stub.wait_count(1));
    EXPECT_EQ(stub.seen()[0].num, 2);
}

// An object that refuses a message (its stop is pending) is treated as one
// that is not registered: a request is answered with its error reply, other
// kinds are dropped. The same holds for a message that waited in a serial
// queue.
TEST_F(Routing, RefusedMessageIsAnsweredAsForAnUnknownTarget) {
    start(2);
    Test_stub stub;
    Test_proxy proxy;
    ASSERT_EQ(register_stub(stub, c_stub_addr.port), 0);
    ASSERT_EQ(register_proxy(proxy, c_stub_addr), 0);
    stub.refuse = true;
    proxy.refuse = true;
    ASSERT_EQ(deliver(to_stub(msg_t::call, 1, 1)), 0);
    ASSERT_TRUE(Test_relay::instance().wait_sent(1, c_deadline));
    EXPECT_EQ(Test_relay::instance().sent()[0].envelope.header.type, msg_t::call_error_return);
    EXPECT_EQ(Test_relay::instance().sent()[0].envelope.header.error, OVRA_ERR_OBJECT_IS_NOT_EXIST_);

    {
        std::unique_lock<std::shared_mutex> write(proc().mutex_01);
        proc().msg_processing_by_serial_alone(msg_addr_t{c_stub_addr.port, 1, OVRA_TRANSACTION_CALL_});
    }
    ASSERT_EQ(deliver(to_stub(msg_t::call, 1, 2)), 0);
    ASSERT_EQ(deliver(to_proxy(msg_t::event)), 0);
    ASSERT_TRUE(Test_relay::instance().wait_sent(2, c_deadline));
    EXPECT_EQ(Test_relay::instance().sent()[1].envelope.header.error, OVRA_ERR_OBJECT_IS_NOT_EXIST_);
    EXPECT_EQ(Test_relay::instance().sent()[1].envelope.header.num, 2);

    stub.refuse = false;
    ASSERT_EQ(deliver(to_stub(msg_t::call, 1, 3)), 0);
    ASSERT_TRUE(stub.wait_count(1));
    EXPECT_EQ(stub.seen()[0].num, 3);
    EXPECT_EQ(proxy.count(), 0u);
    EXPECT_EQ(Test_relay::instance().sent_count(), 2u);
}

TEST_F(Routing, ErrorReplyWaitingForMemoryHoldsUpNoOtherMessage) {
    start(2);
    Test_stub stub;
    ASSERT_EQ(register_stub(stub, c_stub_addr.port), 0);
    Message_spec lost = to_stub(msg_t::call, 1, 1);
    lost.dst.port = 7001;
    const Token to_unknown = make_message(lost);
    const Token to_known = make_message(to_stub(msg_t::call, 1, 2));
    // From here no block can be allocated: the error reply waits for memory.
    gp_memory->set_alloc_limit(gp_memory->get_alloc_total());
    ASSERT_EQ(Test_relay::instance().deliver(to_unknown), 0);
    ASSERT_EQ(Test_relay::instance().deliver(to_known), 0);
    EXPECT_TRUE(stub.wait_count(1)) << "the next message waited behind the error reply";
    // Nor does a writer of the processor lock wait for it.
    EXPECT_TRUE(eventually([&] {
        if (!proc().mutex_01.try_lock()) return false;
        proc().mutex_01.unlock();
        return true;
    }));
    gp_memory->set_alloc_limit(static_cast<std::size_t>(-1));
    ASSERT_TRUE(Test_relay::instance().wait_sent(1, c_deadline));
    EXPECT_EQ(Test_relay::instance().sent()[0].envelope.header.type, msg_t::call_error_return);
}

// A relay send that fails with an exception (no memory for its queue) has
// not taken the message the processor made: it is released, and the thread
// that sent it goes on with its next message.
TEST_F(Routing, SendFailingWithAnExceptionReleasesTheMessage) {
    struct Case {
        const char* what;
        std::function<void(Ovra_processor&)> trigger;
    };
    const Case cases[] = {
        {"error reply to a request for an unknown stub",
         [](Ovra_processor&) { ASSERT_EQ(deliver(to_stub(msg_t::call, 1, 1)), 0); }},
        {"error reply to a request from an unknown stub",
         [](Ovra_processor&) { ASSERT_EQ(deliver(to_proxy(msg_t::call, 1, 1)), 0); }},
        {"withdrawal of a late reply", [](Ovra_processor&) { ASSERT_EQ(deliver(to_proxy(msg_t::call_return, 1, 1)), 0); }},
        {"announcement", [](Ovra_processor& p) { EXPECT_NO_THROW(p.tick()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start(1);
        std::atomic<int> failed{0};
        Test_relay::instance().set_send_probe([&failed] {
            ++failed;
            throw std::bad_alloc();
        });
        c.trigger(proc());
        ASSERT_TRUE(eventually([&] { return failed.load() == 1; }));
        Test_relay::instance().set_send_probe(nullptr);
        // The worker (or the withdrawal thread) still sends.
        c.trigger(proc());
        ASSERT_TRUE(Test_relay::instance().wait_sent(1, c_deadline));
        processor_.reset();
        EXPECT_EQ(gp_memory->get_alloc_total(), 0u) << "the failed message was released";
        Test_relay::instance().reset();
    }
}

}  // namespace
}  // namespace test
}  // namespace Ovra35
