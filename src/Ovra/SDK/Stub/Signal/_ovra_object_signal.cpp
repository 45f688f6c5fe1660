#include "_ovra_object_signal.h"

namespace Ovra35 {

_ovra_object_signal::_ovra_object_signal(_ovra_object* op, ovra_object_signal* mp_, msg_code_t code_,
                                     const interface_kind_t& kind, on_signal_sync_t* on_signal_sync)
    : _ovra_method(op, code_, kind), on_signal_sync__(on_signal_sync), mp(mp_) {
    _op->add_signal(code, this);
}

_ovra_object_signal::~_ovra_object_signal() { _op->del_signal(code, this); }

void _ovra_object_signal::adapter_signal(Token token, Dispatch_lock& lock) {
    lock.unlocked([&] { _op->reply_error(token, OVRA_ERR_NOT_IMPLEMENT_); });
}

void _ovra_object_signal::adapter_signal_cancel(Token, Dispatch_lock&) {}

}  // namespace Ovra35
