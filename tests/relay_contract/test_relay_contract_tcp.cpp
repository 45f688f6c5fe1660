// TCP of either relay against a raw peer written from the protocol tables:
// both roles byte for byte (fields cut at every place, streams of several
// connections interleaved), acknowledgements, heartbeats, control messages
// refused from the network, loss and reconnection, removal, idle
// disconnection, and the end of every record.
#include <atomic>
#include <thread>

#include "relay_tcp_fixture.h"

namespace {

using namespace relay_test;

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Platform_environment);

// A connection event as the relay reports it: a header of its own, no
// payload.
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

// The next delivered message that is not a connection event.
Delivered next_message() {
    auto got = Sink::instance().wait_for([](const Delivered& d) { return d.envelope.header.type != msg_t::ctrl; });
    EXPECT_FALSE(got.empty());
    return got.empty() ? Delivered{} : got.back();
}

// A message delivered as the peer wrote it, named by the connection's ends.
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

// A heartbeat: version 2, kind 0, gate port 0, infinite limit, everything
// else 0.
bytes_t heartbeat_bytes() { return encode(Wire{}); }

// The relay as stub side: preamble, establishment, messages addressed by the
// accepted port, replies kept until acknowledged and released oldest first,
// connection events refused from the network, heartbeats, and idle
// disconnection with the reply still kept coming back as its cancel.
TEST_F(Tcp, StubSideSpeaksTheProtocol) {
    ASSERT_EQ(add_server(&stub_port_), 0);
    ASSERT_NE(stub_port_, 0);
    proxy_.reset(new Peer_tcp);
    ASSERT_TRUE(proxy_->connect_to(OVRA_LOCAL_HOST_, stub_port_));
    const ovra_addr_t proxy{OVRA_LOCAL_HOST_, proxy_->local_port()};

    // The peer claims another port than the one it reached; the preamble
    // comes one byte at a time.
    const port_t claimed = static_cast<port_t>(stub_port_ + 1);
    ASSERT_TRUE(proxy_->send_bytewise(wire_preamble(proxy.port, claimed)));
    bytes_t pre;
    ASSERT_TRUE(proxy_->receive(1024, pre));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pre.data())), c_identification);
    EXPECT_EQ(port_at(pre, 1020), stub_port_) << "the stub side's own port";
    EXPECT_EQ(port_at(pre, 1022), proxy.port) << "the proxy side's TCP port";

    const ovra_addr_t stub_local{OVRA_LOCAL_HOST_, stub_port_};
    auto ctl = Sink::instance().wait_for([](const Delivered& d) { return is_control(d, c_mccr_tcp_connected_from_client); });
    ASSERT_EQ(ctl.size(), 1u);
    expect_control(ctl[0], c_mccr_tcp_connected_from_client, 0, proxy, stub_local, proxy.port);

    // Requests, fed one byte at a time, reach the port the connection was
    // accepted on, whatever the preamble claimed.
    Wire call;
    call.type = c_kind_call;
    call.gport = claimed;
    call.code = 9;
    call.num = 1;
    const bytes_t request = pattern(700, 4);
    ASSERT_TRUE(proxy_->send_bytewise(message(call, request)));
    expect_delivered(next_message(), call, request, proxy, stub_local);

    // Three replies go out with gate port 0 and are kept until acknowledged.
    std::vector<Token> replies;
    for (Msg_num num = 1; num <= 3; ++num) {
        Token t = make_message(msg_t::call_return, pattern(10 * num, num), 9);
        t.get_header_packet()->header.num = num;
        t.get_header_packet()->set_to_proxy(proxy, stub_local);
        replies.push_back(t);
        ASSERT_EQ(send_tcp_server(proxy, t, t.get_header_packet()), 0);
    }
    for (unsigned num = 1; num <= 3; ++num) {
        bytes_t header, payload;
        ASSERT_TRUE(proxy_->receive_non_heartbeat(header, payload));
        const Wire w = decode(header.data());
        EXPECT_EQ(w.byte0, 0x02u);
        EXPECT_EQ(w.type, c_kind_call_return);
        EXPECT_EQ(w.gport, 0u);
        EXPECT_EQ(w.num, num);
        EXPECT_EQ(payload, pattern(10 * num, num));
    }
    for (const Token& t : replies)
        EXPECT_TRUE(wait_until([&] { return gp_memory->get_ref(t.header_mm) == 1u; })) << "kept for its acknowledgement";

    // Two acknowledgements (their fields are not compared) release the two
    // oldest. Connection events are never taken from the network. The
    // heartbeat and the event behind them show that all was read; the event
    // arrives alone.
    Wire ack;
    ack.type = c_kind_call_return_ack;
    ack.num = 999;
    Wire ev;
    ev.type = c_kind_event;
    ev.code = c_good_code;
    ev.num = 4;
    for (const bytes_t& m : {encode(ack), encode(ack), wire_datagram(c_kind_ctrl, 0, 0, 2, 0, c_mccr_tcp_disconnected_from_client),
                             wire_datagram(c_kind_ctrl_ret, 3, 3, 2, 0, 1), heartbeat_bytes(), encode(ev)})
        ASSERT_TRUE(proxy_->send_all(m));
    auto got = Sink::instance().wait_for([](const Delivered& d) { return d.envelope.header.code == c_good_code; });
    ASSERT_EQ(got.size(), 1u) << "something besides the event was delivered";
    expect_delivered(got[0], ev, {}, proxy, stub_local);

    // One heartbeat per tick on an idle connection, 20 bytes, nothing more.
    ASSERT_TRUE(wait_until([&] { return nothing_queued(true, proxy); }));
    inet_interval_event();
    bytes_t beat;
    ASSERT_TRUE(proxy_->receive(c_wire_header, beat));
    EXPECT_EQ(beat, heartbeat_bytes());
    EXPECT_TRUE(proxy_->quiet());

    // Idle disconnection: 0x8006, then the one reply still kept comes back
    // as its cancel; then the relay ends the stream and refuses sends.
    Idle_disconnection idle(0.05);
    ctl = tick_until([](const Delivered& d) { return d.envelope.header.type == msg_t::call_cancel; });
    ASSERT_EQ(ctl.size(), 2u);
    expect_control(ctl[0], c_mccr_tcp_disconnected_from_client, OVRA_ERR_DISCONNECTED_TCP_, proxy, stub_local,
                   proxy.port);
    const Packet& cancel = ctl[1].envelope;
    EXPECT_EQ(cancel.header.num, 3);
    EXPECT_EQ(cancel.header.error, OVRA_ERR_DISCONNECTED_TCP_);
    EXPECT_EQ(cancel.header.size, 0u);
    EXPECT_EQ(cancel.header.limit.word, c_infinite_word);
    EXPECT_EQ(cancel.src_port, proxy.port);
    EXPECT_EQ(cancel.dst_port, stub_port_);
    EXPECT_EQ(cancel.header.gport, proxy.port) << "a cancel without the gate port reaches no stub";
    EXPECT_TRUE(proxy_->closed_by_peer());
    Token late = make_message(msg_t::event, {});
    expect_refused(send_tcp_server(proxy, late, late.get_header_packet()), late);
    del_server(stub_port_);
    EXPECT_TRUE(wait_until([] { return records_alive() == 0; }));
    EXPECT_EQ(Sink::instance().count(), 0u) << "more was reported";
}

