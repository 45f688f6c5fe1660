// Wire and envelope records: Packet_time, Header, Packet, Tcp_header.
// Every multi-byte field is little-endian on the wire, which is the host
// order of both supported platforms, so the records are sent as they lie.
#pragma once

#include <cstddef>
#include <cstdint>

#include "const.h"
#include "typedef.h"

namespace Ovra35 {

// Unsigned 16-bit floating-point seconds: bits 0-5 exponent (bias 31),
// bits 6-15 mantissa (value man/1024 * 2^(exp-31)). 0x0000 is zero and
// 0xFFFF infinite.
struct Packet_time {
    std::uint16_t word = 0;

    static constexpr std::uint16_t c_zero = 0x0000;
    static constexpr std::uint16_t c_infinite = 0xFFFF;

    Packet_time() = default;
    Packet_time(double seconds) { set_time(seconds); }  // NOLINT: implicit by design

    static Packet_time from_word(std::uint16_t w) {
        Packet_time t;
        t.word = w;
        return t;
    }

    void set_time(double seconds) { word = encode(seconds); }
    double get_time() const { return decode(word); }
    operator double() const { return get_time(); }  // NOLINT: implicit by design

    bool is_zerotime() const { return word == c_zero; }
    bool is_infinite() const { return word == c_infinite; }

    // Truncating encoder: the decoded value never exceeds the input. NaN
    // encodes as zero and +infinity as infinite.
    static std::uint16_t encode(double seconds);
    static double decode(std::uint16_t w);
};
static_assert(sizeof(Packet_time) == 2, "Packet_time is one 16-bit word");

// The 20-byte wire header of every message.
struct Header {
    std::uint8_t ver : 3;
    std::uint8_t prt : 5;
    msg_t type;
    port_t gport;
    Packet_time limit;
    Packet_time time;
    msg_code_t code;
    Msg_num num;
    ovra_err_t error;
    pksize_t size;

    // Byte 0 := version 2, priority 0; gport, limit and time untouched.
    void init(pksize_t size_, const Msg_num& num_, const msg_t& type_, msg_code_t code_, ovra_err_t error_);

    // Reply switches; each returns true when it rewrote the header.
    bool backward_return_switch();
    bool backward_error_switch(ovra_err_t err);
    bool forward_error_switch(ovra_err_t err);
};
static_assert(sizeof(Header) == 20, "Header is 20 bytes on the wire");
static_assert(offsetof(Header, gport) == 2 && offsetof(Header, limit) == 4 && offsetof(Header, time) == 6 &&
                  offsetof(Header, code) == 8 && offsetof(Header, num) == 10 && offsetof(Header, error) == 12 &&
                  offsetof(Header, size) == 16,
              "Header field offsets");

// The 64-byte local envelope; only its header travels.
struct Packet {
    qs_clock_t arrival_cpu_clock_counter;
    double packet_limit_time;
    double packet_live_time;
    ip_t mct_if;
    ip_t src_ip;
    ip_t dst_ip;
    port_t src_port;
    port_t reserve1;
    port_t dst_port;
    port_t reserve2;
    Header header;

    Packet() = default;
    Packet(const Packet&) = default;
    // Copies every field except reserve1 and reserve2, which keep the target's values.
    Packet& operator=(const Packet& other);

    void initialize_packet(ip_t mct_if_, const qs_clock_t& clock, double limit);
    void initialize_header(pksize_t size, Msg_num num, msg_t type, msg_code_t code, ovra_err_t error) {
        header.init(size, num, type, code, error);
    }
    void determine_arrival_clock(const qs_clock_t& clock);
    bool update_packet_time_and_return_timeout();
    bool is_timeout() const;

    void set_to_proxy(const ovra_addr_t& proxy, const ovra_addr_t& stub);
    void set_to_stub(const ovra_addr_t& proxy, const ovra_addr_t& stub);
    void set_swap_address(const Packet* other);
    bool backward_return_switch();
    bool backward_error_switch(ovra_err_t err);
    bool forward_error_switch(ovra_err_t err) { return header.forward_error_switch(err); }
    void set_swap_acktype();

