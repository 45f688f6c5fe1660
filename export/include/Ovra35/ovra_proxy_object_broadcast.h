// Proxy broadcast interface. Built integrated (the class is a base of the
// application's proxy class) or attached to an existing proxy object.
#pragma once

#include "ovra_proxy_object.h"

namespace Ovra35 {

class _ovra_proxy_object_broadcast;

class OVRA35_API ovra_proxy_object_broadcast : public virtual ovra_proxy_object {
public:
    explicit ovra_proxy_object_broadcast(msg_code_t code);
    ovra_proxy_object_broadcast(msg_code_t code, const ovra_proxy_object& object);
    // An attached interface stops the proxy it was attached to.
    ~ovra_proxy_object_broadcast() override;
    ovra_proxy_object_broadcast(const ovra_proxy_object_broadcast&) = delete;
    ovra_proxy_object_broadcast& operator=(const ovra_proxy_object_broadcast&) = delete;

protected:
    // One broadcast of this code from the stub (its address, payload or null,
    // size, age in seconds).
    virtual void on_broadcast(ovra_addr_t _stub_addr, const void* _buf_, pksize_t _size, double _elapsed_time);

private:
    _ovra_proxy_object_broadcast* _mp;
    friend class _ovra_proxy_object_broadcast;
};

}  // namespace Ovra35
