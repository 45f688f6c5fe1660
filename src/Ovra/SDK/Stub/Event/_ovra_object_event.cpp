#include "_ovra_object_event.h"

namespace Ovra35 {

_ovra_object_event::_ovra_object_event(_ovra_object* op, ovra_object_event* mp_, msg_code_t code_,
                                     const interface_kind_t& kind)
    : _ovra_method(op, code_, kind), mp(mp_) {
    _op->add_event(code, this);
}

_ovra_object_event::~_ovra_object_event() { _op->del_event(code, this); }

void _ovra_object_event::adapter_connect(Token token, Dispatch_lock& lock) {
    lock.unlocked([&] { _op->reply_error(token, OVRA_ERR_NOT_IMPLEMENT_); });
}

void _ovra_object_event::adapter_shutdown(Token, Dispatch_lock&) {}

void _ovra_object_event::adapter_shutdown(ovra_addr_t, Token, Dispatch_lock&) {}

void _ovra_object_event::disconnect_all_client_object(bool) {}

}  // namespace Ovra35
