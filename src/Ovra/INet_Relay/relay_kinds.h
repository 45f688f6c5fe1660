// Which message kinds a relay accepts from the network, shared by both relays.
#pragma once

#include "../const.h"
#include "../typedef.h"

namespace Ovra35 {

// Connection events pass only from the relay to its own core; a peer can
// never send one.
constexpr bool is_local_control_kind(msg_t t) { return t == msg_t::ctrl || t == msg_t::ctrl_ret; }

// The kinds ever sent as one datagram: broadcast, unreliable information
// update, stub-name announcement. A datagram of any other kind is dropped.
constexpr bool is_datagram_kind(msg_t t) {
    return t == msg_t::broadcast || t == msg_t::information_udp || t == msg_t::ctrl_broadcast;
}

// The most payload an IPv4 datagram can carry behind the 20-byte header.
constexpr pksize_t c_udp_max_payload = 65535 - 20 - 8 - c_header_size;  // 65487

}  // namespace Ovra35
