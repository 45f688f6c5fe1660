// A raw Winsock TCP peer of the completion-port relay, speaking the stream
// protocol from its tables (relay_wire.h): the 1024-byte preamble, then
// messages (the 20-byte header, then size payload bytes).
#pragma once

#include "peer_stream.h"
#include "win_relay_test_support.h"

namespace relay_test {

class Win_tcp : public Peer_stream<Win_tcp> {
public:
    Win_tcp() : socket_(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)) {}
    explicit Win_tcp(SOCKET s) : socket_(s) {}
    Win_tcp(const Win_tcp&) = delete;
    Win_tcp& operator=(const Win_tcp&) = delete;
    ~Win_tcp() { close(); }

    SOCKET socket() const { return socket_; }
    void close() {
        if (socket_ != INVALID_SOCKET) closesocket(socket_);
        socket_ = INVALID_SOCKET;
    }
    // Ends the connection with a reset instead of the orderly close.
    void reset() {
        linger l{1, 0};
        setsockopt(socket_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof(l));
        close();
    }
    // Half-closes: the peer reads the end of the stream, this end can still read.
    void shut_writing() { ::shutdown(socket_, SD_SEND); }
    bool connect_to(ip_t ip, port_t port) {
        sockaddr_in a = make_addr(ip, port);
        return ::connect(socket_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    }
    // A receive buffer fixed before the connection exists, so that its
    // window never outgrows it.
    void set_receive_buffer(int size) {
        setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof(size));
    }
    // Bound to ip:port before it connects (a peer that comes back from the
    // port of a connection it has ended).
    bool bind_to(ip_t ip, port_t port) {
        sockaddr_in a = make_addr(ip, port);
        return bind(socket_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    }
    // A listener on the loopback port (0: a free one).
    bool listen_at(port_t port) { return bind_to(OVRA_LOCAL_HOST_, port) && ::listen(socket_, 64) == 0; }
    bool listen_any() { return listen_at(0); }
    // The next connection within the deadline.
    std::unique_ptr<Win_tcp> accept_one(std::chrono::milliseconds deadline = c_deadline) const {
        if (!readable(deadline)) return nullptr;
        const SOCKET s = ::accept(socket_, nullptr, nullptr);
        return s == INVALID_SOCKET ? nullptr : std::unique_ptr<Win_tcp>(new Win_tcp(s));
    }
    port_t local_port() const { return port_of(socket_); }
    port_t remote_port() const { return port_of(socket_, true); }
    // The platform's calls under Peer_stream.
    long send_some(const unsigned char* data, std::size_t n) const {
        return ::send(socket_, reinterpret_cast<const char*>(data), static_cast<int>(n), 0);
    }
    long recv_some(unsigned char* data, std::size_t n) const {
        return ::recv(socket_, reinterpret_cast<char*>(data), static_cast<int>(n), 0);
    }
    bool readable(std::chrono::milliseconds deadline) const { return socket_readable(socket_, deadline); }

private:
    SOCKET socket_ = INVALID_SOCKET;
};

}  // namespace relay_test
