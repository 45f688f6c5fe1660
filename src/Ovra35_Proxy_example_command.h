// Proxy side of the example command interface: posts Example_input records
// to the stub once linked.
#pragma once

#include <Ovra35/ovra_proxy_object_command.h>

#include "Ovra35_Example_Data.h"

class Proxy_example_command : public Ovra35::ovra_proxy_object_command {
public:
    Proxy_example_command();
    ~Proxy_example_command() override;

    // Links and waits up to `limit` seconds for the stub's answer.
    Ovra35::ovra_err_t example_command_link(double limit, double* time);
    Ovra35::ovra_err_t example_command_write(const Example_input* in);
    bool example_command_is_linked();
    void example_command_unlink();
    // Releases the record reserved by example_command_get.
    void example_command_cancel();
    Ovra35::return_promise_t example_command_async_link(double limit);
    Ovra35::ovra_err_t example_command_async_link_return(Ovra35::return_promise_t promise, double* time);
    void example_command_set_sync_model(bool reliability, Ovra35::Sync_model model, double interval);
    // Reserves room for one record: post it or cancel it.
    Example_input* example_command_get();
    Ovra35::ovra_err_t example_command_post();
    Ovra35::letter_case_t example_command_see_history(size_t count);
    void example_command_set_history_size(size_t size);
    // The newest record sent.
    Ovra35::ovra_err_t example_command_read(Example_input* in);

protected:
#if defined(_WIN32)
    void on_unlink() override;
#else
    void on_unlink(Ovra35::ovra_err_t err) override;
#endif

    virtual void on_example_command_unlink() = 0;
};
