// Stub side of the sample call interface: typed calls and cancels.
#pragma once

#include <Ovra35/ovra_object_call.h>

#include "Ovra35_Example_Data.h"

class Stub_sample_call : public Ovra35::ovra_object_call {
public:
    Stub_sample_call();
    ~Stub_sample_call() override;

    // Raw callbacks of the library, turned into the typed ones below.
    Ovra35::ovra_err_t on_call(Ovra35::ovra_addr_t proxy, const void* in, Ovra35::pksize_t in_size, void* out,
                               Ovra35::pksize_t* out_size, double elapsed, double limit) override;
    void on_call_cancel(Ovra35::ovra_addr_t proxy, Ovra35::ovra_err_t err) override;

    // Fills *out, the reply; a non-zero result is sent back instead of it.
    virtual Ovra35::ovra_err_t on_sample_call(Ovra35::ovra_addr_t proxy, const Sample_input* in,
                                               Sample_output* out, double elapsed, double limit) = 0;
    virtual void on_sample_call_cancel(Ovra35::ovra_addr_t proxy, Ovra35::ovra_err_t err) = 0;
};
