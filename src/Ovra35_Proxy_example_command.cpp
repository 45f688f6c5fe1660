/*
 * Wraps the generic command object under c_example_code into typed calls on Example_input. It
 * covers linking, whole-record writes, the reserve-then-post-or-cancel path, history, and reading
 * back. Every size passed is sizeof(Example_input), 4 bytes, so each write or post carries exactly
 * one record. Unlinks reach on_example_command_unlink.
 */
#include "Ovra35_Proxy_example_command.h"

using namespace Ovra35;

Proxy_example_command::Proxy_example_command() : ovra_proxy_object_command(c_example_code) {}

Proxy_example_command::~Proxy_example_command() = default;

ovra_err_t Proxy_example_command::example_command_link(double limit, double* time) {
    // The blocking link is the async link followed at once by its return half, so it blocks for up
    // to limit seconds.
    return example_command_async_link_return(example_command_async_link(limit), time);
}

ovra_err_t Proxy_example_command::example_command_write(const Example_input* in) { return write(in, sizeof(*in)); }

bool Proxy_example_command::example_command_is_linked() { return is_linked(); }

void Proxy_example_command::example_command_unlink() { unlink(); }

void Proxy_example_command::example_command_cancel() { cancel(); }

return_promise_t Proxy_example_command::example_command_async_link(double limit) { return async_link(limit); }

ovra_err_t Proxy_example_command::example_command_async_link_return(return_promise_t promise, double* time) {
    return async_link_return(promise, time);
}

void Proxy_example_command::example_command_set_sync_model(bool reliability, Sync_model model, double interval) {
    set_sync_model(reliability, model, interval);
}

Example_input* Proxy_example_command::example_command_get() {
    // The reserved block is cast to Example_input. post below passes the same size, so the record
    // filled in here is what gets sent.
    return static_cast<Example_input*>(get(sizeof(Example_input)));
}

ovra_err_t Proxy_example_command::example_command_post() { return post(sizeof(Example_input)); }

letter_case_t Proxy_example_command::example_command_see_history(size_t count) { return see_history(count); }

void Proxy_example_command::example_command_set_history_size(size_t size) { set_history_size(size); }

ovra_err_t Proxy_example_command::example_command_read(Example_input* in) {
    // size tells read how much room *in has.
    pksize_t size = sizeof(*in);
    return read(in, &size);
}

#if defined(_WIN32)
// The Windows base passes no error here. The other build drops its error, so
// on_example_command_unlink has the same form on both.
void Proxy_example_command::on_unlink() { on_example_command_unlink(); }
#else
void Proxy_example_command::on_unlink(ovra_err_t) { on_example_command_unlink(); }
#endif
