#include "_ovra_object_broadcast.h"

namespace Ovra35 {

_ovra_object_broadcast::_ovra_object_broadcast(_ovra_object* op, ovra_object_broadcast* mp_, msg_code_t code_,
                                     const interface_kind_t& kind)
    : _ovra_method(op, code_, kind), mp(mp_) {
    _op->add_broadcast(code, this);
}

_ovra_object_broadcast::~_ovra_object_broadcast() { _op->del_broadcast(code, this); }

}  // namespace Ovra35
