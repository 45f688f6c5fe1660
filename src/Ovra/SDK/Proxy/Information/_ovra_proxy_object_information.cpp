/*
 * Keeps the proxy side of an information interface in step with its link. async_link asks for a
 * TCP or a UDP link, and async_link_return records which kind the confirm was and the interface it
 * came on. Every later link change ends in settle_membership_locked, which joins or leaves the
 * multicast group. Updates arriving through adapter_sync are recorded in the history under
 * information_mutex_ and, while use_on_sync_ is set, passed to on_sync with the processor lock
 * released. read and see_history serve them only while the proxy is started and linked.
 */
#include "_ovra_proxy_object_information.h"

#include "../../../INet_Relay/inet_relay.h"
#include "../../History/read_newest.h"
#include "../../Common/information_group.h"
#include "../../Sync/received_update.h"
#include "../_ovra_proxy_object.h"

namespace Ovra35 {

_ovra_proxy_object_information::_ovra_proxy_object_information(_ovra_proxy_object* pp,
                                                               ovra_proxy_object_information* mp_, msg_code_t code_,
                                                               const interface_kind_t& kind)
    : _ovra_proxy_method(pp, code_, kind), mp(mp_) {
    _pp->add_information(code, this);
}

// After leaving the table no worker reaches the interface any more.
_ovra_proxy_object_information::~_ovra_proxy_object_information() {
    _pp->del_information(code, this);
    std::lock_guard<std::mutex> lock(information_mutex_);
    // The history is emptied and the group left under information_mutex_, the same lock
    // settle_membership_locked uses.
    clear_history(history_);
    leave_locked();
}

// ---------------------------------------------------------------- link

return_promise_t _ovra_proxy_object_information::async_link(bool reliable, double limit) {
    // The reliable flag only chooses the connect message; the kind the link really has is taken
    // from its confirm.
    return link_.issue(_pp, reliable ? msg_t::information_tcp_connect : msg_t::information_udp_connect, code,
                       limit);
}

ovra_err_t _ovra_proxy_object_information::async_link_return(return_promise_t promise, double* time) {
    // The lambda receives the confirm and records whether it was the TCP kind and the interface it
    // arrived on.
    const ovra_err_t r = link_.collect(_pp, promise, time, msg_t::information_tcp_confirm,
                                       msg_t::information_udp_confirm, [this](const Packet& confirm) {
                                           tcp_confirm_ = confirm.header.type == msg_t::information_tcp_confirm;
                                           mct_if_ = confirm.get_mct_if();
                                       });
    // Only a successful link settles the membership, and only a UDP link joins the group here.
    if (r == OVRA_ERR_NONE_) {
        std::lock_guard<std::mutex> lock(information_mutex_);
        settle_membership_locked();
    }
    return r;
}

void _ovra_proxy_object_information::adapter_disconnect(Token token, Dispatch_lock& lock) {
    // The first lambda empties the history and the membership, and the second calls on_unlink.
    link_.unlinked_by(
        token, lock, [this] { link_ended(); }, [this](ovra_err_t err) { OVRA_PROXY_ON_UNLINK(mp, err); });
}

void _ovra_proxy_object_information::disconnect(bool _send) {
    // The shutdown kind follows the confirm of the current link, not what async_link asked for.
    const msg_t shutdown = tcp_confirm_ ? msg_t::information_tcp_shutdown : msg_t::information_udp_shutdown;
    // link_ended runs only when disconnect returns true.
    if (link_.disconnect(_pp, _send, shutdown, code)) link_ended();
}

void _ovra_proxy_object_information::link_ended() {
    history_t old;
    {
        std::lock_guard<std::mutex> lock(information_mutex_);
        // The history is swapped out under the mutex and cleared after the mutex is released, so
        // its entries are freed outside information_mutex_.
        old.swap(history_);
        settle_membership_locked();
    }
    clear_history(old);
}

// ---------------------------------------------------------------- membership

void _ovra_proxy_object_information::settle_membership_locked() {
    // Worked case: linked over UDP to a stub on port 5000, it wants group information_group(5000,
    // code), source stub.ip and interface mct_if_. Linked over TCP, unlinked, or with a stub port
    // of 0, it wants no group.
    membership wanted;
    bool want = false;
    if (link_.is_linked() && !tcp_confirm_) {
        const ovra_addr_t stub = _pp->current_stub_addr();
        if (stub.port != 0) {
            wanted.group = information_group(stub.port, code);
            wanted.interface_ip = mct_if_;
            wanted.source = stub.ip;
            wanted.port = stub.port;
            want = true;
        }
    }
    // A held membership that differs in any field from the wanted one, or that is not wanted at
    // all, is left first, so the join below sees joined_ false.
    if (joined_ && !(want && joined_to_ == wanted)) leave_locked();
    if (want && !joined_) {
        add_membership(wanted.group, wanted.interface_ip, wanted.source, wanted.port);
        // joined_to_ keeps the exact arguments, so leave_locked drops the same membership.
        joined_to_ = wanted;
        joined_ = true;
    }
}

void _ovra_proxy_object_information::leave_locked() {
    // Does nothing when no group is held, so the destructor and settle can call it
    // unconditionally.
    if (!joined_) return;
    drop_membership(joined_to_.group, joined_to_.interface_ip, joined_to_.source, joined_to_.port);
    joined_ = false;
}

// ---------------------------------------------------------------- updates

// Updates of the other kind than the link's are dropped, and so is anything
// that arrives while unlinked.
void _ovra_proxy_object_information::adapter_sync(Token token, Dispatch_lock& lock) {
    // The kind is checked without the mutex, but the link state is checked again under it, so an
    // update that loses the race with link_ended is not recorded into the emptied history.
    const msg_t expected = tcp_confirm_ ? msg_t::information_tcp : msg_t::information_udp;
    if (token.get_header_packet()->header.type != expected) return;
    {
        std::lock_guard<std::mutex> held(information_mutex_);
        if (!link_.is_linked()) return;
        // history_size_ is read here under the same mutex that set_history_size writes it under.
        record_history(history_, token, history_size_);
    }
    // on_sync is reached only after information_mutex_ is released.
    if (use_on_sync_) sync(token, lock);
}

void _ovra_proxy_object_information::sync(Token token, Dispatch_lock& lock) {
    const received_update u = view_of(token);
    // The view is taken while the processor lock is held, and only on_sync runs with it released.
    lock.unlocked([&] { mp->on_sync(u.model, u.elapsed, u.limit, u.data, u.size); });
}

// ---------------------------------------------------------------- history

void _ovra_proxy_object_information::set_history_size(std::size_t size) {
    std::lock_guard<std::mutex> lock(information_mutex_);
    history_size_ = size;
}

letter_case_t _ovra_proxy_object_information::see_history(std::size_t count) {
    Processor_read_lock lock;
    // Returns null when the proxy is not started, or when it is started but not linked.
    if (!lock.holds() || !_pp->is_created()) return nullptr;
    std::lock_guard<std::mutex> held(information_mutex_);
    if (!link_.is_linked()) return nullptr;
    return Ovra35::see_history(history_, count);
}

ovra_err_t _ovra_proxy_object_information::read(void* data, pksize_t* size) {
    {
        Processor_read_lock lock;
        if (!lock.holds() || !_pp->is_created()) return OVRA_ERR_IS_NOT_CREATED_;
    }
    // The read lock is let go before see_history, which takes it again itself; see_history(1)
    // gives the newest update, or null.
    return read_newest(see_history(1), data, size);
}

}  // namespace Ovra35
