// The completion-port relay's side of the tests that both relays pass
// (tests/relay_contract): the raw Winsock peer, and what this relay shows
// the tests of its state.
#pragma once

#include "Ovra/INet_Relay/IOCP/iocp_tcp.h"
#include "win_tcp_peer.h"

namespace relay_test {

using Peer_tcp = Win_tcp;
using Peer_udp = Win_udp;
using Platform_environment = Winsock_environment;
using Platform_relay_fixture = Win_relay_fixture;

constexpr double c_platform_session_limit = c_session_limit_seconds;

// What the relay may have read of a connection past the inbox bound before
// it stops: it receives one message at a time, and stops right after the
// message that passed the bound.
constexpr std::uint64_t c_hold_read_ahead = 16 << 10;
// Messages of 4 KiB that a held connection's peer sends: far more than the
// bound and the socket buffers together (smaller than Linux's here), so
// that its writes must wait for the relay to read again.
constexpr unsigned c_hold_messages = 2000;

// The relay's completion port and its thread, for tests that check that a
// call leaves them as they were.
inline std::intptr_t relay_handle() { return reinterpret_cast<std::intptr_t>(g_iocp); }
inline std::thread* relay_thread() { return g_iocp_thread; }

// After finalize_inet: no port, no thread, no operation outstanding, no UDP
// record left.
inline void expect_relay_ended() {
    EXPECT_EQ(g_iocp, nullptr);
    EXPECT_EQ(g_iocp_thread, nullptr);
    EXPECT_EQ(g_outstanding_ops.load(), 0);
    EXPECT_EQ(g_udp_records_alive.load(), 0);
}

// TCP records alive: connections in any state, and the accepts posted.
inline std::size_t records_alive() {
    std::lock_guard<std::mutex> lock(g_overlapped_set_lock);
    return g_overlapped_set.size();
}

// Ticks the test posts to the completion port and waits for: the ticks
// that ran are the ones counted.
inline void tick_and_wait(int n) {
    const std::uint64_t target = g_ticks_run.load() + static_cast<std::uint64_t>(n);
    for (int i = 0; i < n; ++i) inet_interval_event();
    ASSERT_TRUE(wait_until([target] { return g_ticks_run.load() >= target; })) << "the ticks did not run";
}

// A connection this relay removes is closed at once, whatever it still had
// to send: there is no closing limit to pass, a tick is all it takes.
inline void tick_past_the_closing_limit() { tick_and_wait(1); }

}  // namespace relay_test
