// Hidden proxy side of an event interface: the link to the stub's event
// interface and the delivery of its events.
#pragma once

#include <Ovra35/ovra_proxy_object_event.h>

#include "../proxy_link.h"
#include "../_ovra_proxy_method.h"

namespace Ovra35 {

class _ovra_proxy_object_event : public _ovra_proxy_method {
public:
    // Enters itself in the owner's event table (unless the code is taken).
    _ovra_proxy_object_event(_ovra_proxy_object* pp, ovra_proxy_object_event* mp_, msg_code_t code_,
                             const interface_kind_t& kind);
    // Leaves the table (only its own entry).
    ~_ovra_proxy_object_event();
    _ovra_proxy_object_event(const _ovra_proxy_object_event&) = delete;
    _ovra_proxy_object_event& operator=(const _ovra_proxy_object_event&) = delete;

    return_promise_t async_link(double limit);
    ovra_err_t async_link_return(return_promise_t promise, double* time);
    bool is_linked() const { return link_.is_linked(); }

    // Called by the proxy's dispatch with the processor lock held for reading;
    // the token is borrowed. adapter_disconnect also serves the loss of the
    // connection (the relay's notice).
    void adapter_event(Token token, Dispatch_lock& lock);
    void adapter_disconnect(Token token, Dispatch_lock& lock);
    // Ends the link; `_send`: tell the stub (unlink). The proxy's stop
    // passes false, holding the processor lock for writing.
    void disconnect(bool _send);

    ovra_proxy_object_event* const mp;

private:
    proxy_link link_;
};

}  // namespace Ovra35
