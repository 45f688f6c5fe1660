// Proxy side of the sample broadcast interface: Sample_output records
// broadcast by the stub.
#pragma once

#include <Ovra35/ovra_proxy_object_broadcast.h>

#include "Ovra35_Example_Data.h"

class Proxy_sample_broadcast : public Ovra35::ovra_proxy_object_broadcast {
public:
    Proxy_sample_broadcast();
    ~Proxy_sample_broadcast() override;

private:
    void on_broadcast(Ovra35::ovra_addr_t stub, const void* data, Ovra35::pksize_t size, double elapsed) override;

    virtual void on_sample_broadcast(Ovra35::ovra_addr_t stub, const Sample_output* out, double elapsed) = 0;
};
