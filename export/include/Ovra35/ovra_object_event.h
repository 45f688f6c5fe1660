// Stub event interface. Built integrated (the class is a base of the
// application's stub class) or attached to an existing stub object.
#pragma once

#include "ovra_object.h"

namespace Ovra35 {

class _ovra_object_event;

class OVRA35_API ovra_object_event : public virtual ovra_object {
public:
    explicit ovra_object_event(msg_code_t code);
    ovra_object_event(msg_code_t code, const ovra_object& object);
    // An attached interface stops the stub it was attached to.
    ~ovra_object_event() override;
    ovra_object_event(const ovra_object_event&) = delete;
    ovra_object_event& operator=(const ovra_object_event&) = delete;

private:
    // A proxy asks to link: 0 accepts, any other value rejects with it.
    virtual ovra_err_t on_link(ovra_addr_t _proxy_addr, double _packet_live_time, double _packet_limit_time);
    // A proxy's link ended (its unlink, or the loss of its connection).
    virtual void on_unlink(ovra_addr_t _proxy_addr, ovra_err_t _error);

    _ovra_object_event* _mp;
    friend class _ovra_object_event;
};

}  // namespace Ovra35
