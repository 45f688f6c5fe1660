// The wire format as the raw peers of the relay tests write it, byte by
// byte from the protocol's tables: the 20-byte header (all fields
// little-endian at their wire offsets; byte 0 is the version in bits 0-2
// and the priority above it), messages, the message kinds as numbers, and
// the 1024-byte preamble
// (identification text, then the sender's and the receiver's port in its
// last four bytes). Shared by the tests of both relays.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Ovra/typedef.h"

namespace relay_test {

using namespace Ovra35;

inline void put16(unsigned char* at, unsigned v) {
    at[0] = static_cast<unsigned char>(v & 0xFF);
    at[1] = static_cast<unsigned char>((v >> 8) & 0xFF);
}
inline void put32(unsigned char* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
}
inline void put16(std::vector<unsigned char>& b, std::size_t at, unsigned v) { put16(&b[at], v); }
inline unsigned get16(const unsigned char* p) { return p[0] | (p[1] << 8); }
inline std::uint32_t get32(const unsigned char* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

constexpr std::size_t c_wire_header = 20;
constexpr std::uint16_t c_infinite_word = 0xFFFF;

// The fields of one wire header, as numbers; as they stand, a heartbeat.
struct Wire {
    unsigned byte0 = 0x02;  // version 2, priority 0
    unsigned type = 0;
    unsigned gport = 0;
    unsigned limit = c_infinite_word;
    unsigned time = 0;
    unsigned code = 0;
    unsigned num = 0;
    std::int32_t error = 0;
    std::uint32_t size = 0;
};

// The header's 20 bytes at out.
inline void encode_into(const Wire& w, unsigned char* out) {
    out[0] = static_cast<unsigned char>(w.byte0);
    out[1] = static_cast<unsigned char>(w.type);
    put16(out + 2, w.gport);
    put16(out + 4, w.limit);
    put16(out + 6, w.time);
    put16(out + 8, w.code);
    put16(out + 10, w.num);
    put32(out + 12, static_cast<std::uint32_t>(w.error));
    put32(out + 16, w.size);
}

inline std::vector<unsigned char> encode(const Wire& w) {
    std::vector<unsigned char> b(c_wire_header);
    encode_into(w, b.data());
    return b;
}

inline Wire decode(const unsigned char* p) {
    Wire w;
    w.byte0 = p[0];
    w.type = p[1];
    w.gport = get16(p + 2);
    w.limit = get16(p + 4);
    w.time = get16(p + 6);
    w.code = get16(p + 8);
    w.num = get16(p + 10);
    w.error = static_cast<std::int32_t>(get32(p + 12));
    w.size = get32(p + 16);
    return w;
}

// A message: header then payload bytes (size = payload length).
inline std::vector<unsigned char> message(Wire w, const std::vector<unsigned char>& payload) {
    w.size = static_cast<std::uint32_t>(payload.size());
    std::vector<unsigned char> b(c_wire_header + payload.size());
    encode_into(w, b.data());
    std::copy(payload.begin(), payload.end(), b.begin() + c_wire_header);
    return b;
}

// The 20 header bytes (sequence number 1, no age, infinite limit), then
// payload_bytes of payload.
inline std::vector<unsigned char> wire_datagram(std::uint8_t type, std::uint32_t size, std::size_t payload_bytes,
                                                unsigned version = 2, std::uint16_t gport = 0,
                                                std::uint16_t code = 7) {
    Wire w;
    w.byte0 = version & 7;  // priority 0
    w.type = type;
    w.gport = gport;
    w.code = code;
    w.num = 1;
    w.size = size;
    std::vector<unsigned char> d = encode(w);
    for (std::size_t i = 0; i < payload_bytes; ++i) d.push_back(static_cast<unsigned char>(i * 7 + 1));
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
    return static_cast<port_t>(get16(&bytes[at]));
}

inline std::uint32_t u32_at(const std::vector<unsigned char>& bytes, std::size_t at) { return get32(&bytes[at]); }

}  // namespace relay_test
