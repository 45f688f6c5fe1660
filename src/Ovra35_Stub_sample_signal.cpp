/*
 * Adapts the raw signal callbacks of ovra_object_signal, registered under c_sample_code, to typed
 * Sample_input handlers; a payload that read_record rejects is dropped and never reaches
 * on_sample_signal.
 */
#include "Ovra35_Stub_sample_signal.h"

using namespace Ovra35;

Stub_sample_signal::Stub_sample_signal() : ovra_object_signal(c_sample_code) {}

Stub_sample_signal::~Stub_sample_signal() = default;

void Stub_sample_signal::on_signal(ovra_addr_t proxy, const void* data, pksize_t size, double elapsed) {
    Sample_input in;
    if (read_record(data, size, &in)) on_sample_signal(proxy, &in, elapsed);
}

void Stub_sample_signal::on_signal_cancel(ovra_addr_t proxy, ovra_err_t err) {
    on_sample_signal_cancel(proxy, err);
}
