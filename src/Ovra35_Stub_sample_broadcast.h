// Stub side of the sample broadcast interface: sends Sample_output records
// as single datagrams on the stub's port.
#pragma once

#include <Ovra35/ovra_object_broadcast.h>

#include "Ovra35_Example_Data.h"

class Stub_sample_broadcast : public Ovra35::ovra_object_broadcast {
public:
    Stub_sample_broadcast();
    ~Stub_sample_broadcast() override;

    // To `ip` (network byte order, as inet_addr gives it).
    Ovra35::ovra_err_t sample_broadcast(Ovra35::ip_t ip, const Sample_output* out);
    // To 255.255.255.255.
    Ovra35::ovra_err_t sample_broadcast(const Sample_output* out);
};
