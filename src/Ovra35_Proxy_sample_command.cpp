/*
 * Typed sample command component over ovra_proxy_object_command with c_sample_code. After linking,
 * a proxy sends Sample_input records in one of two ways: directly with sample_command_write, or by
 * filling the buffer from sample_command_get and sending it with sample_command_post. The stub's
 * unlink reaches a derived class through on_sample_command_unlink.
 */
#include "Ovra35_Proxy_sample_command.h"

using namespace Ovra35;

Proxy_sample_command::Proxy_sample_command() : ovra_proxy_object_command(c_sample_code) {}

Proxy_sample_command::~Proxy_sample_command() = default;

ovra_err_t Proxy_sample_command::sample_command_link(double limit, double* time) {
    // The blocking link is the async link consumed at once by its return half, so the promise
    // never leaves this method.
    return sample_command_async_link_return(sample_command_async_link(limit), time);
}

ovra_err_t Proxy_sample_command::sample_command_write(const Sample_input* in) { return write(in, sizeof(*in)); }

bool Proxy_sample_command::sample_command_is_linked() { return is_linked(); }

void Proxy_sample_command::sample_command_unlink() { unlink(); }

void Proxy_sample_command::sample_command_cancel() { cancel(); }

return_promise_t Proxy_sample_command::sample_command_async_link(double limit) { return async_link(limit); }

ovra_err_t Proxy_sample_command::sample_command_async_link_return(return_promise_t promise, double* time) {
    return async_link_return(promise, time);
}

void Proxy_sample_command::sample_command_set_sync_model(bool reliability, Sync_model model, double interval) {
    set_sync_model(reliability, model, interval);
}

Sample_input* Proxy_sample_command::sample_command_get() {
    // Requests exactly sizeof(Sample_input) bytes, the same size sample_command_post passes to
    // post.
    return static_cast<Sample_input*>(get(sizeof(Sample_input)));
}

ovra_err_t Proxy_sample_command::sample_command_post() { return post(sizeof(Sample_input)); }

letter_case_t Proxy_sample_command::sample_command_see_history(size_t count) { return see_history(count); }

void Proxy_sample_command::sample_command_set_history_size(size_t size) { set_history_size(size); }

ovra_err_t Proxy_sample_command::sample_command_read(Sample_input* in) {
    pksize_t size = sizeof(*in);
    return read(in, &size);
}

#if defined(_WIN32)
void Proxy_sample_command::on_unlink() { on_sample_command_unlink(); }
#else
// The unlink reason is dropped, so the typed callback gets no error on either platform.
void Proxy_sample_command::on_unlink(ovra_err_t) { on_sample_command_unlink(); }
#endif
