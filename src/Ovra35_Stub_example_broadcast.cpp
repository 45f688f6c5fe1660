/*
 * Sends one Example_output as its raw sizeof(Example_output) bytes through ovra_object_broadcast,
 * created with c_example_code, either to a chosen address or through the base's overload without
 * an address.
 */
#include "Ovra35_Stub_example_broadcast.h"

using namespace Ovra35;

Stub_example_broadcast::Stub_example_broadcast() : ovra_object_broadcast(c_example_code) {}

Stub_example_broadcast::~Stub_example_broadcast() = default;

ovra_err_t Stub_example_broadcast::example_broadcast(ip_t ip, const Example_output* out) {
    return broadcast(ip, out, sizeof(*out));
}

ovra_err_t Stub_example_broadcast::example_broadcast(const Example_output* out) {
    return broadcast(out, sizeof(*out));
}
