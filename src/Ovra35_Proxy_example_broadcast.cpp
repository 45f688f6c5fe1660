/*
 * Turns a raw broadcast payload under c_example_code into an Example_output and hands it on.
 */
#include "Ovra35_Proxy_example_broadcast.h"

using namespace Ovra35;

Proxy_example_broadcast::Proxy_example_broadcast() : ovra_proxy_object_broadcast(c_example_code) {}

Proxy_example_broadcast::~Proxy_example_broadcast() = default;

void Proxy_example_broadcast::on_broadcast(ovra_addr_t stub, const void* data, pksize_t size, double elapsed) {
    Example_output out;
    // A payload shorter than 4 bytes is dropped with no handler call; a longer one passes, but
    // only its first 4 bytes are used.
    if (read_record(data, size, &out)) on_example_broadcast(stub, &out, elapsed);
}
