#include "_ovra_object_command.h"

namespace Ovra35 {

_ovra_object_command::_ovra_object_command(_ovra_object* op, ovra_object_command* mp_, msg_code_t code_,
                                     const interface_kind_t& kind)
    : _ovra_method(op, code_, kind), mp(mp_) {
    _op->add_command(code, this);
}

_ovra_object_command::~_ovra_object_command() { _op->del_command(code, this); }

void _ovra_object_command::adapter_connect(Token token, Dispatch_lock& lock) {
    lock.unlocked([&] { _op->reply_error(token, OVRA_ERR_NOT_IMPLEMENT_); });
}

void _ovra_object_command::adapter_shutdown(Token, Dispatch_lock&) {}

void _ovra_object_command::adapter_sync(Token, Dispatch_lock&) {}

void _ovra_object_command::adapter_shutdown(ovra_addr_t, Token, Dispatch_lock&) {}

void _ovra_object_command::disconnect_all_client_object(bool) {}

}  // namespace Ovra35