// The relay as proxy side: preamble, establishment only once the stub's
// preamble is in, framing both ways, heartbeats, the acknowledgement of
// replies before their payload; the stub side's loss, the connection again
// at a later tick, and removal.
TEST_F(Tcp, ProxySideSpeaksTheProtocolAndReconnects) {
    ASSERT_NO_FATAL_FAILURE(dial_stub(listener_, stub_, stub_side_));

    // The proxy side speaks first: its own port, then the port it dialled.
    bytes_t pre;
    ASSERT_TRUE(stub_side_->receive(1024, pre));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pre.data())), c_identification);
    EXPECT_EQ(port_at(pre, 1020), stub_side_->remote_port());
    EXPECT_EQ(port_at(pre, 1022), stub_.port);

    // Not established until the stub side's preamble is completely in; the
    // gate port is the one that preamble names.
    {
        Token t = make_message(msg_t::call, {});
        expect_refused(send_tcp_client(stub_, t, t.get_header_packet()), t);
    }
    EXPECT_EQ(get_gate_port_of_local(stub_), 0);
    const port_t gate = 40001;
    ASSERT_TRUE(stub_side_->send_bytewise(wire_preamble(stub_.port, gate)));
    auto ctl = Sink::instance().wait_for([](const Delivered& d) { return is_control(d, c_mccr_tcp_connected_to_server); });
    ASSERT_EQ(ctl.size(), 1u);
    const ovra_addr_t to_local{OVRA_LOCAL_HOST_, gate};
    expect_control(ctl[0], c_mccr_tcp_connected_to_server, 0, stub_, to_local, 0);
    EXPECT_EQ(get_gate_port_of_local(stub_), gate);

    // Out: a header with the gate port, then exactly the payload.
    const bytes_t request = pattern(3000, 5);
    {
        Token t = make_message(msg_t::call, request, 9);
        t.get_header_packet()->header.num = 77;
        ASSERT_EQ(send_tcp_client(stub_, t, t.get_header_packet()), 0);
    }
    bytes_t header, payload;
    ASSERT_TRUE(stub_side_->receive_message(header, payload));
    const Wire out = decode(header.data());
    EXPECT_EQ(out.byte0, 0x02u);
    EXPECT_EQ(out.type, c_kind_call);
    EXPECT_EQ(out.gport, gate);
    EXPECT_EQ(out.code, 9u);
    EXPECT_EQ(out.num, 77u);
    EXPECT_EQ(payload, request);

    // In, one byte at a time: a message with payload, a header-only one, a
    // heartbeat (never delivered) and a kind-0 message with a payload
    // (delivered).
    struct Case {
        Wire wire;
        bytes_t payload;
        bool delivered;
    };
    Wire ev;
    ev.type = c_kind_event;
    ev.code = 3;
    ev.num = 11;
    Wire down;
    down.type = 68;
    down.code = 4;
    down.num = 12;
    down.error = -5;
    Wire fat_beat;
    fat_beat.num = 13;
    const Case cases[] = {
        {ev, pattern(500, 9), true},
        {down, {}, true},
        {Wire{}, {}, false},
        {fat_beat, pattern(5, 2), true},
    };
    for (const Case& c : cases) ASSERT_TRUE(stub_side_->send_bytewise(message(c.wire, c.payload)));
    for (const Case& c : cases) {
        if (!c.delivered) continue;
        expect_delivered(next_message(), c.wire, c.payload, stub_, to_local);
    }

    // Heartbeats: one per tick on an idle connection (one whose heartbeat is
    // still queued is sending and gets none), 20 bytes each, nothing more.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(wait_until([&] { return nothing_queued(false, stub_); }));
        inet_interval_event();
        bytes_t beat;
        ASSERT_TRUE(stub_side_->receive(c_wire_header, beat));
        EXPECT_EQ(beat, heartbeat_bytes()) << "tick " << i;
    }
    EXPECT_TRUE(stub_side_->quiet());

    // A call reply is acknowledged before its payload is read: the payload
    // is sent only after the acknowledgement has come back.
    Wire reply;
    reply.type = c_kind_call_return;
    reply.code = 9;
    reply.num = 77;
    reply.limit = 0x8020;
    reply.time = 0x801F;
    const bytes_t reply_payload = pattern(100000, 3);
    reply.size = static_cast<std::uint32_t>(reply_payload.size());
    ASSERT_TRUE(stub_side_->send_all(encode(reply)));
    bytes_t ack;
    ASSERT_TRUE(stub_side_->receive(c_wire_header, ack));
    Wire expected_ack = reply;
    expected_ack.type = c_kind_call_return_ack;
    expected_ack.size = 0;
    EXPECT_EQ(ack, encode(expected_ack));
    ASSERT_TRUE(stub_side_->send_all(reply_payload));
    expect_delivered(next_message(), reply, reply_payload, stub_, to_local);

    // A signal reply likewise; an error reply and an acknowledgement are not
    // acknowledged, and the acknowledgement is delivered like any message.
    Wire sig;
    sig.type = 33;
    sig.code = 2;
    sig.num = 5;
    ASSERT_TRUE(stub_side_->send_all(encode(sig)));
    Wire sig_ack = sig;
    sig_ack.type = 36;
    ASSERT_TRUE(stub_side_->receive(c_wire_header, ack));
    EXPECT_EQ(ack, encode(sig_ack));
    expect_delivered(next_message(), sig, {}, stub_, to_local);
    Wire err;
    err.type = 50;
    err.num = 6;
    err.error = -7;
    Wire ack_in;
    ack_in.type = c_kind_call_return_ack;
    ack_in.num = 8;
    ASSERT_TRUE(stub_side_->send_all(encode(err)));
    ASSERT_TRUE(stub_side_->send_all(encode(ack_in)));
    expect_delivered(next_message(), err, {}, stub_, to_local);
    expect_delivered(next_message(), ack_in, {}, stub_, to_local);
    EXPECT_TRUE(stub_side_->quiet());

    // The stub side goes: one 0x8008, then a new connection at a later tick.
    stub_side_->close();
    const msg_code_t lost = c_mccr_tcp_disconnected_from_server;
    ctl = Sink::instance().wait_for([&](const Delivered& d) { return is_control(d, lost); });
    ASSERT_EQ(count_control(ctl, lost), 1u);
    expect_control(ctl.back(), lost, OVRA_ERR_DISCONNECTED_TCP_, stub_, to_local, 0);
    EXPECT_EQ(count_control(ctl, c_mccr_tcp_connected_to_server), 0u);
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
    ctl = Sink::instance().wait_for([&](const Delivered& d) { return is_control(d, lost); });
    EXPECT_EQ(count_control(ctl, lost), 1u) << "a removed connection's loss was not reported";
    inet_interval_event();
    inet_interval_event();
    EXPECT_EQ(listener_->accept_one(std::chrono::milliseconds(300)), nullptr) << "a removed proxy reconnected";
    EXPECT_TRUE(wait_until([] { return records_alive() == 0; }));
    EXPECT_EQ(Sink::instance().count(), 0u) << "more was reported";
}

