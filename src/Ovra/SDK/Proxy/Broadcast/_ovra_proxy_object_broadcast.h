// Hidden proxy side of a broadcast interface: hands each broadcast of its
// code from its stub to on_broadcast.
#pragma once

#include <Ovra35/ovra_proxy_object_broadcast.h>

#include "../_ovra_proxy_method.h"

namespace Ovra35 {

class _ovra_proxy_object_broadcast : public _ovra_proxy_method {
public:
    // Enters itself in the owner's broadcast table (unless the code is taken).
    _ovra_proxy_object_broadcast(_ovra_proxy_object* pp, ovra_proxy_object_broadcast* mp_, msg_code_t code_,
                           const interface_kind_t& kind);
    // Leaves the table (only its own entry).
    ~_ovra_proxy_object_broadcast();
    _ovra_proxy_object_broadcast(const _ovra_proxy_object_broadcast&) = delete;
    _ovra_proxy_object_broadcast& operator=(const _ovra_proxy_object_broadcast&) = delete;

    // Called by the proxy's dispatch with the processor lock held for reading
    // through `lock`; the token is borrowed.
    void adapter_broadcast(Token broadcast, Dispatch_lock& lock);

    ovra_proxy_object_broadcast* const mp;
};

}  // namespace Ovra35
