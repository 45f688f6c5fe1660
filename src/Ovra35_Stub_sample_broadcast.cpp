/*
 * Wraps ovra_object_broadcast under c_sample_code. Each overload sends exactly one Sample_output
 * of sizeof bytes and returns the library's error code unchanged.
 */
#include "Ovra35_Stub_sample_broadcast.h"

using namespace Ovra35;

Stub_sample_broadcast::Stub_sample_broadcast() : ovra_object_broadcast(c_sample_code) {}

Stub_sample_broadcast::~Stub_sample_broadcast() = default;

ovra_err_t Stub_sample_broadcast::sample_broadcast(ip_t ip, const Sample_output* out) {
    return broadcast(ip, out, sizeof(*out));
}

ovra_err_t Stub_sample_broadcast::sample_broadcast(const Sample_output* out) {
    return broadcast(out, sizeof(*out));
}