// A removed proxy's connection that a newer one for the same stub address
// replaces while it closes: what it still reads (an event, a link
// confirmation, a call reply) is handed to the core for neither, and its end
// is not reported, since the core would take both for the newer
// connection's. The newer one's messages and, with no newer one behind it,
// its loss are reported as ever.
TEST_F(Tcp, RemovedConnectionSpeaksNotForTheOneReplacingIt) {
    ASSERT_NO_FATAL_FAILURE(establish_proxy_side());
    del_client(stub_);
    EXPECT_TRUE(stub_side_->closed_by_peer()) << "no orderly end of the removed connection";
    ASSERT_EQ(add_client(stub_), 0);
    std::unique_ptr<Peer_tcp> fresh = listener_->accept_one();
    ASSERT_NE(fresh, nullptr);
    ASSERT_NO_FATAL_FAILURE(accept_stub_preamble(*fresh));

    for (std::uint8_t kind : {c_kind_event, std::uint8_t{65}, c_kind_call_return}) {
        Wire late;
        late.type = kind;
        late.num = 1;
        const bytes_t payload = pattern(64, kind);
        late.size = static_cast<std::uint32_t>(payload.size());
        ASSERT_TRUE(stub_side_->send_all(encode(late)));
        ASSERT_TRUE(stub_side_->send_all(payload));
    }
    // The old record reads to the end of its stream, then ends.
    stub_side_->close();
    EXPECT_TRUE(wait_until([] { return records_alive() == 1; })) << "the removed record did not end";
    Wire marker;
    marker.type = c_kind_event;
    marker.num = 2;
    ASSERT_TRUE(fresh->send_all(encode(marker)));
    std::vector<Delivered> got = Sink::instance().wait_for(
        [](const Delivered& d) { return d.envelope.header.type == msg_t::event && d.envelope.header.num == 2; });
    EXPECT_EQ(got.size(), 1u) << "the removed connection's messages or its end reached the core";

    // The newer one, removed with none behind it, reports its loss.
    del_client(stub_);
    EXPECT_TRUE(fresh->closed_by_peer());
    fresh->close();
    const msg_code_t lost = c_mccr_tcp_disconnected_from_server;
    got = Sink::instance().wait_for([&](const Delivered& d) { return is_control(d, lost); });
    EXPECT_EQ(count_control(got, lost), 1u);
    EXPECT_TRUE(wait_until([] { return records_alive() == 0; }));
    EXPECT_EQ(Sink::instance().count(), 0u) << "more was reported";
}

