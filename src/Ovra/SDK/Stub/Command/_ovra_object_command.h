// Hidden stub side of a command interface: the linked proxies, each with the
// history of the updates received from it, the link handshake, the updates
// handed to on_sync, and the end of links from either side or by the loss
// of a connection.
//
// Locks: the processor lock (read), then connections_mutex (guards the map
// and every history in it), then the relay's and the memory's locks. No
// callback runs under connections_mutex.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>

#include <Ovra35/ovra_history.h>
#include <Ovra35/ovra_object_command.h>

#include "../../History/history_queue.h"
#include "../stub_link_request.h"
#include "../stub_link_set.h"
#include "../stub_unlink.h"
#include "../_ovra_method.h"

namespace Ovra35 {

// One linked proxy: the updates received from it, newest first.
struct struct_cmd_obj_map_data {
    history_t history;
};
using cmd_connections_t = std::map<ovra_addr_t, struct_cmd_obj_map_data>;

class _ovra_object_command : public _ovra_method, public stub_link_set<cmd_connections_t> {
public:
    // Enters itself in the owner's command table (unless the code is taken).
    _ovra_object_command(_ovra_object* op, ovra_object_command* mp_, msg_code_t code_, const interface_kind_t& kind);
    // Leaves the table (only its own entry) and releases every history.
    ~_ovra_object_command();
    _ovra_object_command(const _ovra_object_command&) = delete;
    _ovra_object_command& operator=(const _ovra_object_command&) = delete;

    // --- public operations (application threads) ---
    void disconnect_one_client_object(ovra_addr_t proxy);  // unlink(proxy)
    // Unlinks every proxy; `_send`: tell them (unlink_all_proxy). The stub's
    // stop passes false, holding the processor lock for writing.
    void disconnect_all_client_object(bool _send);
    void set_sync(bool use_on_sync) { use_on_sync_ = use_on_sync; }
    void set_history_size(std::size_t size);
    letter_case_t see_history(ovra_addr_t proxy, std::size_t count);
    ovra_err_t read(ovra_addr_t proxy, void* data, pksize_t* size);

    // --- called by the stub's dispatch with the read lock held; the token
    // is borrowed ---
    void adapter_connect(Token token, Dispatch_lock& lock);
    void adapter_shutdown(Token token, Dispatch_lock& lock);
    void adapter_sync(Token token, Dispatch_lock& lock);
    // The connection of `proxy` was lost (the notice is borrowed).
    void adapter_shutdown(ovra_addr_t proxy, Token notice, Dispatch_lock& lock);

    // --- the link request's hooks (stub_link_request.h) ---
    bool is_serving() const;
    ovra_err_t ask_on_link(ovra_addr_t proxy, const Packet& request);
    // A proxy linked already (its earlier confirm never collected) keeps its
    // record and history.
    template <class Unchanged>
    link_record record_link(ovra_addr_t proxy, const Packet&, Unchanged unchanged) {
        std::lock_guard<std::mutex> lock(connections_mutex);
        if (!unchanged()) return link_record::refused;
        return connections.emplace(proxy, struct_cmd_obj_map_data{}).second ? link_record::added
                                                                            : link_record::kept;
    }

    // --- the unlink's hooks (stub_unlink.h) ---
    void on_unlink(ovra_addr_t proxy, ovra_err_t err) { mp->on_unlink(proxy, err); }
    // The histories of removed links, released after connections_mutex.
    struct removed_links {
        removed_links() = default;
        removed_links(const removed_links&) = delete;
        removed_links& operator=(const removed_links&) = delete;
        ~removed_links();
        cmd_connections_t links;
    };
    std::optional<msg_t> remove_link_locked(ovra_addr_t proxy, removed_links& removed);
    template <class Each>
    void remove_all_links_locked(Each each, removed_links& removed) {
        for (const auto& e : connections) each(e.first, msg_t::command_disconnect);
        removed.links.swap(connections);
    }

    ovra_object_command* const mp;

private:
    void sync(Token token, Dispatch_lock& lock);
    // Releases the histories of links that have ended (held by no table).
    static void clear_histories(cmd_connections_t& old);

    std::size_t history_size = 1;      // guarded by connections_mutex
    std::atomic<bool> use_on_sync_{true};
};

}  // namespace Ovra35
