/*
 * Public broadcast interface of a proxy: each constructor creates the hidden
 * _ovra_proxy_object_broadcast, which enters the owner's broadcast table and forwards each
 * arriving broadcast to on_broadcast; the destructor deletes it.
 */
#include <Ovra35/ovra_proxy_object_broadcast.h>

#include "_ovra_proxy_object_broadcast.h"

namespace Ovra35 {

// The base ovra_proxy_object is constructed before _mp, so _pp is already set when it is passed
// here.
ovra_proxy_object_broadcast::ovra_proxy_object_broadcast(msg_code_t code)
    : _mp(new _ovra_proxy_object_broadcast(_pp, this, code, c_integrated_interface)) {}

ovra_proxy_object_broadcast::ovra_proxy_object_broadcast(msg_code_t code, const ovra_proxy_object& object)
    : ovra_proxy_object(object),
      _mp(new _ovra_proxy_object_broadcast(implementation_of(object), this, code, c_each_interface)) {}

ovra_proxy_object_broadcast::~ovra_proxy_object_broadcast() {
    if (_mp->b_interface == c_each_interface) release_attached_kind(_mp->_pp);
    delete _mp;
}

// Empty default that a derived kind overrides to receive broadcasts.
void ovra_proxy_object_broadcast::on_broadcast(ovra_addr_t, const void*, pksize_t, double) {}

}  // namespace Ovra35
