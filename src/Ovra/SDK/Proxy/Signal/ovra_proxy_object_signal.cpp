/*
 * Public signal proxy that forwards each call to a hidden _ovra_proxy_object_signal. The
 * constructors and destructor follow the same pattern as the information proxy: the object is
 * either integrated on _pp or attached to another proxy object's implementation. signal is the
 * only method that does more than forward a single call.
 */
#include <Ovra35/ovra_proxy_object_signal.h>

#include "_ovra_proxy_object_signal.h"

namespace Ovra35 {

ovra_proxy_object_signal::ovra_proxy_object_signal(msg_code_t code)
    : _mp(new _ovra_proxy_object_signal(_pp, this, code, c_integrated_interface)) {}

ovra_proxy_object_signal::ovra_proxy_object_signal(msg_code_t code, const ovra_proxy_object& object)
    : ovra_proxy_object(object),
      _mp(new _ovra_proxy_object_signal(implementation_of(object), this, code, c_each_interface)) {}

ovra_proxy_object_signal::~ovra_proxy_object_signal() {
    // release_attached_kind runs only for an attached kind, and always before the hidden object is
    // deleted.
    if (_mp->b_interface == c_each_interface) release_attached_kind(_mp->_pp);
    delete _mp;
}

return_promise_t ovra_proxy_object_signal::async_signal(const void* _signal_data_, pksize_t _signal_size,
                                                        double _limit_time) {
    return _mp->async_signal(_signal_data_, _signal_size, _limit_time);
}

ovra_err_t ovra_proxy_object_signal::async_return(return_promise_t ret_promise, double* _time_) {
    return _mp->async_return(ret_promise, _time_);
}

ovra_err_t ovra_proxy_object_signal::signal(const void* _signal_data_, const pksize_t _signal_size,
                                            double _limit_time, double* _time_) {
    // Synchronous form: issues the signal and passes its promise straight to async_return, so the
    // result is the confirmation's error.
    return _mp->async_return(_mp->async_signal(_signal_data_, _signal_size, _limit_time), _time_);
}

void ovra_proxy_object_signal::cancel(ovra_err_t _error) { _mp->cancel(_error); }

}  // namespace Ovra35
