/*
 * Public command interface of a proxy: every operation forwards to the hidden
 * _ovra_proxy_object_command, which owns the link, the block reservation, the sync model and the
 * history of what was sent. After linking through async_link and async_link_return, a caller
 * reserves a block with get, fills it and calls post, or calls write to do both at once.
 */
#include <Ovra35/ovra_proxy_object_command.h>

#include "_ovra_proxy_object_command.h"

namespace Ovra35 {

ovra_proxy_object_command::ovra_proxy_object_command(msg_code_t code)
    : _mp(new _ovra_proxy_object_command(_pp, this, code, c_integrated_interface)) {}

ovra_proxy_object_command::ovra_proxy_object_command(msg_code_t code, const ovra_proxy_object& object)
    : ovra_proxy_object(object),
      _mp(new _ovra_proxy_object_command(implementation_of(object), this, code, c_each_interface)) {}

// The attachment to another object's implementation is released only for the kind built from that
// object, and before the hidden side is deleted.
ovra_proxy_object_command::~ovra_proxy_object_command() {
    if (_mp->b_interface == c_each_interface) release_attached_kind(_mp->_pp);
    delete _mp;
}

return_promise_t ovra_proxy_object_command::async_link(double _limit_time) { return _mp->async_link(_limit_time); }
ovra_err_t ovra_proxy_object_command::async_link_return(return_promise_t ret_promise, double* _time_) {
    return _mp->async_link_return(ret_promise, _time_);
}
// unlink ends the link and tells the stub, whereas the proxy's stop calls disconnect(false).
void ovra_proxy_object_command::unlink() { _mp->disconnect(true); }
bool ovra_proxy_object_command::is_linked() { return _mp->is_linked(); }
// When _reliability is false, updates go out unreliably over UDP; _interval matters only under
// on_timer.
void ovra_proxy_object_command::set_sync_model(bool _reliability, Sync_model _sync_model, double _interval) {
    _mp->set_sync_model(_reliability, _sync_model, _interval);
}
void* ovra_proxy_object_command::get(pksize_t _size) { return _mp->get(_size); }
void ovra_proxy_object_command::cancel() { _mp->cancel(); }
ovra_err_t ovra_proxy_object_command::post(pksize_t _size) { return _mp->post(_size); }
ovra_err_t ovra_proxy_object_command::write(const void* _data_, pksize_t _size) { return _mp->write(_data_, _size); }
void ovra_proxy_object_command::set_history_size(size_t _history_size) { _mp->set_history_size(_history_size); }
letter_case_t ovra_proxy_object_command::see_history(size_t _size) { return _mp->see_history(_size); }
ovra_err_t ovra_proxy_object_command::read(void* _data_, pksize_t* _size_) { return _mp->read(_data_, _size_); }

#if defined(_WIN32)
// Empty default; the Windows build takes no error, so an override reads it with get_last_error.
void ovra_proxy_object_command::on_unlink() {}
#else
void ovra_proxy_object_command::on_unlink(ovra_err_t) {}
#endif

}  // namespace Ovra35
