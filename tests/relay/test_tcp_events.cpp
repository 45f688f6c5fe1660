// Connection events of the TCP relay: control messages once per event, loss
// with queued requests, reconnection, removal, and idle disconnection at the
// session limit.
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include "holding_core.h"
#include "test_tcp_peer.h"

namespace {

using namespace tcp_test;

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Private_netns_environment);

class Tcp_events : public Relay_fixture {
protected:
    void TearDown() override {
        set_session_limit(c_default_session_limit);
        g_auto_disconnect = true;
        Relay_fixture::TearDown();
    }
};

bool in_retry_table(ovra_addr_t stub) {
    std::lock_guard<Relay_mutex> lock(g_client_lock);
    return g_connect_fail_map.count(stub) != 0;
}

// Connects the relay as proxy side to a raw stub and completes the preamble.
Raw_tcp establish_proxy_side(const Raw_listener& stub, ovra_addr_t stub_addr, port_t gate) {
    Raw_tcp conn = stub.accept_one();
    EXPECT_TRUE(conn.valid());
    EXPECT_EQ(conn.read_exact(c_preamble).size(), c_preamble);
    EXPECT_TRUE(conn.send_all(preamble(stub_addr.port, gate)));
    auto got = Sink::instance().wait_for([](const Delivered& d) { return is_control(d, c_mccr_tcp_connected_to_server); });
    EXPECT_EQ(count_control(got, c_mccr_tcp_connected_to_server), 1u);
    return conn;
}

TEST_F(Tcp_events, LostConnectionFailsQueuedRequestsAndReconnectsAtTheNextTick) {
    Raw_listener stub;
    const ovra_addr_t stub_addr{OVRA_LOCAL_HOST_, stub.port()};
    ASSERT_EQ(add_client(stub_addr), 0);
    Raw_tcp conn = establish_proxy_side(stub, stub_addr, 41000);

    // The raw stub reads nothing: big requests pile up in the relay's queue.
    constexpr Msg_num c_requests = 12;
    const bytes_t big = pattern(4 << 20, 1);
    for (Msg_num num = 1; num <= c_requests; ++num) {
        Token t = make_tcp_token(msg_t::call, 9, num, big);
        t.get_header_packet()->set_to_stub({OVRA_LOCAL_HOST_, 555}, stub_addr);
        ASSERT_EQ(send_tcp_client(stub_addr, t, t.get_header_packet()), 0);
    }
    conn.abort();

    // 0x8008 first, then one call_error_return for each request that had not
    // left completely: a contiguous run ending with the last.
    auto got = Sink::instance().wait_for([](const Delivered& d) {
        return d.envelope.header.type == msg_t::call_error_return && d.envelope.header.num == c_requests;
    });
    ASSERT_FALSE(got.empty());
    ASSERT_TRUE(is_control(got[0], c_mccr_tcp_disconnected_from_server));
    EXPECT_EQ(got[0].envelope.header.error, OVRA_ERR_DISCONNECTED_TCP_);
    ASSERT_GE(got.size(), 2u);
    const unsigned first = got[1].envelope.header.num;
    EXPECT_GE(first, 1u);
    for (std::size_t i = 1; i < got.size(); ++i) {
        const Packet& p = got[i].envelope;
        EXPECT_EQ(p.header.type, msg_t::call_error_return);
        EXPECT_EQ(p.header.num, first + i - 1);
        EXPECT_EQ(p.header.error, OVRA_ERR_NOT_CONNECTED_TCP_);
        EXPECT_EQ(p.header.size, 0u);
        EXPECT_FALSE(got[i].has_data);
        // Back from the stub as its reply would have come.
        EXPECT_EQ(p.src_ip, stub_addr.ip);
        EXPECT_EQ(p.src_port, stub_addr.port);
        EXPECT_EQ(p.dst_port, 555);
    }
    EXPECT_EQ(count_control(got, c_mccr_tcp_disconnected_from_server), 1u);

    // The stub still listens: the next tick connects again.
    ASSERT_TRUE(wait_until([&] { return in_retry_table(stub_addr); }));
    EXPECT_EQ(get_gate_port_of_local(stub_addr), 0);
    inet_interval_event();
    Raw_tcp again = establish_proxy_side(stub, stub_addr, 41001);
    EXPECT_EQ(get_gate_port_of_local(stub_addr), 41001);
    del_client(stub_addr);
}

