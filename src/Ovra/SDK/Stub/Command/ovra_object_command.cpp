#include <Ovra35/ovra_object_command.h>

#include "_ovra_object_command.h"

namespace Ovra35 {

ovra_object_command::ovra_object_command(msg_code_t code)
    : _mp(new _ovra_object_command(_op, this, code, c_integrated_interface)) {}

ovra_object_command::ovra_object_command(msg_code_t code, const ovra_object& object)
    : ovra_object(object), _mp(new _ovra_object_command(implementation_of(object), this, code, c_each_interface)) {}

ovra_object_command::~ovra_object_command() {
    if (_mp->b_interface == c_each_interface) release_attached_kind(_mp->_op);
    delete _mp;
}

void ovra_object_command::on_sync(ovra_addr_t, Sync_model, double, double, const void*, pksize_t) {}
ovra_err_t ovra_object_command::on_link(ovra_addr_t, double, double) { return OVRA_ERR_NONE_; }
void ovra_object_command::on_unlink(ovra_addr_t, ovra_err_t) {}

}  // namespace Ovra35
