// Stub side of the example command interface: Example_input records posted
// by the linked proxies.
#pragma once

#include <Ovra35/ovra_object_command.h>

#include "Ovra35_Example_Data.h"

// Overrides the base's raw callbacks privately and forwards them to pure virtual typed ones, so a
// subclass sees only Example_input records and must implement all three.
class Stub_example_command : public Ovra35::ovra_object_command {
public:
    Stub_example_command();
    ~Stub_example_command() override;

    // The prefixes keep these names apart from the sample command component, which shares the same
    // base methods inside one stub.
    void example_command_unlink_all_proxy();
    void example_command_unlink(Ovra35::ovra_addr_t proxy);
    void example_command_set_sync(bool on);
    // see_history and read take a proxy address because records are kept for each proxy.
    Ovra35::letter_case_t example_command_see_history(Ovra35::ovra_addr_t proxy, size_t count);
    void example_command_set_history_size(size_t size);
    // The newest record of that proxy.
    Ovra35::ovra_err_t example_command_read(Ovra35::ovra_addr_t proxy, Example_input* in);

private:
    void on_sync(Ovra35::ovra_addr_t proxy, Ovra35::Sync_model model, double elapsed, double limit,
                 const void* data, Ovra35::pksize_t size) override;
    Ovra35::ovra_err_t on_link(Ovra35::ovra_addr_t proxy, double elapsed, double limit) override;
    void on_unlink(Ovra35::ovra_addr_t proxy, Ovra35::ovra_err_t err) override;

    virtual void on_example_command_sync(Ovra35::ovra_addr_t proxy, Ovra35::Sync_model model, double elapsed,
                                         double limit, const Example_input* in) = 0;
    // The result goes back to the base unchanged as the answer to the link.
    virtual Ovra35::ovra_err_t on_example_command_link(Ovra35::ovra_addr_t proxy, double elapsed,
                                                       double limit) = 0;
    virtual void on_example_command_unlink(Ovra35::ovra_addr_t proxy, Ovra35::ovra_err_t err) = 0;
};