TEST_F(Tcp_events, ReconnectsOnTheFirstTickAfterTheStubListens) {
    const port_t port = free_tcp_port();
    const ovra_addr_t stub_addr{OVRA_LOCAL_HOST_, port};
    ASSERT_EQ(add_client(stub_addr), 0);
    // Refused: the attempt lands in the retry table; each tick tries again.
    ASSERT_TRUE(wait_until([&] { return in_retry_table(stub_addr); }));
    inet_interval_event();
    ASSERT_TRUE(wait_until([&] { return in_retry_table(stub_addr); }));
    EXPECT_EQ(Sink::instance().count(), 0u);

    Raw_listener stub(port);
    inet_interval_event();
    Raw_tcp conn = establish_proxy_side(stub, stub_addr, 42000);
    del_client(stub_addr);
    EXPECT_TRUE(conn.wait_end());
}

// A proxy removed before its connection is established never reports it,
// whether it is still connecting or already in the preamble exchange.
TEST_F(Tcp_events, RemovedWhileConnectingNeverReportsTheConnection) {
    Raw_listener stub;
    const ovra_addr_t stub_addr{OVRA_LOCAL_HOST_, stub.port()};
    ASSERT_EQ(add_client(stub_addr), 0);
    Raw_tcp conn = stub.accept_one();
    ASSERT_TRUE(conn.valid());
    ASSERT_EQ(conn.read_exact(c_preamble).size(), c_preamble);
    del_client(stub_addr);
    // The stub side's preamble comes too late: the relay has let go.
    conn.send_all(preamble(stub_addr.port, 43000));
    EXPECT_TRUE(conn.wait_end());
    Token t = make_tcp_token(msg_t::call, 9, 1, {});
    EXPECT_EQ(send_tcp_client(stub_addr, t, t.get_header_packet()), -1);
    t.free();
    // Removed: no reconnection either.
    inet_interval_event();
    EXPECT_FALSE(stub.pending());
    EXPECT_EQ(Sink::instance().count(), 0u);
}

// A removed proxy's connection is out of the table at once: sends get -1, a
// new proxy for the same stub gets a connection of its own, and the old
// connection, wound down behind it, reports nothing for the new one.
TEST_F(Tcp_events, NewRecordReplacesOneBeingRemoved) {
    Raw_listener stub;
    const ovra_addr_t stub_addr{OVRA_LOCAL_HOST_, stub.port()};
    ASSERT_EQ(add_client(stub_addr), 0);
    Raw_tcp old_conn = establish_proxy_side(stub, stub_addr, 44000);

    del_client(stub_addr);
    Token t = make_tcp_token(msg_t::call, 9, 1, {});
    EXPECT_EQ(send_tcp_client(stub_addr, t, t.get_header_packet()), -1);
    EXPECT_EQ(get_gate_port_of_local(stub_addr), 0);
    // The old connection is half-closed: the raw stub sees the end.
    EXPECT_TRUE(old_conn.wait_end());

    ASSERT_EQ(add_client(stub_addr), 0);
    Raw_tcp new_conn = establish_proxy_side(stub, stub_addr, 44001);
    old_conn.reset();
    ASSERT_EQ(send_tcp_client(stub_addr, t, t.get_header_packet()), 0);
    Wire w;
    bytes_t payload;
    ASSERT_TRUE(new_conn.read_message(w, payload));
    EXPECT_EQ(w.gport, 44001u);
    // A message from the new connection arrives; no 0x8008 came before it.
    Wire ev;
    ev.type = 69;
    ASSERT_TRUE(new_conn.send_all(encode(ev)));
    auto got = Sink::instance().wait_for([](const Delivered& d) { return d.envelope.header.type == msg_t::event; });
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(count_control(got, c_mccr_tcp_disconnected_from_server), 0u);
    del_client(stub_addr);
}

// Idle disconnection: a connection whose last receipt is exactly the limit
// old gets a heartbeat; one a moment older is disconnected when
// AUTO_DISCONNECT is on, and left alone (no heartbeat) when it is off.
struct Idle_case {
    const char* name;
    bool stub_side;
    bool auto_disconnect;
};

