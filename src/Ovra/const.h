// Constants of the wire protocol and the discovery.
#pragma once

#include "typedef.h"

namespace Ovra35 {

constexpr Version c_version_test = 0;
constexpr Version c_version_1 = 1;
constexpr Version c_version_2 = 2;
constexpr Version c_version = c_version_2;
constexpr Priority c_priority_0 = 0;

constexpr msg_code_t c_mc_null = 0;
constexpr msg_code_t c_mccr_named_stubes = 1;
constexpr msg_code_t c_mccr_tcp_connected_from_client = 0x8005;
constexpr msg_code_t c_mccr_tcp_disconnected_from_client = 0x8006;
constexpr msg_code_t c_mccr_tcp_connected_to_server = 0x8007;
constexpr msg_code_t c_mccr_tcp_disconnected_from_server = 0x8008;

// Addresses as inet_addr gives them: the bytes in network order in memory.
constexpr ip_t make_ip(unsigned a, unsigned b, unsigned c, unsigned d) {
    // Little-endian hosts only (both supported platforms): byte a lowest.
    return static_cast<ip_t>(a | (b << 8) | (c << 16) | (d << 24));
}
constexpr ip_t OVRA_LOCAL_HOST_ = make_ip(127, 0, 0, 1);
constexpr ip_t OVRA_BROADCAST_IP_ = make_ip(255, 255, 255, 255);
constexpr port_t OVRA_BROADCAST_PORT_ = 9845;

// Sizes of the records.
constexpr pksize_t c_header_size = 20;
constexpr pksize_t c_packet_size = 64;
constexpr pksize_t c_tcp_header_size = 1024;

}  // namespace Ovra35
