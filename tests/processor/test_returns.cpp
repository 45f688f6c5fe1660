// The return table: matching replies, duplicates, connection loss, late
// replies and their withdrawal, wrapped sequence numbers.
#include <cstring>

#include "processor_fixture.h"

namespace Ovra35 {
namespace test {
namespace {

// A stub address other than c_stub_addr. Its pending entries must stay untouched by anything
// addressed to c_stub_addr.
constexpr ovra_addr_t c_other_stub{make_ip(10, 0, 0, 9), 7000};

// Builds the return-table key of a pending request: the stub it went to, the request kind (not the
// reply kind), code and number. err is left at its default, since key identity ignores it.
struct_return_key key_of(ovra_addr_t stub, msg_t request, msg_code_t code, Msg_num num) {
    struct_return_key k;
    k.ip = stub.ip;
    k.port = stub.port;
    k.msg_type = request;
    k.msg_code = code;
    k.msg_num = num;
    return k;
}

// Reads the flag under event_mutex, the same mutex waiters pass to qs_wait_condition_for, so the
// read is ordered after the delivering thread's write.
bool is_returned(struct_return_record& r) {
    std::lock_guard<std::mutex> guard(r.event_mutex);
    return r.returned;
}

// Each test here runs against a processor started with start(1).
class Returns : public Processor_test {
protected:
    void SetUp() override {
        Processor_test::SetUp();
        start(1);
    }
};

// A reply that arrives before anyone waits is kept in the record. The record owns the reply token,
// and the test frees it only after del_return.
TEST_F(Returns, ReplyBeforeTheWaitIsKeptAndFound) {
    struct_return_record record;
    const auto key = key_of(c_stub_addr, msg_t::call, 3, 17);
    ASSERT_EQ(proc().add_return(key, &record), 0);
    Message_spec reply = to_proxy(msg_t::call_return, 3, 17);
    reply.payload = {9, 8, 7};
    ASSERT_EQ(deliver(reply), 0);
    // The 0.0 timeout still yields no_timeout because the predicate is already true, so the reply
    // was stored during deliver itself.
    EXPECT_EQ(qs_wait_condition_for(record.event, record.event_mutex, 0.0, [&] { return record.returned; }),
              std::cv_status::no_timeout);
    ASSERT_TRUE(record.token.has_data());
    EXPECT_EQ(static_cast<unsigned char*>(record.token.get_data())[0], 9);
    proc().del_return(key, &record);
    EXPECT_EQ(proc().pending_return_count(), 0u);
    record.token.free();
}

// With start(0) no worker exists. The waiter can only be woken by the thread that calls deliver,
// which matches the reply and signals the record's event.
TEST_F(Returns, WaiterIsWokenByTheDeliveringThread) {
    processor_.reset();
    start(0);  // no worker: replies do not need one
    struct_return_record record;
    const auto key = key_of(c_stub_addr, msg_t::signal, 2, 5);
    ASSERT_EQ(proc().add_return(key, &record), 0);
    std::atomic<bool> woken{false};
    std::thread waiter([&] {
        woken = qs_wait_condition_for(record.event, record.event_mutex, c_deadline,
                                      [&] { return record.returned; }) == std::cv_status::no_timeout;
    });
    ASSERT_EQ(deliver(to_proxy(msg_t::signal_error_return, 2, 5)), 0);
    waiter.join();
    EXPECT_TRUE(woken.load());
    proc().del_return(key, &record);
    record.token.free();
}

// Each reply or reject kind is looked up under the kind of request it answers. Error returns and
// rejects match as well as successes.
TEST_F(Returns, EveryReplyKindFindsItsRequest) {
    const std::pair<msg_t, msg_t> pairs[] = {
        {msg_t::signal_return, msg_t::signal},
        {msg_t::signal_error_return, msg_t::signal},
        {msg_t::call_return, msg_t::call},
        {msg_t::call_error_return, msg_t::call},
        {msg_t::event_confirm, msg_t::event_connect},
        {msg_t::event_reject, msg_t::event_connect},
        {msg_t::command_confirm, msg_t::command_connect},
        {msg_t::command_reject, msg_t::command_connect},
        {msg_t::information_tcp_confirm, msg_t::information_tcp_connect},
        {msg_t::information_tcp_reject, msg_t::information_tcp_connect},
        {msg_t::information_udp_confirm, msg_t::information_udp_connect},
        {msg_t::information_udp_reject, msg_t::information_udp_connect},
    };
    for (const auto& p : pairs) {
        struct_return_record record;
        const auto key = key_of(c_stub_addr, p.second, 4, 44);
        ASSERT_EQ(proc().add_return(key, &record), 0);
        ASSERT_EQ(deliver(to_proxy(p.first, 4, 44)), 0);
        // Checked right after deliver without waiting, because matching happens on the delivering
        // thread.
        EXPECT_TRUE(is_returned(record)) << static_cast<int>(p.first);
        proc().del_return(key, &record);
        record.token.free();
    }
    // A matched reply is never answered or withdrawn, so nothing is sent.
    EXPECT_EQ(Test_relay::instance().sent_count(), 0u);
}

// For a key that is already returned, a second reply is released and does not replace the first.
// The first token still holds payload byte 1.
TEST_F(Returns, SecondReplyIsReleasedAndTheFirstKept) {
    struct_return_record record;
    const auto key = key_of(c_stub_addr, msg_t::call, 1, 2);
    ASSERT_EQ(proc().add_return(key, &record), 0);
    Message_spec first = to_proxy(msg_t::call_return, 1, 2);
    first.payload = {1};
    Message_spec second = first;
    second.payload = {2};
    ASSERT_EQ(deliver(first), 0);
    ASSERT_EQ(deliver(second), 0);
    EXPECT_EQ(static_cast<unsigned char*>(record.token.get_data())[0], 1);
    proc().del_return(key, &record);
    record.token.free();
    // Freeing the only kept token brings the allocation total to 0, which shows the second reply's
    // memory was released.
    EXPECT_EQ(gp_memory->get_alloc_total(), 0u) << "the second reply was released";
    EXPECT_EQ(Test_relay::instance().sent_count(), 0u);
}

// Runs each case twice. With true, proc_shutdown is called before the connection loss.
class Connection_loss : public Returns, public ::testing::WithParamInterface<bool> {};

TEST_P(Connection_loss, FailsOnlyThatStubsPendingReplies) {
    const bool pipe_refuses = GetParam();
    Test_proxy proxy;
    ASSERT_EQ(register_proxy(proxy, c_stub_addr), 0);
    // After proc_shutdown the pending records are still failed, but the proxy receives no notice
    // (checked after the reset below).
    if (pipe_refuses) proc().proc_shutdown();

    struct_return_record lost[3], other, answered;
    const struct_return_key lost_keys[3] = {key_of(c_stub_addr, msg_t::call, 1, 1),
                                            key_of(c_stub_addr, msg_t::signal, 2, 2),
                                            key_of(c_stub_addr, msg_t::event_connect, 3, 3)};
    const auto other_key = key_of(c_other_stub, msg_t::call, 1, 1);
    const auto answered_key = key_of(c_stub_addr, msg_t::call, 1, 4);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(proc().add_return(lost_keys[i], &lost[i]), 0);
    ASSERT_EQ(proc().add_return(other_key, &other), 0);
    ASSERT_EQ(proc().add_return(answered_key, &answered), 0);
    // This entry is answered before the loss, so it holds a call_return that the loss must not
    // overwrite.
    ASSERT_EQ(deliver(to_proxy(msg_t::call_return, 1, 4)), 0);

    // The ctrl notice carries the disconnect code and the TCP error. Every returned record keyed
    // on c_stub_addr gets a token whose header carries that error, whatever request kind it was
    // for.
    Message_spec notice = to_proxy(msg_t::ctrl, c_mccr_tcp_disconnected_from_server, 0);
    notice.error = OVRA_ERR_DISCONNECTED_TCP_;
    ASSERT_EQ(deliver(notice), 0);

    for (auto& r : lost) {
        ASSERT_TRUE(is_returned(r));
        EXPECT_EQ(r.token.get_header_packet()->header.error, OVRA_ERR_DISCONNECTED_TCP_);
    }
    EXPECT_FALSE(is_returned(other));
    EXPECT_EQ(answered.token.get_header_packet()->header.type, msg_t::call_return) << "first reply kept";

    if (!pipe_refuses) {
        // The proxy is told as well.
        ASSERT_TRUE(proxy.wait_count(1));
        EXPECT_EQ(proxy.seen()[0].code, c_mccr_tcp_disconnected_from_server);
    }
    for (int i = 0; i < 3; ++i) {
        proc().del_return(lost_keys[i], &lost[i]);
        lost[i].token.free();
    }
    proc().del_return(other_key, &other);
    proc().del_return(answered_key, &answered);
    answered.token.free();
    // Resetting joins the workers, so the proxy's count below is final.
    processor_.reset();
    if (pipe_refuses) {
        EXPECT_EQ(proxy.count(), 0u);
    }
}
INSTANTIATE_TEST_SUITE_P(PipeAcceptsOrRefuses, Connection_loss, ::testing::Bool());

// A removed proxy's connection may close long after the removal, and a
// newer proxy of the address may be waiting by then: the removed proxy's
// own pending requests fail at its removal, with the loss notice, and those
// of the newer proxy registered after it are not touched by that.
TEST_F(Returns, RemovingAProxyFailsItsPendingRequestsOnly) {
    Test_proxy old_proxy, new_proxy;
    ASSERT_EQ(register_proxy(old_proxy, c_stub_addr), 0);
    struct_return_record pending, other, newer;
    const auto pending_key = key_of(c_stub_addr, msg_t::call, 1, 1);
    const auto other_key = key_of(c_other_stub, msg_t::call, 1, 1);
    const auto newer_key = key_of(c_stub_addr, msg_t::call, 1, 2);
    ASSERT_EQ(proc().add_return(pending_key, &pending), 0);
    ASSERT_EQ(proc().add_return(other_key, &other), 0);
    // Removing the proxy fails its pending request with a ctrl token carrying the disconnect code
    // and error. The other stub's entry stays pending.
    unregister_proxy(old_proxy);
    ASSERT_TRUE(is_returned(pending));
    const Packet* notice = pending.token.get_header_packet();
    EXPECT_EQ(notice->header.type, msg_t::ctrl);
    EXPECT_EQ(notice->header.code, c_mccr_tcp_disconnected_from_server);
    EXPECT_EQ(notice->header.error, OVRA_ERR_DISCONNECTED_TCP_);
    EXPECT_FALSE(is_returned(other));

    // Entries added after the re-registration are not affected by the earlier removal.
    ASSERT_EQ(register_proxy(new_proxy, c_stub_addr), 0);
    ASSERT_EQ(proc().add_return(newer_key, &newer), 0);
    EXPECT_FALSE(is_returned(newer));
    EXPECT_EQ(old_proxy.count(), 0u) << "a removed proxy is not told";
    proc().del_return(pending_key, &pending);
    pending.token.free();
    proc().del_return(other_key, &other);
    proc().del_return(newer_key, &newer);
    unregister_proxy(new_proxy);
}

// A success reply with no pending record is withdrawn. The matching cancel or shutdown kind is
// sent back to the stub on the TCP client path, from a thread that is not delivering.
TEST_F(Returns, LateSuccessReplyIsWithdrawnWithExactBytes) {
    struct Case {
        msg_t reply;
        msg_t withdrawal;
    };
    const Case cases[] = {
        {msg_t::signal_return, msg_t::signal_cancel},
        {msg_t::call_return, msg_t::call_cancel},
        {msg_t::event_confirm, msg_t::event_shutdown},
        {msg_t::command_confirm, msg_t::command_shutdown},
        {msg_t::information_tcp_confirm, msg_t::information_tcp_shutdown},
        {msg_t::information_udp_confirm, msg_t::information_udp_shutdown},
    };
    // The send must come from a thread that holds neither a relay lock of the
    // delivering thread nor the return table's mutex.
    Test_relay::instance().set_send_probe([this] { (void)proc().pending_return_count(); });
    std::size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.reply));
        // Code 0x0102 and number 0x0304 make the byte order visible: each goes on the wire low
        // byte first, as 02 01 and 04 03.
        Message_spec late = to_proxy(c.reply, 0x0102, 0x0304);
        late.payload = {5, 5, 5};
        // The reply's limit of 3 is not copied. The withdrawal carries 0xFFFF, the infinite limit.
        late.limit = 3;
        ASSERT_EQ(deliver(late), 0);
        // Sends accumulate across cases, so the n-th case waits for n messages and inspects the
        // last one.
        ASSERT_TRUE(Test_relay::instance().wait_sent(++n, c_deadline));
        const Sent_message m = Test_relay::instance().sent().back();
        EXPECT_EQ(m.via, Sent_via::tcp_client);
        EXPECT_EQ(m.to, c_stub_addr);
        EXPECT_FALSE(m.during_delivery);
        EXPECT_EQ(m.envelope.get_dst_addr(), c_stub_addr);
        EXPECT_EQ(m.envelope.get_src_addr(), c_proxy_addr);
        // A default Packet_time supplies the age. The expected bytes are its word split low byte
        // first.
        const Packet_time received_age = Packet_time();
        // 20 bytes in all: version, kind, gate port, limit, age, code, number, a 4-byte
        // little-endian error and a 4-byte zero payload length.
        const std::vector<unsigned char> expected = {
            0x02, static_cast<unsigned char>(c.withdrawal),
            0x00, 0x00,                                   // gate port of the reply (0)
            0xFF, 0xFF,                                   // infinite limit
            static_cast<unsigned char>(received_age.word & 0xFF), static_cast<unsigned char>(received_age.word >> 8),
            0x02, 0x01,                                   // code 0x0102
            0x04, 0x03,                                   // number 0x0304
            0x05, 0x00, 0x00, 0x80,                       // OVRA_ERR_REMOTE_TIMEOUT_
            0x00, 0x00, 0x00, 0x00};                      // no payload
        EXPECT_EQ(m.wire, expected);
    }
}

