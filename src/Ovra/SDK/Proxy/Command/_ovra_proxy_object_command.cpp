#include "_ovra_proxy_object_command.h"

namespace Ovra35 {

_ovra_proxy_object_command::_ovra_proxy_object_command(_ovra_proxy_object* pp, ovra_proxy_object_command* mp_,
                                               msg_code_t code_, const interface_kind_t& kind)
    : _ovra_proxy_method(pp, code_, kind), mp(mp_) {
    _pp->add_command(code, this);
}

_ovra_proxy_object_command::~_ovra_proxy_object_command() { _pp->del_command(code, this); }

void _ovra_proxy_object_command::adapter_disconnect(Token, Dispatch_lock&) {}

void _ovra_proxy_object_command::disconnect(bool) {}

void _ovra_proxy_object_command::discard_sync_data() {}

}  // namespace Ovra35
