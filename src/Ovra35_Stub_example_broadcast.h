// Stub side of the example broadcast interface: sends Example_output records
// as single datagrams on the stub's port.
#pragma once

#include <Ovra35/ovra_object_broadcast.h>

#include "Ovra35_Example_Data.h"

class Stub_example_broadcast : public Ovra35::ovra_object_broadcast {
public:
    Stub_example_broadcast();
    ~Stub_example_broadcast() override;

    // To `ip` (network byte order, as inet_addr gives it).
    Ovra35::ovra_err_t example_broadcast(Ovra35::ip_t ip, const Example_output* out);
    // To 255.255.255.255.
    Ovra35::ovra_err_t example_broadcast(const Example_output* out);
};
