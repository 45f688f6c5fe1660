#include <Ovra35/ovra_proxy_object_information.h>

#include "_ovra_proxy_object_information.h"

namespace Ovra35 {

ovra_proxy_object_information::ovra_proxy_object_information(msg_code_t code)
    : _mp(new _ovra_proxy_object_information(_pp, this, code, c_integrated_interface)) {}

ovra_proxy_object_information::ovra_proxy_object_information(msg_code_t code, const ovra_proxy_object& object)
    : ovra_proxy_object(object),
      _mp(new _ovra_proxy_object_information(implementation_of(object), this, code, c_each_interface)) {}

ovra_proxy_object_information::~ovra_proxy_object_information() {
    if (_mp->b_interface == c_each_interface) release_attached_kind(_mp->_pp);
    delete _mp;
}

#if defined(_WIN32)
void ovra_proxy_object_information::on_unlink() {}
#else
void ovra_proxy_object_information::on_unlink(ovra_err_t) {}
#endif
void ovra_proxy_object_information::on_sync(Sync_model, double, double, const void*, pksize_t) {}

}  // namespace Ovra35