class Tcp_idle : public Tcp_events, public ::testing::WithParamInterface<Idle_case> {};

TEST_P(Tcp_idle, DisconnectsAtTheLimitAndNotBefore) {
    const Idle_case c = GetParam();
    g_auto_disconnect = c.auto_disconnect;
    set_session_limit(30.0);  // shortened; the tick is driven with chosen times
    const auto limit = std::chrono::seconds(30);

    Raw_listener stub;
    const ovra_addr_t stub_addr{OVRA_LOCAL_HOST_, stub.port()};
    port_t port = 0;
    Raw_tcp conn;
    if (c.stub_side) {
        ASSERT_EQ(add_server(&port), 0);
        conn = establish_stub_side(port);
    } else {
        ASSERT_EQ(add_client(stub_addr), 0);
        conn = establish_proxy_side(stub, stub_addr, 45000);
    }

    // The last receipt lies between before and after.
    const qs_clock_t before = qs_clock();
    Wire ev;
    ev.type = 69;
    ev.gport = c.stub_side ? port : 0;
    ASSERT_TRUE(conn.send_all(encode(ev)));
    ASSERT_FALSE(Sink::instance().wait_for([](const Delivered& d) { return d.envelope.header.type == msg_t::event; }).empty());
    const qs_clock_t after = qs_clock();

    // Exactly at the limit: still alive, one heartbeat.
    inet_interval_event_at(before + limit);
    Wire beat;
    EXPECT_EQ(conn.read_exact(c_wire_header), encode(beat));
    EXPECT_TRUE(conn.quiet());
    EXPECT_EQ(Sink::instance().count(), 0u);

    // Past the limit.
    inet_interval_event_at(after + limit + std::chrono::milliseconds(1));
    const msg_code_t lost = c.stub_side ? c_mccr_tcp_disconnected_from_client : c_mccr_tcp_disconnected_from_server;
    if (c.auto_disconnect) {
        auto got = Sink::instance().wait_for([&](const Delivered& d) { return is_control(d, lost); });
        EXPECT_EQ(count_control(got, lost), 1u);
        EXPECT_TRUE(conn.wait_end());
        if (!c.stub_side) {
            // Reconnected by the next tick (or by the disconnecting tick
            // itself, when the loss was handled before its retry step).
            ASSERT_TRUE(wait_until([&] {
                std::lock_guard<Relay_mutex> lock(g_client_lock);
                return g_connect_fail_map.count(stub_addr) != 0 || g_connect_map.count(stub_addr) != 0;
            }));
            inet_interval_event();
            Raw_tcp again = establish_proxy_side(stub, stub_addr, 45001);
        }
    } else {
        // No heartbeat, no disconnection: the connection still carries messages.
        EXPECT_TRUE(conn.quiet());
        Token t = make_tcp_token(msg_t::event, 9, 3, pattern(10));
        const ovra_err_t sent = c.stub_side ? send_tcp_server({OVRA_LOCAL_HOST_, conn.local_port()}, t, t.get_header_packet())
                                            : send_tcp_client(stub_addr, t, t.get_header_packet());
        ASSERT_EQ(sent, 0);
        Wire w;
        bytes_t payload;
        ASSERT_TRUE(conn.read_message(w, payload));
        EXPECT_EQ(w.num, 3u);
        EXPECT_EQ(Sink::instance().count(), 0u);
    }
    if (c.stub_side) {
        del_server(port);
    } else {
        del_client(stub_addr);
    }
}

INSTANTIATE_TEST_SUITE_P(Sides, Tcp_idle,
                         ::testing::Values(Idle_case{"ProxyAuto", false, true}, Idle_case{"ProxyKept", false, false},
                                           Idle_case{"StubAuto", true, true}, Idle_case{"StubKept", true, false}),
                         [](const ::testing::TestParamInfo<Idle_case>& i) { return std::string(i.param.name); });

