#include "_ovra_proxy_object_signal.h"

namespace Ovra35 {

_ovra_proxy_object_signal::_ovra_proxy_object_signal(_ovra_proxy_object* pp, ovra_proxy_object_signal* mp_,
                                               msg_code_t code_, const interface_kind_t& kind)
    : _ovra_proxy_method(pp, code_, kind), mp(mp_) {
    _pp->add_signal(code, this);
}

_ovra_proxy_object_signal::~_ovra_proxy_object_signal() { _pp->del_signal(code, this); }

}  // namespace Ovra35
