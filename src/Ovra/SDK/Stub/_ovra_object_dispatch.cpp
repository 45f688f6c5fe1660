// The stub's dispatch: every message the processor routes to the stub.
#include "../../const.h"
#include "../Common/link_end_behind.h"
#include "Call/_ovra_object_call.h"
#include "Command/_ovra_object_command.h"
#include "Event/_ovra_object_event.h"
#include "Information/_ovra_object_information.h"
#include "Signal/_ovra_object_signal.h"
#include "_ovra_object.h"

namespace Ovra35 {

// Two messages with the same number, type and interface code in a row from
// the same sender are one message delivered twice. The sender is its address
// and port: two proxy processes of one host count their numbers apart, and
// their first requests often carry the same number.
bool _ovra_object::is_duplicate(const Packet& p) {
    const Header& h = p.header;
    std::lock_guard<std::mutex> lock(last_seq_num_mutex);
    if (h.num != 0 && h.num == last_seq_num && p.src_ip == last_ip && p.src_port == last_port &&
        h.type == last_transaction && h.code == last_code)
        return true;
    last_ip = p.src_ip;
    last_port = p.src_port;
    last_seq_num = h.num;
    last_transaction = h.type;
    last_code = h.code;
    return false;
}

// The dispatch holds a running entry of the stub from start to end, so that
// a stop or destruction elsewhere waits for it; a stub that is stopped, or
// whose stop is pending, takes no message.
bool _ovra_object::adapter_stub(Token token, Dispatch_lock& lock) {
    return run_dispatch(
        life_, lock, [&](running& entry) { dispatch(token, lock, entry); }, [this] { destroy_now(); });
}

namespace {
msg_code_t code_of(Token t) { return t.get_header_packet()->header.code; }

// A proxy's unlink request ends its link behind the messages it sent before
// it (link_end_behind.h).
struct unlink_request {
    template <class Kind>
    void operator()(Kind& kind, Token request, Dispatch_lock& lock) const {
        kind.adapter_shutdown(request, lock);
    }
};

// The loss of a proxy's connection ends each of its links behind the
// messages that came over that connection.
struct connection_loss {
    ovra_addr_t proxy;
    template <class Kind>
    void operator()(Kind& kind, Token notice, Dispatch_lock& lock) const {
        kind.adapter_shutdown(proxy, notice, lock);
    }
};
}  // namespace

// Requests for a code the stub does not have are answered; cancels,
// shutdowns and command updates for such a code are dropped.
void _ovra_object::dispatch(Token token, Dispatch_lock& lock, running& entry) {
    const Packet* p = token.get_header_packet();
    if (!p || is_duplicate(*p)) return;
    const msg_code_t code = p->header.code;
    auto request = [&](bool found) {
        if (!found) adapter_err_return(token, lock);
    };
    switch (p->header.type) {
        case msg_t::signal:
            request(with_kind(signals, code, entry, [&](auto* k) { k->adapter_signal(token, lock); }));
            break;
        case msg_t::signal_cancel:
            with_kind(signals, code, entry, [&](auto* k) { k->adapter_signal_cancel(token, lock); });
            break;
        case msg_t::call:
            request(with_kind(calls, code, entry, [&](auto* k) { k->adapter_call(token, lock); }));
            break;
        case msg_t::call_cancel:
            with_kind(calls, code, entry, [&](auto* k) { k->adapter_call_cancel(token, lock); });
            break;
        case msg_t::event_connect:
            request(with_kind(events, code, entry, [&](auto* k) { k->adapter_connect(token, lock); }));
            break;
        case msg_t::event_shutdown:
            end_link_behind(*this, events, code, OVRA_TRANSACTION_EVENT_, token, entry, lock, unlink_request{});
            break;
        case msg_t::command_connect:
            request(with_kind(commands, code, entry, [&](auto* k) { k->adapter_connect(token, lock); }));
            break;
        case msg_t::command_shutdown:
            end_link_behind(*this, commands, code, OVRA_TRANSACTION_COMMAND_, token, entry, lock, unlink_request{});
            break;
        case msg_t::command_tcp:
        case msg_t::command_udp:
            with_kind(commands, code, entry, [&](auto* k) { k->adapter_sync(token, lock); });
            break;
        case msg_t::information_tcp_connect:
        case msg_t::information_udp_connect:
            request(with_kind(informations, code, entry, [&](auto* k) { k->adapter_connect(token, lock); }));
            break;
        case msg_t::information_tcp_shutdown:
        case msg_t::information_udp_shutdown:
            end_link_behind(*this, informations, code, OVRA_TRANSACTION_INFORMATION_, token, entry, lock,
                            unlink_request{});
            break;
        case msg_t::ctrl:
            adapter_ctrl(token, lock, entry);
            break;
        default:
            break;  // nothing a stub handles
    }
}

void _ovra_object::adapter_err_return(Token token, Dispatch_lock& lock) {
    lock.unlocked([&] { reply_error(token, OVRA_ERR_NOT_SUPPORT_CODE_); });
}

// Only the relay's control messages with a connection code are notices.
void _ovra_object::adapter_ctrl(Token token, Dispatch_lock& lock, running& entry) {
    switch (code_of(token)) {
        case c_mccr_tcp_connected_from_client: adapter_tcp_connected_from_client(token, lock); break;
        case c_mccr_tcp_disconnected_from_client: adapter_tcp_disconnected_from_client(token, lock, entry); break;
        default: break;
    }
}

void _ovra_object::adapter_tcp_connected_from_client(Token token, Dispatch_lock& lock) {
    const ovra_addr_t proxy = token.get_header_packet()->get_src_addr();
    {
        std::lock_guard<std::mutex> guard(notice_mutex_);
        // Its loss was handed over first: the connection is over already.
        if (lost_early_.erase(proxy) != 0) return;
        connected_proxies_.insert(proxy);
    }
    lock.unlocked([&] { op->on_connect(proxy); });
}

// The kinds unlink the proxy first (each calls its own on_unlink), then the
// stub hears on_disconnect, but only for a proxy it has heard on_connect of.
// A kind whose queue still holds messages of that proxy unlinks it behind
// them; on_disconnect then waits for the last of those ends (links_departure),
// so that nothing of the proxy reaches the stub after it.
void _ovra_object::adapter_tcp_disconnected_from_client(Token token, Dispatch_lock& lock, running& entry) {
    const ovra_addr_t proxy = token.get_header_packet()->get_src_addr();
    // Counted before any kind hears of it: a link request of this proxy
    // still in flight must not record its link afterwards.
    loss_log_.lost(proxy);
    bool heard;
    {
        std::lock_guard<std::mutex> guard(notice_mutex_);
        heard = connected_proxies_.erase(proxy) != 0;
        if (!heard) lost_early_.insert(proxy);
    }
    std::shared_ptr<links_departure> departure;
    if (heard)
        departure = std::make_shared<links_departure>([this, proxy](Dispatch_lock& held, running&) {
            held.unlocked([&] { op->on_disconnect(proxy); });
        });
    const connection_loss loss{proxy};
    end_links_behind(*this, events, OVRA_TRANSACTION_EVENT_, token, entry, lock, loss, departure);
    end_links_behind(*this, commands, OVRA_TRANSACTION_COMMAND_, token, entry, lock, loss, departure);
    end_links_behind(*this, informations, OVRA_TRANSACTION_INFORMATION_, token, entry, lock, loss, departure);
    if (departure && departure->release()) departure->after(lock, entry);
}

}  // namespace Ovra35
