// Proxy side of the example broadcast interface: Example_output records
// broadcast by the stub.
#pragma once

#include <Ovra35/ovra_proxy_object_broadcast.h>

#include "Ovra35_Example_Data.h"

class Proxy_example_broadcast : public Ovra35::ovra_proxy_object_broadcast {
public:
    Proxy_example_broadcast();
    ~Proxy_example_broadcast() override;

private:
    void on_broadcast(Ovra35::ovra_addr_t stub, const void* data, Ovra35::pksize_t size, double elapsed) override;

    virtual void on_example_broadcast(Ovra35::ovra_addr_t stub, const Example_output* out, double elapsed) = 0;
};
