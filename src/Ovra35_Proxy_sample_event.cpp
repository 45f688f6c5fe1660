/*
 * Typed sample event component over ovra_proxy_object_event with c_sample_code. Once linked, each
 * event payload is decoded into a Sample_output for on_sample_event, and unlinks reach
 * on_sample_event_unlink.
 */
#include "Ovra35_Proxy_sample_event.h"

using namespace Ovra35;

Proxy_sample_event::Proxy_sample_event() : ovra_proxy_object_event(c_sample_code) {}

Proxy_sample_event::~Proxy_sample_event() = default;

ovra_err_t Proxy_sample_event::sample_event_link(double limit, double* time) {
    return sample_event_async_link_return(sample_event_async_link(limit), time);
}

bool Proxy_sample_event::sample_event_is_linked() { return is_linked(); }

return_promise_t Proxy_sample_event::sample_event_async_link(double limit) { return async_link(limit); }

ovra_err_t Proxy_sample_event::sample_event_async_link_return(return_promise_t promise, double* time) {
    return async_link_return(promise, time);
}

void Proxy_sample_event::sample_event_unlink() { unlink(); }

#if defined(_WIN32)
void Proxy_sample_event::on_unlink() { on_sample_event_unlink(); }
#else
void Proxy_sample_event::on_unlink(ovra_err_t) { on_sample_event_unlink(); }
#endif

void Proxy_sample_event::on_event(const void* data, pksize_t size, double elapsed) {
    Sample_output out;
    // Payloads that read_record rejects are dropped without notice, and the record pointer lasts
    // only for the callback.
    if (read_record(data, size, &out)) on_sample_event(&out, elapsed);
}