// Connections of one listener: each stream stops in the middle of headers
// and payloads while the others' bytes are read, and still every message
// arrives whole, on its own connection, in its order.
TEST_F(Tcp, InterleavedStreamsKeepTheirBytesApart) {
    ASSERT_EQ(add_server(&stub_port_), 0);
    constexpr std::size_t c_conns = 4;
    constexpr unsigned c_messages = 25;
    std::vector<std::unique_ptr<Peer_tcp>> conns(c_conns);
    for (std::unique_ptr<Peer_tcp>& c : conns) ASSERT_NO_FATAL_FAILURE(connect_proxy(c));
    Sink::instance().clear();

    // Each connection's stream: events with payloads of varied sizes.
    auto payload_of = [](std::size_t c, unsigned i) { return pattern((i * 397 + c * 61) % 3000, unsigned(c * 31 + i)); };
    std::vector<bytes_t> streams(c_conns);
    for (std::size_t c = 0; c < c_conns; ++c)
        for (unsigned i = 0; i < c_messages; ++i) {
            Wire ev;
            ev.type = c_kind_event;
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
            ASSERT_TRUE(conns[c]->send_all(bytes_t(streams[c].begin() + long(sent[c]), streams[c].begin() + long(sent[c] + n))));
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
        EXPECT_EQ(d.envelope.src_port, conns[c]->local_port());
        EXPECT_EQ(h.num, next[c]);
        EXPECT_EQ(d.payload, payload_of(c, next[c] - 1));
        ++next[c];
    }
    for (std::size_t c = 0; c < c_conns; ++c) EXPECT_EQ(next[c], c_messages + 1) << "connection " << c;
    conns.clear();
    del_server(stub_port_);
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
    if (c.stub_side) {
        // Sends to the proxy that left are refused.
        EXPECT_TRUE(wait_until([&] {
            Token t = make_message(msg_t::event, {});
            const bool refused = send_tcp_server(proxy_addr_, t, t.get_header_packet()) == -1;
            if (refused) t.free();
            return refused;
        }));
    }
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

// A reply the stub side has taken and gives up on when its connection ends
// goes back to the core as its cancel, exactly once, however the proxy side
// goes and wherever the reply was: still on its way (a large one, of which
// the peer has read the header alone; its cancel carries
// OVRA_ERR_NOT_CONNECTED_TCP_), or sent whole and never acknowledged
// (OVRA_ERR_DISCONNECTED_TCP_). Each case is tried several times.
enum class Going { close, half_close, reset };

struct Given_up_case {
    const char* name;
    msg_t reply;
    std::size_t payload;  // a large one is still on its way when the peer goes
    bool read_whole;      // the peer reads the whole reply before it goes (else its header alone)
    Going going;
};

class Tcp_given_up : public Tcp, public ::testing::WithParamInterface<Given_up_case> {};

TEST_P(Tcp_given_up, ReplyComesBackAsItsCancelOnce) {
    const Given_up_case& c = GetParam();
    constexpr int c_trials = 3;
    // Far less than the large reply: the relay cannot hand it all to the system.
    constexpr int c_small_receive_buffer = 4096;
    const msg_t cancel_type = c.reply == msg_t::call_return ? msg_t::call_cancel : msg_t::signal_cancel;
    const ovra_err_t error = c.read_whole ? OVRA_ERR_DISCONNECTED_TCP_ : OVRA_ERR_NOT_CONNECTED_TCP_;
    ASSERT_EQ(add_server(&stub_port_), 0);
    const ovra_addr_t stub_local{OVRA_LOCAL_HOST_, stub_port_};
    std::vector<Delivered> got;
    auto cancels_to = [&](port_t proxy) {
        return std::count_if(got.begin(), got.end(), [&](const Delivered& d) {
            return d.envelope.header.type == cancel_type && d.envelope.src_port == proxy;
        });
    };
    auto losses_of = [&](port_t proxy) {
        return std::count_if(got.begin(), got.end(), [&](const Delivered& d) {
            return is_control(d, c_mccr_tcp_disconnected_from_client) && d.envelope.src_port == proxy;
        });
    };
    std::vector<port_t> proxies;
    for (int trial = 0; trial < c_trials; ++trial) {
        SCOPED_TRACE(trial);
        std::unique_ptr<Peer_tcp> proxy;
        ASSERT_NO_FATAL_FAILURE(connect_proxy(proxy, c.read_whole ? 0 : c_small_receive_buffer));
        const ovra_addr_t proxy_addr{OVRA_LOCAL_HOST_, proxy->local_port()};
        const Msg_num num = static_cast<Msg_num>(trial + 1);
        Token reply = make_message(c.reply, pattern(c.payload, num), c_good_code);
        reply.get_header_packet()->header.num = num;
        reply.get_header_packet()->set_to_proxy(proxy_addr, stub_local);
        ASSERT_EQ(send_tcp_server(proxy_addr, reply, reply.get_header_packet()), 0);
        bytes_t header, payload;
        if (c.read_whole)
            ASSERT_TRUE(proxy->receive_non_heartbeat(header, payload));
        else
            ASSERT_TRUE(proxy->receive(c_wire_header, header));
        EXPECT_EQ(decode(header.data()).num, num);
        switch (c.going) {
            case Going::close: proxy->close(); break;
            case Going::half_close: proxy->shut_writing(); break;
            case Going::reset: proxy->reset(); break;
        }
        // A connection that ends while it still sends, toward a peer that
        // reads no more, waits out its closing limit first (epoll relay).
        ASSERT_TRUE(wait_until([&] {
            tick_past_the_closing_limit();
            for (const Delivered& d : Sink::instance().take_all()) got.push_back(d);
            return cancels_to(proxy_addr.port) != 0 && losses_of(proxy_addr.port) != 0;
        })) << "the reply given up never came back";
        proxies.push_back(proxy_addr.port);
    }
    del_server(stub_port_);
    ASSERT_TRUE(wait_until([] { return records_alive() == 0; }));
    for (const Delivered& d : Sink::instance().take_all()) got.push_back(d);
    for (int trial = 0; trial < c_trials; ++trial) {
        SCOPED_TRACE(trial);
        const port_t proxy = proxies[static_cast<std::size_t>(trial)];
        EXPECT_EQ(cancels_to(proxy), 1) << "reported more than once";
        EXPECT_EQ(losses_of(proxy), 1);
        for (const Delivered& d : got) {
            if (d.envelope.header.type != cancel_type || d.envelope.src_port != proxy) continue;
            EXPECT_EQ(d.envelope.header.num, trial + 1);
            EXPECT_EQ(d.envelope.header.error, error);
            EXPECT_EQ(d.envelope.header.size, 0u);
            EXPECT_EQ(d.envelope.dst_port, stub_port_);
            EXPECT_EQ(d.envelope.header.gport, proxy) << "a cancel without the gate port reaches no stub";
        }
    }
}

// A few MiB stay on their way toward a peer that does not read, also where
// the relay's send buffer is small and it sends slowly (Windows).
constexpr std::size_t c_in_flight = 4u << 20;
constexpr msg_t c_call_return = msg_t::call_return;

INSTANTIATE_TEST_SUITE_P(
    Ends, Tcp_given_up,
    ::testing::Values(Given_up_case{"in_flight_close", c_call_return, c_in_flight, false, Going::close},
                      Given_up_case{"in_flight_half_close", c_call_return, c_in_flight, false, Going::half_close},
                      Given_up_case{"in_flight_reset", c_call_return, c_in_flight, false, Going::reset},
                      Given_up_case{"unacknowledged_close", c_call_return, 100, true, Going::close},
                      Given_up_case{"unacknowledged_half_close", c_call_return, 100, true, Going::half_close},
                      Given_up_case{"unacknowledged_signal_reset", msg_t::signal_return, 0, true, Going::reset}),
    [](const ::testing::TestParamInfo<Given_up_case>& param) { return param.param.name; });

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
    // Before its closing limit the connection waits for the stub to take
    // what is queued.
    ASSERT_NO_FATAL_FAILURE(tick_and_wait(1));
    EXPECT_EQ(records_alive(), 1u) << "ended before its closing limit";
    ASSERT_NO_FATAL_FAILURE(tick_past_the_closing_limit());
    EXPECT_TRUE(wait_until([] { return records_alive() == 0; })) << "a stuck send kept the record";
    const msg_code_t lost = c_mccr_tcp_disconnected_from_server;
    std::vector<Delivered> got = Sink::instance().take_all();
    EXPECT_EQ(count_control(got, lost), 1u);
    EXPECT_EQ(got.size(), 1u) << "more than the loss was reported";
}

