// The fixture of the UDP tests of both relays: a running relay with one UDP
// port open, and the good datagram a test sends last and waits for.
#pragma once

#include <memory>

#include "relay_peer.h"

namespace relay_test {

inline bool is_good(const Delivered& d) { return d.envelope.header.code == c_good_code; }

inline std::vector<unsigned char> good_datagram(std::size_t payload = 3) {
    return wire_datagram(c_kind_broadcast, static_cast<std::uint32_t>(payload), payload, 2, 0, c_good_code);
}

// A receiver bound to a loopback address and the relay's port: it is
// preferred to the relay's own wildcard socket for datagrams to that
// address. 127.0.0.2 where the system lets it bind (wine may not; then the
// relay's own address, which the receiver's specific bind wins as well);
// ip is the one it took. Null when neither could be bound.
inline std::unique_ptr<Peer_udp> receiver_beside(port_t port, ip_t& ip) {
    for (ip_t candidate : {make_ip(127, 0, 0, 2), OVRA_LOCAL_HOST_}) {
        std::unique_ptr<Peer_udp> receiver(new Peer_udp(port, candidate));
        if (receiver->bound()) {
            ip = candidate;
            return receiver;
        }
    }
    return nullptr;
}

class Udp : public Platform_relay_fixture {
protected:
    void SetUp() override {
        Platform_relay_fixture::SetUp();
        port_ = free_udp_port();
        ASSERT_EQ(add_udp(port_), 0);
    }
    void TearDown() override {
        del_udp(port_);
        Platform_relay_fixture::TearDown();
    }
    port_t port_ = 0;
};

}  // namespace relay_test
