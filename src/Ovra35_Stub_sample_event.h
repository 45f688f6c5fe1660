// Stub side of the sample event interface: emits Sample_output records to
// the linked proxies.
#pragma once

#include <Ovra35/ovra_object_event.h>

#include "Ovra35_Example_Data.h"

class Stub_sample_event : public Ovra35::ovra_object_event {
public:
    Stub_sample_event();
    ~Stub_sample_event() override;

    Ovra35::ovra_err_t sample_event(const Sample_output* out);
    // An event without a record.
    Ovra35::ovra_err_t sample_event();
    void sample_event_unlink(Ovra35::ovra_addr_t proxy);
    void sample_event_unlink_all_proxy();

private:
    Ovra35::ovra_err_t on_link(Ovra35::ovra_addr_t proxy, double elapsed, double limit) override;
    void on_unlink(Ovra35::ovra_addr_t proxy, Ovra35::ovra_err_t err) override;

    // 0 accepts the link.
    virtual Ovra35::ovra_err_t on_sample_event_link(Ovra35::ovra_addr_t proxy, double elapsed, double limit) = 0;
    virtual void on_sample_event_unlink(Ovra35::ovra_addr_t proxy, Ovra35::ovra_err_t err) = 0;
};
