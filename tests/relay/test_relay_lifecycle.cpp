// The epoll relay's lifecycle where it is its own: its epoll sets and
// descriptors, and its heartbeat. What both relays keep is tested in
// tests/relay_contract.
#include <future>

#include "relay_peer.h"

namespace {

using namespace relay_test;

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Private_netns_environment);

int* const relay_sets[] = {&epoll_tcp_init, &epoll_tcp_recv, &epoll_tcp_send, &epoll_udp_recv, &epoll_udp_send};

// Runs stop_inet on a helper thread: a stop that never returns fails the
// test instead of hanging it.
bool stop_within_deadline() {
    auto stopped = std::async(std::launch::async, [] { stop_inet(); });
    if (stopped.wait_for(c_deadline) != std::future_status::ready) {
        ADD_FAILURE() << "stop_inet did not return";
        std::_Exit(1);
    }
    return true;
}

class Lifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        Sink::instance().clear();
        initialize_memory();
        before_.reset(new Process_snapshot);
    }
    void TearDown() override {
        EXPECT_EQ(gp_memory->get_alloc_total(), 0u);
        finalize_memory();
    }
    std::unique_ptr<Process_snapshot> before_;
};

TEST_F(Lifecycle, DescriptorsAreGivenBackAndWereCloseOnExec) {
    for (int round = 0; round < 2; ++round) {  // the relay starts again after finalize
        SCOPED_TRACE(round);
        ASSERT_EQ(initialize_inet(&Sink::callback), 0);
        for (int* set : relay_sets) EXPECT_GE(*set, 0);
        ASSERT_EQ(start_inet(), 0);
        const port_t a = free_udp_port();
        const port_t b = free_udp_port();
        ASSERT_EQ(add_udp(OVRA_BROADCAST_PORT_), 0);
        ASSERT_EQ(add_udp(a), 0);
        ASSERT_EQ(add_udp(b), 0);
        ASSERT_EQ(add_udp(b), 0);

        // Every descriptor the relay opened is close-on-exec. Five epoll sets
        // with a wake descriptor each, the accept reserve, three UDP sockets;
        // counted once what a starting thread may hold for a moment is
        // closed.
        const std::size_t expected = before_->fds().size() + 5 + 5 + 1 + 3;
        EXPECT_TRUE(wait_until([&] { return open_fds().size() == expected; }))
            << open_fds().size() << " descriptors, " << expected << " expected";
        const std::set<int> running = open_fds();
        for (int fd : running) {
            if (before_->fds().count(fd)) continue;
            EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
        }

        // Traffic in both directions on the discovery port.
        {
            Raw_udp peer;
            ASSERT_TRUE(peer.send_to(OVRA_LOCAL_HOST_, OVRA_BROADCAST_PORT_, datagram(msg_t::ctrl_broadcast, 0, 0)));
            EXPECT_EQ(Sink::instance().wait_for([](const Delivered&) { return true; }).size(), 1u);
        }
        Token t = make_udp_token(msg_t::ctrl_broadcast, OVRA_BROADCAST_IP_, OVRA_BROADCAST_PORT_, {1, 2});
        ASSERT_EQ(send_udp(t, t.get_header_packet()), 0);

        ASSERT_TRUE(stop_within_deadline());
        expect_relay_stopped();
        before_->expect_threads_beside(0);
        finalize_inet();
        expect_relay_ended();
        before_->expect_descriptors_back();
        EXPECT_FALSE(udp_port_held(a));
        EXPECT_FALSE(udp_port_held(b));
        EXPECT_FALSE(udp_port_held(OVRA_BROADCAST_PORT_));
        Sink::instance().clear();
    }
}

TEST_F(Lifecycle, HeartbeatIsBuiltOnceAndReleasedAtFinalize) {
    ASSERT_EQ(initialize_inet(&Sink::callback), 0);
    ASSERT_TRUE(heartbeat_token.has_header());
    ASSERT_FALSE(heartbeat_token.has_data());
    ASSERT_EQ(heartbeat_pkt, heartbeat_token.get_header_packet());
    const unsigned char expected[20] = {0x02, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(heartbeat_pkt->get_header(), expected, sizeof(expected)), 0);
    EXPECT_EQ(heartbeat_pkt->get_mct_if(), OVRA_LOCAL_HOST_);
    EXPECT_EQ(heartbeat_pkt->get_src_ip(), 0u);
    EXPECT_EQ(heartbeat_pkt->get_dst_port(), 0);
    EXPECT_EQ(heartbeat_pkt->arrival_cpu_clock_counter, qs_clock_t{});
    EXPECT_EQ(gp_memory->get_alloc_total(), c_packet_size);
    finalize_inet();
    EXPECT_FALSE(heartbeat_token.has_header());
    EXPECT_EQ(heartbeat_pkt, nullptr);
}

}  // namespace
