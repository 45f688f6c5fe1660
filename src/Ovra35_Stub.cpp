/*
 * Implements the stub's typed callbacks. Calls on both interfaces answer with the wrapped square
 * of the input's x, and every link callback returns OVRA_ERR_NONE_. The remaining callbacks only
 * print. Each message shows the proxy's address through inet_ntoa and its port as a plain integer.
 * Elapsed, limit, sync model and unlink errors are unnamed and unused, and only cancel reasons are
 * printed, through get_err_str.
 */
#include "Ovra35_Stub.h"

#include <cstdio>

#include <Ovra35/ovra_utility.h>

using namespace Ovra35;

namespace {

// x * x reduced modulo 2^32 and read as a signed value: unsigned arithmetic
// wraps where a signed product that overflows is undefined.
std::int32_t wrapping_square(std::int32_t x) {
    const auto u = static_cast<std::uint32_t>(x);
    // Examples: x = -3 gives u = 4294967293, and u*u wraps to 9; x = 46341 gives 2147488281, above
    // INT32_MAX, which reads back as -2147479015; x = 65536 gives 2^32, which wraps to 0.
    return static_cast<std::int32_t>(u * u);
}

}  // namespace

Stub::Stub() = default;

// stop runs here, while the whole Stub object still exists and before any base destructor starts.
Stub::~Stub() { stop(); }

// inet_ntoa writes into a buffer it reuses, so each printf formats only one address string.
void Stub::on_connect(ovra_addr_t proxy) { std::printf("stub on_connect(%s:%d)\n", inet_ntoa(proxy.ip), proxy.port); }

void Stub::on_disconnect(ovra_addr_t proxy) {
    std::printf("stub on_disconnect(%s:%d)\n", inet_ntoa(proxy.ip), proxy.port);
}

ovra_err_t Stub::on_example_call(ovra_addr_t proxy, const Example_input* in, Example_output* out, double, double) {
    // For example, x = 7 replies 49, and x = -7 also replies 49.
    out->x = wrapping_square(in->x);
    std::printf("stub on_example_call(%s:%d, %d) = %d\n", inet_ntoa(proxy.ip), proxy.port, in->x, out->x);
    return OVRA_ERR_NONE_;
}

void Stub::on_example_call_cancel(ovra_addr_t proxy, ovra_err_t err) {
    // The cancel only reports the reason; nothing about the pending call is undone here.
    std::printf("stub on_example_call_cancel(%s:%d, err=%s)\n", inet_ntoa(proxy.ip), proxy.port, get_err_str(err));
}

void Stub::on_example_signal(ovra_addr_t proxy, const Example_input* in, double) {
    std::printf("stub on_example_signal(%s:%d , %d)\n", inet_ntoa(proxy.ip), proxy.port, in->x);
}

void Stub::on_example_signal_cancel(ovra_addr_t proxy, ovra_err_t err) {
    std::printf("stub on_example_signal_cancel(%s:%d, err=%s)\n", inet_ntoa(proxy.ip), proxy.port,
                get_err_str(err));
}

// The stub keeps no per-proxy state, so accepting a link and later unlinking only print.
ovra_err_t Stub::on_example_event_link(ovra_addr_t proxy, double, double) {
    std::printf("stub on_example_event_link(%s:%d)\n", inet_ntoa(proxy.ip), proxy.port);
    return OVRA_ERR_NONE_;
}

void Stub::on_example_event_unlink(ovra_addr_t proxy, ovra_err_t) {
    std::printf("stub on_example_event_unlink(%s:%d)\n", inet_ntoa(proxy.ip), proxy.port);
}

// in points at a record decoded by the command component and is valid only during this call, so
// copy it if it is needed later.
void Stub::on_example_command_sync(ovra_addr_t proxy, Sync_model, double, double, const Example_input* in) {
    std::printf("stub on_example_command_sync(%s:%d, %d)\n", inet_ntoa(proxy.ip), proxy.port, in->x);
}

