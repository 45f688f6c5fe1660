// Proxy side of the sample information interface: Sample_output records
// published by the stub once linked.
#pragma once

#include <Ovra35/ovra_proxy_object_information.h>

#include "Ovra35_Example_Data.h"

class Proxy_sample_information : public Ovra35::ovra_proxy_object_information {
public:
    Proxy_sample_information();
    ~Proxy_sample_information() override;

    // Links reliably (TCP) or not (multicast) and waits up to `limit`
    // seconds for the stub's answer.
    Ovra35::ovra_err_t sample_information_link(bool reliability, double limit, double* time);
    bool sample_information_is_linked();
    void sample_information_unlink();
    Ovra35::return_promise_t sample_information_async_link(bool reliability, double limit);
    Ovra35::ovra_err_t sample_information_async_link_return(Ovra35::return_promise_t promise, double* time);
    void sample_information_set_sync(bool on);
    Ovra35::letter_case_t sample_information_see_history(size_t count);
    void sample_information_set_history_size(size_t size);
    // The newest record received.
    Ovra35::ovra_err_t sample_information_read(Sample_output* out);

private:
#if defined(_WIN32)
    void on_unlink() override;
#else
    void on_unlink(Ovra35::ovra_err_t err) override;
#endif
    void on_sync(Ovra35::Sync_model model, double elapsed, double limit, const void* data,
                 Ovra35::pksize_t size) override;

    virtual void on_sample_information_unlink() = 0;
    virtual void on_sample_information_sync(Ovra35::Sync_model model, double elapsed, double limit,
                                             const Sample_output* out) = 0;
};
