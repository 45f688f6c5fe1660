// Stub side of a broadcast interface: sends data of its interface code in one
// UDP datagram to an address, by default the limited broadcast address. In
// every process that receives it, the proxy started on exactly this stub's
// address hands it to its broadcast interface of the same code. Nothing is
// linked, confirmed or resent.
#pragma once

#include "ovra_object.h"

namespace Ovra35 {

class _ovra_object_broadcast;

class OVRA35_API ovra_object_broadcast : public virtual ovra_object {
public:
    // Integrated: the kind is a base of the application's stub class.
    explicit ovra_object_broadcast(msg_code_t code);
    // Attached to an existing stub, whose implementation it shares.
    ovra_object_broadcast(msg_code_t code, const ovra_object& object);
    ovra_object_broadcast(const ovra_object_broadcast&) = delete;
    ovra_object_broadcast& operator=(const ovra_object_broadcast&) = delete;
    // Attached: stops the stub it was attached to.
    ~ovra_object_broadcast() override;

    // Sends a copy of the data (none when `_broadcast_data_` is null or the
    // size 0; at most 65000 bytes) from the stub's port to the same port at
    // `_ip` (network byte order, as inet_addr gives it). 0 once handed to the
    // network layer, also when it could not take it;
    // OVRA_ERR_IS_NOT_CREATED_ when the stub is not started,
    // OVRA_ERR_TOO_BIG_SIZE_ above 65000 bytes, OVRA_ERR_EMPTY_OVRA_MEMORY_
    // when no message memory is free. Any thread.
    ovra_err_t broadcast(ip_t _ip, const void* _broadcast_data_, pksize_t _broadcast_size);
    // The same to 255.255.255.255.
    ovra_err_t broadcast(const void* _data_, pksize_t _size);

private:
    _ovra_object_broadcast* _mp;
    friend class _ovra_object_broadcast;
};

}  // namespace Ovra35
