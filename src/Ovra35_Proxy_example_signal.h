// Proxy side of the example signal interface: Example_input records,
// confirmed by the stub.
#pragma once

#include <Ovra35/ovra_proxy_object_signal.h>

#include "Ovra35_Example_Data.h"

class Proxy_example_signal : public Ovra35::ovra_proxy_object_signal {
public:
    Proxy_example_signal();
    ~Proxy_example_signal() override;

    // Signals and waits up to `limit` seconds for the stub's confirmation.
    Ovra35::ovra_err_t example_signal(const Example_input* in, double limit, double* time);
    Ovra35::return_promise_t example_signal_async_signal(const Example_input* in, double limit);
    Ovra35::ovra_err_t example_signal_async_return(Ovra35::return_promise_t promise, double* time);
    void example_signal_cancel(Ovra35::ovra_err_t err);
};
