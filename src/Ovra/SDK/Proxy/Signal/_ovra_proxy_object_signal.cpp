/*
 * Hidden side of a signal interface. The constructor enters it in the owner's signal table under
 * its code, and the destructor removes that entry. async_signal issues a msg_t::signal request and
 * returns its promise, which async_return collects. cancel sends a signal_cancel notice for the
 * same code.
 */
#include "_ovra_proxy_object_signal.h"

#include "../_ovra_proxy_object.h"
#include "../ovra_return_promise.h"
#include "../proxy_cancel.h"

namespace Ovra35 {

_ovra_proxy_object_signal::_ovra_proxy_object_signal(_ovra_proxy_object* pp, ovra_proxy_object_signal* mp_,
                                                     msg_code_t code_, const interface_kind_t& kind)
    : _ovra_proxy_method(pp, code_, kind), mp(mp_) {
    // By this point the base constructor has already counted an attached kind on the proxy's
    // lifecycle.
    _pp->add_signal(code, this);
}

_ovra_proxy_object_signal::~_ovra_proxy_object_signal() { _pp->del_signal(code, this); }

return_promise_t _ovra_proxy_object_signal::async_signal(const void* data, pksize_t size, double limit) {
    return issue_request(_pp, struct_request_args{msg_t::signal, code, data, size, limit});
}

// A confirmation carries nothing but its error: 0, or the stub check's code.
ovra_err_t _ovra_proxy_object_signal::async_return(return_promise_t promise, double* time) {
    return collect_request(_pp, promise, time);
}

void _ovra_proxy_object_signal::cancel(ovra_err_t error) { send_cancel(_pp, msg_t::signal_cancel, code, error); }

}  // namespace Ovra35
