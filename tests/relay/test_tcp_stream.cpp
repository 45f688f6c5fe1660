// The TCP stream protocol seen from a raw peer, byte for byte, in both roles:
// the relay as proxy side (add_client to a raw stub) and as stub side
// (add_server, a raw proxy connects).
#include "test_tcp_peer.h"

namespace {

using namespace tcp_test;

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Private_netns_environment);

class Tcp_stream : public Relay_fixture {
protected:
    void TearDown() override {
        set_session_limit(SESSION_LIMIT_);
        Relay_fixture::TearDown();
    }
};

void expect_control(const Delivered& d, msg_code_t code, ovra_err_t error, ovra_addr_t src, ovra_addr_t dst,
                    port_t gport) {
    const Packet& p = d.envelope;
    EXPECT_EQ(p.header.ver, 2u);
    EXPECT_EQ(p.header.prt, 0u);
    EXPECT_EQ(p.header.type, msg_t::ctrl);
    EXPECT_EQ(p.header.code, code);
    EXPECT_EQ(p.header.error, error);
    EXPECT_EQ(p.header.num, 0);
    EXPECT_EQ(p.header.size, 0u);
    EXPECT_EQ(p.header.limit.word, c_infinite_word);
    EXPECT_EQ(p.header.time.word, 0);
    EXPECT_EQ(p.header.gport, gport);
    EXPECT_EQ(p.src_ip, src.ip);
    EXPECT_EQ(p.src_port, src.port);
    EXPECT_EQ(p.dst_ip, dst.ip);
    EXPECT_EQ(p.dst_port, dst.port);
    EXPECT_EQ(p.mct_if, OVRA_LOCAL_HOST_);
    EXPECT_FALSE(d.has_data);
}

// Waits for the next delivered message that is not a control message.
Delivered next_message() {
    auto got = Sink::instance().wait_for([](const Delivered& d) { return d.envelope.header.type != msg_t::ctrl; });
    EXPECT_FALSE(got.empty());
    return got.empty() ? Delivered{} : got.back();
}

void expect_delivered(const Delivered& d, const Wire& w, const bytes_t& payload, ovra_addr_t src, ovra_addr_t dst) {
    const Header& h = d.envelope.header;
    EXPECT_EQ(static_cast<unsigned>(h.type), w.type);
    EXPECT_EQ(h.gport, w.gport);
    EXPECT_EQ(h.code, w.code);
    EXPECT_EQ(h.num, w.num);
    EXPECT_EQ(h.error, w.error);
    EXPECT_EQ(h.size, payload.size());
    EXPECT_EQ(d.envelope.src_ip, src.ip);
    EXPECT_EQ(d.envelope.src_port, src.port);
    EXPECT_EQ(d.envelope.dst_ip, dst.ip);
    EXPECT_EQ(d.envelope.dst_port, dst.port);
    EXPECT_EQ(d.has_data, !payload.empty());
    EXPECT_EQ(d.payload, payload);
}

bytes_t heartbeat_bytes() {
    Wire w;  // version 2, type null, gport 0, infinite limit, everything else 0
    return encode(w);
}

