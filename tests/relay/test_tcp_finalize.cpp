// finalize with TCP connections in every state: every descriptor the relay
// opened is closed and every block of message memory is released.
#include "test_tcp_peer.h"

namespace {

using namespace tcp_test;

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Private_netns_environment);

bool in_table(const connect_map_t& table, ovra_addr_t stub) {
    std::lock_guard<Relay_mutex> lock(g_client_lock);
    return table.count(stub) != 0;
}

TEST(Tcp_finalize, ClosesEveryConnectionWhateverItsState) {
    Sink::instance().clear();
    const std::set<int> before = open_fds();
    initialize_memory();
    ASSERT_EQ(initialize_inet(&Sink::callback), 0);
    ASSERT_EQ(start_inet(), 0);
    std::vector<int> peer_fds;

    // Proxy side, connecting: the stub's accept queue (backlog 0) is full
    // with one connection, so the handshake does not complete.
    Raw_listener full(0, 0);
    Raw_tcp filler1 = Raw_tcp::connect_to(OVRA_LOCAL_HOST_, full.port());
    const ovra_addr_t connecting{OVRA_LOCAL_HOST_, full.port()};
    ASSERT_EQ(add_client(connecting), 0);
    ASSERT_TRUE(wait_until([&] { return in_table(g_connect_map, connecting); }));

    // Proxy side, in the preamble exchange: the stub never answers.
    Raw_listener mute;
    const ovra_addr_t in_preamble{OVRA_LOCAL_HOST_, mute.port()};
    ASSERT_EQ(add_client(in_preamble), 0);
    Raw_tcp mute_conn = mute.accept_one();
    ASSERT_EQ(mute_conn.read_exact(c_preamble).size(), c_preamble);

    // Proxy side, established; and another one closing after its removal,
    // whose stub never closes.
    Raw_listener live;
    const ovra_addr_t established{OVRA_LOCAL_HOST_, live.port()};
    ASSERT_EQ(add_client(established), 0);
    Raw_tcp live_conn = live.accept_one();
    ASSERT_EQ(live_conn.read_exact(c_preamble).size(), c_preamble);
    ASSERT_TRUE(live_conn.send_all(preamble(established.port, 47000)));
    Raw_listener lingering;
    const ovra_addr_t closing{OVRA_LOCAL_HOST_, lingering.port()};
    ASSERT_EQ(add_client(closing), 0);
    Raw_tcp lingering_conn = lingering.accept_one();
    ASSERT_EQ(lingering_conn.read_exact(c_preamble).size(), c_preamble);
    ASSERT_TRUE(lingering_conn.send_all(preamble(closing.port, 47001)));
    ASSERT_TRUE(wait_until([&] { return get_gate_port_of_local(closing) != 0 && get_gate_port_of_local(established) != 0; }));
    del_client(closing);
    EXPECT_TRUE(lingering_conn.wait_end());

    // Proxy side, waiting for the next attempt: nothing listens.
    const ovra_addr_t waiting{OVRA_LOCAL_HOST_, free_tcp_port()};
    ASSERT_EQ(add_client(waiting), 0);
    ASSERT_TRUE(wait_until([&] { return in_table(g_connect_fail_map, waiting); }));

    // Stub side: one peer silent in the preamble, one established, one
    // closing behind data it never reads.
    port_t port = 0;
    ASSERT_EQ(add_server(&port), 0);
    Raw_tcp silent = Raw_tcp::connect_to(OVRA_LOCAL_HOST_, port);
    Raw_tcp peer = Raw_tcp::connect_to(OVRA_LOCAL_HOST_, port);
    ASSERT_TRUE(peer.send_all(preamble(peer.local_port(), port)));
    ASSERT_EQ(peer.read_exact(c_preamble).size(), c_preamble);
    Raw_tcp leaving = Raw_tcp::connect_to(OVRA_LOCAL_HOST_, port);
    ASSERT_TRUE(leaving.send_all(preamble(leaving.local_port(), port)));
    ASSERT_EQ(leaving.read_exact(c_preamble).size(), c_preamble);
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<Relay_mutex> lock(g_establish_server_map_lock);
        return g_establish_server_map.size() == 2;
    }));
    const bytes_t big = pattern(4 << 20, 3);
    for (Msg_num num = 1; num <= 8; ++num) {
        Token t = make_tcp_token(msg_t::event, 9, num, big);
        ASSERT_EQ(send_tcp_server({OVRA_LOCAL_HOST_, leaving.local_port()}, t, t.get_header_packet()), 0);
    }
    shutdown(leaving.fd(), SHUT_WR);
    ASSERT_FALSE(Sink::instance()
                     .wait_for([](const Delivered& d) { return is_control(d, c_mccr_tcp_disconnected_from_client); })
                     .empty());

    for (int fd : {full.fd(), filler1.fd(), mute.fd(), mute_conn.fd(), live.fd(), live_conn.fd(),
                   lingering.fd(), lingering_conn.fd(), silent.fd(), peer.fd(), leaving.fd()})
        peer_fds.push_back(fd);

    stop_inet();
    const std::size_t delivered = Sink::instance().count();
    finalize_inet();
    EXPECT_EQ(Sink::instance().count(), delivered);  // nothing delivered during the teardown

    std::set<int> expected = before;
    expected.insert(peer_fds.begin(), peer_fds.end());
    EXPECT_EQ(open_fds(), expected);
    EXPECT_EQ(gp_memory->get_alloc_total(), 0u);
    testing::internal::CaptureStdout();
    print_memory();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "alloc_total = 0\n");
    finalize_memory();
    Sink::instance().clear();
}

}  // namespace