// A proxy removed while its connection still has messages queued (a small
// send buffer keeps most of them from leaving before): every one of them
// reaches the stub, whole and in order, then its stream ends in order, and
// sends after the removal are refused. The record ends, with one loss
// reported, once the stub has closed its end too.
TEST_F(Tcp, MessagesQueuedBeforeAProxySideRemovalAllReachTheStub) {
    ASSERT_NO_FATAL_FAILURE(establish_proxy_side());
    set_relay_send_buffer(false, stub_, 4096);
    constexpr unsigned c_count = 48;
    const auto payload_of = [](unsigned n) { return pattern(n % 4 == 0 ? 100 : 64 * 1024, n); };
    for (unsigned n = 1; n <= c_count; ++n) {
        Token t = make_message(msg_t::event, payload_of(n));
        t.get_header_packet()->header.num = static_cast<Msg_num>(n);
        ASSERT_EQ(send_tcp_client(stub_, t, t.get_header_packet()), 0) << "message " << n;
    }
    del_client(stub_);
    Token late = make_message(msg_t::event, {1});
    expect_refused(send_tcp_client(stub_, late, late.get_header_packet()), late);
    for (unsigned n = 1; n <= c_count; ++n) {
        bytes_t header, payload;
        ASSERT_TRUE(stub_side_->receive_non_heartbeat(header, payload)) << "message " << n << " never came";
        EXPECT_EQ(decode(header.data()).num, n);
        EXPECT_TRUE(payload == payload_of(n)) << "message " << n << "'s payload";
    }
    EXPECT_TRUE(stub_side_->ends_in_order()) << "no orderly end after the last message";
    stub_side_->close();
    const msg_code_t lost = c_mccr_tcp_disconnected_from_server;
    std::vector<Delivered> got = Sink::instance().wait_for([&](const Delivered& d) { return is_control(d, lost); });
    EXPECT_EQ(count_control(got, lost), 1u);
    EXPECT_EQ(got.size(), 1u) << "more than the loss was reported";
    EXPECT_TRUE(wait_until([] { return records_alive() == 0; })) << "the stub's close did not end the record";
}

