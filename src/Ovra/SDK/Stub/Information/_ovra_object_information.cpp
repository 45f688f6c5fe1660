#include "_ovra_object_information.h"

namespace Ovra35 {

_ovra_object_information::_ovra_object_information(_ovra_object* op, ovra_object_information* mp_, msg_code_t code_,
                                     const interface_kind_t& kind)
    : _ovra_method(op, code_, kind), mp(mp_) {
    _op->add_information(code, this);
}

_ovra_object_information::~_ovra_object_information() { _op->del_information(code, this); }

void _ovra_object_information::adapter_connect(Token token, Dispatch_lock& lock) {
    lock.unlocked([&] { _op->reply_error(token, OVRA_ERR_NOT_IMPLEMENT_); });
}

void _ovra_object_information::adapter_shutdown(Token, Dispatch_lock&) {}

void _ovra_object_information::adapter_shutdown(ovra_addr_t, Token, Dispatch_lock&) {}

void _ovra_object_information::disconnect_all_client_object(bool) {}

void _ovra_object_information::discard_sync_data() {}

}  // namespace Ovra35
