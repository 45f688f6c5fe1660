// Hidden proxy side of a signal interface: issues signals, collects their
// confirmations and sends cancels toward the stub.
#pragma once

#include <Ovra35/ovra_proxy_object_signal.h>

#include "../_ovra_proxy_method.h"

namespace Ovra35 {

class _ovra_proxy_object_signal : public _ovra_proxy_method {
public:
    // Enters itself in the owner's signal table (unless the code is taken).
    _ovra_proxy_object_signal(_ovra_proxy_object* pp, ovra_proxy_object_signal* mp_, msg_code_t code_,
                              const interface_kind_t& kind);
    // Leaves the table (only its own entry).
    ~_ovra_proxy_object_signal();
    _ovra_proxy_object_signal(const _ovra_proxy_object_signal&) = delete;
    _ovra_proxy_object_signal& operator=(const _ovra_proxy_object_signal&) = delete;

    return_promise_t async_signal(const void* data, pksize_t size, double limit);
    ovra_err_t async_return(return_promise_t promise, double* time);
    void cancel(ovra_err_t error);

    ovra_proxy_object_signal* const mp;
};

}  // namespace Ovra35