// The relay as proxy side: preamble, establishment, framing both ways,
// heartbeats, and the acknowledgement of replies before their payload.
TEST_F(Tcp_stream, ProxySideSpeaksTheProtocol) {
    Raw_listener stub;
    const ovra_addr_t stub_addr{OVRA_LOCAL_HOST_, stub.port()};
    ASSERT_EQ(add_client(stub_addr), 0);
    Raw_tcp conn = stub.accept_one();
    ASSERT_TRUE(conn.valid());

    // The proxy side speaks first: its own port, then the port it dialled.
    const bytes_t pre = conn.read_exact(c_preamble);
    ASSERT_EQ(pre.size(), c_preamble);
    EXPECT_NE(pre[0], 0);  // some identification text
    EXPECT_EQ(get16(&pre[1020]), conn.remote_port());
    EXPECT_EQ(get16(&pre[1022]), stub_addr.port);

    // Not established until the stub side's preamble is completely in.
    {
        Token t = make_tcp_token(msg_t::call, 9, 1, {});
        EXPECT_EQ(send_tcp_client(stub_addr, t, t.get_header_packet()), -1);
        t.free();
    }
    EXPECT_EQ(get_gate_port_of_local(stub_addr), 0);
    const port_t gate = 40001;
    ASSERT_TRUE(conn.send_bytewise(preamble(stub_addr.port, gate)));

    auto ctl = Sink::instance().wait_for([](const Delivered& d) { return is_control(d, c_mccr_tcp_connected_to_server); });
    ASSERT_EQ(ctl.size(), 1u);
    expect_control(ctl[0], c_mccr_tcp_connected_to_server, 0, stub_addr, {OVRA_LOCAL_HOST_, gate}, 0);
    EXPECT_EQ(get_gate_port_of_local(stub_addr), gate);

    // Out: header with the gate port, then exactly the payload.
    const bytes_t request = pattern(3000, 5);
    {
        Token t = make_tcp_token(msg_t::call, 9, 77, request);
        ASSERT_EQ(send_tcp_client(stub_addr, t, t.get_header_packet()), 0);
    }
    Wire out;
    bytes_t out_payload;
    ASSERT_TRUE(conn.read_message(out, out_payload));
    EXPECT_EQ(out.byte0, 0x02u);
    EXPECT_EQ(out.type, 48u);
    EXPECT_EQ(out.gport, gate);
    EXPECT_EQ(out.code, 9u);
    EXPECT_EQ(out.num, 77u);
    EXPECT_EQ(out_payload, request);

    // In, one byte at a time: a message with payload, a header-only one, a
    // heartbeat (discarded) and a null message with a payload (delivered).
    const ovra_addr_t to_local{OVRA_LOCAL_HOST_, gate};
    struct Case {
        Wire wire;
        bytes_t payload;
        bool delivered;
    };
    Wire ev;
    ev.type = 69;
    ev.code = 3;
    ev.num = 11;
    Wire down;
    down.type = 68;
    down.code = 4;
    down.num = 12;
    down.error = -5;
    Wire beat;
    Wire fat_beat;
    fat_beat.num = 13;
    const Case cases[] = {
        {ev, pattern(500, 9), true},
        {down, {}, true},
        {beat, {}, false},
        {fat_beat, pattern(5, 2), true},
    };
    for (const Case& c : cases) ASSERT_TRUE(conn.send_bytewise(message(c.wire, c.payload)));
    for (const Case& c : cases) {
        if (!c.delivered) continue;
        expect_delivered(next_message(), c.wire, c.payload, stub_addr, to_local);
    }

    // Heartbeats: one per tick on an idle connection (one whose heartbeat is
    // still queued is sending and gets none), 20 bytes each, nothing more.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(wait_until([&] { return nothing_queued(false, stub_addr); }));
        inet_interval_event();
        EXPECT_EQ(conn.read_exact(c_wire_header), heartbeat_bytes()) << "tick " << i;
    }
    EXPECT_TRUE(conn.quiet());

    // A call reply is acknowledged before its payload is read: the payload
    // is sent only after the acknowledgement has come back.
    Wire reply;
    reply.type = 49;
    reply.code = 9;
    reply.num = 77;
    reply.limit = 0x8020;
    reply.time = 0x801F;
    reply.gport = 0;
    const bytes_t reply_payload = pattern(100000, 3);
    reply.size = static_cast<std::uint32_t>(reply_payload.size());
    ASSERT_TRUE(conn.send_all(encode(reply)));
    const bytes_t ack = conn.read_exact(c_wire_header);
    Wire expected_ack = reply;
    expected_ack.type = 52;
    expected_ack.size = 0;
    EXPECT_EQ(ack, encode(expected_ack));
    ASSERT_TRUE(conn.send_all(reply_payload));
    expect_delivered(next_message(), reply, reply_payload, stub_addr, to_local);

    // A signal reply likewise; an error reply and an acknowledgement are not
    // acknowledged, and the acknowledgement is delivered like any message.
    Wire sig;
    sig.type = 33;
    sig.code = 2;
    sig.num = 5;
    ASSERT_TRUE(conn.send_all(encode(sig)));
    Wire sig_ack = sig;
    sig_ack.type = 36;
    EXPECT_EQ(conn.read_exact(c_wire_header), encode(sig_ack));
    expect_delivered(next_message(), sig, {}, stub_addr, to_local);
    Wire err;
    err.type = 50;
    err.num = 6;
    err.error = -7;
    Wire ack_in;
    ack_in.type = 52;
    ack_in.num = 8;
    ASSERT_TRUE(conn.send_all(encode(err)));
    ASSERT_TRUE(conn.send_all(encode(ack_in)));
    expect_delivered(next_message(), err, {}, stub_addr, to_local);
    expect_delivered(next_message(), ack_in, {}, stub_addr, to_local);
    EXPECT_TRUE(conn.quiet());

    // The stub side closes: 0x8008 once.
    conn.reset();
    ctl = Sink::instance().wait_for([](const Delivered& d) { return is_control(d, c_mccr_tcp_disconnected_from_server); });
    ASSERT_FALSE(ctl.empty());
    expect_control(ctl.back(), c_mccr_tcp_disconnected_from_server, OVRA_ERR_DISCONNECTED_TCP_, stub_addr,
                   {OVRA_LOCAL_HOST_, gate}, 0);
    EXPECT_EQ(count_control(ctl, c_mccr_tcp_connected_to_server), 0u);
    del_client(stub_addr);
}

