// Proxy side of the example call interface: Example_input in, Example_output
// back.
#pragma once

#include <Ovra35/ovra_proxy_object_call.h>

#include "Ovra35_Example_Data.h"

class Proxy_example_call : public Ovra35::ovra_proxy_object_call {
public:
    Proxy_example_call();
    ~Proxy_example_call() override;

    // Calls and waits up to `limit` seconds for the reply, written to *out.
    // `time` (may be null) receives the round-trip time in seconds.
    Ovra35::ovra_err_t example_call(const Example_input* in, Example_output* out, double limit, double* time);
    // The same in two halves; every promise goes to example_call_async_return once.
    Ovra35::return_promise_t example_call_async_call(const Example_input* in, double limit);
    Ovra35::ovra_err_t example_call_async_return(Ovra35::return_promise_t promise, Example_output* out,
                                                 double* time);
    void example_call_cancel(Ovra35::ovra_err_t err);
};
