/*
 * Wraps the generic event object under c_example_code. Linking blocks through the async pair. Each
 * received payload is copied into an Example_output before on_example_event sees it, and unlinks
 * go to on_example_event_unlink.
 */
#include "Ovra35_Proxy_example_event.h"

using namespace Ovra35;

Proxy_example_event::Proxy_example_event() : ovra_proxy_object_event(c_example_code) {}

Proxy_example_event::~Proxy_example_event() = default;

ovra_err_t Proxy_example_event::example_event_link(double limit, double* time) {
    return example_event_async_link_return(example_event_async_link(limit), time);
}

bool Proxy_example_event::example_event_is_linked() { return is_linked(); }

return_promise_t Proxy_example_event::example_event_async_link(double limit) { return async_link(limit); }

ovra_err_t Proxy_example_event::example_event_async_link_return(return_promise_t promise, double* time) {
    return async_link_return(promise, time);
}

void Proxy_example_event::example_event_unlink() { unlink(); }

#if defined(_WIN32)
// No error is passed on, so the pure virtual handler is the same on both platforms.
void Proxy_example_event::on_unlink() { on_example_event_unlink(); }
#else
void Proxy_example_event::on_unlink(ovra_err_t) { on_example_event_unlink(); }
#endif

void Proxy_example_event::on_event(const void* data, pksize_t size, double elapsed) {
    // out exists only for the length of the handler call, so a handler must copy anything it wants
    // to keep. A short payload produces no call at all.
    Example_output out;
    if (read_record(data, size, &out)) on_example_event(&out, elapsed);
}
