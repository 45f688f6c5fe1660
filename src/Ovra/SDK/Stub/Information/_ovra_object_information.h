// Hidden stub side of a information interface.
#pragma once

#include <Ovra35/ovra_object_information.h>

#include "../_ovra_method.h"

namespace Ovra35 {

class _ovra_object_information : public _ovra_method {
public:
    // Enters itself in the owner's information table (unless the code is taken).
    _ovra_object_information(_ovra_object* op, ovra_object_information* mp_, msg_code_t code_, const interface_kind_t& kind);
    // Leaves the table (only its own entry).
    ~_ovra_object_information();
    _ovra_object_information(const _ovra_object_information&) = delete;
    _ovra_object_information& operator=(const _ovra_object_information&) = delete;

    // Called by the stub's dispatch with the processor lock held for reading;
    // the token is borrowed.
    void adapter_connect(Token token, Dispatch_lock& lock);
    void adapter_shutdown(Token token, Dispatch_lock& lock);
    // The connection of `proxy` was lost (the notice is borrowed).
    void adapter_shutdown(ovra_addr_t proxy, Token notice, Dispatch_lock& lock);
    // Unlinks every proxy; `_send`: tell them. The stub's stop passes false,
    // holding the processor lock for writing.
    void disconnect_all_client_object(bool _send);
    // The stub's stop (write lock held): the published block, a reserved
    // block and the history are released.
    void discard_sync_data();

    ovra_object_information* const mp;
};

}  // namespace Ovra35