ovra_err_t Stub::on_example_command_link(ovra_addr_t proxy, double, double) {
    std::printf("stub on_example_command_link(%s:%d)\n", inet_ntoa(proxy.ip), proxy.port);
    return OVRA_ERR_NONE_;
}

void Stub::on_example_command_unlink(ovra_addr_t proxy, ovra_err_t) {
    std::printf("stub on_example_command_unlink(%s:%d)\n", inet_ntoa(proxy.ip), proxy.port);
}

// The reliability the proxy asked for is ignored, so reliable and unreliable links are both
// accepted.
ovra_err_t Stub::on_example_information_link(ovra_addr_t proxy, bool, double, double) {
    std::printf("stub on_example_information_link(%s:%d)\n", inet_ntoa(proxy.ip), proxy.port);
    return OVRA_ERR_NONE_;
}

void Stub::on_example_information_unlink(ovra_addr_t proxy, ovra_err_t) {
    std::printf("stub on_example_information_unlink(%s:%d)\n", inet_ntoa(proxy.ip), proxy.port);
}

ovra_err_t Stub::on_sample_call(ovra_addr_t proxy, const Sample_input* in, Sample_output* out, double, double) {
    // Same squaring rule as the example call, applied to the sample records.
    out->x = wrapping_square(in->x);
    std::printf("stub on_sample_call(%s:%d, %d) = %d\n", inet_ntoa(proxy.ip), proxy.port, in->x, out->x);
    return OVRA_ERR_NONE_;
}

void Stub::on_sample_call_cancel(ovra_addr_t proxy, ovra_err_t err) {
    std::printf("stub on_sample_call_cancel(%s:%d, err=%s)\n", inet_ntoa(proxy.ip), proxy.port, get_err_str(err));
}

// A signal carries no reply record, so this callback has nothing to fill and returns nothing.
void Stub::on_sample_signal(ovra_addr_t proxy, const Sample_input* in, double) {
    std::printf("stub on_sample_signal(%s:%d , %d)\n", inet_ntoa(proxy.ip), proxy.port, in->x);
}

void Stub::on_sample_signal_cancel(ovra_addr_t proxy, ovra_err_t err) {
    std::printf("stub on_sample_signal_cancel(%s:%d, err=%s)\n", inet_ntoa(proxy.ip), proxy.port,
                get_err_str(err));
}

ovra_err_t Stub::on_sample_event_link(ovra_addr_t proxy, double, double) {
    std::printf("stub on_sample_event_link(%s:%d)\n", inet_ntoa(proxy.ip), proxy.port);
    return OVRA_ERR_NONE_;
}

void Stub::on_sample_event_unlink(ovra_addr_t proxy, ovra_err_t) {
    std::printf("stub on_sample_event_unlink(%s:%d)\n", inet_ntoa(proxy.ip), proxy.port);
}

void Stub::on_sample_command_sync(ovra_addr_t proxy, Sync_model, double, double, const Sample_input* in) {
    std::printf("stub on_sample_command_sync(%s:%d, %d)\n", inet_ntoa(proxy.ip), proxy.port, in->x);
}

ovra_err_t Stub::on_sample_command_link(ovra_addr_t proxy, double, double) {
    std::printf("stub on_sample_command_link(%s:%d)\n", inet_ntoa(proxy.ip), proxy.port);
    return OVRA_ERR_NONE_;
}

void Stub::on_sample_command_unlink(ovra_addr_t proxy, ovra_err_t) {
    std::printf("stub on_sample_command_unlink(%s:%d)\n", inet_ntoa(proxy.ip), proxy.port);
}

ovra_err_t Stub::on_sample_information_link(ovra_addr_t proxy, bool, double, double) {
    std::printf("stub on_sample_information_link(%s:%d)\n", inet_ntoa(proxy.ip), proxy.port);
    return OVRA_ERR_NONE_;
}

void Stub::on_sample_information_unlink(ovra_addr_t proxy, ovra_err_t) {
    std::printf("stub on_sample_information_unlink(%s:%d)\n", inet_ntoa(proxy.ip), proxy.port);
}
