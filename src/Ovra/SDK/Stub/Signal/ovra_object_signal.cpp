/*
 * Public signal interface that builds its hidden _ovra_object_signal on its own stub, or attached
 * to another object's stub with an optional synchronous check. By default on_signal and
 * on_signal_cancel ignore what they receive.
 */
#include <Ovra35/ovra_object_signal.h>

#include "_ovra_object_signal.h"

namespace Ovra35 {

ovra_object_signal::ovra_object_signal(msg_code_t code)
    : _mp(new _ovra_object_signal(_op, this, code, c_integrated_interface)) {}

ovra_object_signal::ovra_object_signal(msg_code_t code, const ovra_object& object, on_signal_sync_t* on_signal_sync)
    : ovra_object(object),
      _mp(new _ovra_object_signal(implementation_of(object), this, code, c_each_interface, on_signal_sync)) {}

ovra_object_signal::~ovra_object_signal() {
    if (_mp->b_interface == c_each_interface) release_attached_kind(_mp->_op);
    delete _mp;
}

void ovra_object_signal::on_signal(ovra_addr_t, const void*, pksize_t, double) {}
void ovra_object_signal::on_signal_cancel(ovra_addr_t, ovra_err_t) {}

}  // namespace Ovra35
