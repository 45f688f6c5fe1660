/*
 * Implements the example proxy's handlers. The destructor stops the proxy, on_connect makes the
 * links each time a connection opens, and every other handler prints one line. A handler that is
 * given a record prints that record's x. The broadcast and event wrappers call their handler only
 * with a local record copied from a payload at least one record long, so out is never null in
 * those handlers.
 */
#include "Ovra35_Proxy.h"

#include <cstdio>

using namespace Ovra35;

Proxy::Proxy() = default;

// The result of stop() is dropped here. example_flow::run has already called stop() and printed
// any error, so on that path this call runs on a proxy that is already stopped.
Proxy::~Proxy() { stop(); }

// The library restores no link after a lost connection: every connection,
// the first one included, makes the six links anew. Each result is printed
// and nothing is retried.
void Proxy::on_connect() {
    std::printf("proxy on_connect\n");
    // Each link waits up to 1.0 s for the stub's answer and asks for no round-trip time. The six
    // links in a row can therefore keep one connection here for about 6 s.
    std::printf("proxy example_command_link = %s\n", get_err_str(example_command_link(1.0, nullptr)));
    std::printf("proxy example_event_link = %s\n", get_err_str(example_event_link(1.0, nullptr)));
    // false asks for the unreliable link rather than TCP, as the information interface's header
    // describes.
    std::printf("proxy example_information_link = %s\n",
                get_err_str(example_information_link(false, 1.0, nullptr)));
    std::printf("proxy sample_command_link = %s\n", get_err_str(sample_command_link(1.0, nullptr)));
    std::printf("proxy sample_event_link = %s\n", get_err_str(sample_event_link(1.0, nullptr)));
    // Same choice as the example information link: unreliable, not TCP.
    std::printf("proxy sample_information_link = %s\n", get_err_str(sample_information_link(false, 1.0, nullptr)));
}

void Proxy::on_disconnect() { std::printf("proxy on_disconnect\n"); }

void Proxy::on_example_broadcast(ovra_addr_t, const Example_output* out, double) {
    // In example_flow::run the broadcast value is the pass's example call reply, or i when that
    // call failed.
    std::printf("proxy on_example_broadcast %d\n", out->x);
}

void Proxy::on_example_event_unlink() { std::printf("proxy on_example_event_unlink\n"); }

void Proxy::on_example_event(const Example_output* out, double) { std::printf("proxy on_example_event %d\n", out->x); }

void Proxy::on_example_command_unlink() { std::printf("proxy on_example_command_unlink\n"); }

void Proxy::on_example_information_unlink() { std::printf("proxy on_example_information_unlink\n"); }

void Proxy::on_example_information_sync(Sync_model, double, double, const Example_output* out) {
    // Only the record is printed; the sync model, elapsed time and limit are ignored.
    std::printf("proxy on_example_information_sync %d\n", out->x);
}

void Proxy::on_sample_broadcast(ovra_addr_t, const Sample_output* out, double) {
    std::printf("proxy on_sample_broadcast %d\n", out->x);
}

void Proxy::on_sample_event_unlink() { std::printf("proxy on_sample_event_unlink\n"); }

void Proxy::on_sample_event(const Sample_output* out, double) { std::printf("proxy on_sample_event %d\n", out->x); }

void Proxy::on_sample_command_unlink() { std::printf("proxy on_sample_command_unlink\n"); }

void Proxy::on_sample_information_unlink() { std::printf("proxy on_sample_information_unlink\n"); }

void Proxy::on_sample_information_sync(Sync_model, double, double, const Sample_output* out) {
    std::printf("proxy on_sample_information_sync %d\n", out->x);
}