// What finalize asks before it stops the relay: which connections, of
// either side, still have messages to send, and when each one's sends last
// moved bytes. Toward peers that do not read, the messages stay queued and
// the times stop; one moves on as its own peer reads, the other's does not,
// and once a peer has read every message its connection is no longer
// listed (the heartbeats and acknowledgements that follow do not count).
TEST_F(Tcp, SendBacklogFollowsWhatEachConnectionHasQueuedAndWhenItMoved) {
    EXPECT_TRUE(get_tcp_send_backlog().empty()) << "queued before anything was sent";
    ASSERT_NO_FATAL_FAILURE(establish_proxy_side());
    ASSERT_NO_FATAL_FAILURE(establish_stub_side(4096));
    set_relay_send_buffer(false, stub_, 4096);
    set_relay_send_buffer(true, proxy_addr_, 4096);
    EXPECT_TRUE(get_tcp_send_backlog().empty()) << "the preambles count as queued";
    constexpr unsigned c_count = 32;
    const bytes_t payload = pattern(64 * 1024);
    // The proxy side's messages first (more than the sockets hold): its
    // entry is told apart from the stub side's by being listed alone.
    for (unsigned n = 0; n < c_count; ++n) {
        Token to_stub = make_message(msg_t::event, payload);
        ASSERT_EQ(send_tcp_client(stub_, to_stub, to_stub.get_header_packet()), 0) << "message " << n;
    }
    std::uint64_t proxy_side = 0;
    ASSERT_TRUE(wait_until([&] {
        const std::vector<Tcp_send_backlog> listed = get_tcp_send_backlog();
        if (listed.size() == 1) proxy_side = listed[0].connection;
        return listed.size() == 1;
    })) << "the proxy side's messages are not listed once";
    for (unsigned n = 0; n < c_count; ++n) {
        Token to_proxy = make_message(msg_t::event, payload);
        ASSERT_EQ(send_tcp_server(proxy_addr_, to_proxy, to_proxy.get_header_packet()), 0) << "message " << n;
    }
    // Each connection's entry: its own moved time.
    struct Moved {
        qs_clock_t proxy_side{}, stub_side{};
        std::size_t listed = 0;
        bool operator==(const Moved& o) const {
            return proxy_side == o.proxy_side && stub_side == o.stub_side && listed == o.listed;
        }
    };
    const auto moved = [&] {
        Moved m;
        for (const Tcp_send_backlog& b : get_tcp_send_backlog()) {
            (b.connection == proxy_side ? m.proxy_side : m.stub_side) = b.moved;
            ++m.listed;
        }
        return m;
    };
    // Once the connections' buffers are full nothing moves.
    Moved stalled;
    ASSERT_TRUE(wait_until([&] {
        stalled = moved();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return moved() == stalled;
    })) << "the sends never stopped moving";
    EXPECT_EQ(stalled.listed, 2u) << "each connection is listed once, toward peers that do not read";
    // (A connection's first send may not complete at all toward a peer that
    // reads nothing: on Windows the system reports a send when it is whole.)
    EXPECT_TRUE(stalled.proxy_side != qs_clock_t{} || stalled.stub_side != qs_clock_t{}) << "no send moved bytes";

    // The stub reads half: the proxy side's sends move again, the stub
    // side's do not. Then the rest: the proxy side's messages have left, the
    // stub side's are still queued.
    bytes_t header, got;
    for (unsigned n = 0; n < c_count; ++n) {
        ASSERT_TRUE(stub_side_->receive_non_heartbeat(header, got)) << "message " << n << " never came";
        ASSERT_EQ(got, payload);
        if (n == c_count / 2) {
            EXPECT_TRUE(wait_until([&] { return moved().proxy_side > stalled.proxy_side; }))
                << "reading did not move the proxy side's time on";
            EXPECT_EQ(moved().stub_side, stalled.stub_side) << "the stub's reading moved the other connection's time";
        }
    }
    EXPECT_TRUE(wait_until([&] {
        const std::vector<Tcp_send_backlog> listed = get_tcp_send_backlog();
        return listed.size() == 1 && listed[0].connection != proxy_side;
    })) << "not the stub side's messages alone, toward a proxy that does not read";

    // The proxy reads too: nothing is left.
    for (unsigned n = 0; n < c_count; ++n) {
        ASSERT_TRUE(proxy_->receive_non_heartbeat(header, got)) << "message " << n << " never came";
        ASSERT_EQ(got, payload);
    }
    EXPECT_TRUE(wait_until([] { return get_tcp_send_backlog().empty(); })) << "still queued after every message left";
    inet_interval_event();  // heartbeats
    EXPECT_TRUE(get_tcp_send_backlog().empty()) << "a heartbeat counts as queued";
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
        ASSERT_NO_FATAL_FAILURE(Tcp::SetUp());
        idle_.reset(new Idle_disconnection(0.5));
    }
    void TearDown() override {
        Tcp::TearDown();
        idle_.reset();
    }

private:
    std::unique_ptr<Idle_disconnection> idle_;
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
