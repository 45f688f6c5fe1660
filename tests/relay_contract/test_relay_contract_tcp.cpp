// TCP of either relay against a raw peer written from the protocol tables:
// both roles byte for byte, acknowledgements, heartbeats, control messages
// refused from the network, loss and reconnection, removal, idle
// disconnection, and the end of every record.
#include <atomic>
#include <thread>

#include "relay_tcp_fixture.h"

namespace {

using namespace relay_test;

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Platform_environment);

TEST_F(Tcp, StubSideSpeaksTheProtocol) {
    ASSERT_NO_FATAL_FAILURE(establish_stub_side());

    // A request from the proxy reaches the core, named by the proxy's port.
    ASSERT_TRUE(proxy_->send_all(wire_datagram(c_kind_call, 4, 4, 2, proxy_->local_port(), c_good_code)));
    auto is_good = [](const Delivered& d) { return d.envelope.header.code == c_good_code; };
    std::vector<Delivered> got = Sink::instance().wait_for(is_good);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].envelope.header.type, msg_t::call);
    EXPECT_EQ(got[0].envelope.src_port, proxy_->local_port());
    EXPECT_EQ(got[0].envelope.dst_port, stub_port_);
    EXPECT_EQ(got[0].payload.size(), 4u);

    // A reply goes out as header and payload with gate port 0, and is kept
    // until its acknowledgement.
    Token reply = make_message(msg_t::call_return, {7, 8, 9});
    ASSERT_EQ(send_tcp_server(proxy_addr_, reply, reply.get_header_packet()), 0);
    std::vector<unsigned char> header, payload;
    ASSERT_TRUE(proxy_->receive_non_heartbeat(header, payload));
    EXPECT_EQ(header[0], 0x02);
    EXPECT_EQ(header[1], c_kind_call_return);
    EXPECT_EQ(port_at(header, 2), 0);
    EXPECT_EQ(payload, (std::vector<unsigned char>{7, 8, 9}));
    EXPECT_TRUE(wait_until([&] { return gp_memory->get_ref(reply.header_mm) == 1u; })) << "kept for its acknowledgement";
    std::vector<unsigned char> ack(header);
    ack[1] = c_kind_call_return_ack;
    std::fill(ack.begin() + 16, ack.end(), 0);  // no payload
    ASSERT_TRUE(proxy_->send_all(ack));

    // Connection events are never taken from the network; a good message
    // after one arrives alone.
    ASSERT_TRUE(proxy_->send_all(wire_datagram(c_kind_ctrl, 0, 0, 2, 0, c_mccr_tcp_disconnected_from_client)));
    ASSERT_TRUE(proxy_->send_all(wire_datagram(c_kind_ctrl_ret, 3, 3, 2, 0, 1)));
    ASSERT_TRUE(proxy_->send_all(wire_datagram(c_kind_event, 0, 0, 2, proxy_->local_port(), c_good_code)));
    got = Sink::instance().wait_for(is_good);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].envelope.header.type, static_cast<msg_t>(c_kind_event));

    // A tick sends a heartbeat to the idle connection.
    inet_interval_event();
    ASSERT_TRUE(proxy_->receive_message(header, payload));
    EXPECT_EQ(header[1], c_kind_heartbeat);
    EXPECT_EQ(port_at(header, 4), 0xFFFF);
    EXPECT_EQ(u32_at(header, 16), 0u);

    // The proxy leaves: one 0x8006; sends are refused afterwards.
    proxy_->close();
    const msg_code_t lost = c_mccr_tcp_disconnected_from_client;
    got = Sink::instance().wait_for([&](const Delivered& d) { return is_control(d, lost); });
    ASSERT_EQ(count_control(got, lost), 1u);
    EXPECT_TRUE(wait_until([&] {
        Token t = make_message(msg_t::event, {});
        const bool refused = send_tcp_server(proxy_addr_, t, t.get_header_packet()) == -1;
        if (refused) t.free();
        return refused;
    }));
    del_server(stub_port_);
    EXPECT_TRUE(wait_until([] { return records_alive() == 0; }));
    EXPECT_EQ(Sink::instance().count(), 0u) << "nothing more reported";
}

