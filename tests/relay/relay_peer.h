// The epoll relay's side of the tests that both relays pass
// (tests/relay_contract): a raw POSIX TCP peer with the same operations as
// the Winsock one of the Windows tests, and what this relay shows the tests
// of its state.
#pragma once

#include <time.h>

#include "epoll_connection_state.h"
#include "peer_stream.h"
#include "process_threads.h"
#include "relay_test_support.h"

#include "Ovra/INet_Relay/EPoll/epoll_tick.h"

namespace relay_test {

using Peer_udp = Raw_udp;
using Platform_environment = Private_netns_environment;
using Platform_relay_fixture = Relay_fixture;

constexpr double c_platform_session_limit = c_default_session_limit;

// The CPU time the calling thread has used, in seconds: what it worked, not
// the time it waited or other threads ran.
inline double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// What the relay may have read of a connection past the inbox bound before
// it stops: the bytes of one read, and the message in progress.
constexpr std::uint64_t c_hold_read_ahead = 96 << 10;
// Messages of 4 KiB that a held connection's peer sends: far more than the
// bound and the socket buffers together, so that its writes must wait for
// the relay to read again.
constexpr unsigned c_hold_messages = 4000;

// A socket that holds its UDP port against the relay's (which binds with
// address reuse), and what the relay's add_udp says then.
constexpr Raw_udp::Reuse c_udp_exclusive = Raw_udp::Reuse::never;
inline bool is_address_in_use(ovra_err_t err) { return err == EADDRINUSE; }

// A datagram handed to send_udp waits in its socket's queue for the send
// thread.
constexpr bool c_udp_sent_from_the_callers_thread = false;
// This relay names a datagram's sender by the gate port its header carries
// (a proxy's TCP port), when it carries one; the data block's envelope
// keeps the port the datagram came from.
constexpr bool c_udp_source_is_gate_port = true;
// Message blocks an open UDP socket holds between datagrams: none, it takes
// the header block of a datagram once the datagram is there (and keeps it
// for the next one only when it dropped the datagram).
constexpr std::size_t c_udp_socket_blocks = 0;
// What it holds once it has dropped one (a stray datagram from another
// process of the namespace, on a port number it shares).
constexpr std::size_t c_udp_socket_blocks_after_a_drop = 1;

class Peer_tcp : public Peer_stream<Peer_tcp> {
public:
    Peer_tcp() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP)) {}
    explicit Peer_tcp(int fd) : fd_(fd) {}
    Peer_tcp(const Peer_tcp&) = delete;
    Peer_tcp& operator=(const Peer_tcp&) = delete;
    ~Peer_tcp() { close(); }

    int socket() const { return fd_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Ends the connection with a reset instead of the orderly close.
    void reset() {
        linger l{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        close();
    }
    // Half-closes: the peer reads the end of the stream, this end can still read.
    void shut_writing() { ::shutdown(fd_, SHUT_WR); }
    bool connect_to(ip_t ip, port_t port) {
        sockaddr_in a = make_addr(ip, port);
        return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    }
    // A receive buffer fixed before the connection exists, so that its
    // window never outgrows it.
    void set_receive_buffer(int size) { setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)); }
    // Bound to ip:port before it connects (a peer that comes back from the
    // port of a connection it has ended).
    bool bind_to(ip_t ip, port_t port) {
        sockaddr_in a = make_addr(ip, port);
        return ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    }
    // A listener on the loopback port (0: a free one).
    bool listen_at(port_t port) { return bind_to(OVRA_LOCAL_HOST_, port) && ::listen(fd_, 64) == 0; }
    bool listen_any() { return listen_at(0); }
    // The next connection within the deadline.
    std::unique_ptr<Peer_tcp> accept_one(std::chrono::milliseconds deadline = c_deadline) const {
        if (!readable(deadline)) return nullptr;
        const int s = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        return s < 0 ? nullptr : std::unique_ptr<Peer_tcp>(new Peer_tcp(s));
    }
    port_t local_port() const { return port_of(fd_); }
    port_t remote_port() const { return port_of(fd_, true); }
    // The platform's calls under Peer_stream.
    long send_some(const unsigned char* data, std::size_t n) const { return ::send(fd_, data, n, MSG_NOSIGNAL); }
    long recv_some(unsigned char* data, std::size_t n) const { return ::recv(fd_, data, n, 0); }
    bool readable(std::chrono::milliseconds deadline) const { return fd_readable(fd_, deadline); }

