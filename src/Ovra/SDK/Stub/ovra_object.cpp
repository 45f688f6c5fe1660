/*
 * Forwards the public stub's calls to its hidden object. Starting takes the processor write lock,
 * asking whether it is started takes the read lock, and stopping and the destructor go through
 * stop_object and destroy_object.
 */
#include <Ovra35/ovra_object.h>

#include "../Common/object_lifecycle.h"
#include "_ovra_object.h"

namespace Ovra35 {

ovra_object::ovra_object() : _op(new _ovra_object(this)) {}

// The copy shares the same hidden object pointer rather than making a new one.
ovra_object::ovra_object(const ovra_object& other) : _op(other._op) {}

ovra_object::~ovra_object() { destroy_object(_op); }

ovra_err_t ovra_object::start(const char* name, port_t* port) {
    if (!gp_processor) return OVRA_ERR_NOT_INITIALIZE_;
    if (!_op) return OVRA_ERR_IS_NOT_CREATED_;
    Processor_write_lock lock;
    // Checked again because the library may have been finalized between the check above and taking
    // the lock.
    if (!lock.holds()) return OVRA_ERR_NOT_INITIALIZE_;
    return _op->create(name, port);
}

#if !defined(_WIN32)
ovra_err_t ovra_object::start_for_python(const char* name, int port) {
    // Keeps only the low 16 bits, so 70000 becomes 4464.
    port_t p = static_cast<port_t>(port & 0xFFFF);
    return start(name, &p);
}
#endif

ovra_err_t ovra_object::stop() { return stop_object(_op); }

bool ovra_object::is_started() {
    if (!_op) return false;
    Processor_read_lock lock;
    return lock.holds() && _op->is_created();
}

void ovra_object::release_attached_kind(_ovra_object* owner) {
    stop_object(owner);
    // Only forgets the hidden object when the stopped owner is this object's own.
    if (_op == owner) _op = nullptr;
}

void ovra_object::on_connect(ovra_addr_t) {}
void ovra_object::on_disconnect(ovra_addr_t) {}

}  // namespace Ovra35
