/*
 * Typed sample signal over ovra_proxy_object_signal with c_sample_code; every send carries one
 * Sample_input of sizeof(Sample_input) bytes, and the base does the waiting.
 */
#include "Ovra35_Proxy_sample_signal.h"

using namespace Ovra35;

Proxy_sample_signal::Proxy_sample_signal() : ovra_proxy_object_signal(c_sample_code) {}

Proxy_sample_signal::~Proxy_sample_signal() = default;

ovra_err_t Proxy_sample_signal::sample_signal(const Sample_input* in, double limit, double* time) {
    // Unlike sample_call, the blocking signal calls the base directly instead of chaining the
    // async halves.
    return signal(in, sizeof(*in), limit, time);
}

return_promise_t Proxy_sample_signal::sample_signal_async_signal(const Sample_input* in, double limit) {
    return async_signal(in, sizeof(*in), limit);
}

ovra_err_t Proxy_sample_signal::sample_signal_async_return(return_promise_t promise, double* time) {
    return async_return(promise, time);
}

void Proxy_sample_signal::sample_signal_cancel(ovra_err_t err) { cancel(err); }
