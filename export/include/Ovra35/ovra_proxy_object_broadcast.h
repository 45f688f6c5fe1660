// Proxy side of a broadcast interface: receives the broadcasts of its
// interface code that come from exactly the stub address the proxy was
// started on, whether or not the proxy's connection to it is up.
#pragma once

#include "ovra_proxy_object.h"

namespace Ovra35 {

class _ovra_proxy_object_broadcast;

class OVRA35_API ovra_proxy_object_broadcast : public virtual ovra_proxy_object {
public:
    // Integrated: the kind is a base of the application's proxy class.
    explicit ovra_proxy_object_broadcast(msg_code_t code);
    // Attached to an existing proxy, whose implementation it shares.
    ovra_proxy_object_broadcast(msg_code_t code, const ovra_proxy_object& object);
    ovra_proxy_object_broadcast(const ovra_proxy_object_broadcast&) = delete;
    ovra_proxy_object_broadcast& operator=(const ovra_proxy_object_broadcast&) = delete;
    // Attached: stops the proxy it was attached to.
    ~ovra_proxy_object_broadcast() override;

protected:
    // One broadcast of this code from the stub at `_stub_addr` (the
    // datagram's source): the payload (null and 0 without one) and the
    // message's age in seconds. Runs on a worker thread without the processor
    // lock; several may run at once, in any order.
    virtual void on_broadcast(ovra_addr_t _stub_addr, const void* _buf_, pksize_t _size, double _elapsed_time);

private:
    _ovra_proxy_object_broadcast* _mp;
    friend class _ovra_proxy_object_broadcast;
};

}  // namespace Ovra35
