// UDP sockets as both relays keep them: a send to a port without socket,
// the receive step's checks, and what a datagram delivers.
#include "Ovra/INet_Relay/relay_kinds.h"
#include "relay_udp_fixture.h"

namespace {

using namespace relay_test;

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Platform_environment);

std::uint8_t kind(msg_t type) { return static_cast<std::uint8_t>(type); }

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

TEST_F(Udp, RefusedMessageIsReleased) {
    Sink::instance().set_refuse(true);
    Peer_udp peer;
    for (std::size_t payload : {0u, 100u}) {
        ASSERT_TRUE(peer.send_to(OVRA_LOCAL_HOST_, port_, good_datagram(payload)));
        ASSERT_EQ(Sink::instance().wait_for(is_good).size(), 1u);
    }
    // TearDown checks that no block is left.
}

}  // namespace