private:
    int fd_ = -1;
};

// The relay's epoll sets and threads, for tests that check that a call
// leaves them as they were: one of each stands for all.
inline std::intptr_t relay_handle() { return epoll_tcp_recv; }
inline std::thread* relay_thread() { return epoll_thread_tcp_recv; }

// After stop_inet: every thread ended.
inline void expect_relay_stopped() {
    for (std::thread* t : {epoll_thread_udp_recv, epoll_thread_udp_send, epoll_thread_tcp_init, epoll_thread_tcp_recv,
                           epoll_thread_tcp_send})
        EXPECT_EQ(t, nullptr);
}

// The process's threads and descriptors, taken before the relay starts:
// its five threads run beside them, and end at the stop; its descriptors
// are given back by finalize_inet.
constexpr std::size_t c_relay_threads = 5;
class Process_snapshot {
public:
    Process_snapshot() : fds_(open_fds()) {
        // A first thread makes the sanitizers start their own helper
        // threads, which then stay: list them after it.
        std::thread([] {}).join();
        threads_ = Ovra35::test::thread_ids();
    }
    // others threads run beside those taken.
    void expect_threads_beside(std::size_t others) const {
        EXPECT_TRUE(wait_until([&] { return Ovra35::test::threads_beside(threads_) == others; }))
            << Ovra35::test::threads_beside(threads_) << " threads beside those before, " << others << " expected";
    }
    void expect_descriptors_back() const { EXPECT_EQ(open_fds(), fds_); }
    const std::set<int>& fds() const { return fds_; }

private:
    std::set<int> fds_;
    std::set<long> threads_;
};

// After finalize_inet: every thread ended, every epoll set closed.
inline void expect_relay_ended() {
    expect_relay_stopped();
    for (int set : {epoll_tcp_init, epoll_tcp_recv, epoll_tcp_send, epoll_udp_recv, epoll_udp_send}) EXPECT_EQ(set, -1);
}

// UDP records alive: those of the port table (a retired one is freed by
// the receive step that holds it, which the tests do not see).
inline std::size_t udp_records_alive() {
    std::lock_guard<std::mutex> lock(g_udp_refs_mutex);
    return g_udp_map.size();
}

// Message blocks a TCP connection's record may still hold when its loss
// has been reported: the header block of the message it was reading, given
// back when the record ends, right after.
constexpr std::size_t c_lost_record_blocks = 1;

// TCP connection records alive, in any state: connecting or waiting for a
// new attempt, exchanging preambles, established, or ending.
inline std::size_t records_alive() {
    std::size_t n = 0;
    {
        std::lock_guard<Relay_mutex> lock(g_client_lock);
        n += g_connect_map.size() + g_connect_fail_map.size() + g_establish_client_map.size();
    }
    {
        std::lock_guard<Relay_mutex> lock(g_establish_server_map_lock);
        n += g_establish_server_map.size();
    }
    for (std::vector<struct_epoll_overlapped_tcp*> held : {tcp_closing_records(), tcp_accepted_in_preamble()}) {
        n += held.size();
        for (struct_epoll_overlapped_tcp* rec : held) tcp_release(rec, *rec);
    }
    return n;
}

// The epoll relay's tick runs on the caller's thread: it has run when the
// call returns.
inline void tick_and_wait(int n) {
    for (int i = 0; i < n; ++i) inet_interval_event();
}

// A connection this relay removes ends gracefully: what is queued goes out,
// then its writing half is shut, and the record waits for the peer to take
// it and close, up to the closing limit. A tick at a time past the cap
// ends those whose peer does neither.
inline void tick_past_the_closing_limit() {
    const double seconds = get_closing_limit() * (c_closing_cap_in_limits + 1);
    inet_interval_event_at(qs_clock() + std::chrono::duration_cast<qs_clock_t::duration>(
                                            std::chrono::duration<double>(seconds)));
}

}  // namespace relay_test