TEST_F(Tcp, ProxySideSpeaksTheProtocolAndReconnects) {
    ASSERT_NO_FATAL_FAILURE(establish_proxy_side());

    // A request carries the gate port.
    Token call = make_message(msg_t::call, {1, 2});
    ASSERT_EQ(send_tcp_client(stub_, call, call.get_header_packet()), 0);
    std::vector<unsigned char> header, payload;
    ASSERT_TRUE(stub_side_->receive_non_heartbeat(header, payload));
    EXPECT_EQ(header[1], c_kind_call);
    EXPECT_EQ(port_at(header, 2), relay_port_);
    EXPECT_EQ(payload, (std::vector<unsigned char>{1, 2}));

    // A reply is acknowledged (before its payload is read) and delivered.
    std::vector<unsigned char> reply = wire_datagram(c_kind_call_return, 3, 3, 2, 0, c_good_code);
    ASSERT_TRUE(stub_side_->send_all(reply));
    ASSERT_TRUE(stub_side_->receive_non_heartbeat(header, payload));
    EXPECT_EQ(header[1], c_kind_call_return_ack);
    EXPECT_EQ(u32_at(header, 16), 0u);
    EXPECT_EQ(port_at(header, 8), c_good_code);
    auto is_good = [](const Delivered& d) { return d.envelope.header.code == c_good_code; };
    std::vector<Delivered> got = Sink::instance().wait_for(is_good);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].envelope.header.type, msg_t::call_return);
    EXPECT_EQ(got[0].payload.size(), 3u);

    // Heartbeats are never delivered.
    ASSERT_TRUE(stub_side_->send_all(wire_datagram(c_kind_heartbeat, 0, 0)));
    ASSERT_TRUE(stub_side_->send_all(wire_datagram(c_kind_event, 0, 0, 2, 0, c_good_code)));
    got = Sink::instance().wait_for(is_good);
    ASSERT_EQ(got.size(), 1u);

    // The stub side goes: one 0x8008, then a new connection at a later tick.
    stub_side_->close();
    const msg_code_t lost = c_mccr_tcp_disconnected_from_server;
    got = Sink::instance().wait_for([&](const Delivered& d) { return is_control(d, lost); });
    ASSERT_EQ(count_control(got, lost), 1u);
    inet_interval_event();
    std::unique_ptr<Peer_tcp> again = listener_->accept_one();
    ASSERT_NE(again, nullptr) << "no reconnection";
    ASSERT_NO_FATAL_FAILURE(accept_stub_preamble(*again));

    // Removed: its loss reported once, no further attempt, every record ends.
    // The stub closes its end once the relay has closed its own, as a stub
    // does (a relay that ends a connection gracefully waits for that).
    del_client(stub_);
    EXPECT_TRUE(again->closed_by_peer());
    again->close();
    got = Sink::instance().wait_for([&](const Delivered& d) { return is_control(d, lost); });
    EXPECT_EQ(count_control(got, lost), 1u) << "a removed connection's loss was not reported";
    inet_interval_event();
    inet_interval_event();
    EXPECT_EQ(listener_->accept_one(std::chrono::milliseconds(300)), nullptr) << "a removed proxy reconnected";
    EXPECT_TRUE(wait_until([] { return records_alive() == 0; }));
    EXPECT_EQ(Sink::instance().count(), 0u) << "more was reported";
}

// The peer ends an established connection, by an orderly close or a
// reset: the core hears exactly one loss, and the record ends.
struct Loss_case {
    const char* name;
    bool stub_side;  // the relay's end: stub side (else proxy side)
    bool reset;
};

