/*
 * Public broadcast interface that creates its hidden _ovra_object_broadcast, either on the
 * integrated object or on the implementation of a given object, and forwards each broadcast to it.
 */
#include <Ovra35/ovra_object_broadcast.h>

#include "../../../const.h"
#include "_ovra_object_broadcast.h"

namespace Ovra35 {

ovra_object_broadcast::ovra_object_broadcast(msg_code_t code)
    : _mp(new _ovra_object_broadcast(_op, this, code, c_integrated_interface)) {}

ovra_object_broadcast::ovra_object_broadcast(msg_code_t code, const ovra_object& object)
    : ovra_object(object), _mp(new _ovra_object_broadcast(implementation_of(object), this, code, c_each_interface)) {}

ovra_object_broadcast::~ovra_object_broadcast() {
    // Only the kind attached to a separate object releases that attachment before the hidden side
    // is deleted.
    if (_mp->b_interface == c_each_interface) release_attached_kind(_mp->_op);
    delete _mp;
}

ovra_err_t ovra_object_broadcast::broadcast(ip_t _ip, const void* _broadcast_data_, pksize_t _broadcast_size) {
    return _mp->broadcast(_ip, _broadcast_data_, _broadcast_size);
}

ovra_err_t ovra_object_broadcast::broadcast(const void* _data_, pksize_t _size) {
    // The address-less form sends to OVRA_BROADCAST_IP_.
    return _mp->broadcast(OVRA_BROADCAST_IP_, _data_, _size);
}

}  // namespace Ovra35
