/*
 * Public information interface that forwards every operation to its hidden
 * _ovra_object_information. The one-argument constructor builds that object on this object's own
 * stub as an integrated interface. The other constructor joins another object's stub as an
 * attached kind. By default on_link accepts every link and on_unlink does nothing.
 */
#include <Ovra35/ovra_object_information.h>

#include "_ovra_object_information.h"

namespace Ovra35 {

ovra_object_information::ovra_object_information(msg_code_t code)
    : _mp(new _ovra_object_information(_op, this, code, c_integrated_interface)) {}

ovra_object_information::ovra_object_information(msg_code_t code, const ovra_object& object)
    : ovra_object(object), _mp(new _ovra_object_information(implementation_of(object), this, code, c_each_interface)) {}

ovra_object_information::~ovra_object_information() {
    // Only an attached kind was counted on the other stub, so only it is released. This must
    // happen before delete, because _mp->_op cannot be read once _mp is gone.
    if (_mp->b_interface == c_each_interface) release_attached_kind(_mp->_op);
    delete _mp;
}

void ovra_object_information::unlink(ovra_addr_t _proxy_addr) { _mp->disconnect_one_client_object(_proxy_addr); }
void ovra_object_information::unlink_all_proxy() { _mp->disconnect_all_client_object(true); }
void ovra_object_information::set_sync_model(Sync_model _sync_model, double _interval) {
    _mp->set_sync_model(_sync_model, _interval);
}
void* ovra_object_information::get(pksize_t _size) { return _mp->get(_size); }
void ovra_object_information::cancel() { _mp->cancel(); }
ovra_err_t ovra_object_information::post(pksize_t _size) { return _mp->post(_size); }
ovra_err_t ovra_object_information::write(const void* _data_, pksize_t _size) { return _mp->write(_data_, _size); }
void ovra_object_information::set_history_size(size_t _history_size) { _mp->set_history_size(_history_size); }
letter_case_t ovra_object_information::see_history(size_t _size) { return _mp->see_history(_size); }
ovra_err_t ovra_object_information::read(void* _data_, pksize_t* _size_) { return _mp->read(_data_, _size_); }

ovra_err_t ovra_object_information::on_link(ovra_addr_t, bool, double, double) { return OVRA_ERR_NONE_; }
void ovra_object_information::on_unlink(ovra_addr_t, ovra_err_t) {}

}  // namespace Ovra35