// Error replies and rejects without a record are dropped silently. Only the later call_return
// produces a message, a call_cancel.
TEST_F(Returns, LateErrorReplyIsDropped) {
    const msg_t errors[] = {msg_t::signal_error_return,     msg_t::call_error_return,      msg_t::event_reject,
                            msg_t::command_reject,          msg_t::information_tcp_reject, msg_t::information_udp_reject};
    for (msg_t e : errors) ASSERT_EQ(deliver(to_proxy(e, 1, 1)), 0);
    // A late success reply after them: its withdrawal is the only message.
    ASSERT_EQ(deliver(to_proxy(msg_t::call_return, 1, 1)), 0);
    ASSERT_TRUE(Test_relay::instance().wait_sent(1, c_deadline));
    // Resetting first ensures that no withdrawal thread can still add a send before the count is
    // checked.
    processor_.reset();
    ASSERT_EQ(Test_relay::instance().sent_count(), 1u);
    EXPECT_EQ(Test_relay::instance().sent()[0].envelope.header.type, msg_t::call_cancel);
}

// The relay records the attempt even though it returns -1, so wait_sent(1) shows the withdrawal
// was tried before it was released.
TEST_F(Returns, RefusedWithdrawalIsReleased) {
    Test_relay::instance().set_send_result(-1);
    ASSERT_EQ(deliver(to_proxy(msg_t::call_return, 1, 1)), 0);
    ASSERT_TRUE(Test_relay::instance().wait_sent(1, c_deadline));
    // TearDown checks that nothing stays allocated.
}