// The relay as stub side: preamble, establishment, messages addressed by the
// accepted port, replies kept until acknowledged and released oldest first.
TEST_F(Tcp_stream, StubSideSpeaksTheProtocol) {
    port_t port = 0;
    ASSERT_EQ(add_server(&port), 0);
    ASSERT_NE(port, 0);
    Raw_tcp conn = Raw_tcp::connect_to(OVRA_LOCAL_HOST_, port);
    ASSERT_TRUE(conn.valid());
    const ovra_addr_t proxy{OVRA_LOCAL_HOST_, conn.local_port()};

    // The peer claims another port than the one it reached.
    const port_t claimed = static_cast<port_t>(port + 1);
    ASSERT_TRUE(conn.send_bytewise(preamble(proxy.port, claimed)));
    const bytes_t pre = conn.read_exact(c_preamble);
    ASSERT_EQ(pre.size(), c_preamble);
    EXPECT_EQ(get16(&pre[1020]), port);
    EXPECT_EQ(get16(&pre[1022]), proxy.port);

    const ovra_addr_t stub_local{OVRA_LOCAL_HOST_, port};
    auto ctl = Sink::instance().wait_for([](const Delivered& d) { return is_control(d, c_mccr_tcp_connected_from_client); });
    ASSERT_EQ(ctl.size(), 1u);
    expect_control(ctl[0], c_mccr_tcp_connected_from_client, 0, proxy, stub_local, proxy.port);

    // Requests, fed one byte at a time, reach the port the connection was
    // accepted on, whatever the preamble claimed.
    Wire call;
    call.type = 48;
    call.gport = claimed;
    call.code = 9;
    call.num = 1;
    const bytes_t request = pattern(700, 4);
    ASSERT_TRUE(conn.send_bytewise(message(call, request)));
    expect_delivered(next_message(), call, request, proxy, stub_local);

    // Three replies go out with gport 0 and are kept until acknowledged.
    for (Msg_num num = 1; num <= 3; ++num) {
        Token t = make_tcp_token(msg_t::call_return, 9, num, pattern(10 * num, num));
        t.get_header_packet()->set_to_proxy(proxy, stub_local);
        ASSERT_EQ(send_tcp_server(proxy, t, t.get_header_packet()), 0);
    }
    for (unsigned num = 1; num <= 3; ++num) {
        Wire w;
        bytes_t payload;
        ASSERT_TRUE(conn.read_message(w, payload));
        EXPECT_EQ(w.type, 49u);
        EXPECT_EQ(w.gport, 0u);
        EXPECT_EQ(w.num, num);
        EXPECT_EQ(payload, pattern(10 * num, num));
    }
    // Two acknowledgements (their fields are not compared) release the two
    // oldest; the heartbeat and the event behind them show they were read.
    Wire ack;
    ack.type = 52;
    ack.num = 999;
    Wire beat;
    Wire ev;
    ev.type = 69;
    ev.num = 4;
    ASSERT_TRUE(conn.send_all(encode(ack)));
    ASSERT_TRUE(conn.send_all(encode(ack)));
    ASSERT_TRUE(conn.send_all(encode(beat)));
    ASSERT_TRUE(conn.send_all(encode(ev)));
    expect_delivered(next_message(), ev, {}, proxy, stub_local);

    // One heartbeat per tick on this side too.
    inet_interval_event();
    EXPECT_EQ(conn.read_exact(c_wire_header), heartbeat_bytes());
    EXPECT_TRUE(conn.quiet());

    // Idle disconnection: 0x8006, then the one reply still kept comes back
    // as its cancel; then the relay ends the stream.
    inet_interval_event_at(qs_clock() + std::chrono::seconds(static_cast<long>(SESSION_LIMIT_) + 5));
    ctl = Sink::instance().wait_for([](const Delivered& d) { return d.envelope.header.type == msg_t::call_cancel; });
    ASSERT_EQ(ctl.size(), 2u);
    expect_control(ctl[0], c_mccr_tcp_disconnected_from_client, OVRA_ERR_DISCONNECTED_TCP_, proxy, stub_local,
                   proxy.port);
    const Packet& cancel = ctl[1].envelope;
    EXPECT_EQ(cancel.header.num, 3);
    EXPECT_EQ(cancel.header.error, OVRA_ERR_DISCONNECTED_TCP_);
    EXPECT_EQ(cancel.header.size, 0u);
    EXPECT_EQ(cancel.header.limit.word, c_infinite_word);
    EXPECT_EQ(cancel.src_port, proxy.port);
    EXPECT_EQ(cancel.dst_port, port);
    EXPECT_EQ(cancel.header.gport, proxy.port) << "a cancel without the gate port reaches no stub";
    EXPECT_TRUE(conn.wait_end());
    {
        Token t = make_tcp_token(msg_t::event, 9, 5, {});
        EXPECT_EQ(send_tcp_server(proxy, t, t.get_header_packet()), -1);
        t.free();
    }
    EXPECT_EQ(Sink::instance().count(), 0u);
    del_server(port);
}

