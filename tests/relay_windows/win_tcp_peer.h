// A raw Winsock TCP peer of the completion-port relay, speaking the stream
// protocol from its tables: the 1024-byte preamble (identification text,
// then the sender's and the receiver's port in its last four bytes), then
// messages (the 20-byte header, then size payload bytes).
#pragma once

#include "win_relay_test_support.h"

namespace relay_test {

constexpr const char* c_identification = "Ovra35 remote object middleware, TCP v2.";

// Message kinds of the stream protocol, as numbers of the wire format.
constexpr std::uint8_t c_kind_call_return = 49;
constexpr std::uint8_t c_kind_call_return_ack = 52;
constexpr std::uint8_t c_kind_event = 69;

inline std::vector<unsigned char> wire_preamble(port_t sender, port_t receiver) {
    std::vector<unsigned char> p(1024, 0);
    std::memcpy(p.data(), c_identification, std::strlen(c_identification));
    p[1020] = static_cast<unsigned char>(sender);
    p[1021] = static_cast<unsigned char>(sender >> 8);
    p[1022] = static_cast<unsigned char>(receiver);
    p[1023] = static_cast<unsigned char>(receiver >> 8);
    return p;
}

inline port_t port_at(const std::vector<unsigned char>& bytes, std::size_t at) {
    return static_cast<port_t>(bytes[at] | bytes[at + 1] << 8);
}

inline std::uint32_t u32_at(const std::vector<unsigned char>& bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | bytes[at + 3] << 24);
}

class Win_tcp {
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
    bool connect_to(ip_t ip, port_t port) {
        sockaddr_in a = make_addr(ip, port);
        return ::connect(socket_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    }
    // Bound to ip:port before it connects (a peer that comes back from the
    // port of a connection it has ended).
    bool bind_to(ip_t ip, port_t port) {
        sockaddr_in a = make_addr(ip, port);
        return bind(socket_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    }
    // A listener on a free loopback port.
    bool listen_any() {
        sockaddr_in a = make_addr(OVRA_LOCAL_HOST_, 0);
        return bind(socket_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && ::listen(socket_, 64) == 0;
    }
    // The next connection within the deadline.
    std::unique_ptr<Win_tcp> accept_one(std::chrono::milliseconds deadline = c_deadline) const {
        if (!readable(deadline)) return nullptr;
        const SOCKET s = ::accept(socket_, nullptr, nullptr);
        return s == INVALID_SOCKET ? nullptr : std::unique_ptr<Win_tcp>(new Win_tcp(s));
    }
    port_t local_port() const {
        sockaddr_in a{};
        int len = sizeof(a);
        getsockname(socket_, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
    bool send_all(const std::vector<unsigned char>& bytes) const {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const int n = ::send(socket_, reinterpret_cast<const char*>(bytes.data()) + done,
                                 static_cast<int>(bytes.size() - done), 0);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Exactly n bytes within the deadline; false when they did not come.
    bool receive(std::size_t n, std::vector<unsigned char>& bytes,
                 std::chrono::milliseconds deadline = c_deadline) const {
        bytes.assign(n, 0);
        std::size_t done = 0;
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (done < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !readable(left)) return false;
            const int got = ::recv(socket_, reinterpret_cast<char*>(bytes.data()) + done, static_cast<int>(n - done), 0);
            if (got <= 0) return false;
            done += static_cast<std::size_t>(got);
        }
        return true;
    }
    // One message: its header, then its payload.
    bool receive_message(std::vector<unsigned char>& header, std::vector<unsigned char>& payload,
                         std::chrono::milliseconds deadline = c_deadline) const {
        if (!receive(20, header, deadline)) return false;
        return receive(u32_at(header, 16), payload, deadline);
    }
    // The next message that is not a heartbeat (kind 0).
    bool receive_non_heartbeat(std::vector<unsigned char>& header, std::vector<unsigned char>& payload) const {
        do {
            if (!receive_message(header, payload)) return false;
        } while (header[1] == c_kind_heartbeat);
        return true;
    }
    // True when the peer has closed the connection (orderly or reset)
    // within the deadline; what arrives before is read and dropped.
    bool closed_by_peer(std::chrono::milliseconds deadline = c_deadline) const {
        const auto end = std::chrono::steady_clock::now() + deadline;
        char buf[4096];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !readable(left)) return false;
            if (::recv(socket_, buf, sizeof(buf), 0) <= 0) return true;
        }
    }

private:
    bool readable(std::chrono::milliseconds deadline) const {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(socket_, &set);
        timeval tv{static_cast<long>(deadline.count() / 1000), static_cast<long>((deadline.count() % 1000) * 1000)};
        return select(0, &set, nullptr, nullptr, &tv) == 1;
    }

    SOCKET socket_ = INVALID_SOCKET;
};

}  // namespace relay_test
