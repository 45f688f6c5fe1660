/*
 * Gives the public information proxy its behaviour by forwarding every call to a hidden
 * _ovra_proxy_object_information, which the constructor creates and the destructor deletes. The
 * one-argument constructor binds that object to _pp as an integrated interface. The two-argument
 * constructor copies the given proxy object and attaches to its implementation as a
 * c_each_interface kind. The on_unlink and on_sync defaults do nothing.
 */
#include <Ovra35/ovra_proxy_object_information.h>

#include "_ovra_proxy_object_information.h"

namespace Ovra35 {

ovra_proxy_object_information::ovra_proxy_object_information(msg_code_t code)
    : _mp(new _ovra_proxy_object_information(_pp, this, code, c_integrated_interface)) {}

ovra_proxy_object_information::ovra_proxy_object_information(msg_code_t code, const ovra_proxy_object& object)
    : ovra_proxy_object(object),
      _mp(new _ovra_proxy_object_information(implementation_of(object), this, code, c_each_interface)) {}

// Only an attached (c_each_interface) kind calls release_attached_kind on the hidden object's
// proxy, and it does so before the hidden object is deleted.
ovra_proxy_object_information::~ovra_proxy_object_information() {
    if (_mp->b_interface == c_each_interface) release_attached_kind(_mp->_pp);
    delete _mp;
}

return_promise_t ovra_proxy_object_information::async_link(bool _reliability, double _limit_time) {
    return _mp->async_link(_reliability, _limit_time);
}
ovra_err_t ovra_proxy_object_information::async_link_return(return_promise_t ret_promise, double* _time_) {
    return _mp->async_link_return(ret_promise, _time_);
}
// Passes true to disconnect, where the proxy's tear-down (destroy_now) passes false.
void ovra_proxy_object_information::unlink() { _mp->disconnect(true); }
bool ovra_proxy_object_information::is_linked() { return _mp->is_linked(); }
void ovra_proxy_object_information::set_sync(bool _use_on_sync) { _mp->set_sync(_use_on_sync); }
void ovra_proxy_object_information::set_history_size(size_t _history_size) { _mp->set_history_size(_history_size); }
letter_case_t ovra_proxy_object_information::see_history(size_t _size) { return _mp->see_history(_size); }
ovra_err_t ovra_proxy_object_information::read(void* _data_, pksize_t* _size_) { return _mp->read(_data_, _size_); }

#if defined(_WIN32)
// On Windows the unlink callback takes no error argument.
void ovra_proxy_object_information::on_unlink() {}
#else
void ovra_proxy_object_information::on_unlink(ovra_err_t) {}
#endif
void ovra_proxy_object_information::on_sync(Sync_model, double, double, const void*, pksize_t) {}

}  // namespace Ovra35
