// Proxy side of a call interface: sends calls to the stub's interface of the
// same code and collects their replies.
#pragma once

#include "ovra_proxy_object.h"

namespace Ovra35 {

class _ovra_proxy_object_call;

class OVRA35_API ovra_proxy_object_call : public virtual ovra_proxy_object {
public:
    // Integrated: the kind is a base of the application's proxy class.
    explicit ovra_proxy_object_call(msg_code_t code);
    // Attached to an existing proxy, whose implementation it shares.
    ovra_proxy_object_call(msg_code_t code, const ovra_proxy_object& object);
    ovra_proxy_object_call(const ovra_proxy_object_call&) = delete;
    ovra_proxy_object_call& operator=(const ovra_proxy_object_call&) = delete;
    // Attached: stops the proxy it was attached to.
    ~ovra_proxy_object_call() override;

    // Sends a call with a copy of the request (none when `_call_data_` is null
    // or `_call_size` 0) and a limit in seconds. Never fails by itself: a
    // refusal comes back as a promise that carries only its error, among
    // them OVRA_ERR_TOO_BIG_SIZE_ for a request above 1 GiB, the most one
    // message carries (nothing is read, allocated or sent). Hand the promise
    // to async_return exactly once.
    return_promise_t async_call(const void* _call_data_, pksize_t _call_size, double _limit_time);

    // Waits for the reply within the call's limit and frees the promise.
    // `*_size_` is the capacity of `_return_data_` on entry and the reply size
    // on return; a reply that does not fit (or has nowhere to go) gives
    // OVRA_ERR_BOUNDOUT_BUFFER_ with the needed size written. `_time_` (may be
    // null) receives the round-trip time in seconds. The result is the stub's
    // code (OVRA_ERR_TOO_BIG_SIZE_ when its reply was above 1 GiB),
    // OVRA_ERR_LOCAL_TIMEOUT_, the connection loss, or the promise's error.
    ovra_err_t async_return(return_promise_t ret_promise, void* _return_data_, pksize_t* _size_, double* _time_);

    // Sends a cancel carrying `_error` to the stub's interface (its
    // on_call_cancel); touches no outstanding call. Nothing is reported.
    void cancel(ovra_err_t _error);

private:
    _ovra_proxy_object_call* _mp;
};

}  // namespace Ovra35
