/*
 * Typed sample information component over ovra_proxy_object_information with c_sample_code. After
 * a reliable or unreliable link, each synced payload is decoded into a Sample_output and passed to
 * on_sample_information_sync with its sync model, elapsed time and limit. Unlinks reach
 * on_sample_information_unlink without their error.
 */
#include "Ovra35_Proxy_sample_information.h"

using namespace Ovra35;

Proxy_sample_information::Proxy_sample_information() : ovra_proxy_object_information(c_sample_code) {}

Proxy_sample_information::~Proxy_sample_information() = default;

ovra_err_t Proxy_sample_information::sample_information_link(bool reliability, double limit, double* time) {
    // Blocking link: the reliability flag goes straight to async_link, and the promise goes at
    // once to its return half.
    return sample_information_async_link_return(sample_information_async_link(reliability, limit), time);
}

bool Proxy_sample_information::sample_information_is_linked() { return is_linked(); }

void Proxy_sample_information::sample_information_unlink() { unlink(); }

return_promise_t Proxy_sample_information::sample_information_async_link(bool reliability, double limit) {
    return async_link(reliability, limit);
}

ovra_err_t Proxy_sample_information::sample_information_async_link_return(return_promise_t promise,
                                                                           double* time) {
    return async_link_return(promise, time);
}

void Proxy_sample_information::sample_information_set_sync(bool on) { set_sync(on); }

letter_case_t Proxy_sample_information::sample_information_see_history(size_t count) {
    return see_history(count);
}

void Proxy_sample_information::sample_information_set_history_size(size_t size) { set_history_size(size); }

ovra_err_t Proxy_sample_information::sample_information_read(Sample_output* out) {
    // size is the capacity of *out and is discarded after read, so any length that read writes
    // back is not passed on to the caller.
    pksize_t size = sizeof(*out);
    return read(out, &size);
}

#if defined(_WIN32)
void Proxy_sample_information::on_unlink() { on_sample_information_unlink(); }
#else
void Proxy_sample_information::on_unlink(ovra_err_t) { on_sample_information_unlink(); }
#endif

void Proxy_sample_information::on_sync(Sync_model model, double elapsed, double limit, const void* data,
                                        pksize_t size) {
    Sample_output out;
    // Payloads that read_record rejects never reach the callback, and the record is valid only
    // while it runs.
    if (read_record(data, size, &out)) on_sample_information_sync(model, elapsed, limit, &out);
}
