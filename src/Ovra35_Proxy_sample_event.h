// Proxy side of the sample event interface: Sample_output records emitted
// by the stub once linked.
#pragma once

#include <Ovra35/ovra_proxy_object_event.h>

#include "Ovra35_Example_Data.h"

class Proxy_sample_event : public Ovra35::ovra_proxy_object_event {
public:
    Proxy_sample_event();
    ~Proxy_sample_event() override;

    // Links and waits up to `limit` seconds for the stub's answer.
    Ovra35::ovra_err_t sample_event_link(double limit, double* time);
    bool sample_event_is_linked();
    Ovra35::return_promise_t sample_event_async_link(double limit);
    Ovra35::ovra_err_t sample_event_async_link_return(Ovra35::return_promise_t promise, double* time);
    void sample_event_unlink();

private:
#if defined(_WIN32)
    void on_unlink() override;
#else
    void on_unlink(Ovra35::ovra_err_t err) override;
#endif
    void on_event(const void* data, Ovra35::pksize_t size, double elapsed) override;

    virtual void on_sample_event_unlink() = 0;
    virtual void on_sample_event(const Sample_output* out, double elapsed) = 0;
};
