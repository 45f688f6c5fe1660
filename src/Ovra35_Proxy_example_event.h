// Proxy side of the example event interface: Example_output records emitted
// by the stub once linked.
#pragma once

#include <Ovra35/ovra_proxy_object_event.h>

#include "Ovra35_Example_Data.h"

class Proxy_example_event : public Ovra35::ovra_proxy_object_event {
public:
    Proxy_example_event();
    ~Proxy_example_event() override;

    // Links and waits up to `limit` seconds for the stub's answer.
    Ovra35::ovra_err_t example_event_link(double limit, double* time);
    bool example_event_is_linked();
    Ovra35::return_promise_t example_event_async_link(double limit);
    Ovra35::ovra_err_t example_event_async_link_return(Ovra35::return_promise_t promise, double* time);
    void example_event_unlink();

private:
#if defined(_WIN32)
    void on_unlink() override;
#else
    void on_unlink(Ovra35::ovra_err_t err) override;
#endif
    void on_event(const void* data, Ovra35::pksize_t size, double elapsed) override;

    virtual void on_example_event_unlink() = 0;
    virtual void on_example_event(const Example_output* out, double elapsed) = 0;
};
