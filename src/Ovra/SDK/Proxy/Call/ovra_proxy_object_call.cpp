/*
 * Public call interface of a proxy: a thin forwarder whose constructors create the hidden
 * _ovra_proxy_object_call, which registers in the owner's call table, and whose async_call,
 * async_return and cancel pass straight to it.
 */
#include <Ovra35/ovra_proxy_object_call.h>

#include "_ovra_proxy_object_call.h"

namespace Ovra35 {

ovra_proxy_object_call::ovra_proxy_object_call(msg_code_t code)
    : _mp(new _ovra_proxy_object_call(_pp, this, code, c_integrated_interface)) {}

ovra_proxy_object_call::ovra_proxy_object_call(msg_code_t code, const ovra_proxy_object& object)
    : ovra_proxy_object(object),
      _mp(new _ovra_proxy_object_call(implementation_of(object), this, code, c_each_interface)) {}

// Only the kind built from another object releases that attachment, and it does so before deleting
// the hidden side, which leaves the table.
ovra_proxy_object_call::~ovra_proxy_object_call() {
    if (_mp->b_interface == c_each_interface) release_attached_kind(_mp->_pp);
    delete _mp;
}

return_promise_t ovra_proxy_object_call::async_call(const void* _call_data_, pksize_t _call_size,
                                                    double _limit_time) {
    return _mp->async_call(_call_data_, _call_size, _limit_time);
}

// _size_ holds the capacity of _return_data_ on entry and the reply size on return; a buffer that
// is too small gets OVRA_ERR_BOUNDOUT_BUFFER_ with the needed size in _size_.
ovra_err_t ovra_proxy_object_call::async_return(return_promise_t ret_promise, void* _return_data_,
                                                pksize_t* _size_, double* _time_) {
    return _mp->async_return(ret_promise, _return_data_, _size_, _time_);
}

void ovra_proxy_object_call::cancel(ovra_err_t _error) { _mp->cancel(_error); }

}  // namespace Ovra35