// Connections served by one receive thread: each stream stops in the middle
// of headers and payloads while the others' bytes are read, and still every
// message arrives whole, on its own connection, in its order.
TEST_F(Tcp_stream, InterleavedStreamsKeepTheirBytesApart) {
    port_t port = 0;
    ASSERT_EQ(add_server(&port), 0);
    constexpr std::size_t c_conns = 4;
    constexpr unsigned c_messages = 25;
    std::vector<Raw_tcp> conns;
    for (std::size_t c = 0; c < c_conns; ++c) {
        conns.push_back(Raw_tcp::connect_to(OVRA_LOCAL_HOST_, port));
        ASSERT_TRUE(conns.back().valid());
        ASSERT_TRUE(conns.back().send_all(preamble(conns.back().local_port(), port)));
        ASSERT_EQ(conns.back().read_exact(c_preamble).size(), c_preamble);
    }
    ASSERT_TRUE(wait_until([&] { return Sink::instance().count() == c_conns; }));
    Sink::instance().clear();

    // Each connection's stream: events with payloads of varied sizes.
    auto payload_of = [](std::size_t c, unsigned i) { return pattern((i * 397 + c * 61) % 3000, unsigned(c * 31 + i)); };
    std::vector<bytes_t> streams(c_conns);
    for (std::size_t c = 0; c < c_conns; ++c)
        for (unsigned i = 0; i < c_messages; ++i) {
            Wire ev;
            ev.type = 69;
            ev.code = static_cast<unsigned>(c + 1);
            ev.num = i + 1;
            const bytes_t m = message(ev, payload_of(c, i));
            streams[c].insert(streams[c].end(), m.begin(), m.end());
        }
    // Round-robin pieces of uneven sizes, each written and given time to be
    // read before the next connection's piece.
    const std::size_t pieces[] = {7, 300, 1500, 13, 20, 4096, 1, 999};
    std::vector<std::size_t> sent(c_conns, 0);
    for (std::size_t k = 0, left = c_conns; left > 0; ++k) {
        left = 0;
        for (std::size_t c = 0; c < c_conns; ++c) {
            const std::size_t n = std::min(pieces[(k + c) % 8], streams[c].size() - sent[c]);
            if (n == 0) continue;
            ASSERT_TRUE(conns[c].send_all(bytes_t(streams[c].begin() + long(sent[c]), streams[c].begin() + long(sent[c] + n))));
            sent[c] += n;
            if (sent[c] < streams[c].size()) ++left;
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    }

    ASSERT_TRUE(wait_until([&] { return Sink::instance().count() >= c_conns * c_messages; }));
    std::vector<unsigned> next(c_conns, 1);
    for (const Delivered& d : Sink::instance().take_all()) {
        const Header& h = d.envelope.header;
        ASSERT_GE(h.code, 1u);
        ASSERT_LE(h.code, c_conns);
        const std::size_t c = h.code - 1u;
        EXPECT_EQ(d.envelope.src_port, conns[c].local_port());
        EXPECT_EQ(h.num, next[c]);
        EXPECT_EQ(d.payload, payload_of(c, next[c] - 1));
        ++next[c];
    }
    for (std::size_t c = 0; c < c_conns; ++c) EXPECT_EQ(next[c], c_messages + 1) << "connection " << c;
    conns.clear();
    del_server(port);
}

}  // namespace
