// Proxy side of the sample call interface: Sample_input in, Sample_output
// back.
#pragma once

#include <Ovra35/ovra_proxy_object_call.h>

#include "Ovra35_Example_Data.h"

class Proxy_sample_call : public Ovra35::ovra_proxy_object_call {
public:
    Proxy_sample_call();
    ~Proxy_sample_call() override;

    // Calls and waits up to `limit` seconds for the reply, written to *out.
    // `time` (may be null) receives the round-trip time in seconds.
    Ovra35::ovra_err_t sample_call(const Sample_input* in, Sample_output* out, double limit, double* time);
    // The same in two halves; every promise goes to sample_call_async_return once.
    Ovra35::return_promise_t sample_call_async_call(const Sample_input* in, double limit);
    Ovra35::ovra_err_t sample_call_async_return(Ovra35::return_promise_t promise, Sample_output* out,
                                                 double* time);
    void sample_call_cancel(Ovra35::ovra_err_t err);
};