class Tcp_loss : public Tcp, public ::testing::WithParamInterface<Loss_case> {};

TEST_P(Tcp_loss, IsReportedOnceAndEndsTheRecord) {
    const Loss_case& c = GetParam();
    msg_code_t lost;
    if (c.stub_side) {
        ASSERT_NO_FATAL_FAILURE(establish_stub_side());
        lost = c_mccr_tcp_disconnected_from_client;
        if (c.reset) proxy_->reset(); else proxy_->close();
    } else {
        ASSERT_NO_FATAL_FAILURE(establish_proxy_side());
        lost = c_mccr_tcp_disconnected_from_server;
        if (c.reset) stub_side_->reset(); else stub_side_->close();
    }
    std::vector<Delivered> got = Sink::instance().wait_for([&](const Delivered& d) { return is_control(d, lost); });
    EXPECT_EQ(count_control(got, lost), 1u);
    // A second report (the tick's, say) would come by now.
    ASSERT_NO_FATAL_FAILURE(tick_and_wait(3));
    if (c.stub_side) {
        del_server(stub_port_);
    } else {
        del_client(stub_);  // the fresh record waiting to reconnect ends too
    }
    EXPECT_TRUE(wait_until([] { return records_alive() == 0; }));
    for (const Delivered& d : Sink::instance().take_all()) EXPECT_FALSE(is_control(d, lost)) << "a second loss report";
}

INSTANTIATE_TEST_SUITE_P(Ends, Tcp_loss,
                         ::testing::Values(Loss_case{"stub_side_close", true, false},
                                           Loss_case{"stub_side_reset", true, true},
                                           Loss_case{"proxy_side_close", false, false},
                                           Loss_case{"proxy_side_reset", false, true}),
                         [](const ::testing::TestParamInfo<Loss_case>& param) { return param.param.name; });

TEST_F(Tcp, NothingListeningIsRetriedUntilAListenerAppears) {
    const port_t closed = free_udp_port();
    const ovra_addr_t stub{OVRA_LOCAL_HOST_, closed};
    ASSERT_EQ(add_client(stub), 0) << "the connect fails later, not at once";
    for (int i = 0; i < 3; ++i) inet_interval_event();
    // Each attempt fails; a listener that appears is then reached.
    Peer_tcp listener;
    ASSERT_TRUE(listener.listen_at(closed));
    std::unique_ptr<Peer_tcp> conn;
    ASSERT_TRUE(wait_until([&] {
        inet_interval_event();
        conn = listener.accept_one(std::chrono::milliseconds(200));
        return conn != nullptr;
    }));
    del_client(stub);
    EXPECT_TRUE(wait_until([] { return records_alive() == 0; }));
    EXPECT_EQ(Sink::instance().count(), 0u) << "nothing reported for a connection that never stood";
    std::lock_guard<std::mutex> lock(g_udp_refs_mutex);
    EXPECT_EQ(g_udp_refs[closed], 0u) << "the UDP reference of the proxy is given back";
}

TEST_F(Tcp, RemovalWithASendStuckTowardAPeerThatDoesNotRead) {
    ASSERT_NO_FATAL_FAILURE(establish_proxy_side());
    // The stub side never reads: the connection's buffers fill and a send
    // stays posted.
    const std::vector<unsigned char> big(64 * 1024, 5);
    int queued = 0;
    for (int i = 0; i < 200; ++i) {
        Token t = make_message(msg_t::event, big);
        if (send_tcp_client(stub_, t, t.get_header_packet()) == 0)
            ++queued;
        else
            t.free();
    }
    EXPECT_GT(queued, 0);
    del_client(stub_);
    ASSERT_NO_FATAL_FAILURE(tick_past_the_closing_limit());
    EXPECT_TRUE(wait_until([] { return records_alive() == 0; })) << "a stuck send kept the record";
    const msg_code_t lost = c_mccr_tcp_disconnected_from_server;
    std::vector<Delivered> got = Sink::instance().take_all();
    EXPECT_EQ(count_control(got, lost), 1u);
    EXPECT_EQ(got.size(), 1u) << "more than the loss was reported";
}

