// A peer that never reads must not slow the relay's other connections, its
// tick or its senders.
#include "test_tcp_peer.h"

namespace {

using namespace tcp_test;

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Private_netns_environment);

using Tcp_slow_peer = Relay_fixture;

Raw_tcp establish(const Raw_listener& stub, ovra_addr_t stub_addr) {
    Raw_tcp conn = stub.accept_one();
    EXPECT_TRUE(conn.valid());
    EXPECT_EQ(conn.read_exact(c_preamble).size(), c_preamble);
    EXPECT_TRUE(conn.send_all(preamble(stub_addr.port, 46000)));
    EXPECT_FALSE(
        Sink::instance().wait_for([](const Delivered& d) { return is_control(d, c_mccr_tcp_connected_to_server); }).empty());
    return conn;
}

TEST_F(Tcp_slow_peer, APeerThatNeverReadsDoesNotSlowTheOthers) {
    Raw_listener stuck_stub;
    Raw_listener live_stub;
    const ovra_addr_t stuck_addr{OVRA_LOCAL_HOST_, stuck_stub.port()};
    const ovra_addr_t live_addr{OVRA_LOCAL_HOST_, live_stub.port()};
    ASSERT_EQ(add_client(stuck_addr), 0);
    Raw_tcp stuck = establish(stuck_stub, stuck_addr);
    ASSERT_EQ(add_client(live_addr), 0);
    Raw_tcp live = establish(live_stub, live_addr);

    // Far more than the socket buffers hold: the stuck connection's queue
    // stays full for the rest of the test.
    const bytes_t big = pattern(4 << 20, 2);
    for (Msg_num num = 1; num <= 16; ++num) {
        Token t = make_tcp_token(msg_t::command_tcp, 9, num, big);
        ASSERT_EQ(send_tcp_client(stuck_addr, t, t.get_header_packet()), 0);
    }

    // Meanwhile the live connection carries message after message both ways,
    // senders to the stuck peer return at once, and the tick does not wait.
    const auto start = std::chrono::steady_clock::now();
    for (Msg_num num = 1; num <= 200; ++num) {
        Token t = make_tcp_token(msg_t::command_tcp, 9, num, pattern(1000, num));
        ASSERT_EQ(send_tcp_client(live_addr, t, t.get_header_packet()), 0);
        Wire w;
        bytes_t payload;
        ASSERT_TRUE(live.read_message(w, payload));
        ASSERT_EQ(w.num, num);
        Wire ev;
        ev.type = 69;
        ev.num = num;
        ASSERT_TRUE(live.send_all(encode(ev)));
        auto got = Sink::instance().wait_for([](const Delivered& d) { return d.envelope.header.type == msg_t::event; });
        ASSERT_FALSE(got.empty());
        ASSERT_EQ(got.back().envelope.header.num, num);

        Token s = make_tcp_token(msg_t::command_tcp, 9, num, pattern(100, num));
        ASSERT_EQ(send_tcp_client(stuck_addr, s, s.get_header_packet()), 0);
        if (num % 50 == 0) {
            // A tick skips a connection whose queue still holds a message, as
            // the live one may for a moment after its peer has read it all.
            ASSERT_TRUE(wait_until([&] { return nothing_queued(false, live_addr); }));
            inet_interval_event();
            ASSERT_EQ(live.read_exact(c_wire_header), encode(Wire{}));  // its heartbeat
        }
    }
    // Each message above had its own deadline; a send thread blocked on the
    // stuck peer would have missed the first. This bound, generous for a
    // loaded machine under a sanitizer, only keeps the whole in proportion.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_TRUE(stuck.valid());
    del_client(stuck_addr);
    del_client(live_addr);
}

}  // namespace
