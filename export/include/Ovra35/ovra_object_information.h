// Stub information interface. Built integrated (the class is a base of the
// application's stub class) or attached to an existing stub object.
#pragma once

#include "ovra_object.h"

namespace Ovra35 {

class _ovra_object_information;

class OVRA35_API ovra_object_information : public virtual ovra_object {
public:
    explicit ovra_object_information(msg_code_t code);
    ovra_object_information(msg_code_t code, const ovra_object& object);
    // An attached interface stops the stub it was attached to.
    ~ovra_object_information() override;
    ovra_object_information(const ovra_object_information&) = delete;
    ovra_object_information& operator=(const ovra_object_information&) = delete;

private:
    // A proxy asks to link, reliably (TCP) or not (multicast).
    virtual ovra_err_t on_link(ovra_addr_t _proxy_addr, bool _reliability, double _packet_live_time,
                               double _packet_limit_time);
    virtual void on_unlink(ovra_addr_t _proxy_addr, ovra_err_t _err);

    _ovra_object_information* _mp;
    friend class _ovra_object_information;
};

}  // namespace Ovra35
