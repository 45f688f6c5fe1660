/*
 * Runs the stub side of a command interface. Link and unlink traffic goes to the shared helpers
 * through this class's hooks. Each update from a linked proxy is stored in that proxy's history
 * under connections_mutex and, if enabled, handed to on_sync. The application reads those
 * histories back, and the constructor and destructor enter and leave the owner's command table.
 */
#include "_ovra_object_command.h"

#include <limits>

#include "../../History/read_newest.h"
#include "../../message_payload.h"
#include "../header_blocks.h"

namespace Ovra35 {

_ovra_object_command::_ovra_object_command(_ovra_object* op, ovra_object_command* mp_, msg_code_t code_,
                                           const interface_kind_t& kind)
    : _ovra_method(op, code_, kind), mp(mp_) {
    // Registers under `code`; is_serving later checks that this very object still holds that
    // entry.
    _op->add_command(code, this);
}

_ovra_object_command::~_ovra_object_command() {
    _op->del_command(code, this);
    // Releases the history of every proxy still linked; links removed earlier released theirs
    // through removed_links.
    clear_histories(connections);
}

// ---------------------------------------------------------------- link

void _ovra_object_command::adapter_connect(Token token, Dispatch_lock& lock) { handle_link_request(*this, token, lock); }

bool _ovra_object_command::is_serving() const {
    // Both must hold: a stub that is not created, or a code whose entry is another object's, does
    // not serve.
    return _op->is_created() && _op->commands.is_entered(code, this);
}

ovra_err_t _ovra_object_command::ask_on_link(ovra_addr_t proxy, const Packet& request) {
    return mp->on_link(proxy, request.packet_live_time, request.packet_limit_time);
}

// ---------------------------------------------------------------- unlink

void _ovra_object_command::disconnect_one_client_object(ovra_addr_t proxy) { unlink_proxy(*this, proxy); }

void _ovra_object_command::disconnect_all_client_object(bool _send) { unlink_all_proxies(*this, _send); }

void _ovra_object_command::adapter_shutdown(Token token, Dispatch_lock& lock) {
    handle_unlink_request(*this, token, lock);
}

void _ovra_object_command::adapter_shutdown(ovra_addr_t proxy, Token notice, Dispatch_lock& lock) {
    handle_connection_loss(*this, proxy, notice, lock);
}

// The node is moved out rather than erased, so its history is freed by removed_links' destructor
// once connections_mutex is released; nullopt means the proxy was not linked.
std::optional<msg_t> _ovra_object_command::remove_link_locked(ovra_addr_t proxy, removed_links& removed) {
    auto it = connections.find(proxy);
    if (it == connections.end()) return std::nullopt;
    removed.links.insert(connections.extract(it));
    return msg_t::command_disconnect;
}

_ovra_object_command::removed_links::~removed_links() { clear_histories(links); }

void _ovra_object_command::clear_histories(cmd_connections_t& old) {
    for (auto& e : old) clear_history(e.second.history);
}

// ---------------------------------------------------------------- updates

void _ovra_object_command::adapter_sync(Token token, Dispatch_lock& lock) {
    const ovra_addr_t proxy = token.get_header_packet()->get_src_addr();
    {
        std::lock_guard<std::mutex> guard(connections_mutex);
        auto it = connections.find(proxy);
        if (it == connections.end()) return;  // not linked: neither recorded nor reported
        record_history(it->second.history, token, history_size);
    }
    // on_sync is called after connections_mutex is released, since no callback may run under it;
    // the update is recorded even when on_sync is off.
    if (use_on_sync_) sync(token, lock);
}

// The model is not on the wire: an infinite limit means on_post.
void _ovra_object_command::sync(Token token, Dispatch_lock& lock) {
    Packet* p = token.get_header_packet();
    const ovra_addr_t proxy = p->get_src_addr();
    const Sync_model model = p->header.limit.is_infinite() ? on_post : on_timer;
    const struct_payload payload = payload_of(*p, token);
    const double elapsed = p->packet_live_time;
    const double limit = p->header.limit.get_time();
    // The dispatch lock is dropped for the callback alone; proxy, times and payload are all taken
    // from the packet before it.
    lock.unlocked([&] { mp->on_sync(proxy, model, elapsed, limit, payload.data, payload.size); });
}

// ---------------------------------------------------------------- history

void _ovra_object_command::set_history_size(std::size_t size) {
    Processor_read_lock lock;
    // history_size is read by record_history under this mutex, so the new size takes effect at the
    // next recorded update.
    std::lock_guard<std::mutex> held(connections_mutex);
    history_size = size;
}

letter_case_t _ovra_object_command::see_history(ovra_addr_t proxy, std::size_t count) {
    Processor_read_lock lock;
    // nullptr means the stub is absent or not created, unlike an unlinked proxy, which gets the
    // view of an empty history.
    if (!lock.holds() || !_op->is_created()) return nullptr;
    std::lock_guard<std::mutex> held(connections_mutex);
    auto it = connections.find(proxy);
    if (it == connections.end()) return Ovra35::see_history(history_t{}, 0);
    return Ovra35::see_history(it->second.history, count);
}

ovra_err_t _ovra_object_command::read(ovra_addr_t proxy, void* data, pksize_t* size) {
    {
        Processor_read_lock lock;
        // This scope closes before see_history, which takes the processor lock itself; read_newest
        // then copies from a view of count 1.
        if (!lock.holds() || !_op->is_created()) return OVRA_ERR_IS_NOT_CREATED_;
    }
    return read_newest(see_history(proxy, 1), data, size);
}

}  // namespace Ovra35
