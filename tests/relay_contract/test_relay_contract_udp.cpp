// UDP sockets as both relays keep them: the users of a port, a bind that
// fails, a send to a port without socket, the receive step's checks, what a
// datagram delivers and its envelope, memory running out, ports opened and
// closed during traffic, and the datagrams the send step writes.
#include <algorithm>

#include "Ovra/INet_Relay/relay_kinds.h"
#include "relay_udp_fixture.h"

namespace {

using namespace relay_test;

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Platform_environment);

std::uint8_t kind(msg_t type) { return static_cast<std::uint8_t>(type); }

// ---- Users of a port -------------------------------------------------------------

// Each add_udp is a user; the socket closes with its last user, and the
// port opens again with a new one, whose socket receives again.
TEST_F(Udp, PortIsOpenWhileItHasUsers) {
    // One user from SetUp.
    EXPECT_TRUE(udp_port_held(port_));
    ASSERT_EQ(add_udp(port_), 0);
    del_udp(port_);
    EXPECT_TRUE(udp_port_held(port_)) << "one user is left";

    // The socket still receives.
    Peer_udp peer;
    ASSERT_TRUE(peer.send_to(OVRA_LOCAL_HOST_, port_, good_datagram()));
    EXPECT_EQ(Sink::instance().wait_for(is_good).size(), 1u);

    // The last user closes it, once what the relay still has under way on
    // it has ended (a receive step, a posted receive's completion).
    del_udp(port_);
    EXPECT_TRUE(wait_until([&] { return !udp_port_held(port_); })) << "the last user closed it";
    del_udp(port_);  // no user: nothing happens
    EXPECT_FALSE(udp_port_held(port_));
    {
        std::lock_guard<std::mutex> lock(g_udp_refs_mutex);
        EXPECT_EQ(g_udp_refs[port_], 0u);
        EXPECT_EQ(g_udp_map.count(port_), 0u);
    }
    // The retired record is freed once nothing of the relay's holds it.
    EXPECT_TRUE(wait_until([] { return udp_records_alive() == 0; }));

    // A new socket and record on the same port (TearDown's del_udp is its
    // user), which receive again.
    ASSERT_EQ(add_udp(port_), 0);
    EXPECT_TRUE(udp_port_held(port_));
    ASSERT_TRUE(peer.send_to(OVRA_LOCAL_HOST_, port_, good_datagram()));
    EXPECT_EQ(Sink::instance().wait_for(is_good).size(), 1u);
}

TEST_F(Udp, BindFailureIsReportedAndCountsNoUser) {
    Peer_udp exclusive(0, 0, c_udp_exclusive);  // holds its port against the relay's address reuse
    ASSERT_TRUE(exclusive.bound());
    const port_t taken = exclusive.port();
    const ovra_err_t err = add_udp(taken);
    EXPECT_TRUE(is_address_in_use(err)) << "add_udp returned " << err;
    std::lock_guard<std::mutex> lock(g_udp_refs_mutex);
    EXPECT_EQ(g_udp_refs[taken], 0u);
    EXPECT_EQ(g_udp_map.count(taken), 0u);
}

// Ports opened and closed while datagrams arrive on them and are sent from
// them: the relay's threads may still hold an event, a posted receive or a
// step for a socket that del_udp retires meanwhile; under AddressSanitizer a
// record freed too early shows here. Queued datagrams of a retired socket
// are released (TearDown checks every block), every retired record is
// freed, and the relay still works on its other port.
TEST_F(Udp, PortOpenedAndClosedDuringTrafficLeaksNothing) {
    const port_t churn = free_udp_port();
    Traffic inbound(datagrams_to<Peer_udp>(churn, wire_datagram(c_kind_broadcast, 32, 32)));
    Traffic outbound(outbound_datagrams(churn, 32));
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(add_udp(churn), 0);
        if (i % 3 == 0) {
            ASSERT_EQ(add_udp(churn), 0);
            del_udp(churn);
        }
        del_udp(churn);
    }
    inbound.stop();
    outbound.stop();
    EXPECT_TRUE(wait_until([&] { return !udp_port_held(churn); }));
    // Only the fixture's port is left.
    EXPECT_TRUE(wait_until([] { return udp_records_alive() == 1; }));

    Peer_udp peer;
    ASSERT_TRUE(peer.send_to(OVRA_LOCAL_HOST_, port_, good_datagram()));
    EXPECT_FALSE(Sink::instance().wait_for(is_good).empty());
}

// ---- What a datagram delivers -------------------------------------------------------

