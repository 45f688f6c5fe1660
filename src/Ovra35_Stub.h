// The example's stub: answers every call with the square of its argument,
// accepts every link, and prints one line for everything it is handed.
#pragma once

#include "Ovra35_Stub_interface.h"

// A concrete stub with no fields; each override below replaces a typed callback declared by a stub
// component, as on_example_call in Stub_example_call.
class Stub : public Stub_interface {
public:
    Stub();
    // Stops the stub before any part of it is destroyed: a proxy may reach it
    // at any time, and a callback must never find a part already gone.
    ~Stub() override;

private:
    // The overrides stay private because the library reaches them by virtual dispatch through the
    // base, which access control does not block.
    void on_connect(Ovra35::ovra_addr_t proxy) override;
    void on_disconnect(Ovra35::ovra_addr_t proxy) override;

    // Writes the square of in->x into out and returns OVRA_ERR_NONE_; it touches no shared state,
    // so calls never depend on each other.
    Ovra35::ovra_err_t on_example_call(Ovra35::ovra_addr_t proxy, const Example_input* in, Example_output* out,
                                       double elapsed, double limit) override;
    // Cancel callbacks only print the reason; they have nothing to undo, because each call
    // finishes inside on_example_call.
    void on_example_call_cancel(Ovra35::ovra_addr_t proxy, Ovra35::ovra_err_t err) override;
    void on_example_signal(Ovra35::ovra_addr_t proxy, const Example_input* in, double elapsed) override;
    void on_example_signal_cancel(Ovra35::ovra_addr_t proxy, Ovra35::ovra_err_t err) override;
    // Accepts every proxy by returning OVRA_ERR_NONE_, whatever elapsed and limit are.
    Ovra35::ovra_err_t on_example_event_link(Ovra35::ovra_addr_t proxy, double elapsed, double limit) override;
    void on_example_event_unlink(Ovra35::ovra_addr_t proxy, Ovra35::ovra_err_t err) override;
    // Receives each decoded command record from a linked proxy, with its sync model and timing.
    void on_example_command_sync(Ovra35::ovra_addr_t proxy, Ovra35::Sync_model model, double elapsed, double limit,
                                 const Example_input* in) override;
    Ovra35::ovra_err_t on_example_command_link(Ovra35::ovra_addr_t proxy, double elapsed, double limit) override;
    void on_example_command_unlink(Ovra35::ovra_addr_t proxy, Ovra35::ovra_err_t err) override;
    // reliability tells which kind of link the proxy asked for; the answer does not depend on it.
    Ovra35::ovra_err_t on_example_information_link(Ovra35::ovra_addr_t proxy, bool reliability, double elapsed,
                                                   double limit) override;
    void on_example_information_unlink(Ovra35::ovra_addr_t proxy, Ovra35::ovra_err_t err) override;

    // Mirrors on_example_call, using Sample_input and Sample_output.
    Ovra35::ovra_err_t on_sample_call(Ovra35::ovra_addr_t proxy, const Sample_input* in, Sample_output* out,
                                      double elapsed, double limit) override;
    void on_sample_call_cancel(Ovra35::ovra_addr_t proxy, Ovra35::ovra_err_t err) override;
    void on_sample_signal(Ovra35::ovra_addr_t proxy, const Sample_input* in, double elapsed) override;
    void on_sample_signal_cancel(Ovra35::ovra_addr_t proxy, Ovra35::ovra_err_t err) override;
    Ovra35::ovra_err_t on_sample_event_link(Ovra35::ovra_addr_t proxy, double elapsed, double limit) override;
    void on_sample_event_unlink(Ovra35::ovra_addr_t proxy, Ovra35::ovra_err_t err) override;
    void on_sample_command_sync(Ovra35::ovra_addr_t proxy, Ovra35::Sync_model model, double elapsed, double limit,
                                const Sample_input* in) override;
    Ovra35::ovra_err_t on_sample_command_link(Ovra35::ovra_addr_t proxy, double elapsed, double limit) override;
    void on_sample_command_unlink(Ovra35::ovra_addr_t proxy, Ovra35::ovra_err_t err) override;
    Ovra35::ovra_err_t on_sample_information_link(Ovra35::ovra_addr_t proxy, bool reliability, double elapsed,
                                                  double limit) override;
    void on_sample_information_unlink(Ovra35::ovra_addr_t proxy, Ovra35::ovra_err_t err) override;
};
