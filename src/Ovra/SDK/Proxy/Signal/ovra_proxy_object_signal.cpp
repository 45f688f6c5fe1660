#include <Ovra35/ovra_proxy_object_signal.h>

#include "_ovra_proxy_object_signal.h"

namespace Ovra35 {

ovra_proxy_object_signal::ovra_proxy_object_signal(msg_code_t code)
    : _mp(new _ovra_proxy_object_signal(_pp, this, code, c_integrated_interface)) {}

ovra_proxy_object_signal::ovra_proxy_object_signal(msg_code_t code, const ovra_proxy_object& object)
    : ovra_proxy_object(object),
      _mp(new _ovra_proxy_object_signal(implementation_of(object), this, code, c_each_interface)) {}

ovra_proxy_object_signal::~ovra_proxy_object_signal() {
    if (_mp->b_interface == c_each_interface) release_attached_kind(_mp->_pp);
    delete _mp;
}

}  // namespace Ovra35
