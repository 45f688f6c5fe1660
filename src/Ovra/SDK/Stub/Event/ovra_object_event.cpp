/*
 * Public event interface: every call is forwarded to the hidden _ovra_object_event, and the
 * default on_link accepts every proxy.
 */
#include <Ovra35/ovra_object_event.h>

#include "_ovra_object_event.h"

namespace Ovra35 {

ovra_object_event::ovra_object_event(msg_code_t code)
    : _mp(new _ovra_object_event(_op, this, code, c_integrated_interface)) {}

ovra_object_event::ovra_object_event(msg_code_t code, const ovra_object& object)
    : ovra_object(object), _mp(new _ovra_object_event(implementation_of(object), this, code, c_each_interface)) {}

// The attachment is released only for c_each_interface, before the hidden side leaves its event
// table.
ovra_object_event::~ovra_object_event() {
    if (_mp->b_interface == c_each_interface) release_attached_kind(_mp->_op);
    delete _mp;
}

// An event with no payload: a null buffer makes the size zero, so no data block is allocated.
ovra_err_t ovra_object_event::event() { return _mp->event(nullptr, 0); }
ovra_err_t ovra_object_event::event(const void* _buffer_, pksize_t _size) { return _mp->event(_buffer_, _size); }
void ovra_object_event::unlink(ovra_addr_t _proxy_addr) { _mp->disconnect_one_client_object(_proxy_addr); }
void ovra_object_event::unlink_all_proxy() { _mp->disconnect_all_client_object(true); }

ovra_err_t ovra_object_event::on_link(ovra_addr_t, double, double) { return OVRA_ERR_NONE_; }
void ovra_object_event::on_unlink(ovra_addr_t, ovra_err_t) {}

}  // namespace Ovra35
