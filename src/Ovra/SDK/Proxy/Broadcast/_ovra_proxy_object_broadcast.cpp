#include "_ovra_proxy_object_broadcast.h"

#include "../../message_payload.h"
#include "../_ovra_proxy_object.h"

namespace Ovra35 {

_ovra_proxy_object_broadcast::_ovra_proxy_object_broadcast(_ovra_proxy_object* pp,
                                                           ovra_proxy_object_broadcast* mp_, msg_code_t code_,
                                                           const interface_kind_t& kind)
    : _ovra_proxy_method(pp, code_, kind), mp(mp_) {
    _pp->add_broadcast(code, this);
}

_ovra_proxy_object_broadcast::~_ovra_proxy_object_broadcast() { _pp->del_broadcast(code, this); }

// The processor routed the datagram here because its source is exactly the
// stub address this proxy was started on; no link or live state is needed.
void _ovra_proxy_object_broadcast::adapter_broadcast(Token broadcast, Dispatch_lock& lock) {
    const Packet* in = broadcast.get_header_packet();
    const ovra_addr_t stub = in->get_src_addr();
    const struct_payload payload = payload_of(*in, broadcast);
    lock.unlocked([&] { mp->on_broadcast(stub, payload.data, payload.size, in->packet_live_time); });
}

}  // namespace Ovra35
