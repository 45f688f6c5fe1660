// The fixture of the UDP tests of both relays: a running relay with one UDP
// port open, and the good datagram a test sends last and waits for.
#pragma once

#include "relay_peer.h"

namespace relay_test {

inline bool is_good(const Delivered& d) { return d.envelope.header.code == c_good_code; }

inline std::vector<unsigned char> good_datagram(std::size_t payload = 3) {
    return wire_datagram(c_kind_broadcast, static_cast<std::uint32_t>(payload), payload, 2, 0, c_good_code);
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
