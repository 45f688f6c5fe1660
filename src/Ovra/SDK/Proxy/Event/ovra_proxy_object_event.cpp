#include <Ovra35/ovra_proxy_object_event.h>

#include "_ovra_proxy_object_event.h"

namespace Ovra35 {

ovra_proxy_object_event::ovra_proxy_object_event(msg_code_t code)
    : _mp(new _ovra_proxy_object_event(_pp, this, code, c_integrated_interface)) {}

ovra_proxy_object_event::ovra_proxy_object_event(msg_code_t code, const ovra_proxy_object& object)
    : ovra_proxy_object(object),
      _mp(new _ovra_proxy_object_event(implementation_of(object), this, code, c_each_interface)) {}

ovra_proxy_object_event::~ovra_proxy_object_event() {
    if (_mp->b_interface == c_each_interface) release_attached_kind(_mp->_pp);
    delete _mp;
}

#if defined(_WIN32)
void ovra_proxy_object_event::on_unlink() {}
#else
void ovra_proxy_object_event::on_unlink(ovra_err_t) {}
#endif
void ovra_proxy_object_event::on_event(const void*, pksize_t, double) {}

}  // namespace Ovra35
