// Stub side of a signal interface: confirms each signal of its interface
// code at once with a header-only reply, then hands it to on_signal. An
// optional synchronous check, given to the attached constructor, decides the
// confirmation.
#pragma once

#include "ovra_object.h"

namespace Ovra35 {

class _ovra_object_signal;
class ovra_object_signal;

// The synchronous check of a signal, run before its confirmation is sent:
// the signal interface, the sending proxy's address, the payload (writable:
// on_signal sees it as the check leaves it; null without payload), its size,
// the signal's age and its remaining limit in seconds. 0 accepts the signal;
// any other value is sent back as the confirmation's error. on_signal runs
// either way. Runs on a worker thread without the processor lock.
using on_signal_sync_t = ovra_err_t(ovra_object_signal* _signal, ovra_addr_t _proxy_addr, void* _buf_,
                                    pksize_t _size, double _elapsed_time, double _limit_time);

class OVRA35_API ovra_object_signal : public virtual ovra_object {
public:
    // Integrated: the kind is a base of the application's stub class; no check.
    explicit ovra_object_signal(msg_code_t code);
    // Attached to an existing stub, whose implementation it shares, with the
    // synchronous check `on_signal_sync` (null: none, every signal accepted).
    ovra_object_signal(msg_code_t code, const ovra_object& object, on_signal_sync_t* on_signal_sync);
    ovra_object_signal(const ovra_object_signal&) = delete;
    ovra_object_signal& operator=(const ovra_object_signal&) = delete;
    // Attached: stops the stub it was attached to.
    ~ovra_object_signal() override;

private:
    // One signal of this code from the proxy at `_proxy_addr`, after its
    // confirmation was handed to the relay: the payload (null and 0 without
    // one) and the signal's age in seconds. Runs on a worker thread without
    // the processor lock.
    virtual void on_signal(ovra_addr_t _proxy_addr, const void* _buf_, pksize_t _buf_size, double _elapsed_time);
    // A cancel of this interface from that proxy: sent by its cancel (with
    // its error), or by its process when a confirmation of ours found no
    // waiting caller there (OVRA_ERR_REMOTE_TIMEOUT_). Also this side's own,
    // once for each confirmation of ours that accepted a signal and is not
    // known to have reached that proxy (the errors are those of
    // on_call_cancel); one the relay refused at once comes after that
    // signal's on_signal. A refusal (the check's code) is never cancelled.
    virtual void on_signal_cancel(ovra_addr_t _proxy_addr, ovra_err_t _error);

    _ovra_object_signal* _mp;
    friend class _ovra_object_signal;
};

}  // namespace Ovra35
