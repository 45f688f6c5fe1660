#include "_ovra_proxy_object_event.h"

namespace Ovra35 {

_ovra_proxy_object_event::_ovra_proxy_object_event(_ovra_proxy_object* pp, ovra_proxy_object_event* mp_,
                                               msg_code_t code_, const interface_kind_t& kind)
    : _ovra_proxy_method(pp, code_, kind), mp(mp_) {
    _pp->add_event(code, this);
}

_ovra_proxy_object_event::~_ovra_proxy_object_event() { _pp->del_event(code, this); }

void _ovra_proxy_object_event::adapter_event(Token, Dispatch_lock&) {}

void _ovra_proxy_object_event::adapter_disconnect(Token, Dispatch_lock&) {}

void _ovra_proxy_object_event::disconnect(bool) {}

}  // namespace Ovra35
