// Stub side of the example call interface: typed calls and cancels.
#pragma once

#include <Ovra35/ovra_object_call.h>

#include "Ovra35_Example_Data.h"

class Stub_example_call : public Ovra35::ovra_object_call {
public:
    Stub_example_call();
    ~Stub_example_call() override;

    // Raw callbacks of the library, turned into the typed ones below.
    Ovra35::ovra_err_t on_call(Ovra35::ovra_addr_t proxy, const void* in, Ovra35::pksize_t in_size, void* out,
                               Ovra35::pksize_t* out_size, double elapsed, double limit) override;
    void on_call_cancel(Ovra35::ovra_addr_t proxy, Ovra35::ovra_err_t err) override;

    // Fills *out, the reply; a non-zero result is sent back instead of it.
    virtual Ovra35::ovra_err_t on_example_call(Ovra35::ovra_addr_t proxy, const Example_input* in,
                                               Example_output* out, double elapsed, double limit) = 0;
    virtual void on_example_call_cancel(Ovra35::ovra_addr_t proxy, Ovra35::ovra_err_t err) = 0;
};
