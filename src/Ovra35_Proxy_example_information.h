// Proxy side of the example information interface: Example_output records
// published by the stub once linked.
#pragma once

#include <Ovra35/ovra_proxy_object_information.h>

#include "Ovra35_Example_Data.h"

class Proxy_example_information : public Ovra35::ovra_proxy_object_information {
public:
    Proxy_example_information();
    ~Proxy_example_information() override;

    // Links reliably (TCP) or not (multicast) and waits up to `limit`
    // seconds for the stub's answer.
    Ovra35::ovra_err_t example_information_link(bool reliability, double limit, double* time);
    bool example_information_is_linked();
    void example_information_unlink();
    Ovra35::return_promise_t example_information_async_link(bool reliability, double limit);
    Ovra35::ovra_err_t example_information_async_link_return(Ovra35::return_promise_t promise, double* time);
    void example_information_set_sync(bool on);
    Ovra35::letter_case_t example_information_see_history(size_t count);
    void example_information_set_history_size(size_t size);
    // The newest record received.
    Ovra35::ovra_err_t example_information_read(Example_output* out);

private:
#if defined(_WIN32)
    void on_unlink() override;
#else
    void on_unlink(Ovra35::ovra_err_t err) override;
#endif
    void on_sync(Ovra35::Sync_model model, double elapsed, double limit, const void* data,
                 Ovra35::pksize_t size) override;

    virtual void on_example_information_unlink() = 0;
    virtual void on_example_information_sync(Ovra35::Sync_model model, double elapsed, double limit,
                                             const Example_output* out) = 0;
};
