// Hidden proxy side of a information interface.
#pragma once

#include <Ovra35/ovra_proxy_object_information.h>

#include "../_ovra_proxy_method.h"

namespace Ovra35 {

class _ovra_proxy_object_information : public _ovra_proxy_method {
public:
    // Enters itself in the owner's information table (unless the code is taken).
    _ovra_proxy_object_information(_ovra_proxy_object* pp, ovra_proxy_object_information* mp_, msg_code_t code_,
                           const interface_kind_t& kind);
    // Leaves the table (only its own entry).
    ~_ovra_proxy_object_information();
    _ovra_proxy_object_information(const _ovra_proxy_object_information&) = delete;
    _ovra_proxy_object_information& operator=(const _ovra_proxy_object_information&) = delete;

    // Called by the proxy's dispatch with the processor lock held for reading;
    // the token is borrowed. adapter_disconnect also serves the loss of the
    // connection.
    void adapter_sync(Token token, Dispatch_lock& lock);
    void adapter_disconnect(Token token, Dispatch_lock& lock);
    // Ends the link; `_send`: tell the stub. The proxy's stop passes false,
    // holding the processor lock for writing.
    void disconnect(bool _send);

    ovra_proxy_object_information* const mp;
};

}  // namespace Ovra35
