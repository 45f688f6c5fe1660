/*
 * Wraps the generic call object under c_example_code into typed calls. The blocking example_call
 * is simply the async call half followed at once by its return half.
 */
#include "Ovra35_Proxy_example_call.h"

using namespace Ovra35;

Proxy_example_call::Proxy_example_call() : ovra_proxy_object_call(c_example_code) {}

Proxy_example_call::~Proxy_example_call() = default;

ovra_err_t Proxy_example_call::example_call(const Example_input* in, Example_output* out, double limit,
                                            double* time) {
    // The promise is used at once, so it goes to async_return exactly once.
    return example_call_async_return(example_call_async_call(in, limit), out, time);
}

return_promise_t Proxy_example_call::example_call_async_call(const Example_input* in, double limit) {
    return async_call(in, sizeof(*in), limit);
}

ovra_err_t Proxy_example_call::example_call_async_return(return_promise_t promise, Example_output* out,
                                                         double* time) {
    // size gives async_return the room in *out: sizeof(Example_output), which is 4 bytes.
    pksize_t size = sizeof(*out);
    return async_return(promise, out, &size, time);
}

void Proxy_example_call::example_call_cancel(ovra_err_t err) { cancel(err); }
