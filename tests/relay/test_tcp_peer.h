// A raw TCP peer for the epoll relay's own TCP tests, written from the
// stream protocol's tables: headers and messages as relay_wire.h encodes
// them, the 1024-byte preamble with its two ports at offsets 1020 and 1022,
// plain blocking sockets with deadlines.
#pragma once

#include <cstdint>
#include <vector>

#include "../relay_contract/relay_wire.h"
#include "epoll_connection_state.h"
#include "relay_test_support.h"

#include "Ovra/INet_Relay/EPoll/epoll_tick.h"

namespace tcp_test {

using namespace relay_test;
using bytes_t = std::vector<unsigned char>;

constexpr std::size_t c_preamble = 1024;

inline bytes_t pattern(std::size_t n, unsigned seed = 1) {
    bytes_t b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>((i * 31 + seed) & 0xFF);
    return b;
}

// The preamble: some identification text, zeros, then the two ports.
inline bytes_t preamble(unsigned port_of_sender, unsigned port_of_receiver) {
    bytes_t b(c_preamble, 0);
    const char* text = "raw test peer";
    for (std::size_t i = 0; text[i] != 0; ++i) b[i] = static_cast<unsigned char>(text[i]);
    put16(b, 1020, port_of_sender);
    put16(b, 1022, port_of_receiver);
    return b;
}

inline std::chrono::steady_clock::time_point deadline_from_now() { return std::chrono::steady_clock::now() + c_deadline; }

// One connected socket of the raw peer.
class Raw_tcp {
public:
    Raw_tcp() = default;
    explicit Raw_tcp(int fd) : fd_(fd) {
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    Raw_tcp(Raw_tcp&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Raw_tcp& operator=(Raw_tcp&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    Raw_tcp(const Raw_tcp&) = delete;
    ~Raw_tcp() { reset(); }
    void reset() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    // Closes with a reset instead of an orderly end.
    void abort() {
        linger l{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        reset();
    }
    int fd() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

    // receive_buffer: fixed before the connection exists (so that its window
    // never outgrows it); 0: the system's, which grows with a fast reader.
    static Raw_tcp connect_to(ip_t ip, port_t port, int receive_buffer = 0) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
        if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
        sockaddr_in a = make_addr(ip, port);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            close(fd);
            return Raw_tcp();
        }
        return Raw_tcp(fd);
    }
    port_t local_port() const { return port_of(fd_); }
    port_t remote_port() const { return port_of(fd_, true); }

    bool send_all(const bytes_t& b) const {
        std::size_t done = 0;
        while (done < b.size()) {
            const ssize_t n = send(fd_, b.data() + done, b.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    // One byte per write, each pushed out on its own.
    bool send_bytewise(const bytes_t& b) const {
        for (unsigned char c : b) {
            if (send(fd_, &c, 1, MSG_NOSIGNAL) != 1) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }
    // Exactly n bytes within the deadline; shorter when the stream ended.
    bytes_t read_exact(std::size_t n) const {
        bytes_t b;
        b.reserve(n);
        const auto end = deadline_from_now();
        unsigned char buf[65536];
        while (b.size() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) != 1) break;
            const std::size_t want = std::min(n - b.size(), sizeof(buf));
            const ssize_t got = recv(fd_, buf, want, 0);
            if (got <= 0) break;
            b.insert(b.end(), buf, buf + got);
        }
        return b;
    }
    // True when nothing arrives within a short quiet time.
    bool quiet(std::chrono::milliseconds time = std::chrono::milliseconds(300)) const {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(time.count())) == 0) return true;
        unsigned char c;
        return recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN;
    }
    // True when the peer ended the stream (or reset it) within the deadline.
    bool wait_end() const {
        const auto end = deadline_from_now();
        unsigned char buf[4096];
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) continue;
            const ssize_t got = recv(fd_, buf, sizeof(buf), 0);
            if (got <= 0) return true;
        }
        return false;
    }
    // Reads one message: header and payload.
    bool read_message(Wire& w, bytes_t& payload) const {
        const bytes_t h = read_exact(c_wire_header);
        if (h.size() != c_wire_header) return false;
        w = decode(h.data());
        payload = read_exact(w.size);
        return payload.size() == w.size;
    }

private:
    int fd_ = -1;
};

class Raw_listener {
public:
    explicit Raw_listener(port_t port = 0, int backlog = 16) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
        sockaddr_in a = make_addr(0, port);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(fd_, backlog);
    }
    Raw_listener(const Raw_listener&) = delete;
    ~Raw_listener() {
        if (fd_ >= 0) close(fd_);
    }
    port_t port() const { return port_of(fd_); }
    int fd() const { return fd_; }
    // True when a connection waits within a short time.
    bool pending(std::chrono::milliseconds time = std::chrono::milliseconds(300)) const {
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, static_cast<int>(time.count())) == 1;
    }
    Raw_tcp accept_one() const {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(c_deadline).count())) != 1) return Raw_tcp();
        const int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        return fd < 0 ? Raw_tcp() : Raw_tcp(fd);
    }