TEST_F(Udp, SendToAPortWithoutSocketLeavesTheToken) {
    const port_t unused = free_udp_port();
    Token t = make_udp_token(msg_t::broadcast, OVRA_LOCAL_HOST_, unused, {1, 2, 3});
    EXPECT_EQ(send_udp(t, t.get_header_packet()), -1);
    // Still ours: the blocks are alive and released here.
    EXPECT_EQ(gp_memory->get_ref(t.header_mm), 1u);
    EXPECT_EQ(gp_memory->get_ref(t.data_mm), 1u);
    t.free();
}

std::vector<Bad_datagram_case> bad_datagram_cases() {
    std::vector<unsigned char> short_header = wire_datagram(c_kind_broadcast, 0, 0);
    short_header.resize(19);
    return {
        {"shorter than a header", short_header, 0},
        {"ten bytes", std::vector<unsigned char>(10, 2), 0},
        {"empty", {}, 0},
        {"version 1", wire_datagram(c_kind_broadcast, 0, 0, 1), 0},
        {"version 0", wire_datagram(c_kind_broadcast, 0, 0, 0), 0},
        {"version 3", wire_datagram(c_kind_broadcast, 0, 0, 3), 0},
        {"announces 100 bytes, carries 50", wire_datagram(c_kind_broadcast, 100, 50), 0},
        {"announces 4000000000 bytes", wire_datagram(c_kind_broadcast, 4000000000u, 10), 0},
        {"announces 2^32 - 1 bytes", wire_datagram(c_kind_broadcast, 0xFFFFFFFFu, 10), 0},
        {"announces 2^32 - 20 bytes", wire_datagram(c_kind_broadcast, 0xFFFFFFECu, 0), 0},
        {"announces one byte more than a datagram holds", wire_datagram(c_kind_broadcast, c_udp_max_payload + 1, 0), 0},
        {"call request", wire_datagram(c_kind_call, 4, 4), 0},
        {"signal request", wire_datagram(kind(msg_t::signal), 0, 0), 0},
        {"call reply", wire_datagram(c_kind_call_return, 4, 4), 0},
        {"call error reply", wire_datagram(kind(msg_t::call_error_return), 0, 0), 0},
        {"event link", wire_datagram(kind(msg_t::event_connect), 0, 0), 0},
        {"information link over udp", wire_datagram(kind(msg_t::information_udp_connect), 0, 0), 0},
        {"connection event", wire_datagram(c_kind_ctrl, 0, 0, 2, 0, c_mccr_tcp_disconnected_from_server), 0},
        {"connection event reply kind", wire_datagram(c_kind_ctrl_ret, 0, 0), 0},
        {"heartbeat", wire_datagram(c_kind_heartbeat, 0, 0), 0},
        {"kind 17", wire_datagram(17, 0, 0), 0},
        {"kind 117", wire_datagram(117, 0, 0), 0},
        {"kind 254", wire_datagram(254, 0, 0), 0},
        {"carries 30 bytes, announces 10", wire_datagram(c_kind_broadcast, 10, 30), 10},
    };
}

TEST_F(Udp, BadDatagramIsDroppedAndTheNextOneArrives) {
    Peer_udp peer;
    check_bad_datagrams(peer, port_, bad_datagram_cases(), good_datagram(), c_good_code);
}

TEST_F(Udp, LongerHeaderOnlyDatagramIsDeliveredAsItsHeader) {
    Peer_udp peer;
    ASSERT_TRUE(peer.send_to(OVRA_LOCAL_HOST_, port_, wire_datagram(c_kind_broadcast, 0, 10, 2, 0, c_good_code)));
    std::vector<Delivered> got = Sink::instance().wait_for(is_good);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].envelope.header.size, 0u);
    EXPECT_FALSE(got[0].has_data);
}

TEST_F(Udp, EveryDatagramKindIsAccepted) {
    Peer_udp peer;
    for (std::uint8_t kind : {c_kind_broadcast, c_kind_information_udp, c_kind_ctrl_broadcast}) {
        SCOPED_TRACE(static_cast<int>(kind));
        ASSERT_TRUE(peer.send_to(OVRA_LOCAL_HOST_, port_, wire_datagram(kind, 5, 5, 2, 0, c_good_code)));
        std::vector<Delivered> got = Sink::instance().wait_for(is_good);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(static_cast<int>(got[0].envelope.header.type), kind);
        EXPECT_EQ(got[0].payload.size(), 5u);
    }
}

