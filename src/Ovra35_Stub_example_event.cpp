/*
 * Typed example event component over ovra_object_event with c_example_code. Events go out as raw
 * Example_output bytes or with no record, and link and unlink callbacks pass unchanged to the
 * typed ones.
 */
#include "Ovra35_Stub_example_event.h"

using namespace Ovra35;

Stub_example_event::Stub_example_event() : ovra_object_event(c_example_code) {}

Stub_example_event::~Stub_example_event() = default;

ovra_err_t Stub_example_event::example_event(const Example_output* out) { return event(out, sizeof(*out)); }

ovra_err_t Stub_example_event::example_event() { return event(); }

void Stub_example_event::example_event_unlink(ovra_addr_t proxy) { unlink(proxy); }

void Stub_example_event::example_event_unlink_all_proxy() { unlink_all_proxy(); }

ovra_err_t Stub_example_event::on_link(ovra_addr_t proxy, double elapsed, double limit) {
    return on_example_event_link(proxy, elapsed, limit);
}

void Stub_example_event::on_unlink(ovra_addr_t proxy, ovra_err_t err) { on_example_event_unlink(proxy, err); }
