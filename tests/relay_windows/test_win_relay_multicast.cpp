// Source-specific multicast of the completion-port relay: a socket joined
// to a group receives it, and no longer once it has left. (What both relays
// do with UDP is tested in tests/relay_contract; the epoll relay's
// multicast in tests/relay/test_relay_multicast.cpp.)
#include "relay_udp_fixture.h"

namespace {

using namespace relay_test;

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Winsock_environment);

// Source-specific multicast over loopback. Wine hands the source and the
// interface of the request to the system the other way round, so the
// source is the interface itself here: the request works either way.
TEST_F(Udp, JoinedSocketReceivesTheGroupAndLeavesIt) {
    constexpr ip_t c_group = make_ip(232, 1, 2, 3);
    ASSERT_EQ(udp_membership(IP_ADD_SOURCE_MEMBERSHIP, c_group, OVRA_LOCAL_HOST_, OVRA_LOCAL_HOST_, port_), 0);
    EXPECT_EQ(udp_membership(IP_ADD_SOURCE_MEMBERSHIP, c_group, OVRA_LOCAL_HOST_, OVRA_LOCAL_HOST_, free_udp_port()), -1)
        << "a port without a socket";

    // An update leaves through the interface of its envelope, from the
    // relay's own socket, and comes back to it through the group.
    Token t = make_udp_token(msg_t::information_udp, c_group, port_, {1, 2, 3, 4}, c_good_code);
    t.get_header_packet()->set_mct_if(OVRA_LOCAL_HOST_);
    ASSERT_EQ(send_udp(t, t.get_header_packet()), 0);
    std::vector<Delivered> got = Sink::instance().wait_for(is_good);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].envelope.src_port, port_);
    EXPECT_EQ(got[0].payload.size(), 4u);

    // After leaving, a datagram to the group no longer arrives; a unicast
    // marker sent after it does.
    drop_membership(c_group, OVRA_LOCAL_HOST_, OVRA_LOCAL_HOST_, port_);
    Token again = make_udp_token(msg_t::information_udp, c_group, port_, {5}, 1);
    again.get_header_packet()->set_mct_if(OVRA_LOCAL_HOST_);
    ASSERT_EQ(send_udp(again, again.get_header_packet()), 0);
    Win_udp peer;
    ASSERT_TRUE(peer.send_to(OVRA_LOCAL_HOST_, port_, good_datagram()));
    got = Sink::instance().wait_for(is_good);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.size(), 1u) << "a group datagram arrived after leaving";
}

}  // namespace
