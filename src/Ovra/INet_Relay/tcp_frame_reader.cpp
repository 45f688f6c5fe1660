#include "tcp_frame_reader.h"

#include <cfloat>

#include <quistel/_chrono.h>

#include "../message_size.h"
#include "../struct.h"
#include "core_mail.h"
#include "relay_kinds.h"

namespace Ovra35 {

namespace {

// The first block of a payload of size bytes: all of it when it is small,
// else c_payload_first_block. False when no block can be had.
bool begin_payload(Token& t, pksize_t size) {
    const std::size_t first = size < c_payload_first_block ? size : c_payload_first_block;
    return t.alloc_data(first) == OVRA_ERR_NONE_;
}

// The payload block is full but the payload is not: a block twice the size
// (at most the payload's) takes over what has arrived. False when it
// cannot be had.
bool grow_payload(Token& t, pksize_t size) {
    const std::size_t have = get_data_size(t.data_mm);
    const std::size_t next = have < size / 2 ? have * 2 : size;
    mm_t bigger = 0;
    if (eproc_alloc_data(&bigger, next) != OVRA_ERR_NONE_) return false;
    std::memcpy(Ovra35::get_data(bigger), t.get_data(), have);
    t.free_data();
    t.data_mm = bigger;
    return true;
}

}  // namespace

void Tcp_frame_reader::expect_header(const Frame_envelope& envelope) {
    envelope_ = envelope;
    if (!token_.has_header()) token_.alloc_header_force();
    token_.free_data();
    Packet* p = token_.get_header_packet();
    std::memset(static_cast<void*>(p), 0, sizeof(Packet));
    p->set_mct_if(envelope.local_ip);
    p->packet_limit_time = DBL_MAX;
    p->packet_live_time = 0;
    p->set_src_ip(envelope.peer.ip);
    p->set_src_port(envelope.peer.port);
    p->set_dst_ip(OVRA_LOCAL_HOST_);
    p->set_dst_port(envelope.gate_port);
    expect(reinterpret_cast<Quistel::byte_t*>(p->get_header()), c_header_size, false);
}

void Tcp_frame_reader::expect(Quistel::byte_t* at, std::uint64_t len, bool payload) {
    at_ = at;
    left_ = len;
    in_payload_ = payload;
}

void Tcp_frame_reader::clear() {
    token_.free();
    expect(nullptr, 0, false);
}

Tcp_frame_reader::Step Tcp_frame_reader::complete(Acks& acks) {
    return in_payload_ ? payload_complete() : header_complete(acks);
}

Tcp_frame_reader::Step Tcp_frame_reader::header_complete(Acks& acks) {
    Packet* p = token_.get_header_packet();
    const pksize_t size = p->get_data_size();
    // A size above the maximum is no message a peer of the same settings
    // sends: the stream cannot be trusted.
    if (size > get_max_message_size()) return Step::lost;
    p->determine_arrival_clock(qs_clock());
    if (!stub_side_ && (p->is_signal_return() || p->is_call_return()) && !withdrawn() && !acks.queue_ack(p))
        return Step::lost;
    if (size != 0) {
        // A block that cannot be had ends this connection, not the relay.
        if (!begin_payload(token_, size)) return Step::lost;
        expect(static_cast<Quistel::byte_t*>(token_.get_data()), get_data_size(token_.data_mm), true);
        return Step::more;
    }
    if (p->is_heartbeat()) {
        expect_header();  // the header block is used again
        return Step::more;
    }
    if (stub_side_ && (p->is_signal_return_ack() || p->is_call_return_ack())) {
        kept_.release_oldest();
        expect_header();
        return Step::more;
    }
    return whole_message();
}

Tcp_frame_reader::Step Tcp_frame_reader::payload_complete() {
    const pksize_t size = token_.get_header_packet()->get_data_size();
    const std::size_t have = get_data_size(token_.data_mm);
    if (have < size) {
        // The block is full, the payload is not: a bigger one.
        if (!grow_payload(token_, size)) return Step::lost;
        expect(static_cast<Quistel::byte_t*>(token_.get_data()) + have, get_data_size(token_.data_mm) - have, true);
        return Step::more;
    }
    return whole_message();
}

Tcp_frame_reader::Step Tcp_frame_reader::whole_message() {
    // A withdrawn connection hands nothing over; connection events come only
    // from this relay, never from a peer.
    if (withdrawn() || is_local_control_kind(token_.get_header_packet()->get_msg_type())) {
        expect_header();
        return Step::more;
    }
    const Token whole = token_;
    token_.reset();
    expect(nullptr, 0, false);
    deliver_to_core(whole, inbox_);
    return Step::delivered;
}

}  // namespace Ovra35