TEST_F(Udp, BurstArrivesWhole) {
    // One datagram per event: the ones waiting behind it must raise events too.
    Peer_udp peer;
    constexpr int n = 100;
    for (int i = 0; i < n; ++i) {
        const std::uint16_t code = i == n - 1 ? c_good_code : 1;
        ASSERT_TRUE(peer.send_to(OVRA_LOCAL_HOST_, port_, wire_datagram(c_kind_broadcast, 4, 4, 2, 0, code)));
    }
    EXPECT_EQ(Sink::instance().wait_for(is_good).size(), static_cast<std::size_t>(n));
}

// The envelope names the socket the datagram came in on and its sender.
// The relays differ in the sender's port when the header carries a gate
// port: the epoll relay names the gate port (a proxy's TCP port), the
// completion-port relay the port the datagram came from. The data block's
// envelope keeps the port it came from in both.
TEST_F(Udp, ReceivedEnvelopeNamesSenderAndSocket) {
    Peer_udp peer;
    struct Case {
        const char* name;
        std::uint16_t gport;
        std::size_t payload;
    };
    for (const Case& c : {Case{"no gate port", 0, 0}, Case{"no gate port, payload", 0, 8},
                          Case{"gate port", 5000, 0}, Case{"gate port, payload", 5000, 8}}) {
        SCOPED_TRACE(c.name);
        const qs_clock_t before = qs_clock();
        ASSERT_TRUE(peer.send_to(OVRA_LOCAL_HOST_, port_,
                                 wire_datagram(c_kind_broadcast, static_cast<std::uint32_t>(c.payload), c.payload, 2,
                                               c.gport, c_good_code)));
        std::vector<Delivered> got = Sink::instance().wait_for(is_good);
        ASSERT_EQ(got.size(), 1u);
        const Packet& e = got[0].envelope;
        EXPECT_EQ(e.dst_ip, OVRA_LOCAL_HOST_);
        EXPECT_EQ(e.dst_port, port_);
        EXPECT_EQ(e.mct_if, OVRA_LOCAL_HOST_);
        EXPECT_EQ(e.src_ip, OVRA_LOCAL_HOST_);
        EXPECT_EQ(e.src_port, c_udp_source_is_gate_port && c.gport != 0 ? c.gport : peer.port());
        EXPECT_GE(e.arrival_cpu_clock_counter, before);
        EXPECT_EQ(e.header.gport, c.gport);
        EXPECT_EQ(e.header.num, 1);
        EXPECT_TRUE(e.header.limit.is_infinite());
        EXPECT_GT(e.packet_limit_time, 1e9);
        ASSERT_EQ(got[0].has_data, c.payload != 0);
        if (c.payload != 0) {
            EXPECT_EQ(got[0].data_envelope.src_port, peer.port());
            EXPECT_EQ(got[0].data_envelope.header.size, c.payload);
            const std::vector<unsigned char> sent = wire_datagram(c_kind_broadcast, 0, c.payload);
            EXPECT_EQ(got[0].payload, std::vector<unsigned char>(sent.begin() + 20, sent.end()));
        }
    }
}

// A datagram whose payload finds no memory is dropped; the next one, and a
// payload once there is room again, arrive.
TEST_F(Udp, DatagramWithoutMemoryIsDroppedAndTheNextOneArrives) {
    Peer_udp peer;
    // A datagram dropped (kind 0 is never delivered), then one delivered:
    // what the socket holds is settled, the heartbeat's header block and
    // the socket's own.
    ASSERT_TRUE(peer.send_to(OVRA_LOCAL_HOST_, port_, wire_datagram(c_kind_heartbeat, 0, 0)));
    ASSERT_TRUE(peer.send_to(OVRA_LOCAL_HOST_, port_, good_datagram(0)));
    ASSERT_EQ(Sink::instance().wait_for(is_good).size(), 1u);
    ASSERT_TRUE(wait_until([] { return gp_memory->get_alloc_total() == (1 + c_udp_socket_blocks) * c_packet_size; }))
        << gp_memory->get_alloc_total() << " bytes held";

    // Room for a header block, none for a 1000-byte payload.
    gp_memory->set_alloc_limit(gp_memory->get_alloc_total() + 2 * c_packet_size);
    ASSERT_TRUE(peer.send_to(OVRA_LOCAL_HOST_, port_, wire_datagram(c_kind_broadcast, 1000, 1000)));
    ASSERT_TRUE(peer.send_to(OVRA_LOCAL_HOST_, port_, good_datagram(0)));
    std::vector<Delivered> got = Sink::instance().wait_for(is_good);
    gp_memory->set_alloc_limit(static_cast<std::size_t>(-1));
    EXPECT_EQ(got.size(), 1u);

    ASSERT_TRUE(peer.send_to(OVRA_LOCAL_HOST_, port_, good_datagram(1000)));
    got = Sink::instance().wait_for(is_good);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload.size(), 1000u);
}

