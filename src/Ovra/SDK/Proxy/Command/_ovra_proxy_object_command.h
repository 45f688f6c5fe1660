// Hidden proxy side of a command interface.
#pragma once

#include <Ovra35/ovra_proxy_object_command.h>

#include "../_ovra_proxy_method.h"

namespace Ovra35 {

class _ovra_proxy_object_command : public _ovra_proxy_method {
public:
    // Enters itself in the owner's command table (unless the code is taken).
    _ovra_proxy_object_command(_ovra_proxy_object* pp, ovra_proxy_object_command* mp_, msg_code_t code_,
                           const interface_kind_t& kind);
    // Leaves the table (only its own entry).
    ~_ovra_proxy_object_command();
    _ovra_proxy_object_command(const _ovra_proxy_object_command&) = delete;
    _ovra_proxy_object_command& operator=(const _ovra_proxy_object_command&) = delete;

    // Called by the proxy's dispatch with the processor lock held for reading;
    // the token is borrowed. Also serves the loss of the connection.
    void adapter_disconnect(Token token, Dispatch_lock& lock);
    // Ends the link; `_send`: tell the stub. The proxy's stop passes false,
    // holding the processor lock for writing.
    void disconnect(bool _send);
    // The proxy's stop (write lock held): the posted block, a reserved
    // block and the history are released.
    void discard_sync_data();

    ovra_proxy_object_command* const mp;
};

}  // namespace Ovra35
