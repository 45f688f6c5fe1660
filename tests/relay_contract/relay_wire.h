// The wire format as the raw peers of the relay tests write it, byte by
// byte from the protocol's tables: the 20-byte header (all fields
// little-endian; byte 0 is the version in bits 0-2 and the priority above
// it), the message kinds as numbers, and the 1024-byte preamble
// (identification text, then the sender's and the receiver's port in its
// last four bytes). Shared by the tests of both relays.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "Ovra/typedef.h"

namespace relay_test {

using namespace Ovra35;

// The 20 header bytes, then payload_bytes of payload.
inline std::vector<unsigned char> wire_datagram(std::uint8_t type, std::uint32_t size, std::size_t payload_bytes,
                                                unsigned version = 2, std::uint16_t gport = 0,
                                                std::uint16_t code = 7) {
    std::vector<unsigned char> d(20 + payload_bytes, 0);
    auto put16 = [&](std::size_t at, std::uint16_t v) {
        d[at] = static_cast<unsigned char>(v);
        d[at + 1] = static_cast<unsigned char>(v >> 8);
    };
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) d[at + i] = static_cast<unsigned char>(v >> (8 * i));
    };
    d[0] = static_cast<unsigned char>(version & 7);  // priority 0
    d[1] = type;
    put16(2, gport);
    put16(4, 0xFFFF);  // limit: infinite
    put16(6, 0x0000);  // age: none
    put16(8, code);
    put16(10, 1);      // sequence number
    put32(12, 0);      // error
    put32(16, size);
    for (std::size_t i = 0; i < payload_bytes; ++i) d[20 + i] = static_cast<unsigned char>(i * 7 + 1);
    return d;
}

// Message kinds as numbers of the wire format.
constexpr std::uint8_t c_kind_ctrl = 1;
constexpr std::uint8_t c_kind_ctrl_ret = 2;
constexpr std::uint8_t c_kind_call = 48;
constexpr std::uint8_t c_kind_broadcast = 16;
constexpr std::uint8_t c_kind_information_udp = 118;
constexpr std::uint8_t c_kind_ctrl_broadcast = 255;
constexpr std::uint8_t c_kind_heartbeat = 0;
constexpr std::uint8_t c_kind_call_return = 49;
constexpr std::uint8_t c_kind_call_return_ack = 52;
constexpr std::uint8_t c_kind_event = 69;

// The interface code of the message a test sends last and waits for.
constexpr std::uint16_t c_good_code = 4242;

constexpr const char* c_identification = "Ovra35 remote object middleware, TCP v2.";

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

}  // namespace relay_test