TEST_F(Udp, RefusedMessageIsReleased) {
    Sink::instance().set_refuse(true);
    Peer_udp peer;
    for (std::size_t payload : {0u, 100u}) {
        ASSERT_TRUE(peer.send_to(OVRA_LOCAL_HOST_, port_, good_datagram(payload)));
        ASSERT_EQ(Sink::instance().wait_for(is_good).size(), 1u);
    }
    // TearDown checks that no block is left.
}

// ---- What the send step writes --------------------------------------------------------

// A receiver beside the relay's socket of its port.
class Udp_send : public Udp {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(Udp::SetUp());
        receiver_ = receiver_beside(port_, peer_ip_);
        ASSERT_NE(receiver_, nullptr) << "no receiver could bind the relay's port";
    }
    void TearDown() override {
        receiver_.reset();
        Udp::TearDown();
    }
    // The next datagram the receiver gets.
    std::vector<unsigned char> next_datagram(sockaddr_in* from = nullptr) const {
        std::vector<unsigned char> bytes;
        EXPECT_TRUE(receiver_->receive(bytes, from)) << "no datagram came";
        return bytes;
    }
    std::unique_ptr<Peer_udp> receiver_;
    ip_t peer_ip_ = 0;
};

// Header then payload, byte for byte as the wire format has them, from the
// socket of the destination port.
TEST_F(Udp_send, DatagramIsHeaderThenPayloadFromThePortItself) {
    for (std::size_t size : {0u, 1u, 1000u, 60000u}) {
        SCOPED_TRACE(size);
        std::vector<unsigned char> payload(size);
        for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<unsigned char>(i * 31 + 5);
        Token t = make_udp_token(msg_t::broadcast, peer_ip_, port_, payload, 77);
        ASSERT_EQ(send_udp(t, t.get_header_packet()), 0);
        sockaddr_in from{};
        const std::vector<unsigned char> bytes = next_datagram(&from);
        ASSERT_EQ(bytes.size(), 20 + size);
        EXPECT_EQ(bytes[0], 0x02) << "version 2, priority 0";
        EXPECT_EQ(bytes[1], c_kind_broadcast);
        EXPECT_EQ(port_at(bytes, 8), 77);
        EXPECT_EQ(port_at(bytes, 10), 3) << "the sequence number";
        EXPECT_EQ(u32_at(bytes, 16), size);
        EXPECT_NE(port_at(bytes, 4), 0xFFFF) << "the limit charged";
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), bytes.begin() + 20));
        EXPECT_EQ(ntohs(from.sin_port), port_) << "sent from the socket of the destination port";
    }
}

TEST_F(Udp_send, QueueLeavesInOrder) {
    constexpr int n = 50;
    for (int i = 0; i < n; ++i) {
        Token t = make_udp_token(msg_t::broadcast, peer_ip_, port_, {}, static_cast<msg_code_t>(i));
        ASSERT_EQ(send_udp(t, t.get_header_packet()), 0);
    }
    for (int i = 0; i < n; ++i) {
        const std::vector<unsigned char> bytes = next_datagram();
        ASSERT_GE(bytes.size(), 20u);
        EXPECT_EQ(port_at(bytes, 8), i);
    }
}

TEST_F(Udp_send, SharedDataBlockIsNeverWritten) {
    check_shared_data_block_is_never_written(*receiver_, peer_ip_, port_);
}

TEST_F(Udp_send, PayloadTheDataBlockDoesNotHoldIsNotSent) {
    // Announces 500 bytes with a 100-byte block, then 50 bytes with none.
    Token big = make_udp_token(msg_t::broadcast, peer_ip_, port_, std::vector<unsigned char>(100, 1), 1);
    big.get_header_packet()->set_data_size(500);
    ASSERT_EQ(send_udp(big, big.get_header_packet()), 0);
    Token bare = make_udp_token(msg_t::broadcast, peer_ip_, port_, {}, 2);
    bare.get_header_packet()->set_data_size(50);
    ASSERT_EQ(send_udp(bare, bare.get_header_packet()), 0);
    Token good = make_udp_token(msg_t::broadcast, peer_ip_, port_, {9}, 3);
    ASSERT_EQ(send_udp(good, good.get_header_packet()), 0);
    const std::vector<unsigned char> bytes = next_datagram();
    ASSERT_EQ(bytes.size(), 20u + 1);
    EXPECT_EQ(port_at(bytes, 8), 3) << "a message whose payload lies outside its block went out";
}

}  // namespace
