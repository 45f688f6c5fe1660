/*
 * Thin adapter over ovra_object_event under c_sample_code. The public methods forward emitting and
 * unlinking to the base, and the private link hooks forward to pure virtual handlers; on_link
 * hands the handler's result back to the library.
 */
#include "Ovra35_Stub_sample_event.h"

using namespace Ovra35;

Stub_sample_event::Stub_sample_event() : ovra_object_event(c_sample_code) {}

Stub_sample_event::~Stub_sample_event() = default;

ovra_err_t Stub_sample_event::sample_event(const Sample_output* out) { return event(out, sizeof(*out)); }

ovra_err_t Stub_sample_event::sample_event() { return event(); }

void Stub_sample_event::sample_event_unlink(ovra_addr_t proxy) { unlink(proxy); }

void Stub_sample_event::sample_event_unlink_all_proxy() { unlink_all_proxy(); }

ovra_err_t Stub_sample_event::on_link(ovra_addr_t proxy, double elapsed, double limit) {
    return on_sample_event_link(proxy, elapsed, limit);
}

void Stub_sample_event::on_unlink(ovra_addr_t proxy, ovra_err_t err) { on_sample_event_unlink(proxy, err); }
