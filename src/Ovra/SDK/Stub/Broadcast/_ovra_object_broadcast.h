// Hidden stub side of a broadcast interface: sends one UDP datagram per
// broadcast from the stub's port, to the same port at the given address.
#pragma once

#include <Ovra35/ovra_object_broadcast.h>

#include "../_ovra_method.h"

namespace Ovra35 {

// The largest payload of one broadcast: it travels as a single datagram.
constexpr pksize_t c_max_broadcast_size = 65000;

class _ovra_object_broadcast : public _ovra_method {
public:
    // Enters itself in the owner's broadcast table (unless the code is taken).
    _ovra_object_broadcast(_ovra_object* op, ovra_object_broadcast* mp_, msg_code_t code_,
                           const interface_kind_t& kind);
    // Leaves the table (only its own entry).
    ~_ovra_object_broadcast();
    _ovra_object_broadcast(const _ovra_object_broadcast&) = delete;
    _ovra_object_broadcast& operator=(const _ovra_object_broadcast&) = delete;

    // Any application thread; takes the processor lock for reading.
    ovra_err_t broadcast(ip_t ip, const void* data, pksize_t size);

    ovra_object_broadcast* const mp;
};

}  // namespace Ovra35
