/*
 * Typed sample call over ovra_proxy_object_call, created with c_sample_code; the blocking call is
 * just the two async halves run back to back.
 */
#include "Ovra35_Proxy_sample_call.h"

using namespace Ovra35;

Proxy_sample_call::Proxy_sample_call() : ovra_proxy_object_call(c_sample_code) {}

Proxy_sample_call::~Proxy_sample_call() = default;

ovra_err_t Proxy_sample_call::sample_call(const Sample_input* in, Sample_output* out, double limit,
                                            double* time) {
    return sample_call_async_return(sample_call_async_call(in, limit), out, time);
}

return_promise_t Proxy_sample_call::sample_call_async_call(const Sample_input* in, double limit) {
    return async_call(in, sizeof(*in), limit);
}

ovra_err_t Proxy_sample_call::sample_call_async_return(return_promise_t promise, Sample_output* out,
                                                         double* time) {
    // Starts as the capacity of *out; the local is dropped afterwards, so the caller never sees
    // any length written back into it.
    pksize_t size = sizeof(*out);
    return async_return(promise, out, &size, time);
}

void Proxy_sample_call::sample_call_cancel(ovra_err_t err) { cancel(err); }
