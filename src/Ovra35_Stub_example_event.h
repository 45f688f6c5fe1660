// Stub side of the example event interface: emits Example_output records to
// the linked proxies.
#pragma once

#include <Ovra35/ovra_object_event.h>

#include "Ovra35_Example_Data.h"

class Stub_example_event : public Ovra35::ovra_object_event {
public:
    Stub_example_event();
    ~Stub_example_event() override;

    Ovra35::ovra_err_t example_event(const Example_output* out);
    // An event without a record.
    Ovra35::ovra_err_t example_event();
    void example_event_unlink(Ovra35::ovra_addr_t proxy);
    void example_event_unlink_all_proxy();

private:
    Ovra35::ovra_err_t on_link(Ovra35::ovra_addr_t proxy, double elapsed, double limit) override;
    void on_unlink(Ovra35::ovra_addr_t proxy, Ovra35::ovra_err_t err) override;

    // 0 accepts the link.
    virtual Ovra35::ovra_err_t on_example_event_link(Ovra35::ovra_addr_t proxy, double elapsed, double limit) = 0;
    virtual void on_example_event_unlink(Ovra35::ovra_addr_t proxy, Ovra35::ovra_err_t err) = 0;
};
