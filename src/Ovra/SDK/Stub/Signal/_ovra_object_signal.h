// Hidden stub side of a signal interface.
#pragma once

#include <Ovra35/ovra_object_signal.h>

#include "../_ovra_method.h"

namespace Ovra35 {

class _ovra_object_signal : public _ovra_method {
public:
    // Enters itself in the owner's signal table (unless the code is taken),
    // with its synchronous check already in place.
    _ovra_object_signal(_ovra_object* op, ovra_object_signal* mp_, msg_code_t code_, const interface_kind_t& kind,
                        on_signal_sync_t* on_signal_sync = nullptr);
    // Leaves the table (only its own entry).
    ~_ovra_object_signal();
    _ovra_object_signal(const _ovra_object_signal&) = delete;
    _ovra_object_signal& operator=(const _ovra_object_signal&) = delete;

    // Called by the stub's dispatch with the processor lock held for reading;
    // the token is borrowed.
    void adapter_signal(Token token, Dispatch_lock& lock);
    void adapter_signal_cancel(Token token, Dispatch_lock& lock);

    on_signal_sync_t* const on_signal_sync__;  // the synchronous check, or null

    ovra_object_signal* const mp;
};

}  // namespace Ovra35
