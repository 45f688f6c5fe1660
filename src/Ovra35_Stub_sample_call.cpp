/*
 * Turns raw calls under c_sample_code into typed on_sample_call invocations. A request that
 * read_record rejects, or a missing or too small reply buffer, is refused with
 * OVRA_ERR_BOUNDOUT_BUFFER_. Otherwise the handler fills a zeroed Sample_output, which is copied
 * out whatever error it returns.
 */
#include "Ovra35_Stub_sample_call.h"

using namespace Ovra35;

Stub_sample_call::Stub_sample_call() : ovra_object_call(c_sample_code, sizeof(Sample_output)) {}

Stub_sample_call::~Stub_sample_call() = default;

ovra_err_t Stub_sample_call::on_call(ovra_addr_t proxy, const void* in, pksize_t in_size, void* out,
                                      pksize_t* out_size, double elapsed, double limit) {
    Sample_input request;
    if (!read_record(in, in_size, &request) || !out || !out_size || *out_size < sizeof(Sample_output))
        return OVRA_ERR_BOUNDOUT_BUFFER_;
    // *out_size keeps the maximum reply size: every reply is one record.
    Sample_output reply{};
    const ovra_err_t err = on_sample_call(proxy, &request, &reply, elapsed, limit);
    std::memcpy(out, &reply, sizeof(reply));
    return err;
}

void Stub_sample_call::on_call_cancel(ovra_addr_t proxy, ovra_err_t err) { on_sample_call_cancel(proxy, err); }
