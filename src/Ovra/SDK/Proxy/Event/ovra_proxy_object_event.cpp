/*
 * Public event interface of a proxy: the constructors create the hidden _ovra_proxy_object_event,
 * and linking, unlinking and the link state are forwarded to it. on_event and on_unlink are empty
 * defaults that a derived kind overrides to receive events and the end of the link.
 */
#include <Ovra35/ovra_proxy_object_event.h>

#include "_ovra_proxy_object_event.h"

namespace Ovra35 {

ovra_proxy_object_event::ovra_proxy_object_event(msg_code_t code)
    : _mp(new _ovra_proxy_object_event(_pp, this, code, c_integrated_interface)) {}

ovra_proxy_object_event::ovra_proxy_object_event(msg_code_t code, const ovra_proxy_object& object)
    : ovra_proxy_object(object),
      _mp(new _ovra_proxy_object_event(implementation_of(object), this, code, c_each_interface)) {}

// Releases an attachment only for the kind built from another object, before the hidden side
// leaves the event table.
ovra_proxy_object_event::~ovra_proxy_object_event() {
    if (_mp->b_interface == c_each_interface) release_attached_kind(_mp->_pp);
    delete _mp;
}

return_promise_t ovra_proxy_object_event::async_link(double _limit_time) { return _mp->async_link(_limit_time); }
ovra_err_t ovra_proxy_object_event::async_link_return(return_promise_t ret_promise, double* _time_) {
    return _mp->async_link_return(ret_promise, _time_);
}
void ovra_proxy_object_event::unlink() { _mp->disconnect(true); }
bool ovra_proxy_object_event::is_linked() { return _mp->is_linked(); }

#if defined(_WIN32)
void ovra_proxy_object_event::on_unlink() {}
#else
void ovra_proxy_object_event::on_unlink(ovra_err_t) {}
#endif
// Empty default; the last argument is the packet's live time at delivery.
void ovra_proxy_object_event::on_event(const void*, pksize_t, double) {}

}  // namespace Ovra35
