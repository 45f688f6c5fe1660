#include "_ovra_proxy_object_information.h"

namespace Ovra35 {

_ovra_proxy_object_information::_ovra_proxy_object_information(_ovra_proxy_object* pp, ovra_proxy_object_information* mp_,
                                               msg_code_t code_, const interface_kind_t& kind)
    : _ovra_proxy_method(pp, code_, kind), mp(mp_) {
    _pp->add_information(code, this);
}

_ovra_proxy_object_information::~_ovra_proxy_object_information() { _pp->del_information(code, this); }

void _ovra_proxy_object_information::adapter_sync(Token, Dispatch_lock&) {}

void _ovra_proxy_object_information::adapter_disconnect(Token, Dispatch_lock&) {}

void _ovra_proxy_object_information::disconnect(bool) {}

}  // namespace Ovra35
