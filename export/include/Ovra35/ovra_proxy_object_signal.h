// Proxy side of a signal interface: sends signals to the stub's interface of
// the same code and collects their confirmations. The stub confirms a signal
// before its application handles it, so the wait covers the transport and
// the stub's synchronous check only.
#pragma once

#include "ovra_proxy_object.h"

namespace Ovra35 {

class _ovra_proxy_object_signal;

class OVRA35_API ovra_proxy_object_signal : public virtual ovra_proxy_object {
public:
    // Integrated: the kind is a base of the application's proxy class.
    explicit ovra_proxy_object_signal(msg_code_t code);
    // Attached to an existing proxy, whose implementation it shares.
    ovra_proxy_object_signal(msg_code_t code, const ovra_proxy_object& object);
    ovra_proxy_object_signal(const ovra_proxy_object_signal&) = delete;
    ovra_proxy_object_signal& operator=(const ovra_proxy_object_signal&) = delete;
    // Attached: stops the proxy it was attached to.
    ~ovra_proxy_object_signal() override;

    // Sends a signal with a copy of the data (none when `_signal_data_` is
    // null or `_signal_size` 0) and a limit in seconds. Never fails by
    // itself: a refusal comes back as a promise that carries only its error,
    // among them OVRA_ERR_TOO_BIG_SIZE_ for data above 1 GiB, the most one
    // message carries (nothing is read, allocated or sent). Hand the promise
    // to async_return exactly once.
    return_promise_t async_signal(const void* _signal_data_, pksize_t _signal_size, double _limit_time);

    // Waits for the confirmation within the signal's limit and frees the
    // promise. The result is 0 when the stub accepted the signal, the code
    // of the stub's synchronous check when it refused it, otherwise
    // OVRA_ERR_LOCAL_TIMEOUT_, the connection loss, the stub's refusal
    // (OVRA_ERR_NOT_SUPPORT_CODE_, OVRA_ERR_OBJECT_IS_NOT_EXIST_) or the
    // promise's error. `_time_` (may be null) receives the round-trip time in
    // seconds.
    ovra_err_t async_return(return_promise_t ret_promise, double* _time_);

    // async_signal, then async_return of its promise.
    ovra_err_t signal(const void* _signal_data_, const pksize_t _signal_size, double _limit_time, double* _time_);

    // Sends a cancel carrying `_error` to the stub's interface (its
    // on_signal_cancel); touches no outstanding signal. Nothing is reported.
    void cancel(ovra_err_t _error);

private:
    _ovra_proxy_object_signal* _mp;
    friend class _ovra_proxy_object_signal;
};

}  // namespace Ovra35
