// Hidden stub side of a event interface.
#pragma once

#include <Ovra35/ovra_object_event.h>

#include "../_ovra_method.h"

namespace Ovra35 {

class _ovra_object_event : public _ovra_method {
public:
    // Enters itself in the owner's event table (unless the code is taken).
    _ovra_object_event(_ovra_object* op, ovra_object_event* mp_, msg_code_t code_, const interface_kind_t& kind);
    // Leaves the table (only its own entry).
    ~_ovra_object_event();
    _ovra_object_event(const _ovra_object_event&) = delete;
    _ovra_object_event& operator=(const _ovra_object_event&) = delete;

    // Called by the stub's dispatch with the processor lock held for reading;
    // the token is borrowed.
    void adapter_connect(Token token, Dispatch_lock& lock);
    void adapter_shutdown(Token token, Dispatch_lock& lock);
    // The connection of `proxy` was lost (the notice is borrowed).
    void adapter_shutdown(ovra_addr_t proxy, Token notice, Dispatch_lock& lock);
    // Unlinks every proxy; `_send`: tell them. The stub's stop passes false,
    // holding the processor lock for writing.
    void disconnect_all_client_object(bool _send);

    ovra_object_event* const mp;
};

}  // namespace Ovra35
