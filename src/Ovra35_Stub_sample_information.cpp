/*
 * Typed wrapper over ovra_object_information under c_sample_code. Writes, reserved get/post slots,
 * history, the sync model and unlinking all forward to the base, with sizeof(Sample_output) as the
 * record size. The link hooks forward to the pure virtual sample handlers.
 */
#include "Ovra35_Stub_sample_information.h"

using namespace Ovra35;

Stub_sample_information::Stub_sample_information() : ovra_object_information(c_sample_code) {}

Stub_sample_information::~Stub_sample_information() = default;

ovra_err_t Stub_sample_information::sample_information_write(const Sample_output* out) {
    return write(out, sizeof(*out));
}

void Stub_sample_information::sample_information_set_sync_model(Sync_model model, double interval) {
    set_sync_model(model, interval);
}

void Stub_sample_information::sample_information_unlink_all_proxy() { unlink_all_proxy(); }

void Stub_sample_information::sample_information_cancel() { cancel(); }

void Stub_sample_information::sample_information_unlink(ovra_addr_t proxy) { unlink(proxy); }

// get and post both use sizeof(Sample_output), so a slot reserved here is posted whole. A null
// from get passes through the cast unchanged.
Sample_output* Stub_sample_information::sample_information_get() {
    return static_cast<Sample_output*>(get(sizeof(Sample_output)));
}

ovra_err_t Stub_sample_information::sample_information_post() { return post(sizeof(Sample_output)); }

letter_case_t Stub_sample_information::sample_information_see_history(size_t count) { return see_history(count); }

void Stub_sample_information::set_history_size(size_t size) { ovra_object_information::set_history_size(size); }

ovra_err_t Stub_sample_information::sample_information_read(Sample_output* out) {
    // size goes in as the buffer's capacity; whatever read leaves in it afterwards is not returned
    // to the caller.
    pksize_t size = sizeof(*out);
    return read(out, &size);
}

ovra_err_t Stub_sample_information::on_link(ovra_addr_t proxy, bool reliability, double elapsed, double limit) {
    return on_sample_information_link(proxy, reliability, elapsed, limit);
}

void Stub_sample_information::on_unlink(ovra_addr_t proxy, ovra_err_t err) {
    on_sample_information_unlink(proxy, err);
}
