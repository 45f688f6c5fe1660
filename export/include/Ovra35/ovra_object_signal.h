// Stub signal interface. Built integrated (the class is a base of the
// application's stub class) or attached to an existing stub object.
#pragma once

#include "ovra_object.h"

namespace Ovra35 {

class _ovra_object_signal;
class ovra_object_signal;

// The synchronous check of a signal, run before its reply is sent: 0 accepts,
// any other value is sent back as the reply's error.
using on_signal_sync_t = ovra_err_t(ovra_object_signal* _signal, ovra_addr_t _proxy_addr, void* _buf_,
                                    pksize_t _size, double _elapsed_time, double _limit_time);

class OVRA35_API ovra_object_signal : public virtual ovra_object {
public:
    explicit ovra_object_signal(msg_code_t code);
    ovra_object_signal(msg_code_t code, const ovra_object& object, on_signal_sync_t* on_signal_sync);
    // An attached interface stops the stub it was attached to.
    ~ovra_object_signal() override;
    ovra_object_signal(const ovra_object_signal&) = delete;
    ovra_object_signal& operator=(const ovra_object_signal&) = delete;

private:
    // One signal of this code from that proxy, after its reply was sent.
    virtual void on_signal(ovra_addr_t _proxy_addr, const void* _buf_, pksize_t _buf_size, double _elapsed_time);
    // A cancel of this code from that proxy's process.
    virtual void on_signal_cancel(ovra_addr_t _proxy_addr, ovra_err_t _error);

    _ovra_object_signal* _mp;
    friend class _ovra_object_signal;
};

}  // namespace Ovra35