// A proxy removed right after the tick found its connection idle is not
// connected again: the idle loss and the removal cannot interleave.
TEST_F(Tcp_events, ProxyRemovedRightAfterItsIdleDisconnectionStaysRemoved) {
    set_session_limit(30.0);
    Raw_listener stub;
    const ovra_addr_t stub_addr{OVRA_LOCAL_HOST_, stub.port()};
    ASSERT_EQ(add_client(stub_addr), 0);
    Raw_tcp conn = establish_proxy_side(stub, stub_addr, 45100);
    inet_interval_event_at(qs_clock() + std::chrono::seconds(31));
    del_client(stub_addr);
    EXPECT_TRUE(conn.wait_end());
    // A connect the same tick began before the removal ends with it.
    if (stub.pending()) {
        EXPECT_TRUE(stub.accept_one().wait_end());
    }
    // The stream has ended: the record is gone, and nothing replaced it.
    {
        std::lock_guard<Relay_mutex> lock(g_client_lock);
        EXPECT_EQ(g_connect_map.count(stub_addr) + g_connect_fail_map.count(stub_addr) +
                      g_establish_client_map.count(stub_addr),
                  0u);
    }
    inet_interval_event();
    EXPECT_FALSE(stub.pending());
}

// A stub-side connection reports its end once, however it ends, and the
// reply it sent and never had acknowledged comes back as its cancel, once.
struct End_case {
    const char* name;
    bool reset;  // the peer resets instead of closing
};

class Tcp_stub_end : public Tcp_events, public ::testing::WithParamInterface<End_case> {};

TEST_P(Tcp_stub_end, ReportsTheLossOnce) {
    port_t port = 0;
    ASSERT_EQ(add_server(&port), 0);
    Raw_tcp conn = establish_stub_side(port);
    const ovra_addr_t proxy{OVRA_LOCAL_HOST_, conn.local_port()};
    // A reply is in flight, never acknowledged.
    Token t = make_tcp_token(msg_t::call_return, 9, 1, pattern(100));
    ASSERT_EQ(send_tcp_server(proxy, t, t.get_header_packet()), 0);
    Wire w;
    bytes_t payload;
    ASSERT_TRUE(conn.read_message(w, payload));
    if (GetParam().reset) {
        conn.abort();
    } else {
        shutdown(conn.fd(), SHUT_WR);
        EXPECT_TRUE(conn.wait_end());
    }
    // The loss (from the receive side) and the cancel (from the end of the
    // record, which may be the send thread's) come in either order.
    std::vector<Delivered> got;
    ASSERT_TRUE(wait_until([&] {
        for (const Delivered& d : Sink::instance().take_all()) got.push_back(d);
        return got.size() >= 2;
    }));
    ASSERT_EQ(got.size(), 2u);
    const bool loss_first = is_control(got[0], c_mccr_tcp_disconnected_from_client);
    const Packet& loss = got[loss_first ? 0 : 1].envelope;
    const Packet& cancel = got[loss_first ? 1 : 0].envelope;
    EXPECT_EQ(loss.header.type, msg_t::ctrl);
    EXPECT_EQ(loss.header.code, c_mccr_tcp_disconnected_from_client);
    EXPECT_EQ(loss.header.error, OVRA_ERR_DISCONNECTED_TCP_);
    EXPECT_EQ(loss.src_port, proxy.port);
    EXPECT_EQ(loss.dst_port, port);
    EXPECT_EQ(cancel.header.type, msg_t::call_cancel);
    EXPECT_EQ(cancel.header.num, 1);
    EXPECT_EQ(cancel.header.error, OVRA_ERR_DISCONNECTED_TCP_);
    EXPECT_EQ(cancel.header.gport, proxy.port);
    Token u = make_tcp_token(msg_t::event, 9, 2, {});
    EXPECT_EQ(send_tcp_server(proxy, u, u.get_header_packet()), -1);
    u.free();
    inet_interval_event();
    EXPECT_EQ(Sink::instance().count(), 0u);
    del_server(port);
}

INSTANTIATE_TEST_SUITE_P(Ends, Tcp_stub_end, ::testing::Values(End_case{"Close", false}, End_case{"Reset", true}),
                         [](const ::testing::TestParamInfo<End_case>& i) { return std::string(i.param.name); });

// A connection whose messages the core holds at the bound (so that the
// relay reads nothing more of it) is reset by its peer. What its socket had
// received by then came before the reset, and the system keeps it readable:
// it reaches the core, in order, once the core takes the held messages off,
// and the loss comes after it. Either side.
using Tcp_held = Holding<Relay_fixture>;

