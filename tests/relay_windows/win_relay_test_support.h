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

inline sockaddr_in make_addr(ip_t ip, port_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ip;
    a.sin_port = htons(port);
    return a;
}

class Win_udp {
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
    port_t port() const {
        sockaddr_in a{};
        int len = sizeof(a);
        getsockname(socket_, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
    bool send_to(ip_t ip, port_t port, const std::vector<unsigned char>& bytes) const {
        sockaddr_in a = make_addr(ip, port);
        const char* data = bytes.empty() ? "" : reinterpret_cast<const char*>(bytes.data());
        return sendto(socket_, data, static_cast<int>(bytes.size()), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)) ==
               static_cast<int>(bytes.size());
    }
    // One datagram within the deadline; false when none came.
    bool receive(std::vector<unsigned char>& bytes, sockaddr_in* from = nullptr,
                 std::chrono::milliseconds deadline = c_deadline) const {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(socket_, &set);
        timeval tv{static_cast<long>(deadline.count() / 1000), static_cast<long>((deadline.count() % 1000) * 1000)};
        if (select(0, &set, nullptr, nullptr, &tv) != 1) return false;
        bytes.resize(70000);
        sockaddr_in a{};
        int len = sizeof(a);
        const int n = recvfrom(socket_, reinterpret_cast<char*>(bytes.data()), static_cast<int>(bytes.size()), 0,
                               reinterpret_cast<sockaddr*>(&a), &len);
        if (n < 0) return false;
        bytes.resize(static_cast<std::size_t>(n));
        if (from) *from = a;
        return true;
    }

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
