#include "_ovra_object_broadcast.h"

#include <cstring>
#include <limits>

#include "../../../INet_Relay/inet_relay.h"
#include "../../Common/ovra_sdk_lock.h"
#include "../_ovra_object.h"

namespace Ovra35 {

_ovra_object_broadcast::_ovra_object_broadcast(_ovra_object* op, ovra_object_broadcast* mp_, msg_code_t code_,
                                               const interface_kind_t& kind)
    : _ovra_method(op, code_, kind), mp(mp_) {
    _op->add_broadcast(code, this);
}

_ovra_object_broadcast::~_ovra_object_broadcast() { _op->del_broadcast(code, this); }

// One datagram from the stub's port to {ip, the stub's port}, numbered from
// the stub's own counter. Nothing is reported once the relay has it, nor
// when it does not take it: a broadcast is never acknowledged.
ovra_err_t _ovra_object_broadcast::broadcast(ip_t ip, const void* data, pksize_t size) {
    Processor_read_lock lock;
    const qs_clock_t clock = qs_clock();
    if (!lock.holds() || !_op->is_created()) return OVRA_ERR_IS_NOT_CREATED_;
    if (size > c_max_broadcast_size) return OVRA_ERR_TOO_BIG_SIZE_;

    const bool has_payload = data != nullptr && size > 0;
    if (!has_payload) size = 0;
    Token_guard message(Token{});
    if (message.get().alloc_header() != OVRA_ERR_NONE_) return OVRA_ERR_EMPTY_OVRA_MEMORY_;
    if (has_payload && message.get().alloc_data(size) != OVRA_ERR_NONE_) return OVRA_ERR_EMPTY_OVRA_MEMORY_;

    const port_t port = _op->get_port();
    Packet* packet = message.get().get_header_packet();
    // The largest limit encodes as the infinite time: a broadcast never expires.
    packet->initialize_packet(OVRA_LOCAL_HOST_, clock, std::numeric_limits<double>::max());
    packet->initialize_header(size, _op->get_msg_num(), msg_t::broadcast, code, OVRA_ERR_NONE_);
    packet->set_to_proxy(ovra_addr_t{ip, port}, ovra_addr_t{OVRA_LOCAL_HOST_, port});
    if (has_payload) std::memcpy(message.get().get_data(), data, size);
    if (send_udp(message.get(), packet) == 0) message.release();
    return OVRA_ERR_NONE_;
}

}  // namespace Ovra35
