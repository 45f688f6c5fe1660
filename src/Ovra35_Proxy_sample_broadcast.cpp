/*
 * Turns each raw broadcast payload into a Sample_output and passes it, with the sender's address,
 * to the derived on_sample_broadcast.
 */
#include "Ovra35_Proxy_sample_broadcast.h"

using namespace Ovra35;

Proxy_sample_broadcast::Proxy_sample_broadcast() : ovra_proxy_object_broadcast(c_sample_code) {}

Proxy_sample_broadcast::~Proxy_sample_broadcast() = default;

void Proxy_sample_broadcast::on_broadcast(ovra_addr_t stub, const void* data, pksize_t size, double elapsed) {
    Sample_output out;
    // A payload that read_record rejects is dropped, and the record pointer is valid only during
    // the callback.
    if (read_record(data, size, &out)) on_sample_broadcast(stub, &out, elapsed);
}