// Re-adding a key that is still pending is refused, so a sequence number that has wrapped round
// cannot take over the older request's entry.
TEST_F(Returns, WrappedSequenceNumberNeverTakesAnotherRequestsRecord) {
    struct_return_record older, newer;
    const auto key = key_of(c_stub_addr, msg_t::call, 1, 65535);
    ASSERT_EQ(proc().add_return(key, &older), 0);
    // The counter wrapped and came round to the same number.
    EXPECT_EQ(proc().add_return(key, &newer), OVRA_ERR_ALREADY_USED_ADDR_);
    // The refused caller cleans up: the older request's entry stays.
    proc().del_return(key, &newer);
    EXPECT_EQ(proc().pending_return_count(), 1u);
    // The reply goes to the older record, and the refused record is never marked returned.
    ASSERT_EQ(deliver(to_proxy(msg_t::call_return, 1, 65535)), 0);
    EXPECT_TRUE(is_returned(older));
    EXPECT_FALSE(is_returned(newer));
    proc().del_return(key, &older);
    EXPECT_EQ(proc().pending_return_count(), 0u);
    older.token.free();
    // The key is free again.
    EXPECT_EQ(proc().add_return(key, &newer), 0);
    proc().del_return(key, &newer);
}

// Keys equal in all but err are equal and neither orders before the other, so lookups find an
// entry whatever error a reply carries. The number takes part in the ordering, and an ip of 0
// orders before the stub's ip.
TEST_F(Returns, KeyIdentityIgnoresTheErrorField) {
    struct_return_key a = key_of(c_stub_addr, msg_t::call, 1, 1);
    struct_return_key b = a;
    b.err = 5;
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a < b || b < a);
    struct_return_key c = a;
    c.msg_num = 2;
    EXPECT_TRUE(a < c);
    struct_return_key d = a;
    d.ip = 0;
    EXPECT_TRUE(d < a) << "the address is compared first";
}

}  // namespace
}  // namespace test
}  // namespace Ovra35
