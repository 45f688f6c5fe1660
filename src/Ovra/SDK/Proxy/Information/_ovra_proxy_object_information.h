// Hidden proxy side of an information interface: the link to the stub's
// information interface (over TCP, or by source-specific multicast), the
// multicast group joined while linked over UDP, the history of the updates
// received and their on_sync.
//
// The group is joined exactly while the interface is linked over UDP: every
// change of the link (a confirm collected, and each way a link ends: unlink,
// the proxy's stop, the stub's unlink, the loss of the connection) is
// followed by settle_membership_locked under information_mutex_, which
// compares the link as it is now with the membership held and joins or
// leaves. A late join can therefore never outlive the link it was for.
//
// Locks: the processor lock (read), then information_mutex_ (history and
// membership), then the proxy's address lock, the relay's locks and the
// memory lock. on_unlink and on_sync run with none of them.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

#include <Ovra35/ovra_history.h>
#include <Ovra35/ovra_proxy_object_information.h>

#include "../../History/history_queue.h"
#include "../proxy_link.h"
#include "../_ovra_proxy_method.h"

namespace Ovra35 {

class _ovra_proxy_object_information : public _ovra_proxy_method {
public:
    // Enters itself in the owner's information table (unless the code is taken).
    _ovra_proxy_object_information(_ovra_proxy_object* pp, ovra_proxy_object_information* mp_, msg_code_t code_,
                                   const interface_kind_t& kind);
    // Leaves the table (only its own entry), the history and the group.
    ~_ovra_proxy_object_information();
    _ovra_proxy_object_information(const _ovra_proxy_object_information&) = delete;
    _ovra_proxy_object_information& operator=(const _ovra_proxy_object_information&) = delete;

    // --- public operations (application threads) ---
    return_promise_t async_link(bool reliable, double limit);
    ovra_err_t async_link_return(return_promise_t promise, double* time);
    bool is_linked() const { return link_.is_linked(); }
    void set_sync(bool use_on_sync) { use_on_sync_ = use_on_sync; }
    void set_history_size(std::size_t size);
    letter_case_t see_history(std::size_t count);
    ovra_err_t read(void* data, pksize_t* size);

    // --- called by the proxy's dispatch with the processor lock held for
    // reading; the token is borrowed. adapter_disconnect also serves the loss
    // of the connection. ---
    void adapter_sync(Token token, Dispatch_lock& lock);
    void adapter_disconnect(Token token, Dispatch_lock& lock);
    // Ends the link; `_send`: tell the stub (unlink). The proxy's stop
    // passes false, holding the processor lock for writing.
    void disconnect(bool _send);

    ovra_proxy_object_information* const mp;

private:
    struct membership {
        ip_t group = 0;
        ip_t interface_ip = 0;
        ip_t source = 0;
        port_t port = 0;
        bool operator==(const membership& o) const {
            return group == o.group && interface_ip == o.interface_ip && source == o.source && port == o.port;
        }
    };

    void sync(Token token, Dispatch_lock& lock);
    // A link has ended: the history is emptied and the group left.
    void link_ended();
    // Under information_mutex_.
    void settle_membership_locked();
    void leave_locked();

    proxy_link link_;
    // Of the current link, set with it (under the proxy's address lock):
    // true over TCP; the local address of the connection its confirm came on.
    std::atomic<bool> tcp_confirm_{false};
    std::atomic<ip_t> mct_if_{0};
    std::atomic<bool> use_on_sync_{true};

    std::mutex information_mutex_;  // guards everything below
    history_t history_;
    std::size_t history_size_ = 1;
    bool joined_ = false;
    membership joined_to_;
};

}  // namespace Ovra35