    Header* get_header() { return &header; }
    const Header* get_header() const { return &header; }
    static constexpr pksize_t get_header_size() { return c_header_size; }
    std::uint64_t get_packet_size() const { return std::uint64_t{c_header_size} + header.size; }
    std::uint64_t get_total_size() const { return std::uint64_t{c_packet_size} + header.size; }
    pksize_t get_data_size() const { return header.size; }
    void set_data_size(pksize_t s) { header.size = s; }
    msg_t get_msg_type() const { return header.type; }
    Version get_version() const { return header.ver; }
    bool is_right_version() const { return header.ver == c_version; }
    bool dst_is_broadcast() const { return dst_ip == OVRA_BROADCAST_IP_; }
    port_t get_client_gate_port() const { return header.gport; }
    void set_client_gate_port(port_t p) { header.gport = p; }
    void set_src_ip(ip_t ip) { src_ip = ip; }
    void set_dst_ip(ip_t ip) { dst_ip = ip; }
    ip_t get_src_ip() const { return src_ip; }
    ip_t get_dst_ip() const { return dst_ip; }
    void set_src_port(port_t p) { src_port = p; }
    void set_dst_port(port_t p) { dst_port = p; }
    port_t get_src_port() const { return src_port; }
    port_t get_dst_port() const { return dst_port; }
    ip_t get_mct_if() const { return mct_if; }
    void set_mct_if(ip_t ip) { mct_if = ip; }
    ovra_addr_t get_src_addr() const { return ovra_addr_t{src_ip, src_port}; }
    ovra_addr_t get_dst_addr() const { return ovra_addr_t{dst_ip, dst_port}; }

    bool is_heartbeat() const { return header.type == msg_t::null; }
    bool is_signal_return() const { return header.type == msg_t::signal_return; }
    bool is_call_return() const { return header.type == msg_t::call_return; }
    bool is_signal_return_ack() const { return header.type == msg_t::signal_return_ack; }
    bool is_call_return_ack() const { return header.type == msg_t::call_return_ack; }
    bool is_command_udp() const { return header.type == msg_t::command_udp; }
    bool is_information_udp() const { return header.type == msg_t::information_udp; }
    void set_heartbeat_type() { header.type = msg_t::null; }
    void set_control_type() { header.type = msg_t::ctrl; }
    void set_tcp_connected_from_client() { header.code = c_mccr_tcp_connected_from_client; }
    void set_tcp_disconnected_from_client() { header.code = c_mccr_tcp_disconnected_from_client; }
    void set_tcp_connected_to_server() { header.code = c_mccr_tcp_connected_to_server; }
    void set_tcp_disconnected_from_server() { header.code = c_mccr_tcp_disconnected_from_server; }
};
static_assert(sizeof(Packet) == 64, "Packet is 64 bytes");
static_assert(offsetof(Packet, header) == 44, "the header is the last 20 bytes of the Packet");
static_assert(offsetof(Packet, mct_if) == 24 && offsetof(Packet, src_port) == 36 && offsetof(Packet, dst_port) == 40,
              "Packet field offsets");

// The 1024-byte record each side sends once when a TCP connection opens.
struct Tcp_header {
    static constexpr const char* c_identification = "Ovra35 remote object middleware, TCP v2.";  // 40 characters
    char dummy[1020];
    port_t port_of_sender;
    port_t port_of_receiver;

    Tcp_header();
    void set_string();
    void set_port_of_sender(port_t p) { port_of_sender = p; }
    void set_port_of_receiver(port_t p) { port_of_receiver = p; }
    port_t get_port_of_sender() const { return port_of_sender; }
    port_t get_port_of_receiver() const { return port_of_receiver; }
    static constexpr pksize_t get_size() { return c_tcp_header_size; }
};
static_assert(sizeof(Tcp_header) == 1024, "Tcp_header is 1024 bytes");
static_assert(offsetof(Tcp_header, port_of_sender) == 1020 && offsetof(Tcp_header, port_of_receiver) == 1022,
              "Tcp_header field offsets");

}  // namespace Ovra35
