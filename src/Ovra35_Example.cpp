#include "Ovra35_Example.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include <Ovra35/ovra_utility.h>

#include "Ovra35_Proxy.h"
#include "Ovra35_Stub.h"

#if defined(_WIN32)
#include <windows.h>
#endif

// Chosen by the build; these are the defaults.
#ifndef OVRA35_EXAMPLE_PASSES
#if defined(_WIN32)
#define OVRA35_EXAMPLE_PASSES 10
#else
#define OVRA35_EXAMPLE_PASSES 1000
#endif
#endif

using namespace Ovra35;

namespace {

void pause_one_second() { std::this_thread::sleep_for(std::chrono::seconds(1)); }

// Looks "stub" up once a second until some process announces it, printing
// every result.
ovra_addr_t find_stub() {
    ovra_addr_t stub_addr{};
    for (;;) {
        const std::size_t num = Ovra35::get_address("stub", &stub_addr);
        std::printf("get_address = %zd\n", num);
        if (num != 0) return stub_addr;
        pause_one_second();
    }
}

// Starts the proxy and waits up to 10 s for its connection; throws the
// start's error or OVRA_ERR_NOT_CONNECTED_TCP_.
void connect(Proxy& proxy, ovra_addr_t stub_addr) {
    const ovra_err_t err = proxy.start(stub_addr);
    if (err != OVRA_ERR_NONE_) {
        std::printf("proxy start err = %s\n", get_err_str(err));
        throw err;
    }
    // Proxy::on_connect makes the links on a worker meanwhile; the passes do
    // not wait for it.
    for (int i = 0; i < 10 && !proxy.is_connected(); ++i) pause_one_second();
    if (!proxy.is_connected()) throw OVRA_ERR_NOT_CONNECTED_TCP_;
}

// Steps 1 to 4 of pass i: the two calls, leaving the replies in eo and so.
void proxy_calls(Proxy& proxy, int i, Example_input& ei, Example_output& eo, Sample_input& si, Sample_output& so) {
    std::printf("loop\n");
    ei.x = eo.x = si.x = so.x = i;
    ovra_err_t err = proxy.example_call(&ei, &eo, 1.0, nullptr);
    if (err == OVRA_ERR_NONE_)
        std::printf("proxy.example_call = %d\n", eo.x);
    else
        std::printf("proxy example_call err = %s\n", get_err_str(err));
    err = proxy.sample_call(&si, &so, 1.0, nullptr);
    if (err == OVRA_ERR_NONE_)
        std::printf("proxy.sample_call = %d\n", so.x);
    else
        std::printf("proxy sample_call err = %s\n", get_err_str(err));
}

void proxy_signals(Proxy& proxy, const Example_input& ei, const Sample_input& si) {
    ovra_err_t err = proxy.example_signal(&ei, 1.0, nullptr);
    if (err != OVRA_ERR_NONE_) std::printf("proxy example_signal err = %s\n", get_err_str(err));
    err = proxy.sample_signal(&si, 1.0, nullptr);
    if (err != OVRA_ERR_NONE_) std::printf("proxy sample_signal err = %s\n", get_err_str(err));
}

void proxy_commands(Proxy& proxy, const Example_input& ei, const Sample_input& si) {
    ovra_err_t err = proxy.example_command_write(&ei);
    if (err != OVRA_ERR_NONE_) std::printf("proxy example_command_write err = %s\n", get_err_str(err));
    err = proxy.sample_command_write(&si);
    if (err != OVRA_ERR_NONE_) std::printf("proxy sample_command_write err = %s\n", get_err_str(err));
}

// The pause after each pass.
void pause_after_pass() {
#if defined(_WIN32)
    Sleep(1000);
#else
    pause_one_second();
#endif
}

// The stub's steps of a pass carry the call replies (or i where a call
// failed): the events first, then after the command writes the information
// updates and the broadcasts.
void stub_events(Stub& stub, const Example_output& eo, const Sample_output& so) {
    ovra_err_t err = stub.example_event(&eo);
    if (err != OVRA_ERR_NONE_) std::printf("proxy example_event err = %s\n", get_err_str(err));
    err = stub.sample_event(&so);
    if (err != OVRA_ERR_NONE_) std::printf("proxy sample_event err = %s\n", get_err_str(err));
}

void stub_publish(Stub& stub, const Example_output& eo, const Sample_output& so) {
    ovra_err_t err = stub.example_information_write(&eo);
    if (err != OVRA_ERR_NONE_) std::printf("proxy example_information_write err = %s\n", get_err_str(err));
    err = stub.sample_information_write(&so);
    if (err != OVRA_ERR_NONE_) std::printf("proxy sample_information_write err = %s\n", get_err_str(err));
    const ip_t broadcast_ip = Ovra35::inet_addr("192.168.0.255");
    err = stub.example_broadcast(broadcast_ip, &eo);
    if (err != OVRA_ERR_NONE_) std::printf("proxy example_broadcast err= %s\n", get_err_str(err));
    err = stub.sample_broadcast(&so);
    if (err != OVRA_ERR_NONE_) std::printf("proxy sample_broadcast err= %s\n", get_err_str(err));
}

}  // namespace

namespace example_flow {

int run(bool with_stub) {
    initialize();
    try {
        // The stub is constructed first, the proxy second, and they go in
        // the reverse order, before a caught code is printed.
        std::optional<Stub> stub;
        if (with_stub) stub.emplace();
        Proxy proxy;
        if (stub) {
            port_t port = 0;
            const ovra_err_t err = stub->start("stub", &port);
            if (err != OVRA_ERR_NONE_) std::printf("stub start err = %s\n", get_err_str(err));
        }
        connect(proxy, find_stub());
        Example_input ei{};
        Example_output eo{};
        Sample_input si{};
        Sample_output so{};
        for (int i = 0; i < OVRA35_EXAMPLE_PASSES; ++i) {
            proxy_calls(proxy, i, ei, eo, si, so);
            proxy_signals(proxy, ei, si);
            if (stub) stub_events(*stub, eo, so);
            proxy_commands(proxy, ei, si);
            if (stub) stub_publish(*stub, eo, so);
            pause_after_pass();
        }
        ovra_err_t err = proxy.stop();
        if (err != OVRA_ERR_NONE_) std::printf("proxy stop err = %s\n", get_err_str(err));
        if (stub) {
            err = stub->stop();
            if (err != OVRA_ERR_NONE_) std::printf("stub stop err = %s\n", get_err_str(err));
        }
    } catch (ovra_err_t err) {
        std::printf("catch = %s\n", get_err_str(err));
    }
    finalize();
    return 0;
}

}  // namespace example_flow

int test() { return example_flow::run(true); }
