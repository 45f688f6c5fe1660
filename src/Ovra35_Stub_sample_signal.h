// Stub side of the sample signal interface: typed signals and cancels.
#pragma once

#include <Ovra35/ovra_object_signal.h>

#include "Ovra35_Example_Data.h"

// The constructor registers this stub under c_sample_code. A subclass implements the two pure
// virtual handlers, and on_signal and on_signal_cancel forward to them.
class Stub_sample_signal : public Ovra35::ovra_object_signal {
public:
    Stub_sample_signal();
    ~Stub_sample_signal() override;

    void on_signal(Ovra35::ovra_addr_t proxy, const void* data, Ovra35::pksize_t size, double elapsed) override;
    void on_signal_cancel(Ovra35::ovra_addr_t proxy, Ovra35::ovra_err_t err) override;

    // Called only for payloads that read_record accepted; in points at a local of on_signal, so it
    // is valid only during the call.
    virtual void on_sample_signal(Ovra35::ovra_addr_t proxy, const Sample_input* in, double elapsed) = 0;
    virtual void on_sample_signal_cancel(Ovra35::ovra_addr_t proxy, Ovra35::ovra_err_t err) = 0;
};
