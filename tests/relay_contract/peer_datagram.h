// What a raw UDP peer of the relay tests does with its socket, on top of
// its platform's socket calls: a datagram to an address, and one datagram
// within a deadline with the address it came from; and a socket's address
// and port, for every raw peer. The platform's peer
// (Raw_udp of tests/relay, Win_udp of tests/relay_windows) derives from it
// once its socket headers are in, and offers
//   long send_some_to(const unsigned char*, std::size_t, const sockaddr_in&) const  (bytes sent, < 0 on an error)
//   long recv_some_from(unsigned char*, std::size_t, sockaddr_in&) const            (bytes read, < 0 on an error)
//   bool readable(std::chrono::milliseconds) const                                   (a datagram waits within the time)
#pragma once

#include <chrono>
#include <vector>

#include "relay_sink.h"

namespace relay_test {

inline sockaddr_in make_addr(ip_t ip, port_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ip;
    a.sin_port = htons(port);
    return a;
}

// The port of a socket by the platform's getsockname or getpeername.
template <class Socket, class Len>
port_t port_by(int (*name)(Socket, sockaddr*, Len*), Socket s) {
    sockaddr_in a{};
    Len len = sizeof(a);
    name(s, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// The port a socket is bound to, or (remote) the port of its peer.
template <class Socket>
port_t port_of(Socket s, bool remote = false) {
    return remote ? port_by(getpeername, s) : port_by(getsockname, s);
}

template <class Socket>
class Peer_datagram {
public:
    bool send_to(ip_t ip, port_t port, const std::vector<unsigned char>& bytes) const {
        const sockaddr_in a = make_addr(ip, port);
        return self().send_some_to(bytes.data(), bytes.size(), a) == static_cast<long>(bytes.size());
    }
    // One datagram within the deadline; false when none came.
    bool receive(std::vector<unsigned char>& bytes, sockaddr_in* from = nullptr,
                 std::chrono::milliseconds deadline = c_deadline) const {
        if (!self().readable(deadline)) return false;
        bytes.resize(70000);
        sockaddr_in a{};
        const long n = self().recv_some_from(bytes.data(), bytes.size(), a);
        if (n < 0) return false;
        bytes.resize(static_cast<std::size_t>(n));
        if (from) *from = a;
        return true;
    }

private:
    const Socket& self() const { return static_cast<const Socket&>(*this); }
};

}  // namespace relay_test
