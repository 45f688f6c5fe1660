// Proxy signal interface. Built integrated (the class is a base of the
// application's proxy class) or attached to an existing proxy object.
#pragma once

#include "ovra_proxy_object.h"

namespace Ovra35 {

class _ovra_proxy_object_signal;

class OVRA35_API ovra_proxy_object_signal : public virtual ovra_proxy_object {
public:
    explicit ovra_proxy_object_signal(msg_code_t code);
    ovra_proxy_object_signal(msg_code_t code, const ovra_proxy_object& object);
    // An attached interface stops the proxy it was attached to.
    ~ovra_proxy_object_signal() override;
    ovra_proxy_object_signal(const ovra_proxy_object_signal&) = delete;
    ovra_proxy_object_signal& operator=(const ovra_proxy_object_signal&) = delete;

private:
    _ovra_proxy_object_signal* _mp;
    friend class _ovra_proxy_object_signal;
};

}  // namespace Ovra35