TEST_F(Tcp_held, ResetConnectionDeliversWhatItsSocketHoldsBeforeItsLoss) {
    // Numbered messages of 4 KiB, twice the bound: the rest waits in the
    // relay's socket, whose buffer has room for it.
    constexpr unsigned c_messages = 2 * c_limit / 4096;
    for (const bool stub_side : {true, false}) {
        SCOPED_TRACE(stub_side ? "stub side" : "proxy side");
        Holding_core& core = Holding_core::instance();
        core.clear();
        port_t port = 0;
        Raw_listener stub;
        Connection c;
        if (stub_side) {
            ASSERT_EQ(add_server(&port), 0);
            c = connect_stub_side(port);
        } else {
            c = connect_proxy_side(stub);
        }
        set_relay_receive_buffer(stub_side, c.key, 1 << 20);
        // A reliable update toward the stub, an event toward the proxy.
        const std::uint8_t type = stub_side ? 86 : 69;
        const std::uint16_t gport = stub_side ? c.peer.local_port() : 0;
        for (unsigned num = 1; num <= c_messages; ++num) {
            bytes_t m = wire_datagram(type, 4096, 4096, 2, gport, 9);
            m[10] = static_cast<unsigned char>(num);
            m[11] = static_cast<unsigned char>(num >> 8);
            ASSERT_TRUE(c.peer.send_all(m));
        }
        ASSERT_TRUE(core.wait_for([&] { return core.paused_locked(); }));
        // Every byte the peer sent is in the relay's socket (acknowledged),
        // and messages wait there unread.
        ASSERT_TRUE(wait_until([&] {
            int unacknowledged = 0;
            return ioctl(c.peer.fd(), SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0;
        }));
        ASSERT_GE(relay_unread(stub_side, c.key), 4096);
        c.peer.abort();
        ASSERT_TRUE(wait_until([&] { return relay_end_closed(stub_side, c.key); }));

        const msg_code_t lost = stub_side ? c_mccr_tcp_disconnected_from_client : c_mccr_tcp_disconnected_from_server;
        std::vector<Delivered> got;
        std::size_t delivered_at_loss = 0;
        ASSERT_TRUE(wait_until([&] {
            core.release_all();  // again whenever the relay has held it at the bound
            for (const Delivered& d : Sink::instance().take_all()) {
                if (is_control(d, lost) && got.empty()) delivered_at_loss = core.delivered();
                if (is_control(d, lost)) got.push_back(d);
            }
            return !got.empty();
        }));
        EXPECT_EQ(delivered_at_loss, c_messages) << "messages delivered before the loss";
        const std::vector<unsigned> nums = core.numbers();
        ASSERT_EQ(nums.size(), c_messages);
        for (unsigned i = 0; i < c_messages; ++i) ASSERT_EQ(nums[i], i + 1) << "at " << i;
        core.release_all();
        if (stub_side) {
            del_server(port);
        } else {
            del_client(c.key);
        }
    }
}

}  // namespace

