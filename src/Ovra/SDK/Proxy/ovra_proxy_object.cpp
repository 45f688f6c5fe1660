/*
 * Public proxy handle that forwards each operation to the hidden _ovra_proxy_object in _pp, which
 * the default constructor creates and a copy shares. start creates the hidden object under the
 * processor write lock, the state queries read it under the read lock, and stop and the destructor
 * hand _pp to the shared lifecycle helpers.
 */
#include <Ovra35/ovra_proxy_object.h>

#include "../Common/object_lifecycle.h"
#include "_ovra_proxy_object.h"

namespace Ovra35 {

ovra_proxy_object::ovra_proxy_object() : _pp(new _ovra_proxy_object(this)) {}

ovra_proxy_object::ovra_proxy_object(const ovra_proxy_object& other) : _pp(other._pp) {}

ovra_proxy_object::~ovra_proxy_object() { destroy_object(_pp); }

ovra_err_t ovra_proxy_object::start(ovra_addr_t stub_addr) {
    // Without a processor, start fails before taking any lock; a lock that still cannot be held
    // gives the same error.
    if (!gp_processor) return OVRA_ERR_NOT_INITIALIZE_;
    if (!_pp) return OVRA_ERR_IS_NOT_CREATED_;
    Processor_write_lock lock;
    if (!lock.holds()) return OVRA_ERR_NOT_INITIALIZE_;
    return _pp->create(stub_addr);
}

ovra_err_t ovra_proxy_object::stop() { return stop_object(_pp); }

// False when there is no implementation or the read lock cannot be held, not only when creation
// has not happened.
bool ovra_proxy_object::is_started() {
    if (!_pp) return false;
    Processor_read_lock lock;
    return lock.holds() && _pp->is_created();
}

bool ovra_proxy_object::is_connected() {
    if (!_pp) return false;
    Processor_read_lock lock;
    return lock.holds() && _pp->is_live();
}

ovra_err_t ovra_proxy_object::get_address(ovra_addr_t* proxy_addr, ovra_addr_t* stub_addr) {
    if (!_pp) return OVRA_ERR_OBJECT_IS_NOT_EXIST_;
    return _pp->get_address(proxy_addr, stub_addr);
}

void ovra_proxy_object::release_attached_kind(_ovra_proxy_object* owner) {
    stop_object(owner);
    // _pp is cleared only when it is the given owner, so a handle holding a different
    // implementation keeps it.
    if (_pp == owner) _pp = nullptr;
}

void ovra_proxy_object::on_connect() {}
void ovra_proxy_object::on_disconnect() {}

}  // namespace Ovra35
