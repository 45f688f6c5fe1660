/*
 * Gives the example signal component typed methods over ovra_proxy_object_signal, created with
 * c_example_code; each method sends an Example_input's address and sizeof(Example_input) as the
 * payload and leaves sending and waiting to the base.
 */
#include "Ovra35_Proxy_example_signal.h"

using namespace Ovra35;

Proxy_example_signal::Proxy_example_signal() : ovra_proxy_object_signal(c_example_code) {}

Proxy_example_signal::~Proxy_example_signal() = default;

ovra_err_t Proxy_example_signal::example_signal(const Example_input* in, double limit, double* time) {
    return signal(in, sizeof(*in), limit, time);
}

// The promise returned here is the one example_signal_async_return takes.
return_promise_t Proxy_example_signal::example_signal_async_signal(const Example_input* in, double limit) {
    return async_signal(in, sizeof(*in), limit);
}

ovra_err_t Proxy_example_signal::example_signal_async_return(return_promise_t promise, double* time) {
    return async_return(promise, time);
}

void Proxy_example_signal::example_signal_cancel(ovra_err_t err) { cancel(err); }
