#include "tcp_frame_reader.h"

#include <cfloat>

#include <quistel/_chrono.h>

#include "../message_size.h"
#include "../struct.h"
#include "core_mail.h"
#include "relay_kinds.h"

namespace Ovra35 {

namespace {

// The block of a payload of `size` bytes: all of it when it is small, else
// a growable block of c_payload_first_block bytes reserved for the whole
// payload. False when no block can be had.
bool begin_payload(Token& t, pksize_t size) {
    if (size <= c_payload_first_block) return t.alloc_data(size) == OVRA_ERR_NONE_;
    return eproc_alloc_data_growable(&t.data_mm, c_payload_first_block, size) == OVRA_ERR_NONE_;
}

// The payload's block is full but the payload is not: it grows in place to
// twice what it holds (at most the payload's size). Growing commits memory
// and copies nothing, so the reader goes on reading at once; doubling keeps
// what the block holds within twice what has arrived, in a few steps (ten
// for the largest message). False when it cannot grow.
bool grow_payload(Token& t, pksize_t size) {
    const std::size_t have = get_data_size(t.data_mm);
    const std::size_t next = have < size / 2 ? have * 2 : size;
    return eproc_grow_data(t.data_mm, next) == OVRA_ERR_NONE_;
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
        // The block is full, the payload is not: it grows.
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
