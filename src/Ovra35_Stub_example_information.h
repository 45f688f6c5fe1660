// Stub side of the example information interface: publishes Example_output
// records to the linked proxies.
#pragma once

#include <Ovra35/ovra_object_information.h>

#include "Ovra35_Example_Data.h"

class Stub_example_information : public Ovra35::ovra_object_information {
public:
    Stub_example_information();
    ~Stub_example_information() override;

    Ovra35::ovra_err_t example_information_write(const Example_output* out);
    void example_information_set_sync_model(Ovra35::Sync_model model, double interval);
    void example_information_unlink_all_proxy();
    void example_information_cancel();
    void example_information_unlink(Ovra35::ovra_addr_t proxy);
    // Reserves room for one record: post it or cancel it.
    Example_output* example_information_get();
    Ovra35::ovra_err_t example_information_post();
    Ovra35::letter_case_t example_information_see_history(size_t count);
    void set_history_size(size_t size);
    // The newest record published.
    Ovra35::ovra_err_t example_information_read(Example_output* out);

private:
    Ovra35::ovra_err_t on_link(Ovra35::ovra_addr_t proxy, bool reliability, double elapsed, double limit) override;
    void on_unlink(Ovra35::ovra_addr_t proxy, Ovra35::ovra_err_t err) override;

    virtual Ovra35::ovra_err_t on_example_information_link(Ovra35::ovra_addr_t proxy, bool reliability,
                                                           double elapsed, double limit) = 0;
    virtual void on_example_information_unlink(Ovra35::ovra_addr_t proxy, Ovra35::ovra_err_t err) = 0;
};
