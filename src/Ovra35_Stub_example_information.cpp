/*
 * Typed example information component over ovra_object_information with c_example_code. A stub
 * publishes records either with example_information_write or by filling the buffer from
 * example_information_get and then calling example_information_post. Link callbacks pass through
 * unchanged, reliability included.
 */
#include "Ovra35_Stub_example_information.h"

using namespace Ovra35;

Stub_example_information::Stub_example_information() : ovra_object_information(c_example_code) {}

Stub_example_information::~Stub_example_information() = default;

ovra_err_t Stub_example_information::example_information_write(const Example_output* out) {
    return write(out, sizeof(*out));
}

void Stub_example_information::example_information_set_sync_model(Sync_model model, double interval) {
    set_sync_model(model, interval);
}

void Stub_example_information::example_information_unlink_all_proxy() { unlink_all_proxy(); }

void Stub_example_information::example_information_cancel() { cancel(); }

void Stub_example_information::example_information_unlink(ovra_addr_t proxy) { unlink(proxy); }

Example_output* Stub_example_information::example_information_get() {
    // Requests exactly sizeof(Example_output) bytes, matching the size that
    // example_information_post passes to post.
    return static_cast<Example_output*>(get(sizeof(Example_output)));
}

ovra_err_t Stub_example_information::example_information_post() { return post(sizeof(Example_output)); }

letter_case_t Stub_example_information::example_information_see_history(size_t count) { return see_history(count); }

// The qualified base call is required: unqualified, set_history_size here would name this method
// itself and recurse without end. Unlike its siblings, it carries no example_information_ prefix.
void Stub_example_information::set_history_size(size_t size) { ovra_object_information::set_history_size(size); }

ovra_err_t Stub_example_information::example_information_read(Example_output* out) {
    pksize_t size = sizeof(*out);
    return read(out, &size);
}

ovra_err_t Stub_example_information::on_link(ovra_addr_t proxy, bool reliability, double elapsed, double limit) {
    return on_example_information_link(proxy, reliability, elapsed, limit);
}

void Stub_example_information::on_unlink(ovra_addr_t proxy, ovra_err_t err) {
    on_example_information_unlink(proxy, err);
}
