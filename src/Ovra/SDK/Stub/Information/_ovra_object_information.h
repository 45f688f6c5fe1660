// Hidden stub side of an information interface: the linked proxies (over
// TCP, or by source-specific multicast), the reserve-fill-post protocol, the
// updates (at once under on_post, or by a timer thread under on_timer) and
// the history of what was published.
//
// Every linked proxy is in `connections` with its kind (true: TCP) and in
// exactly one of `tcp_nodes` and `udp_nodes`; `mcast_ifs` counts the
// `udp_nodes` entries of each local interface, and an interface leaves it
// with its last one. One place adds a proxy (add_node_locked) and one
// removes it (remove_node_locked, from every table whatever its record
// says), so a proxy that links again with the other reliability is switched
// over and never left behind in a table.
//
// Locks, outermost first: the publisher's timer mutex (model changes, never
// with the processor lock); the processor lock (read); the reservation's
// mutex (held briefly, alone; a get that waits for the reservation holds no
// lock while it waits); the data's mutex (sync_data, held for a whole
// update); connections_mutex; then the relay's locks and the memory lock. No
// callback runs under any of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include <Ovra35/ovra_history.h>
#include <Ovra35/ovra_object_information.h>

#include "../stub_link_request.h"
#include "../stub_link_set.h"
#include "../stub_unlink.h"
#include "../../Sync/sync_publisher.h"
#include "../_ovra_method.h"

namespace Ovra35 {

using inf_conns_t = std::map<ovra_addr_t, bool>;              // true: linked over TCP
using tcp_nodes_t = std::set<ovra_addr_t>;
using udp_nodes_t = std::map<ovra_addr_t, std::uint32_t>;     // local interface of its connection
using mcast_ifs_t = std::map<std::uint32_t, int>;             // interface -> its udp_nodes

class _ovra_object_information : public _ovra_method, public stub_link_set<inf_conns_t> {
public:
    // Enters itself in the owner's information table (unless the code is taken).
    _ovra_object_information(_ovra_object* op, ovra_object_information* mp_, msg_code_t code_,
                             const interface_kind_t& kind);
    // Refuses the gets still waiting for the reservation and waits until
    // they have left, stops the timer thread (at once), leaves the table,
    // releases the current data, the history and a block still reserved.
    ~_ovra_object_information();
    _ovra_object_information(const _ovra_object_information&) = delete;
    _ovra_object_information& operator=(const _ovra_object_information&) = delete;

    // --- public operations (application threads) ---
    void disconnect_one_client_object(ovra_addr_t proxy);  // unlink(proxy)
    // Unlinks every proxy; `_send`: tell them (unlink_all_proxy). The stub's
    // stop passes false, holding the processor lock for writing.
    void disconnect_all_client_object(bool _send);
    void set_sync_model(Sync_model model, double interval);
    void* get(pksize_t size) { return publisher_.get(size); }
    void cancel() { publisher_.cancel(); }
    ovra_err_t post(pksize_t size);
    ovra_err_t write(const void* data, pksize_t size);
    void set_history_size(std::size_t size) { publisher_.data().set_history_size(size); }
    letter_case_t see_history(std::size_t count);
    ovra_err_t read(void* data, pksize_t* size) { return publisher_.read(data, size); }

    // --- called by the stub's dispatch with the read lock held; the token
    // is borrowed ---
    void adapter_connect(Token token, Dispatch_lock& lock);
    void adapter_shutdown(Token token, Dispatch_lock& lock);
    // The connection of `proxy` was lost (the notice is borrowed).
    void adapter_shutdown(ovra_addr_t proxy, Token notice, Dispatch_lock& lock);
    // The stub's stop (write lock held): the published block and the history
    // are released and a reservation revoked (its holder's post fails and
    // releases the block); the gets waiting for it return null.
    void discard_sync_data();

    // --- the link request's hooks (stub_link_request.h) ---
    bool is_serving() const;
    ovra_err_t ask_on_link(ovra_addr_t proxy, const Packet& request);
    // A link of the kind the proxy has already (an earlier confirm never
    // collected) is kept as it is; one of the other kind replaces it.
    template <class Unchanged>
    link_record record_link(ovra_addr_t proxy, const Packet& request, Unchanged unchanged) {
        const bool tcp = request.header.type == msg_t::information_tcp_connect;
        std::lock_guard<std::mutex> lock(connections_mutex);
        if (!unchanged()) return link_record::refused;
        auto it = connections.find(proxy);
        if (it != connections.end() && it->second == tcp) return link_record::kept;
        remove_node_locked(proxy);
        add_node_locked(proxy, tcp, request.get_mct_if());
        return link_record::added;
    }

    // --- the unlink's hooks (stub_unlink.h) ---
    void on_unlink(ovra_addr_t proxy, ovra_err_t err) { mp->on_unlink(proxy, err); }
    using removed_links = no_removed_links;
    std::optional<msg_t> remove_link_locked(ovra_addr_t proxy, removed_links&);
    template <class Each>
    void remove_all_links_locked(Each each, removed_links&) {
        for (const auto& e : connections) each(e.first, disconnect_type(e.second));
        connections.clear();
        tcp_nodes.clear();
        udp_nodes.clear();
        mcast_ifs.clear();
    }

    ovra_object_information* const mp;

private:
    // Publishes the current data; the caller holds the processor read lock
    // and has found the library running.
    ovra_err_t sync();
    // Under connections_mutex.
    void add_node_locked(ovra_addr_t proxy, bool tcp, std::uint32_t interface_ip);
    bool remove_node_locked(ovra_addr_t proxy);
    // The stub's unlink notice to a proxy linked over TCP (`tcp`) or not.
    static msg_t disconnect_type(bool tcp) {
        return tcp ? msg_t::information_tcp_disconnect : msg_t::information_udp_disconnect;
    }

    sync_publisher publisher_;

    // connections_mutex guards these three as well as connections.
    tcp_nodes_t tcp_nodes;
    udp_nodes_t udp_nodes;
    mcast_ifs_t mcast_ifs;
};

}  // namespace Ovra35