// With linger on, closing a socket whose data has not left waits up to the
// linger time; that wait must not hold the relay's threads.
class Tcp_linger : public Tcp {
protected:
    void SetUp() override {
        Sink::instance().clear();
        initialize_memory();
        ASSERT_EQ(initialize_inet(&Sink::callback), 0);
        linger_use_ = g_client_linger_use;
        linger_time_ = g_client_linger_time;
        // As a configuration file with CLIENT_LINGER_USE=yes would set them.
        g_client_linger_use = true;
        g_client_linger_time = 5;
        ASSERT_EQ(start_inet(), 0);
    }
    void TearDown() override {
        Tcp::TearDown();
        g_client_linger_use = linger_use_;
        g_client_linger_time = linger_time_;
    }

private:
    bool linger_use_ = false;
    std::uint32_t linger_time_ = 0;
};

TEST_F(Tcp_linger, LingeringCloseDoesNotHoldTheThread) {
    ASSERT_NO_FATAL_FAILURE(establish_proxy_side());
    // The stub side does not read: data stays in the connection.
    const std::vector<unsigned char> big(64 * 1024, 5);
    for (int i = 0; i < 50; ++i) {
        Token t = make_message(msg_t::event, big);
        if (send_tcp_client(stub_, t, t.get_header_packet()) != 0) t.free();
    }
    del_client(stub_);
    // The thread goes on at once: the tick that ends the connection (with
    // its data still unsent) runs, and the record ends.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(tick_past_the_closing_limit());
    EXPECT_TRUE(wait_until([] { return records_alive() == 0; }));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 3.0);
}

// Idle connections dropped by the tick, with a limit shortened from its
// 8888 s: each is reported once, a reply still waiting for its
// acknowledgement goes back to the core as its cancel, and the proxy side
// connects again.
class Tcp_idle : public Tcp {
protected:
    void SetUp() override {
        Sink::instance().clear();
        initialize_memory();
        ASSERT_EQ(initialize_inet(&Sink::callback), 0);
        auto_disconnect_ = g_auto_disconnect;
        g_auto_disconnect = true;  // as AUTO_DISCONNECT=yes in the configuration file
        ASSERT_EQ(start_inet(), 0);
        set_session_limit(0.5);
    }
    void TearDown() override {
        Tcp::TearDown();
        set_session_limit(c_platform_session_limit);
        g_auto_disconnect = auto_disconnect_;
    }
    // Ticks until the core hears code; what it heard up to then.
    std::vector<Delivered> tick_until(msg_code_t code) {
        std::vector<Delivered> got;
        wait_until([&] {
            inet_interval_event();
            for (const Delivered& d : Sink::instance().take_all()) got.push_back(d);
            return count_control(got, code) > 0;
        });
        return got;
    }

private:
    bool auto_disconnect_ = false;
};

