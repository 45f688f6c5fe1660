// Hidden proxy side of a event interface.
#pragma once

#include <Ovra35/ovra_proxy_object_event.h>

#include "../_ovra_proxy_method.h"

namespace Ovra35 {

class _ovra_proxy_object_event : public _ovra_proxy_method {
public:
    // Enters itself in the owner's event table (unless the code is taken).
    _ovra_proxy_object_event(_ovra_proxy_object* pp, ovra_proxy_object_event* mp_, msg_code_t code_,
                           const interface_kind_t& kind);
    // Leaves the table (only its own entry).
    ~_ovra_proxy_object_event();
    _ovra_proxy_object_event(const _ovra_proxy_object_event&) = delete;
    _ovra_proxy_object_event& operator=(const _ovra_proxy_object_event&) = delete;

    // Called by the proxy's dispatch with the processor lock held for reading;
    // the token is borrowed. adapter_disconnect also serves the loss of the
    // connection (the relay's notice).
    void adapter_event(Token token, Dispatch_lock& lock);
    void adapter_disconnect(Token token, Dispatch_lock& lock);
    // Ends the link; `_send`: tell the stub. The proxy's stop passes false,
    // holding the processor lock for writing.
    void disconnect(bool _send);

    ovra_proxy_object_event* const mp;
};

}  // namespace Ovra35
