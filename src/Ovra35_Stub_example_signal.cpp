/*
 * Adapts the raw signal callbacks of ovra_object_signal, registered under c_example_code, to typed
 * Example_input handlers; a payload that read_record rejects is dropped and never reaches
 * on_example_signal.
 */
#include "Ovra35_Stub_example_signal.h"

using namespace Ovra35;

Stub_example_signal::Stub_example_signal() : ovra_object_signal(c_example_code) {}

Stub_example_signal::~Stub_example_signal() = default;

void Stub_example_signal::on_signal(ovra_addr_t proxy, const void* data, pksize_t size, double elapsed) {
    Example_input in;
    if (read_record(data, size, &in)) on_example_signal(proxy, &in, elapsed);
}

void Stub_example_signal::on_signal_cancel(ovra_addr_t proxy, ovra_err_t err) {
    on_example_signal_cancel(proxy, err);
}
