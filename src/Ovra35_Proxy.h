// The example's proxy: links the command, event and information interfaces
// of both codes whenever its connection opens, and prints one line for
// everything it is handed.
#pragma once

#include "Ovra35_Proxy_interface.h"

class Proxy : public Proxy_interface {
public:
    Proxy();
    // Stops the proxy before any part of it is destroyed: the stub may send
    // at any time, and a callback must never find a part already gone.
    ~Proxy() override;

private:
    void on_connect() override;
    void on_disconnect() override;

    void on_example_broadcast(Ovra35::ovra_addr_t stub, const Example_output* out, double elapsed) override;
    void on_example_event_unlink() override;
    void on_example_event(const Example_output* out, double elapsed) override;
    void on_example_command_unlink() override;
    void on_example_information_unlink() override;
    void on_example_information_sync(Ovra35::Sync_model model, double elapsed, double limit,
                                     const Example_output* out) override;

    void on_sample_broadcast(Ovra35::ovra_addr_t stub, const Sample_output* out, double elapsed) override;
    void on_sample_event_unlink() override;
    void on_sample_event(const Sample_output* out, double elapsed) override;
    void on_sample_command_unlink() override;
    void on_sample_information_unlink() override;
    void on_sample_information_sync(Ovra35::Sync_model model, double elapsed, double limit,
                                    const Sample_output* out) override;
};
