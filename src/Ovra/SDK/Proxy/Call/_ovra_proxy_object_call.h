// Hidden proxy side of a call interface: issues calls, collects their
// replies and sends cancels toward the stub.
#pragma once

#include <Ovra35/ovra_proxy_object_call.h>

#include "../_ovra_proxy_method.h"

namespace Ovra35 {

class _ovra_proxy_object_call : public _ovra_proxy_method {
public:
    _ovra_proxy_object_call(_ovra_proxy_object* pp, ovra_proxy_object_call* mp_, msg_code_t code_,
                            const interface_kind_t& kind);
    ~_ovra_proxy_object_call();
    _ovra_proxy_object_call(const _ovra_proxy_object_call&) = delete;
    _ovra_proxy_object_call& operator=(const _ovra_proxy_object_call&) = delete;

    return_promise_t async_call(const void* data, pksize_t size, double limit);
    ovra_err_t async_return(return_promise_t promise, void* data, pksize_t* size, double* time);
    void cancel(ovra_err_t error);

    ovra_proxy_object_call* const mp;
};

}  // namespace Ovra35
