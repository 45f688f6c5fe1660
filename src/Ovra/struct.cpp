/*
 * Packs seconds into the header's 16-bit time words, and turns a message into its reply, error or
 * withdrawal by rewriting its header type and, at the Packet level, its ends. A Packet keeps its
 * deadline and age as doubles beside their packed header copies: initialize_packet or
 * determine_arrival_clock seeds them, and update_packet_time_and_return_timeout advances them from
 * the stored clock stamp and writes them back. The Packet switches swap source and destination,
 * then delegate to the Header's.
 */
#include "struct.h"

#include <cmath>
#include <cstring>

namespace Ovra35 {

std::uint16_t Packet_time::encode(double t) {
    if (std::isnan(t) || t <= 0) return c_zero;
    if (std::isinf(t)) return c_infinite;
    int e = 0;
    const double m = std::frexp(t, &e);  // t = m * 2^e, m in [0.5, 1)
    const int exp = e + 31;
    // Finite values stop at exponent 62, so the exponent field 63 is reached only through
    // c_infinite; inputs below about 2^-32 s fall to zero.
    if (exp > 62) return c_infinite;
    if (exp < 0) return c_zero;
    const auto man = static_cast<std::uint16_t>(m * 1024.0);  // 512..1023
    return static_cast<std::uint16_t>(exp | (man << 6));
}

// No special case is needed for 0x0000, since its mantissa of 0 decodes to 0.0.
double Packet_time::decode(std::uint16_t w) {
    const int exp = w & 0x3F;
    const int man = w >> 6;
    return std::ldexp(static_cast<double>(man) / 1024.0, exp - 31);
}

void Header::init(pksize_t size_, const Msg_num& num_, const msg_t& type_, msg_code_t code_, ovra_err_t error_) {
    ver = c_version;
    prt = c_priority_0;
    type = type_;
    code = code_;
    num = num_;
    error = error_;
    size = size_;
}

// A signal's reply drops its payload; a call's reply keeps the size it had.
bool Header::backward_return_switch() {
    switch (type) {
        case msg_t::signal:
            type = msg_t::signal_return;
            size = 0;
            return true;
        case msg_t::call: type = msg_t::call_return; return true;
        case msg_t::event_connect: type = msg_t::event_confirm; return true;
        case msg_t::command_connect: type = msg_t::command_confirm; return true;
        case msg_t::information_tcp_connect: type = msg_t::information_tcp_confirm; return true;
        case msg_t::information_udp_connect: type = msg_t::information_udp_confirm; return true;
        default: return false;
    }
}

// Requests become error replies or rejects; late success replies become withdrawals.
bool Header::backward_error_switch(ovra_err_t err) {
    bool infinite = false;
    switch (type) {
        case msg_t::signal: type = msg_t::signal_error_return; break;
        case msg_t::call: type = msg_t::call_error_return; break;
        case msg_t::event_connect: type = msg_t::event_reject; break;
        case msg_t::command_connect: type = msg_t::command_reject; break;
        case msg_t::information_tcp_connect: type = msg_t::information_tcp_reject; break;
        case msg_t::information_udp_connect: type = msg_t::information_udp_reject; break;
        // A late success reply is answered by the matching withdrawal, which
        // must never expire on its way back.
        case msg_t::signal_return: type = msg_t::signal_cancel; infinite = true; break;
        case msg_t::call_return: type = msg_t::call_cancel; infinite = true; break;
        case msg_t::event_confirm: type = msg_t::event_shutdown; infinite = true; break;
        case msg_t::command_confirm: type = msg_t::command_shutdown; infinite = true; break;
        case msg_t::information_tcp_confirm: type = msg_t::information_tcp_shutdown; infinite = true; break;
        case msg_t::information_udp_confirm: type = msg_t::information_udp_shutdown; infinite = true; break;
        default: return false;
    }
    // Error replies keep the remaining limit the request had.
    if (infinite) limit = Packet_time::from_word(Packet_time::c_infinite);
    error = err;
    size = 0;
    return true;
}

// No ends are swapped: the message keeps its direction. A request becomes its withdrawal, a reply
// its error form, and limit is left as it was.
bool Header::forward_error_switch(ovra_err_t err) {
    switch (type) {
        case msg_t::signal: type = msg_t::signal_cancel; break;
        case msg_t::signal_return: type = msg_t::signal_error_return; break;
        case msg_t::call: type = msg_t::call_cancel; break;
        case msg_t::call_return: type = msg_t::call_error_return; break;
        case msg_t::event_connect: type = msg_t::event_shutdown; break;
        case msg_t::event_confirm: type = msg_t::event_reject; break;
        case msg_t::command_connect: type = msg_t::command_shutdown; break;
        case msg_t::command_confirm: type = msg_t::command_reject; break;
        case msg_t::information_tcp_connect: type = msg_t::information_tcp_shutdown; break;
        case msg_t::information_tcp_confirm: type = msg_t::information_tcp_reject; break;
        case msg_t::information_udp_connect: type = msg_t::information_udp_shutdown; break;
        case msg_t::information_udp_confirm: type = msg_t::information_udp_reject; break;
        default: return false;
    }
    error = err;
    size = 0;
    return true;
}

Packet& Packet::operator=(const Packet& other) {
    arrival_cpu_clock_counter = other.arrival_cpu_clock_counter;
    packet_limit_time = other.packet_limit_time;
    packet_live_time = other.packet_live_time;
    mct_if = other.mct_if;
    src_ip = other.src_ip;
    dst_ip = other.dst_ip;
    src_port = other.src_port;
    dst_port = other.dst_port;
    header = other.header;
    return *this;
}

// The header word is the truncated packing of limit, while packet_limit_time keeps the exact
// double; a limit of DBL_MAX packs as infinite, since frexp gives an exponent far past 62.
void Packet::initialize_packet(ip_t mct_if_, const qs_clock_t& clock, double limit) {
    mct_if = mct_if_;
    arrival_cpu_clock_counter = clock;
    packet_limit_time = limit;
    packet_live_time = 0;
    header.limit.set_time(limit);
    header.time = Packet_time{};
}

// The local doubles come from the decoded header words, so they are never above what the sender
// wrote.
void Packet::determine_arrival_clock(const qs_clock_t& clock) {
    arrival_cpu_clock_counter = clock;
    packet_limit_time = header.limit.get_time();
    packet_live_time = header.time.get_time();
}

// Restamping the clock keeps the next call from counting the same interval twice. With 2.0 s left
// and 0.5 s elapsed, the limit becomes 1.5 s and the age grows by 0.5 s.
bool Packet::update_packet_time_and_return_timeout() {
    const qs_clock_t now = qs_clock();
    const double elapsed = qs_seconds_between(arrival_cpu_clock_counter, now);
    arrival_cpu_clock_counter = now;
    packet_limit_time -= elapsed;
    packet_live_time += elapsed;
    header.limit.set_time(packet_limit_time);
    header.time.set_time(packet_live_time);
    return packet_limit_time <= 0;
}

// Reads the clock without restamping or changing the stored times.
bool Packet::is_timeout() const {
    return qs_seconds_between(arrival_cpu_clock_counter, qs_clock()) >= packet_limit_time;
}

void Packet::set_to_proxy(const ovra_addr_t& proxy, const ovra_addr_t& stub) {
    dst_ip = proxy.ip;
    dst_port = proxy.port;
    src_ip = stub.ip;
    src_port = stub.port;
    header.gport = 0;
}

// Toward a stub, gport carries the proxy's port; toward a proxy it is 0.
void Packet::set_to_stub(const ovra_addr_t& proxy, const ovra_addr_t& stub) {
    dst_ip = stub.ip;
    dst_port = stub.port;
    src_ip = proxy.ip;
    src_port = proxy.port;
    header.gport = proxy.port;
}

// Only other's ends are read; this packet's own earlier ends are overwritten.
void Packet::set_swap_address(const Packet* other) {
    src_ip = other->dst_ip;
    src_port = other->dst_port;
    dst_ip = other->src_ip;
    dst_port = other->src_port;
}

static void swap_ends(Packet& p) {
    const ip_t ip = p.src_ip;
    const port_t port = p.src_port;
    p.src_ip = p.dst_ip;
    p.src_port = p.dst_port;
    p.dst_ip = ip;
    p.dst_port = port;
}

// The ends are swapped even when the header switch returns false.
bool Packet::backward_return_switch() {
    swap_ends(*this);
    return header.backward_return_switch();
}

bool Packet::backward_error_switch(ovra_err_t err) {
    swap_ends(*this);
    const bool switched = header.backward_error_switch(err);
    // The deadline is reloaded from the header word, so a withdrawal's infinite word becomes
    // 1023/1024 * 2^32 s.
    if (switched) packet_limit_time = header.limit.get_time();
    return switched;
}

// Any other type is left unchanged.
void Packet::set_swap_acktype() {
    if (header.type == msg_t::signal_return)
        header.type = msg_t::signal_return_ack;
    else if (header.type == msg_t::call_return)
        header.type = msg_t::call_return_ack;
}

Tcp_header::Tcp_header() : dummy{}, port_of_sender(0), port_of_receiver(0) { set_string(); }

// Only the first 1019 bytes are written; byte 1019 keeps the constructor's zeroing.
void Tcp_header::set_string() {
    std::memset(dummy, 0, 1019);
    std::strncpy(dummy, c_identification, 1019);
}

}  // namespace Ovra35