namespace {

using namespace tcp_test;

// A receive callback that withdraws every call reply on the spot, sending
// the cancel back over the same connection from inside the callback, as the
// core does for a reply nobody waits for any more. The relay holds none of
// its locks while it delivers, so this cannot deadlock.
ovra_err_t withdraw_replies(Token token, Packet* p, Inbox* from) {
    if (p->header.type == msg_t::call_return) {
        Token cancel;
        cancel.alloc_header_force();
        Packet* c = cancel.get_header_packet();
        std::memcpy(static_cast<void*>(c), p, sizeof(Packet));
        c->backward_error_switch(OVRA_ERR_REMOTE_TIMEOUT_);
        if (send_tcp_client(c->get_dst_addr(), cancel, c) != 0) cancel.free();
    }
    return Sink::callback(token, p, from);
}

class Tcp_withdrawal : public ::testing::Test {
protected:
    void SetUp() override {
        Sink::instance().clear();
        initialize_memory();
        ASSERT_EQ(initialize_inet(&withdraw_replies), 0);
        ASSERT_EQ(start_inet(), 0);
    }
    void TearDown() override {
        stop_inet();
        finalize_inet();
        EXPECT_EQ(gp_memory->get_alloc_total(), 0u);
        finalize_memory();
        Sink::instance().clear();
    }
};

TEST_F(Tcp_withdrawal, ReplyWithdrawnFromTheReceiveCallback) {
    Raw_listener stub;
    const ovra_addr_t stub_addr{OVRA_LOCAL_HOST_, stub.port()};
    ASSERT_EQ(add_client(stub_addr), 0);
    Raw_tcp conn = stub.accept_one();
    ASSERT_EQ(conn.read_exact(c_preamble).size(), c_preamble);
    ASSERT_TRUE(conn.send_all(preamble(stub_addr.port, 48000)));
    ASSERT_FALSE(
        Sink::instance().wait_for([](const Delivered& d) { return is_control(d, c_mccr_tcp_connected_to_server); }).empty());

    for (unsigned num = 1; num <= 20; ++num) {
        Wire reply;
        reply.type = 49;
        reply.num = num;
        reply.code = 9;
        ASSERT_TRUE(conn.send_all(message(reply, pattern(num * 100, num))));
        // First the acknowledgement, then the withdrawal.
        Wire w;
        bytes_t payload;
        ASSERT_TRUE(conn.read_message(w, payload));
        EXPECT_EQ(w.type, 52u);
        EXPECT_EQ(w.num, num);
        ASSERT_TRUE(conn.read_message(w, payload));
        EXPECT_EQ(w.type, 51u);
        EXPECT_EQ(w.num, num);
        EXPECT_EQ(w.gport, 48000u);
        EXPECT_EQ(w.error, OVRA_ERR_REMOTE_TIMEOUT_);
        EXPECT_EQ(w.limit, c_infinite_word);
    }
    del_client(stub_addr);
}

}  // namespace

namespace {

using namespace tcp_test;

using Tcp_stuck_connect = Tcp_events;

// The id of the pending record for the stub (ids are never reused), 0 for none.
std::uint64_t pending_record(ovra_addr_t stub) {
    std::lock_guard<Relay_mutex> lock(g_client_lock);
    auto it = g_connect_map.find(stub);
    return it == g_connect_map.end() ? 0 : it->second->id;
}

// A connect still in progress at the limit is abandoned and tried afresh.
TEST_F(Tcp_stuck_connect, HandshakeNeverCompleting) {
    Raw_listener full(0, 0);  // backlog 0: one connection fills the queue
    Raw_tcp filler = Raw_tcp::connect_to(OVRA_LOCAL_HOST_, full.port());
    const ovra_addr_t stub{OVRA_LOCAL_HOST_, full.port()};
    const qs_clock_t start = qs_clock();  // the attempt starts later
    ASSERT_EQ(add_client(stub), 0);
    ASSERT_TRUE(wait_until([&] { return pending_record(stub) != 0; }));
    const std::uint64_t first = pending_record(stub);
    inet_interval_event_at(start + std::chrono::seconds(static_cast<long>(c_default_session_limit) - 1));
    EXPECT_EQ(pending_record(stub), first);  // not yet
    inet_interval_event_at(qs_clock() + std::chrono::seconds(static_cast<long>(c_default_session_limit) + 5));
    // Ended, and the same tick's retry made a new attempt.
    EXPECT_NE(pending_record(stub), first);
    EXPECT_NE(pending_record(stub), 0u);
    EXPECT_EQ(Sink::instance().count(), 0u);
    del_client(stub);
}

// A stub side that accepts and never sends its preamble is given up at the
// limit too; the next attempt opens a new connection.
TEST_F(Tcp_stuck_connect, PreambleNeverArriving) {
    Raw_listener mute;
    const ovra_addr_t stub{OVRA_LOCAL_HOST_, mute.port()};
    ASSERT_EQ(add_client(stub), 0);
    Raw_tcp first = mute.accept_one();
    ASSERT_EQ(first.read_exact(c_preamble).size(), c_preamble);
    inet_interval_event_at(qs_clock() + std::chrono::seconds(static_cast<long>(c_default_session_limit) + 5));
    EXPECT_TRUE(first.wait_end());
    Raw_tcp second = mute.accept_one();
    ASSERT_TRUE(second.valid());
    EXPECT_EQ(second.read_exact(c_preamble).size(), c_preamble);
    EXPECT_EQ(Sink::instance().count(), 0u);
    del_client(stub);
    EXPECT_TRUE(second.wait_end());
}

}  // namespace
