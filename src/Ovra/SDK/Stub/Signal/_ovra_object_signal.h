// Hidden stub side of a signal interface: confirms each signal of its code
// (with the synchronous check's verdict, when there is a check), then hands
// it to on_signal; passes cancels to on_signal_cancel.
#pragma once

#include <Ovra35/ovra_object_signal.h>

#include "../../../Memory/ovra_memory.h"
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
    void adapter_signal(Token signal, Dispatch_lock& lock);
    void adapter_signal_cancel(Token cancel, Dispatch_lock& lock);

    // Sends the confirmation of `signal`: signal_return for `reply_code` 0,
    // else signal_error_return carrying it. 0 when the reply was built (sent,
    // or released when the relay did not take it: *refused is then the
    // send's result, else 0); OVRA_ERR_EMPTY_OVRA_MEMORY_ when no memory came
    // while the signal's limit lasted, or the stub or the interface went away
    // meanwhile: then nothing was sent.
    ovra_err_t signal_return(Token signal, ovra_err_t reply_code, Dispatch_lock& lock, ovra_err_t* refused);

    // The stub is started and this interface is still entered for its code
    // (asked with the processor lock held).
    bool is_present() const;

    on_signal_sync_t* const on_signal_sync__;  // the synchronous check, or null

    ovra_object_signal* const mp;
};

}  // namespace Ovra35