TEST_F(Tcp_idle, SilentConnectionsAreDroppedAndReportedOnce) {
    ASSERT_NO_FATAL_FAILURE(establish_stub_side());
    Token reply = make_message(msg_t::call_return, {1});
    ASSERT_EQ(send_tcp_server(proxy_addr_, reply, reply.get_header_packet()), 0);
    const msg_code_t stub_lost = c_mccr_tcp_disconnected_from_client;
    std::vector<Delivered> got = tick_until(stub_lost);
    EXPECT_EQ(count_control(got, stub_lost), 1u);
    std::size_t cancels = 0;
    for (const Delivered& d : got) {
        if (d.envelope.header.type != msg_t::call_cancel || d.envelope.header.error != OVRA_ERR_DISCONNECTED_TCP_) continue;
        ++cancels;
        // The connection's gate port (the proxy's TCP port): without it the
        // core would look for a proxy, and no stub would hear of the cancel.
        EXPECT_EQ(d.envelope.header.gport, proxy_addr_.port);
    }
    EXPECT_EQ(cancels, 1u) << "the unacknowledged reply goes back as its cancel";
    EXPECT_TRUE(proxy_->closed_by_peer());

    ASSERT_NO_FATAL_FAILURE(establish_proxy_side());
    const msg_code_t proxy_lost = c_mccr_tcp_disconnected_from_server;
    got = tick_until(proxy_lost);
    EXPECT_EQ(count_control(got, proxy_lost), 1u);
    std::unique_ptr<Peer_tcp> again;
    EXPECT_TRUE(wait_until([&] {
        inet_interval_event();
        again = listener_->accept_one(std::chrono::milliseconds(100));
        return again != nullptr;
    })) << "a proxy side dropped for idleness connects again";
    del_client(stub_);
    del_server(stub_port_);
    EXPECT_TRUE(wait_until([] { return records_alive() == 0; }));
    for (const Delivered& d : Sink::instance().take_all()) {
        EXPECT_FALSE(is_control(d, stub_lost)) << "a second loss report";
        EXPECT_FALSE(is_control(d, proxy_lost)) << "a second loss report";
    }
}

TEST_F(Tcp, BurstOfResetConnectsLeavesTheListenerAccepting) {
    ASSERT_EQ(add_server(&stub_port_), 0);
    for (int i = 0; i < 40; ++i) {
        Peer_tcp c;
        if (c.connect_to(OVRA_LOCAL_HOST_, stub_port_)) c.reset();
    }
    proxy_.reset(new Peer_tcp);
    ASSERT_TRUE(proxy_->connect_to(OVRA_LOCAL_HOST_, stub_port_));
    ASSERT_TRUE(proxy_->send_all(wire_preamble(proxy_->local_port(), stub_port_)));
    std::vector<unsigned char> preamble;
    ASSERT_TRUE(proxy_->receive(1024, preamble)) << "the listener stopped accepting";
    const msg_code_t code = c_mccr_tcp_connected_from_client;
    std::vector<Delivered> got = Sink::instance().wait_for(
        [&](const Delivered& d) { return is_control(d, code) && d.envelope.src_port == proxy_->local_port(); });
    ASSERT_FALSE(got.empty());
    del_server(stub_port_);
}

// finalize_inet with connections in every state: each record ends, no
// socket stays open, nothing is reported (TearDown checks the rest).
TEST_F(Tcp, FinalizeWithConnectionsInEveryState) {
    ASSERT_NO_FATAL_FAILURE(establish_stub_side());
    ASSERT_NO_FATAL_FAILURE(establish_proxy_side());
    // A proxy side connecting to nothing, one stuck sending, a connection
    // in its preamble exchange.
    ASSERT_EQ(add_client(ovra_addr_t{OVRA_LOCAL_HOST_, free_udp_port()}), 0);
    const std::vector<unsigned char> big(64 * 1024, 5);
    for (int i = 0; i < 50; ++i) {
        Token t = make_message(msg_t::event, big);
        if (send_tcp_client(stub_, t, t.get_header_packet()) != 0) t.free();
    }
    Peer_tcp silent;
    ASSERT_TRUE(silent.connect_to(OVRA_LOCAL_HOST_, stub_port_));
    Sink::instance().clear();
    stop_inet();
    finalize_inet();
    EXPECT_EQ(Sink::instance().count(), 0u);
    EXPECT_TRUE(proxy_->closed_by_peer());
    EXPECT_TRUE(stub_side_->closed_by_peer());
    Peer_tcp probe;
    EXPECT_FALSE(probe.connect_to(OVRA_LOCAL_HOST_, stub_port_)) << "the listener is still open";
    // TearDown's own finalize_inet finds nothing left.
    ASSERT_EQ(initialize_inet(&Sink::callback), 0);
}

}  // namespace
