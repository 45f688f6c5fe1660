// The proxy's dispatch: every message the processor routes to the proxy, and
// the connection notices of the relay.
#include "../../INet_Relay/inet_relay.h"
#include "../../const.h"
#include "../Common/link_end_behind.h"
#include "Broadcast/_ovra_proxy_object_broadcast.h"
#include "Command/_ovra_proxy_object_command.h"
#include "Event/_ovra_proxy_object_event.h"
#include "Information/_ovra_proxy_object_information.h"
#include "_ovra_proxy_object.h"

namespace Ovra35 {

namespace {
msg_code_t code_of(Token t) { return t.get_header_packet()->header.code; }

// The stub's unlink notice, or the loss of the connection, ends a link
// behind the messages of that link that came before it
// (link_end_behind.h).
struct link_end {
    template <class Kind>
    void operator()(Kind& kind, Token notice, Dispatch_lock& lock) const {
        kind.adapter_disconnect(notice, lock);
    }
};
}  // namespace

// As on the stub side: the dispatch holds a running entry of the proxy from
// start to end, and a proxy that is stopped, or whose stop is pending, takes
// no message. Codes the proxy does not have are dropped.
bool _ovra_proxy_object::adapter_proxy(Token token, Dispatch_lock& lock) {
    return run_dispatch(
        life_, lock, [&](running& entry) { dispatch(token, lock, entry); }, [this] { destroy_now(); });
}

void _ovra_proxy_object::dispatch(Token token, Dispatch_lock& lock, running& entry) {
    const Packet* p = token.get_header_packet();
    if (!p) return;
    const msg_code_t code = p->header.code;
    switch (p->header.type) {
        case msg_t::broadcast:
            with_kind(broadcasts, code, entry, [&](auto* k) { k->adapter_broadcast(token, lock); });
            break;
        case msg_t::event_disconnect:
            end_link_behind(*this, events, code, OVRA_TRANSACTION_EVENT_, token, entry, lock, link_end{});
            break;
        case msg_t::event:
            with_kind(events, code, entry, [&](auto* k) { k->adapter_event(token, lock); });
            break;
        case msg_t::command_disconnect:
            end_link_behind(*this, commands, code, OVRA_TRANSACTION_COMMAND_, token, entry, lock, link_end{});
            break;
        case msg_t::information_tcp_disconnect:
        case msg_t::information_udp_disconnect:
            end_link_behind(*this, informations, code, OVRA_TRANSACTION_INFORMATION_, token, entry, lock, link_end{});
            break;
        case msg_t::information_tcp:
        case msg_t::information_udp:
            with_kind(informations, code, entry, [&](auto* k) { k->adapter_sync(token, lock); });
            break;
        case msg_t::ctrl:
            adapter_ctrl(token, lock, entry);
            break;
        default:
            break;  // nothing a proxy handles
    }
}

// Messages routed to a proxy are processed in parallel, so a connect notice
// and the loss notice that follows it may reach two workers at once and in
// either order. The notices of one proxy are therefore queued here and
// handled one at a time, callbacks included; and whether a notice still
// matters is decided from the connection it names (its gate port) and the
// relay's current connection, not from the order of arrival.
void _ovra_proxy_object::adapter_ctrl(Token token, Dispatch_lock& lock, running& entry) {
    const msg_code_t code = code_of(token);
    if (code != c_mccr_tcp_connected_to_server && code != c_mccr_tcp_disconnected_from_server) return;
    {
        std::lock_guard<std::mutex> guard(notice_mutex_);
        notices_.push_back(token);  // may throw: the reference is added once it is in
        safe_add_ref_token(token);
        if (notice_draining_) return;  // the draining worker takes it
        notice_draining_ = true;
    }
    drain_notices(lock, entry);
}

// The drainer hands the notices on, still draining, when the loss of a
// connection waits for ends of its links behind messages: the last of those
// ends tells on_disconnect and drains on (departed).
void _ovra_proxy_object::drain_notices(Dispatch_lock& lock, running& entry) {
    for (;;) {
        Token next;
        {
            std::lock_guard<std::mutex> guard(notice_mutex_);
            if (notices_.empty()) {
                notice_draining_ = false;
                return;
            }
            next = notices_.front();
            notices_.pop_front();
        }
        Token_guard hold(next);
        try {
            if (handle_notice(next, lock, entry)) return;
        } catch (...) {
            std::lock_guard<std::mutex> guard(notice_mutex_);
            notice_draining_ = false;
            throw;
        }
    }
}

bool _ovra_proxy_object::handle_notice(Token notice, Dispatch_lock& lock, running& entry) {
    const Packet* p = notice.get_header_packet();
    // A notice of an earlier start, or one that arrives after a stop.
    if (!is_created() || p->get_src_addr() != stub_addr) return false;
    if (p->header.code == c_mccr_tcp_connected_to_server) {
        adapter_object_create(notice, lock);
        return false;
    }
    return adapter_object_destroy(notice, lock, entry);
}

// The connection named by the notice (its gate port) counts only while the
// relay still holds it as the established connection to the stub: a connect
// notice handled after the connection was lost again is stale.
void _ovra_proxy_object::adapter_object_create(Token notice, Dispatch_lock& lock) {
    const Packet* p = notice.get_header_packet();
    const ovra_addr_t proxy = p->get_dst_addr();
    if (get_gate_port_of_local(stub_addr) != proxy.port) return;
    if (live_state) {
        ovra_addr_t current;
        {
            std::lock_guard<std::mutex> guard(addr_mutex_);
            current = proxy_addr;
        }
        if (current.port == proxy.port) return;  // this connection was announced already
        // The loss of the earlier connection was never reported (its notice
        // was refused). It is reported first, as a notice of its own queued
        // before this one, which comes again after it (and after its
        // on_disconnect). The allocation may wait for memory: not under the
        // lock.
        Token_guard loss(Token{});
        lock.unlocked([&] { loss.get().alloc_header_force(); });
        Packet* lp = loss.get().get_header_packet();
        *lp = *p;
        lp->set_dst_port(current.port);
        lp->set_tcp_disconnected_from_server();
        lp->header.error = OVRA_ERR_DISCONNECTED_TCP_;
        std::lock_guard<std::mutex> guard(notice_mutex_);
        notices_.push_front(notice);  // may throw: each reference is added once it is in
        safe_add_ref_token(notice);
        notices_.push_front(loss.get());
        loss.release();
        return;
    }
    set_live(true, &proxy);
    lock.unlocked([this] { pp->on_connect(); });
}

// Only the loss of the connection the proxy counts as its own matters.
bool _ovra_proxy_object::adapter_object_destroy(Token notice, Dispatch_lock& lock, running& entry) {
    if (!live_state) return false;
    {
        std::lock_guard<std::mutex> guard(addr_mutex_);
        if (proxy_addr.port != notice.get_header_packet()->get_dst_port()) return false;
    }
    return lose_connection(notice, lock, entry);
}

// The kinds are told first (events, information, commands, each in code
// order), each once the messages of its link that came before the loss are
// done, then the application's on_disconnect. True when some of those ends
// wait behind messages: the notices wait too, and the last end goes on with
// them (departed).
bool _ovra_proxy_object::lose_connection(Token notice, Dispatch_lock& lock, running& entry) {
    set_live(false, nullptr);
    std::uint64_t start;
    {
        std::lock_guard<std::mutex> guard(notice_mutex_);
        start = notice_start_;
    }
    auto departure = std::make_shared<links_departure>(
        [this, start](Dispatch_lock& held, running& in) { departed(start, held, in); });
    end_links_behind(*this, events, OVRA_TRANSACTION_EVENT_, notice, entry, lock, link_end{}, departure);
    end_links_behind(*this, informations, OVRA_TRANSACTION_INFORMATION_, notice, entry, lock, link_end{},
                     departure);
    end_links_behind(*this, commands, OVRA_TRANSACTION_COMMAND_, notice, entry, lock, link_end{}, departure);
    {
        // Set before the count goes: the last end may run at once.
        std::lock_guard<std::mutex> guard(notice_mutex_);
        notices_held_ = true;
    }
    if (!departure->release()) return true;
    {
        std::lock_guard<std::mutex> guard(notice_mutex_);
        notices_held_ = false;
    }
    lock.unlocked([this] { pp->on_disconnect(); });
    return false;
}

// The last end of a lost connection's links that waited behind messages:
// on_disconnect, then the notices that came meanwhile. Nothing when the
// proxy has been started again since (its stop dropped the wait).
void _ovra_proxy_object::departed(std::uint64_t start, Dispatch_lock& lock, running& entry) {
    auto holds = [&] {
        std::lock_guard<std::mutex> guard(notice_mutex_);
        return notices_held_ && notice_start_ == start;
    };
    if (!holds()) return;
    lock.unlocked([this] { pp->on_disconnect(); });
    {
        std::lock_guard<std::mutex> guard(notice_mutex_);
        if (!notices_held_ || notice_start_ != start) return;
        notices_held_ = false;
    }
    drain_notices(lock, entry);
}

}  // namespace Ovra35
