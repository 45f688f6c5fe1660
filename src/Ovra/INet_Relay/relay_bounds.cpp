/*
 * Keeps the closing and session limits in atomics, so that a setter on any thread counts for the
 * checks after it. Applies the bounds to messages: whether a token can be framed, how a send queue
 * counts held memory by kind, and how a payload block starts small and doubles by copying.
 */
#include "relay_bounds.h"

#include <atomic>
#include <cstring>

#include "../const.h"
#include "../struct.h"

namespace Ovra35 {

namespace {

std::atomic<double> s_closing_limit{c_default_closing_limit};
std::atomic<double> s_session_limit{c_default_session_limit};

}  // namespace

double get_closing_limit() { return s_closing_limit.load(); }
void set_closing_limit(double seconds) { s_closing_limit.store(seconds); }
double get_session_limit() { return s_session_limit.load(); }
void set_session_limit(double seconds) { s_session_limit.store(seconds); }

// The cap is c_closing_cap_in_limits times the current limit: at the default of 10 s, a connection
// expires after 10 s with nothing moved or 60 s after its end was queued.
bool closing_expired(qs_clock_t ending, qs_clock_t moved, qs_clock_t now) {
    const double limit = get_closing_limit();
    return closing_expired(ending, moved, now, limit, c_closing_cap_in_limits * limit);
}

bool is_sendable(const Token& token) {
    if (!token.has_header()) return false;
    const pksize_t size = token.get_header_packet()->get_data_size();
    if (size == 0) return true;
    return !is_too_big_to_send(size) && token.has_data() && get_data_size(token.data_mm) >= size;
}

namespace {

// A heartbeat, or the acknowledgement of a reply.
bool is_control(const Token& token) {
    const Packet* p = token.get_header_packet();
    return p->is_heartbeat() || p->is_signal_return_ack() || p->is_call_return_ack();
}

}  // namespace

bool Send_queue_bytes::refuses(const Token& token, std::uint64_t kept) const {
    if (!token.has_header()) return false;
    return (is_control(token) ? control_ : messages_ + kept) > get_send_queue_limit();
}

std::uint64_t Send_queue_bytes::held_bytes(const Token& token) {
    return std::uint64_t{get_held_size(token.header_mm)} + get_held_size(token.data_mm);
}

std::uint64_t& Send_queue_bytes::count_of(const Token& token) {
    // A token without a header counts with the messages, and is_control is asked only when there
    // is a header.
    return token.has_header() && is_control(token) ? control_ : messages_;
}

bool begin_payload(Token& t, pksize_t size) {
    // For example, a 300 KiB payload gets its whole block at once, while a 5 MiB one starts with
    // c_payload_first_block.
    const std::size_t first = size < c_payload_first_block ? size : c_payload_first_block;
    return t.alloc_data(first) == OVRA_ERR_NONE_;
}

bool grow_payload(Token& t, pksize_t size) {
    const std::size_t have = get_data_size(t.data_mm);
    // Doubling stops at the payload's size: for 5 MiB, 1 MiB becomes 2, then 4, then 5, since 4 is
    // not below 2.5.
    const std::size_t next = have < size / 2 ? have * 2 : size;
    mm_t bigger = 0;
    if (eproc_alloc_data(&bigger, next) != OVRA_ERR_NONE_) return false;
    // The bytes that have arrived are copied before the old block is freed; if allocation fails,
    // the token keeps its old block.
    std::memcpy(Ovra35::get_data(bigger), t.get_data(), have);
    t.free_data();
    t.data_mm = bigger;
    return true;
}

}  // namespace Ovra35
