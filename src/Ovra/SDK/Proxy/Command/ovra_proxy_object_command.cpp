#include <Ovra35/ovra_proxy_object_command.h>

#include "_ovra_proxy_object_command.h"

namespace Ovra35 {

ovra_proxy_object_command::ovra_proxy_object_command(msg_code_t code)
    : _mp(new _ovra_proxy_object_command(_pp, this, code, c_integrated_interface)) {}

ovra_proxy_object_command::ovra_proxy_object_command(msg_code_t code, const ovra_proxy_object& object)
    : ovra_proxy_object(object),
      _mp(new _ovra_proxy_object_command(implementation_of(object), this, code, c_each_interface)) {}

ovra_proxy_object_command::~ovra_proxy_object_command() {
    if (_mp->b_interface == c_each_interface) release_attached_kind(_mp->_pp);
    delete _mp;
}

#if defined(_WIN32)
void ovra_proxy_object_command::on_unlink() {}
#else
void ovra_proxy_object_command::on_unlink(ovra_err_t) {}
#endif

}  // namespace Ovra35
