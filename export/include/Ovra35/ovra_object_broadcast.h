// Stub broadcast interface. Built integrated (the class is a base of the
// application's stub class) or attached to an existing stub object.
#pragma once

#include "ovra_object.h"

namespace Ovra35 {

class _ovra_object_broadcast;

class OVRA35_API ovra_object_broadcast : public virtual ovra_object {
public:
    explicit ovra_object_broadcast(msg_code_t code);
    ovra_object_broadcast(msg_code_t code, const ovra_object& object);
    // An attached interface stops the stub it was attached to.
    ~ovra_object_broadcast() override;
    ovra_object_broadcast(const ovra_object_broadcast&) = delete;
    ovra_object_broadcast& operator=(const ovra_object_broadcast&) = delete;

private:
    _ovra_object_broadcast* _mp;
    friend class _ovra_object_broadcast;
};

}  // namespace Ovra35
