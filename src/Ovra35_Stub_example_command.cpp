/*
 * Stub side of the example commands over ovra_object_command with c_example_code. Raw sync
 * payloads from each linked proxy are decoded into Example_input for on_example_command_sync. Link
 * and unlink callbacks pass unchanged to their typed callbacks, and the public methods forward to
 * the base under a prefixed name.
 */
#include "Ovra35_Stub_example_command.h"

using namespace Ovra35;

Stub_example_command::Stub_example_command() : ovra_object_command(c_example_code) {}

Stub_example_command::~Stub_example_command() = default;

void Stub_example_command::example_command_unlink_all_proxy() { unlink_all_proxy(); }

void Stub_example_command::example_command_unlink(ovra_addr_t proxy) { unlink(proxy); }

void Stub_example_command::example_command_set_sync(bool on) { set_sync(on); }

letter_case_t Stub_example_command::example_command_see_history(ovra_addr_t proxy, size_t count) {
    return see_history(proxy, count);
}

void Stub_example_command::example_command_set_history_size(size_t size) { set_history_size(size); }

ovra_err_t Stub_example_command::example_command_read(ovra_addr_t proxy, Example_input* in) {
    // size starts as the capacity of *in; any value read writes back into it is not returned.
    pksize_t size = sizeof(*in);
    return read(proxy, in, &size);
}

void Stub_example_command::on_sync(ovra_addr_t proxy, Sync_model model, double elapsed, double limit,
                                   const void* data, pksize_t size) {
    Example_input in;
    // A payload that read_record rejects is dropped; in lives on the stack and is valid only for
    // the callback.
    if (read_record(data, size, &in)) on_example_command_sync(proxy, model, elapsed, limit, &in);
}

ovra_err_t Stub_example_command::on_link(ovra_addr_t proxy, double elapsed, double limit) {
    return on_example_command_link(proxy, elapsed, limit);
}

void Stub_example_command::on_unlink(ovra_addr_t proxy, ovra_err_t err) { on_example_command_unlink(proxy, err); }
