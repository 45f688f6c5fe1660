#include "_ovra_proxy_object_broadcast.h"

namespace Ovra35 {

_ovra_proxy_object_broadcast::_ovra_proxy_object_broadcast(_ovra_proxy_object* pp, ovra_proxy_object_broadcast* mp_,
                                               msg_code_t code_, const interface_kind_t& kind)
    : _ovra_proxy_method(pp, code_, kind), mp(mp_) {
    _pp->add_broadcast(code, this);
}

_ovra_proxy_object_broadcast::~_ovra_proxy_object_broadcast() { _pp->del_broadcast(code, this); }

void _ovra_proxy_object_broadcast::adapter_broadcast(Token, Dispatch_lock&) {}

}  // namespace Ovra35
