// Hidden stub side of an event interface: the set of linked proxies, the
// link handshake, the emission of events to every linked proxy and the end
// of links from either side or by the loss of a connection.
//
// Locks: the processor lock (read), then connections_mutex, then the
// relay's and the memory's locks. Every send of an emission or an unlink
// happens under connections_mutex, so one emission sees one fixed set; no
// callback runs under it.
#pragma once

#include <mutex>
#include <optional>
#include <set>

#include <Ovra35/ovra_object_event.h>

#include "../stub_link_request.h"
#include "../stub_link_set.h"
#include "../stub_unlink.h"
#include "../_ovra_method.h"

namespace Ovra35 {

using evt_connections_t = std::set<ovra_addr_t>;

class _ovra_object_event : public _ovra_method, public stub_link_set<evt_connections_t> {
public:
    // Enters itself in the owner's event table (unless the code is taken).
    _ovra_object_event(_ovra_object* op, ovra_object_event* mp_, msg_code_t code_, const interface_kind_t& kind);
    // Leaves the table (only its own entry) and forgets every link.
    ~_ovra_object_event();
    _ovra_object_event(const _ovra_object_event&) = delete;
    _ovra_object_event& operator=(const _ovra_object_event&) = delete;

    // --- public operations (application threads) ---
    ovra_err_t event(const void* buffer, pksize_t size);
    void disconnect_one_client_object(ovra_addr_t proxy);  // unlink(proxy)
    // Unlinks every proxy; `_send`: tell them (unlink_all_proxy). The stub's
    // stop passes false, holding the processor lock for writing.
    void disconnect_all_client_object(bool _send);

    // --- called by the stub's dispatch with the read lock held; the token
    // is borrowed ---
    void adapter_connect(Token token, Dispatch_lock& lock);
    void adapter_shutdown(Token token, Dispatch_lock& lock);
    // The connection of `proxy` was lost (the notice is borrowed).
    void adapter_shutdown(ovra_addr_t proxy, Token notice, Dispatch_lock& lock);

    // --- the link request's hooks (stub_link_request.h) ---
    bool is_serving() const;
    ovra_err_t ask_on_link(ovra_addr_t proxy, const Packet& request);
    template <class Unchanged>
    link_record record_link(ovra_addr_t proxy, const Packet&, Unchanged unchanged) {
        std::lock_guard<std::mutex> lock(connections_mutex);
        if (!unchanged()) return link_record::refused;
        return connections.insert(proxy).second ? link_record::added : link_record::kept;
    }

    // --- the unlink's hooks (stub_unlink.h) ---
    void on_unlink(ovra_addr_t proxy, ovra_err_t err) { mp->on_unlink(proxy, err); }
    using removed_links = no_removed_links;
    std::optional<msg_t> remove_link_locked(ovra_addr_t proxy, removed_links&);
    template <class Each>
    void remove_all_links_locked(Each each, removed_links&) {
        for (const ovra_addr_t& proxy : connections) each(proxy, msg_t::event_disconnect);
        connections.clear();
    }

    ovra_object_event* const mp;
};

}  // namespace Ovra35
