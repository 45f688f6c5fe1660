// Admission to the input pipe: how many tokens it may hold for each kind,
// what passes a full or shut pipe, and the messages of connections, which
// wait for room instead of being refused.
#include <algorithm>
#include <mutex>
#include <vector>

#include "processor_fixture.h"

namespace Ovra35 {
namespace test {
namespace {

class Admission : public Processor_test {
protected:
    // Fills the pipe of a processor without workers with `n` calls.
    void fill(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(deliver(to_stub(msg_t::call, 1, static_cast<Msg_num>(i + 1))), 0);
        ASSERT_EQ(proc().get_count(), n);
    }
};

Message_spec control(msg_code_t code) {
    Message_spec s = to_proxy(msg_t::ctrl, code, 0);
    s.error = OVRA_ERR_DISCONNECTED_TCP_;
    return s;
}

TEST_F(Admission, TokensInPipeTimesKind) {
    struct Case {
        std::size_t queued;
        Message_spec message;
        ovra_err_t expected;
        const char* what;
    };
    const Case cases[] = {
        {0, to_stub(msg_t::call), 0, "empty pipe"},
        {16, to_stub(msg_t::call), 0, "17th message is admitted"},
        {17, to_stub(msg_t::call), OVRA_ERR_BUSY_, "more than 16 queued"},
        {17, to_stub(msg_t::event_connect), OVRA_ERR_BUSY_, "link request, full pipe"},
        {1, to_stub(msg_t::command_udp), 0, "unreliable with one queued"},
        {2, to_stub(msg_t::command_udp), OVRA_ERR_BUSY_, "unreliable with two queued"},
        {1, to_proxy(msg_t::information_udp), 0, "unreliable update with one queued"},
        {2, to_proxy(msg_t::information_udp), OVRA_ERR_BUSY_, "unreliable update with two queued"},
        {1, to_proxy(msg_t::broadcast), 0, "broadcast with one queued"},
        {2, to_proxy(msg_t::broadcast), OVRA_ERR_BUSY_, "broadcast with two queued"},
        {2, to_stub(msg_t::command_tcp), 0, "reliable update with two queued"},
        {17, to_proxy(msg_t::call_return), 0, "reply bypasses the full pipe"},
        {17, to_proxy(msg_t::event_reject), 0, "reply bypasses the full pipe"},
        {17, control(c_mccr_tcp_connected_from_client), 0, "connection notice passes a full pipe"},
        {17, control(c_mccr_tcp_disconnected_from_client), 0, "connection notice passes a full pipe"},
        {17, control(c_mccr_tcp_connected_to_server), 0, "connection notice passes a full pipe"},
        {17, control(c_mccr_tcp_disconnected_from_server), 0, "connection notice passes a full pipe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start(0);
        fill(c.queued);
        EXPECT_EQ(deliver(c.message), c.expected);
        const bool queued = c.expected == 0 && !is_reply_kind(c.message.type);
        EXPECT_EQ(proc().get_count(), c.queued + (queued ? 1 : 0));
        processor_.reset();  // releases what is still queued
        EXPECT_EQ(gp_memory->get_alloc_total(), 0u);
    }
}

TEST_F(Admission, ShutPipeRefusesEverythingButReplies) {
    start(0);
    struct_return_record record;
    struct_return_key key{c_stub_addr.ip, c_stub_addr.port, msg_t::call, 1, 7, 0};
    ASSERT_EQ(proc().add_return(key, &record), 0);
    proc().proc_shutdown();

    struct Case {
        Message_spec message;
        ovra_err_t expected;
    };
    const Case cases[] = {
        {to_stub(msg_t::call), OVRA_ERR_SHUTDOWN_},
        {to_stub(msg_t::command_udp), OVRA_ERR_SHUTDOWN_},
        {to_proxy(msg_t::broadcast), OVRA_ERR_SHUTDOWN_},
        {control(c_mccr_tcp_connected_from_client), OVRA_ERR_SHUTDOWN_},
        {control(c_mccr_tcp_disconnected_from_server), 0},
        {to_proxy(msg_t::call_return, 1, 7), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(deliver(c.message), c.expected) << static_cast<int>(c.message.type);

    // The reply was still matched, on the delivering thread. (The loss notice
    // came first and already marked the record.)
    {
        std::lock_guard<std::mutex> guard(record.event_mutex);
        EXPECT_TRUE(record.returned);
        EXPECT_EQ(record.token.get_header_packet()->header.code, c_mccr_tcp_disconnected_from_server);
    }
    proc().del_return(key, &record);
    record.token.free();
}

TEST_F(Admission, WithoutProcessorReceiveRefuses) {
    ASSERT_EQ(gp_processor, nullptr);
    EXPECT_EQ(deliver(to_stub(msg_t::call)), OVRA_ERR_SHUTDOWN_);
    EXPECT_EQ(deliver(to_proxy(msg_t::call_return)), OVRA_ERR_SHUTDOWN_);
}

// ---- Messages that come over a connection ---------------------------------------

// A connection's reader as a relay keeps one: counts the resumptions.
class Counting_reader final : public Inbox::Reader {
public:
    std::atomic<int> resumed{0};
    void resume_reading() override { ++resumed; }
};

constexpr ovra_addr_t c_other_proxy_addr{make_ip(10, 0, 0, 3), 50002};

class Connection_admission : public Processor_test {
protected:
    void TearDown() override {
        processor_.reset();
        // Every message's charge came back, also of those that waited.
        EXPECT_EQ(a_->held_bytes(), 0u);
        EXPECT_EQ(b_->held_bytes(), 0u);
        a_->detach(&reader_a_);
        b_->detach(&reader_b_);
        set_inbox_limit(c_default_inbox_limit);
        Processor_test::TearDown();
    }

    // Hands a message to the processor as a relay does for the connection
    // of `inbox`: a refused one is released.
    ovra_err_t deliver_from(Inbox& inbox, const Message_spec& message) {
        Token t = make_message(message);
        const ovra_err_t r = proc().receive(t, t.get_header_packet(), &inbox);
        if (r != 0) t.free();
        return r;
    }
    // A stub on c_stub_addr's port whose first message waits at the gate.
    void start_with_gated_stub(std::size_t workers) {
        start(workers);
        stub_.hook = [this](Token t) {
            if (t.get_header_packet()->header.num == 1) gate_.wait();
        };
        ASSERT_EQ(register_stub(stub_, c_stub_addr.port), 0);
    }
    static Message_spec from_other_proxy(msg_t type, Msg_num num) {
        Message_spec s = to_stub(type, 1, num);
        s.src = c_other_proxy_addr;
        s.gport = c_other_proxy_addr.port;
        return s;
    }

    Counting_reader reader_a_, reader_b_;
    std::shared_ptr<Inbox> a_ = std::make_shared<Inbox>(&reader_a_);
    std::shared_ptr<Inbox> b_ = std::make_shared<Inbox>(&reader_b_);
    Test_stub stub_;
    Gate gate_;
};

// A full pipe refuses only what cannot wait: the unreliable kinds, and a
// message that came over no connection (a datagram). A connection's
// message waits in its inbox; what waits is released with the processor.
TEST_F(Connection_admission, FullPipeLeavesAConnectionsMessagesWaiting) {
    start(0);
    for (Msg_num n = 1; n <= 17; ++n) ASSERT_EQ(deliver_from(*a_, to_stub(msg_t::call, 1, n)), 0);
    ASSERT_EQ(proc().get_count(), 17u);
    ASSERT_EQ(proc().waiting_count(), 0u);

    const struct {
        Message_spec message;
        bool over_connection;
        ovra_err_t expected;
        const char* what;
    } cases[] = {
        {to_stub(msg_t::call, 1, 18), true, 0, "call"},
        {to_stub(msg_t::signal, 1, 19), true, 0, "signal"},
        {to_stub(msg_t::event_disconnect, 1, 20), true, 0, "unlink notice"},
        {to_stub(msg_t::command_tcp, 1, 21), true, 0, "reliable update"},
        {to_stub(msg_t::command_udp, 1, 22), true, OVRA_ERR_BUSY_, "unreliable update"},
        {to_proxy(msg_t::information_udp, 1, 23), true, OVRA_ERR_BUSY_, "unreliable information"},
        {to_stub(msg_t::call, 1, 24), false, OVRA_ERR_BUSY_, "a call from no connection"},
    };
    std::size_t waiting = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.over_connection ? deliver_from(*a_, c.message) : deliver(c.message), c.expected);
        if (c.expected == 0) ++waiting;
        EXPECT_EQ(proc().waiting_count(), waiting);
        EXPECT_EQ(proc().get_count(), 17u);
    }
    EXPECT_GT(a_->held_bytes(), 0u);
}

// A connection that floods the processor makes another wait for one of its
// messages at a time, not behind its backlog.
TEST_F(Connection_admission, WaitingConnectionsAreServedInTurn) {
    start_with_gated_stub(1);
    constexpr Msg_num c_flood = 120;
    for (Msg_num n = 1; n <= c_flood; ++n) ASSERT_EQ(deliver_from(*a_, to_stub(msg_t::call, 1, n)), 0);
    ASSERT_TRUE(gate_.wait_for_waiters(1));
    ASSERT_EQ(deliver_from(*b_, from_other_proxy(msg_t::call, 1000)), 0);
    gate_.open();
    ASSERT_TRUE(stub_.wait_count(c_flood + 1));

    const std::vector<Seen> seen = stub_.seen();
    std::size_t position = 0;
    while (position < seen.size() && seen[position].num != 1000) ++position;
    // Before it: the message at the gate, the 17 in the pipe, and about one
    // of the flood per turn.
    EXPECT_LT(position, 22u) << "the second connection waited behind the first one's backlog";
    Msg_num last = 0;
    for (const Seen& s : seen) {
        if (s.num == 1000) continue;
        EXPECT_EQ(s.num, last + 1) << "a connection's messages left its arrival order";
        last = s.num;
    }
}

// Past the bound the relay is told to stop reading; as soon as the
// processor is back a room (c_inbox_resume_room) within the bound, the
// connection is resumed, once: after the fewest messages taken off that
// make that room, long before half the bound is free.
TEST_F(Connection_admission, PausesPastTheBoundAndResumesOnceARoomWithinIt) {
    Message_spec message = to_stub(msg_t::call);
    message.payload.assign(8 << 10, 1);
    Token sample = make_message(message);
    const std::uint64_t cost = inbox_cost(sample);
    sample.free();
    const std::uint64_t limit = 4 * c_inbox_resume_room;
    set_inbox_limit(limit);
    start_with_gated_stub(1);
    // The resumptions each message found when its handler ran: its own
    // charge and those of the messages before it have come back by then (a
    // message leaves the inbox's count as its handler is called; one
    // worker).
    std::vector<int> resumed_before;
    std::mutex seen_lock;
    stub_.hook = [&](Token t) {
        if (t.get_header_packet()->header.num == 1) gate_.wait();
        std::lock_guard<std::mutex> guard(seen_lock);
        resumed_before.push_back(reader_a_.resumed.load());
    };
    // The worker holds the first message at the gate before the rest come,
    // so nothing leaves the inbox while it fills.
    message.num = 1;
    ASSERT_EQ(deliver_from(*a_, message), 0);
    ASSERT_TRUE(gate_.wait_for_waiters(1));
    Msg_num n = 1;
    while (a_->reading() != Inbox::Reading::held) {
        message.num = ++n;
        ASSERT_EQ(deliver_from(*a_, message), 0);
        ASSERT_LT(n, 200) << "the inbox never paused";
    }
    const std::uint64_t held = a_->held_bytes();
    EXPECT_EQ(held, (n - 1) * cost) << "all but the one at the gate";
    EXPECT_EQ(reader_a_.resumed.load(), 0);
    gate_.open();
    ASSERT_TRUE(stub_.wait_count(n));
    EXPECT_TRUE(eventually([&] { return a_->held_bytes() == 0; }));
    EXPECT_EQ(a_->reading(), Inbox::Reading::on);
    EXPECT_EQ(reader_a_.resumed.load(), 1);
    // The fewest messages after the one at the gate whose charges bring the
    // inbox a room within the bound: the handler of the next one found the
    // connection resumed.
    const std::uint64_t taken = (held - (limit - c_inbox_resume_room) + cost - 1) / cost;
    std::lock_guard<std::mutex> guard(seen_lock);
    const auto first_resumed = std::find(resumed_before.begin(), resumed_before.end(), 1);
    ASSERT_NE(first_resumed, resumed_before.end());
    EXPECT_EQ(static_cast<std::uint64_t>(first_resumed - resumed_before.begin()), taken)
        << "messages taken off before the connection was resumed";
}

// A connection's loss notice passes a full pipe, but not the messages of
// its own connection that wait: the target hears of the loss last.
TEST_F(Connection_admission, LossNoticeComesAfterItsConnectionsWaitingMessages) {
    start(1);
    Test_proxy proxy;
    Gate gate;
    proxy.hook = [&](Token t) {
        if (t.get_header_packet()->header.num == 1) gate.wait();
    };
    ASSERT_EQ(register_proxy(proxy, c_stub_addr), 0);
    constexpr Msg_num c_events = 40;
    for (Msg_num n = 1; n <= c_events; ++n) ASSERT_EQ(deliver_from(*a_, to_proxy(msg_t::event, 1, n)), 0);
    ASSERT_TRUE(gate.wait_for_waiters(1));
    ASSERT_GT(proc().waiting_count(), 0u);
    Message_spec loss = to_proxy(msg_t::ctrl, c_mccr_tcp_disconnected_from_server, 0);
    loss.error = OVRA_ERR_DISCONNECTED_TCP_;
    ASSERT_EQ(deliver_from(*a_, loss), 0);
    gate.open();
    ASSERT_TRUE(proxy.wait_count(c_events + 1));
    const std::vector<Seen> seen = proxy.seen();
    EXPECT_EQ(seen.back().type, msg_t::ctrl) << "the loss notice overtook its connection's events";
    unregister_proxy(proxy);
}

}  // namespace
}  // namespace test
}  // namespace Ovra35