private:
    int fd_ = -1;
};

// A free TCP port of this namespace.
inline port_t free_tcp_port() {
    Raw_listener probe;
    return probe.port();
}


// Connects a raw proxy to the relay's stub port and completes the preamble.
inline Raw_tcp establish_stub_side(port_t port, int receive_buffer = 0) {
    Raw_tcp conn = Raw_tcp::connect_to(OVRA_LOCAL_HOST_, port, receive_buffer);
    EXPECT_TRUE(conn.valid());
    EXPECT_TRUE(conn.send_all(preamble(conn.local_port(), port)));
    EXPECT_EQ(conn.read_exact(c_preamble).size(), c_preamble);
    auto got = Sink::instance().wait_for([](const Delivered& d) { return is_control(d, c_mccr_tcp_connected_from_client); });
    EXPECT_EQ(count_control(got, c_mccr_tcp_connected_from_client), 1u);
    return conn;
}

// A token for send_tcp_client / send_tcp_server: header block and, for a
// payload, a data block holding it.
inline Token make_tcp_token(msg_t type, msg_code_t code, Msg_num num, const bytes_t& payload, ovra_err_t error = 0) {
    Token t;
    t.alloc_header_force();
    Packet* p = t.get_header_packet();
    std::memset(static_cast<void*>(p), 0, sizeof(Packet));
    p->initialize_packet(OVRA_LOCAL_HOST_, qs_clock(), 30.0);
    p->initialize_header(static_cast<pksize_t>(payload.size()), num, type, code, error);
    if (!payload.empty()) {
        t.alloc_data_force(payload.size());
        std::memcpy(t.get_data(), payload.data(), payload.size());
    }
    return t;
}

// Both ends of one established connection as the relay's side sees it.
struct Connection {
    Raw_tcp peer;
    ovra_addr_t key;  // send_tcp_server's proxy address, or send_tcp_client's stub address
};

inline Connection connect_stub_side(port_t port, int receive_buffer = 0) {
    Connection c{establish_stub_side(port, receive_buffer), {}};
    c.key = ovra_addr_t{OVRA_LOCAL_HOST_, c.peer.local_port()};
    return c;
}

inline Connection connect_proxy_side(const Raw_listener& stub) {
    const ovra_addr_t stub_addr{OVRA_LOCAL_HOST_, stub.port()};
    EXPECT_EQ(add_client(stub_addr), 0);
    Connection c{stub.accept_one(), stub_addr};
    EXPECT_EQ(c.peer.read_exact(c_preamble).size(), c_preamble);
    EXPECT_TRUE(c.peer.send_all(preamble(stub_addr.port, c.peer.remote_port())));
    EXPECT_TRUE(wait_until([&] { return get_gate_port_of_local(stub_addr) != 0; }));
    Sink::instance().wait_for([](const Delivered& d) { return is_control(d, c_mccr_tcp_connected_to_server); });
    return c;
}

constexpr int c_small_buffer = 16 << 10;

// A small send buffer on the relay's end of an established connection.
inline void shrink_buffers(bool stub_side, const Connection& c) { set_relay_send_buffer(stub_side, c.key, c_small_buffer); }

// Sends over the connection from the relay's side (send_tcp_server on the
// stub side, send_tcp_client on the proxy side).
inline ovra_err_t send_to(bool stub_side, const Connection& c, Token t) {
    return stub_side ? send_tcp_server(c.key, t, t.get_header_packet()) : send_tcp_client(c.key, t, t.get_header_packet());
}

}  // namespace tcp_test
