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

constexpr double c_platform_session_limit = c_default_session_limit;

// The CPU time the calling thread has used, in seconds: what it worked, not
// the time it waited or other threads ran. Windows counts it in steps of a
// clock tick (about 16 ms; wine: 10 ms).
inline double thread_cpu_seconds() {
    FILETIME created, exited, kernel, user;
    if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) return 0;
    const auto seconds = [](const FILETIME& f) {
        return (static_cast<double>(f.dwHighDateTime) * 4294967296.0 + f.dwLowDateTime) * 1e-7;
    };
    return seconds(kernel) + seconds(user);
}

// What the relay may have read of a connection past the inbox bound before
// it stops: it receives one message at a time, and stops right after the
// message that passed the bound.
constexpr std::uint64_t c_hold_read_ahead = 16 << 10;
// Messages of 4 KiB that a held connection's peer sends: far more than the
// bound and the socket buffers together (smaller than Linux's here), so
// that its writes must wait for the relay to read again.
constexpr unsigned c_hold_messages = 2000;

// A socket that holds its UDP port against the relay's (which binds with
// address reuse), and what the relay's add_udp says then.
constexpr Win_udp::Reuse c_udp_exclusive = Win_udp::Reuse::exclusive;
inline bool is_address_in_use(ovra_err_t err) { return err == WSAEADDRINUSE || err == WSAEACCES; }

// A datagram handed to send_udp is posted to the system from the caller's
// thread; the completion port's thread only hears that it has left.
constexpr bool c_udp_sent_from_the_callers_thread = true;
// This relay names a datagram's sender by the port it came from, whatever
// gate port its header carries.
constexpr bool c_udp_source_is_gate_port = false;
// Message blocks an open UDP socket holds between datagrams: the header
// block of its posted receive.
constexpr std::size_t c_udp_socket_blocks = 1;
// The same once it has dropped a datagram.
constexpr std::size_t c_udp_socket_blocks_after_a_drop = 1;

// UDP records alive, retired ones included.
inline std::size_t udp_records_alive() { return static_cast<std::size_t>(g_udp_records_alive.load()); }

// The relay's completion port and its thread, for tests that check that a
// call leaves them as they were.
inline std::intptr_t relay_handle() { return reinterpret_cast<std::intptr_t>(g_iocp); }
inline std::thread* relay_thread() { return g_iocp_thread; }

// After stop_inet: the thread ended.
inline void expect_relay_stopped() { EXPECT_EQ(g_iocp_thread, nullptr); }

// The process's threads and handles are not counted here: wine's own
// threads come and go, and its handles are not descriptors a test can list.
// What the thread and the sockets leave is checked by expect_relay_stopped
// and expect_relay_ended.
constexpr std::size_t c_relay_threads = 1;
class Process_snapshot {
public:
    void expect_threads_beside(std::size_t) const {}
    void expect_descriptors_back() const {}
};

// After finalize_inet: no port, no thread, no operation outstanding, no UDP
// record left.
inline void expect_relay_ended() {
    EXPECT_EQ(g_iocp, nullptr);
    EXPECT_EQ(g_iocp_thread, nullptr);
    EXPECT_EQ(g_outstanding_ops.load(), 0);
    EXPECT_EQ(g_udp_records_alive.load(), 0);
}

// Message blocks a TCP connection's record may still hold when its loss
// has been reported: none, its blocks are given back before.
constexpr std::size_t c_lost_record_blocks = 0;

// TCP records alive: connections in any state, and the accepts posted.
inline std::size_t records_alive() {
    std::lock_guard<std::mutex> lock(g_overlapped_set_lock);
    return g_overlapped_set.size();
}

// A send buffer of size on the relay's end of an established connection
// (stub side: the proxy's address is its key, proxy side: the stub's),
// found under its table's lock: sends complete part by part. It sends
// without delay, so that a small window is not held up by TCP's delayed
// acknowledgements.
inline void set_relay_send_buffer(bool stub_side, ovra_addr_t key, int size) {
    const BOOL one = TRUE;
    std::lock_guard<std::mutex> lock(stub_side ? g_establish_server_map_lock : g_establish_client_map_lock);
    const SOCKET s = (stub_side ? g_establish_server_map : g_establish_client_map).at(key)->socket;
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof(size));
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
}

// True when the relay's end of the connection (found under its table's
// lock) has nothing queued: a tick then owes it a heartbeat. A message
// stays queued until its send has completed.
inline bool nothing_queued(bool stub_side, ovra_addr_t key) {
    std::lock_guard<std::mutex> lock(stub_side ? g_establish_server_map_lock : g_establish_client_map_lock);
    struct_overlapped_recv* rec = (stub_side ? g_establish_server_map : g_establish_client_map).at(key);
    std::lock_guard<std::mutex> queue(rec->send_queue_lock);
    return rec->send.send_queue.empty();
}

// Ticks the test posts to the completion port and waits for: the ticks
// that ran are the ones counted.
inline void tick_and_wait(int n) {
    const std::uint64_t target = g_ticks_run.load() + static_cast<std::uint64_t>(n);
    for (int i = 0; i < n; ++i) inet_interval_event();
    ASSERT_TRUE(wait_until([target] { return g_ticks_run.load() >= target; })) << "the ticks did not run";
}

// A connection this relay removes ends gracefully: what is queued goes out,
// then its sending half is shut, and the record waits for the peer to end
// its side, up to the closing limit. The tick has no clock of a test's
// choosing: ticks run with a closing limit of 0 end those whose peer does
// neither (two, so that the first has run when the wait ends).
inline void tick_past_the_closing_limit() {
    struct Limit_back {
        double limit = get_closing_limit();
        ~Limit_back() { set_closing_limit(limit); }
    } back;
    set_closing_limit(0.0);
    tick_and_wait(2);
}

}  // namespace relay_test
