// The stub's dispatch: every message the processor routes to the stub.
#include "../../const.h"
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

void _ovra_object::adapter_stub(Token token) {
    dispatch_gate_scope inside(gate_);
    const Packet* p = token.get_header_packet();
    if (!p || is_duplicate(*p)) return;
    switch (p->header.type) {
        case msg_t::signal: adapter_signal(token); break;
        case msg_t::signal_cancel: adapter_signal_cancel(token); break;
        case msg_t::call: adapter_call(token); break;
        case msg_t::call_cancel: adapter_call_cancel(token); break;
        case msg_t::event_connect: adapter_event_connect(token); break;
        case msg_t::event_shutdown: adapter_event_shutdown(token); break;
        case msg_t::command_connect: adapter_command_connect(token); break;
        case msg_t::command_shutdown: adapter_command_shutdown(token); break;
        case msg_t::command_tcp:
        case msg_t::command_udp: adapter_command_sync(token); break;
        case msg_t::information_tcp_connect:
        case msg_t::information_udp_connect: adapter_information_connect(token); break;
        case msg_t::information_tcp_shutdown:
        case msg_t::information_udp_shutdown: adapter_information_shutdown(token); break;
        case msg_t::ctrl: adapter_ctrl(token); break;
        default: break;  // nothing a stub handles
    }
}

namespace {
msg_code_t code_of(Token t) { return t.get_header_packet()->header.code; }
}  // namespace

void _ovra_object::adapter_call(Token token) {
    if (auto* k = calls.find(code_of(token))) k->adapter_call(token);
    else adapter_err_return(token);
}

void _ovra_object::adapter_call_cancel(Token token) {
    if (auto* k = calls.find(code_of(token))) k->adapter_call_cancel(token);
}

void _ovra_object::adapter_signal(Token token) {
    if (auto* k = signals.find(code_of(token))) k->adapter_signal(token);
    else adapter_err_return(token);
}

void _ovra_object::adapter_signal_cancel(Token token) {
    if (auto* k = signals.find(code_of(token))) k->adapter_signal_cancel(token);
}

void _ovra_object::adapter_event_connect(Token token) {
    if (auto* k = events.find(code_of(token))) k->adapter_connect(token);
    else adapter_err_return(token);
}

void _ovra_object::adapter_event_shutdown(Token token) {
    if (auto* k = events.find(code_of(token))) k->adapter_shutdown(token);
}

void _ovra_object::adapter_command_connect(Token token) {
    if (auto* k = commands.find(code_of(token))) k->adapter_connect(token);
    else adapter_err_return(token);
}

void _ovra_object::adapter_command_shutdown(Token token) {
    if (auto* k = commands.find(code_of(token))) k->adapter_shutdown(token);
}

void _ovra_object::adapter_command_sync(Token token) {
    if (auto* k = commands.find(code_of(token))) k->adapter_sync(token);
}

void _ovra_object::adapter_information_connect(Token token) {
    if (auto* k = informations.find(code_of(token))) k->adapter_connect(token);
    else adapter_err_return(token);
}

void _ovra_object::adapter_information_shutdown(Token token) {
    if (auto* k = informations.find(code_of(token))) k->adapter_shutdown(token);
}

void _ovra_object::adapter_err_return(Token token) { reply_error(token, OVRA_ERR_NOT_SUPPORT_CODE_); }

// Only the relay's control messages with a connection code are notices.
void _ovra_object::adapter_ctrl(Token token) {
    switch (code_of(token)) {
        case c_mccr_tcp_connected_from_client: adapter_tcp_connected_from_client(token); break;
        case c_mccr_tcp_disconnected_from_client: adapter_tcp_disconnected_from_client(token); break;
        default: break;
    }
}

void _ovra_object::adapter_tcp_connected_from_client(Token token) {
    const ovra_addr_t proxy = token.get_header_packet()->get_src_addr();
    {
        std::lock_guard<std::mutex> lock(notice_mutex_);
        connected_proxies_.insert(proxy);
    }
    Processor_read_unlock unlock;
    op->on_connect(proxy);
}

// The kinds unlink the proxy first (each calls its own on_unlink), then the
// stub hears on_disconnect, but only for a proxy it has heard on_connect of.
void _ovra_object::adapter_tcp_disconnected_from_client(Token token) {
    const ovra_addr_t proxy = token.get_header_packet()->get_src_addr();
    // Counted before any kind hears of it: a link request of this proxy
    // still in flight must not record its link afterwards.
    loss_log_.lost(proxy);
    for (auto& e : events.snapshot())
        if (events.is_entered(e.first, e.second)) e.second->adapter_shutdown(proxy, token);
    for (auto& e : commands.snapshot())
        if (commands.is_entered(e.first, e.second)) e.second->adapter_shutdown(proxy, token);
    for (auto& e : informations.snapshot())
        if (informations.is_entered(e.first, e.second)) e.second->adapter_shutdown(proxy, token);
    {
        std::lock_guard<std::mutex> lock(notice_mutex_);
        if (connected_proxies_.erase(proxy) == 0) return;
    }
    Processor_read_unlock unlock;
    op->on_disconnect(proxy);
}

}  // namespace Ovra35
