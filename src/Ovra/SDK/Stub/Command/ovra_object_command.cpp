/*
 * Public command interface: each method forwards to its hidden _ovra_object_command, and the
 * default callbacks accept every link and ignore updates and unlinks.
 */
#include <Ovra35/ovra_object_command.h>

#include "_ovra_object_command.h"

namespace Ovra35 {

// Attaches to this object's own implementation `_op`, marked c_integrated_interface.
ovra_object_command::ovra_object_command(msg_code_t code)
    : _mp(new _ovra_object_command(_op, this, code, c_integrated_interface)) {}

ovra_object_command::ovra_object_command(msg_code_t code, const ovra_object& object)
    : ovra_object(object), _mp(new _ovra_object_command(implementation_of(object), this, code, c_each_interface)) {}

// Only an interface attached to another object (c_each_interface) releases that attachment, before
// the hidden side is deleted.
ovra_object_command::~ovra_object_command() {
    if (_mp->b_interface == c_each_interface) release_attached_kind(_mp->_op);
    delete _mp;
}

void ovra_object_command::unlink(ovra_addr_t _proxy_addr) { _mp->disconnect_one_client_object(_proxy_addr); }
// true: each linked proxy is told of the unlink, unlike the stub's stop, which passes false.
void ovra_object_command::unlink_all_proxy() { _mp->disconnect_all_client_object(true); }
void ovra_object_command::set_sync(bool _use_on_sync) { _mp->set_sync(_use_on_sync); }
void ovra_object_command::set_history_size(size_t _history_size) { _mp->set_history_size(_history_size); }
letter_case_t ovra_object_command::see_history(ovra_addr_t _proxy_addr, size_t _size) {
    return _mp->see_history(_proxy_addr, _size);
}
ovra_err_t ovra_object_command::read(ovra_addr_t _proxy_addr, void* _data_, pksize_t* _size_) {
    return _mp->read(_proxy_addr, _data_, _size_);
}

void ovra_object_command::on_sync(ovra_addr_t, Sync_model, double, double, const void*, pksize_t) {}
ovra_err_t ovra_object_command::on_link(ovra_addr_t, double, double) { return OVRA_ERR_NONE_; }
void ovra_object_command::on_unlink(ovra_addr_t, ovra_err_t) {}

}  // namespace Ovra35
