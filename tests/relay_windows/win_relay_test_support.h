// Helpers of the completion-port relay tests: a Winsock UDP peer (its
// datagrams are written byte by byte from the wire format, relay_wire.h),
// port probes and a running relay. The tests run under wine inside the
// isolated namespace (one wine prefix per namespace), or on Windows.
#pragma once

#include <quistel/platforms.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Ovra/INet_Relay/IOCP/iocp.h"
#include "Ovra/INet_Relay/IOCP/iocp_udp_method.h"
#include "Ovra/INet_Relay/inet_relay.h"
#include "peer_datagram.h"
#include "relay_sink.h"
#include "relay_wire.h"

namespace relay_test {

// The peer's sockets need Winsock whether or not the relay has it started.
class Winsock_environment : public ::testing::Environment {
public:
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    }
    void TearDown() override { WSACleanup(); }
};

// ---- The Winsock peer -----------------------------------------------------------

// True when the socket has something to read (or its end) within the deadline.
inline bool socket_readable(SOCKET s, std::chrono::milliseconds deadline) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval tv{static_cast<long>(deadline.count() / 1000), static_cast<long>((deadline.count() % 1000) * 1000)};
    return select(0, &set, nullptr, nullptr, &tv) == 1;
}

class Win_udp : public Peer_datagram<Win_udp> {
public:
    enum class Reuse { shared, exclusive, none };

    // Bound to ip:port (port 0: any). Reuse applies to a given port only: a
    // socket of any port that allowed it could be handed a port that a
    // sharing socket holds (the relay's under test).
    explicit Win_udp(port_t port = 0, ip_t ip = 0, Reuse reuse = Reuse::shared) {
        socket_ = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        BOOL one = TRUE;
        if (reuse == Reuse::shared && port != 0)
            setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof(one));
        if (reuse == Reuse::exclusive)
            setsockopt(socket_, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof(one));
        setsockopt(socket_, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&one), sizeof(one));
        sockaddr_in a = make_addr(ip, port);
        bound_ = bind(socket_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    }
    Win_udp(const Win_udp&) = delete;
    Win_udp& operator=(const Win_udp&) = delete;
    ~Win_udp() {
        if (socket_ != INVALID_SOCKET) closesocket(socket_);
    }
    SOCKET socket() const { return socket_; }
    bool bound() const { return bound_; }
    port_t port() const { return port_of(socket_); }
    // The platform's calls under Peer_datagram.
    long send_some_to(const unsigned char* data, std::size_t n, const sockaddr_in& to) const {
        const char* bytes = n == 0 ? "" : reinterpret_cast<const char*>(data);
        return sendto(socket_, bytes, static_cast<int>(n), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }
    long recv_some_from(unsigned char* data, std::size_t n, sockaddr_in& from) const {
        int len = sizeof(from);
        return recvfrom(socket_, reinterpret_cast<char*>(data), static_cast<int>(n), 0,
                        reinterpret_cast<sockaddr*>(&from), &len);
    }
    bool readable(std::chrono::milliseconds deadline) const { return socket_readable(socket_, deadline); }

private:
    SOCKET socket_ = INVALID_SOCKET;
    bool bound_ = false;
};

// True when a socket without address reuse cannot bind the UDP port: the
// relay (or someone) holds it.
inline bool udp_port_held(port_t port) { return !Win_udp(port, 0, Win_udp::Reuse::none).bound(); }

// A free UDP port.
inline port_t free_udp_port() { return Win_udp(0, 0, Win_udp::Reuse::none).port(); }

// ---- A running relay --------------------------------------------------------------

// The shared fixture; afterwards also every operation has completed and
// every record has been freed.
class Win_relay_fixture : public Relay_fixture {
protected:
    void expect_relay_released() override {
        EXPECT_EQ(g_outstanding_ops.load(), 0);
        EXPECT_EQ(g_udp_records_alive.load(), 0);
    }
};

}  // namespace relay_test
