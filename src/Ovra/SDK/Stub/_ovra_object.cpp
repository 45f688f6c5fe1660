#include "_ovra_object.h"

#include <limits>

#include "../../const.h"
#include "../../INet_Relay/inet_relay.h"
#include "Broadcast/_ovra_object_broadcast.h"
#include "Call/_ovra_object_call.h"
#include "Command/_ovra_object_command.h"
#include "Event/_ovra_object_event.h"
#include "Information/_ovra_object_information.h"
#include "Signal/_ovra_object_signal.h"

namespace Ovra35 {

_ovra_object::_ovra_object(ovra_object* op_) : op(op_), destroy_thread_id(std::this_thread::get_id()) {}

_ovra_object::~_ovra_object() = default;

// ---------------------------------------------------------------- start/stop

ovra_err_t _ovra_object::create(const char* name, port_t* port_) {
    if (is_created()) return OVRA_ERR_ALREADY_CREATED_;
    // A stop deferred to the processor and not yet carried out is completed
    // now, so that it cannot later tear down the registration made here.
    if (deferred_.withdraw(this)) destroy_now();

    port_t chosen = port_ ? *port_ : 0;
    const ovra_err_t r = gp_processor->create_stub(name, &chosen, this);
    if (r != OVRA_ERR_NONE_) return r;
    if (port_) *port_ = chosen;
    port = chosen;
    regist();
    destroy_thread_id = std::thread::id();
    return OVRA_ERR_NONE_;
}

ovra_err_t _ovra_object::destroy(bool* deferred) {
    if (deferred) *deferred = false;
    if (!is_created()) return OVRA_ERR_IS_NOT_CREATED_;
    if (gp_processor && gp_processor->is_listen_thread()) {
        // Inside a callback: stopped for is_started at once; the worker
        // completes it after the current message.
        destroy_thread_id = std::this_thread::get_id();
        deferred_.defer(this);
        if (deferred) *deferred = true;
        return OVRA_ERR_NONE_;
    }
    destroy_now();
    return OVRA_ERR_NONE_;
}

void _ovra_object::destroy_force() {
    if (deferred_.take_processor_call()) destroy_now();
}

void _ovra_object::destroy_now() {
    deferred_.withdraw(this);
    if (port == 0 && !is_created()) return;  // never started, or stopped already
    if (gp_processor) gp_processor->destroy_stub(port);
    for (auto& e : events.snapshot()) e.second->disconnect_all_client_object(false);
    for (auto& e : commands.snapshot()) e.second->disconnect_all_client_object(false);
    for (auto& e : informations.snapshot()) {
        e.second->disconnect_all_client_object(false);
        e.second->discard_sync_data();
    }
    unregist();
    {
        std::lock_guard<std::mutex> lock(notice_mutex_);
        connected_proxies_.clear();
    }
    port = 0;
    destroy_thread_id = std::this_thread::get_id();
}

void _ovra_object::wait_unused() {
    gate_.wait_idle();
    deferred_.wait_released();
}

// Every interface of the stub handles its messages one at a time, different
// interfaces in parallel. The four connection notices share one queue, so
// that a proxy's disconnect is never handled before its connect.
void _ovra_object::regist() {
    serial_addresses.clear();
    if (!gp_processor) return;
    const msg_addr_t first{port, c_mccr_tcp_connected_from_client, OVRA_TRANSACTION_OBJECT_};
    for (msg_code_t c : {c_mccr_tcp_connected_from_client, c_mccr_tcp_disconnected_from_client,
                         c_mccr_tcp_connected_to_server, c_mccr_tcp_disconnected_from_server}) {
        const msg_addr_t a{port, c, OVRA_TRANSACTION_OBJECT_};
        gp_processor->msg_processing_by_serial_group(first, a);
        serial_addresses.push_back(a);
    }
    auto alone = [this](const std::vector<msg_code_t>& codes, transaction_t t) {
        for (msg_code_t c : codes) {
            const msg_addr_t a{port, c, t};
            gp_processor->msg_processing_by_serial_alone(a);
            serial_addresses.push_back(a);
        }
    };
    alone(calls.codes(), OVRA_TRANSACTION_CALL_);
    alone(signals.codes(), OVRA_TRANSACTION_SIGNAL_);
    alone(events.codes(), OVRA_TRANSACTION_EVENT_);
    alone(commands.codes(), OVRA_TRANSACTION_COMMAND_);
    alone(informations.codes(), OVRA_TRANSACTION_INFORMATION_);
}

// Back to parallel: exactly the addresses regist made serial, also those of
// kinds that have left the tables since.
void _ovra_object::unregist() {
    if (gp_processor)
        for (const msg_addr_t& a : serial_addresses) gp_processor->msg_processing_by_parallel(a);
    serial_addresses.clear();
}

// ---------------------------------------------------------------- numbers

Msg_num _ovra_object::get_msg_num() {
    std::lock_guard<std::mutex> lock(seq_num_mutex);
    return ++seq_num;  // 16 bits: 65535 is followed by 0
}

// ---------------------------------------------------------------- kind tables

void _ovra_object::add_call(msg_code_t c, _ovra_object_call* k) { enter_kind(calls, c, k); }
void _ovra_object::add_signal(msg_code_t c, _ovra_object_signal* k) { enter_kind(signals, c, k); }
void _ovra_object::add_event(msg_code_t c, _ovra_object_event* k) { enter_kind(events, c, k); }
void _ovra_object::add_information(msg_code_t c, _ovra_object_information* k) { enter_kind(informations, c, k); }
void _ovra_object::add_command(msg_code_t c, _ovra_object_command* k) { enter_kind(commands, c, k); }
void _ovra_object::add_broadcast(msg_code_t c, _ovra_object_broadcast* k) { enter_kind(broadcasts, c, k); }
void _ovra_object::del_call(msg_code_t c, const _ovra_object_call* k) { remove_kind(calls, c, k, gate_); }
void _ovra_object::del_signal(msg_code_t c, const _ovra_object_signal* k) { remove_kind(signals, c, k, gate_); }
void _ovra_object::del_event(msg_code_t c, const _ovra_object_event* k) { remove_kind(events, c, k, gate_); }
void _ovra_object::del_information(msg_code_t c, const _ovra_object_information* k) { remove_kind(informations, c, k, gate_); }
void _ovra_object::del_command(msg_code_t c, const _ovra_object_command* k) { remove_kind(commands, c, k, gate_); }
void _ovra_object::del_broadcast(msg_code_t c, const _ovra_object_broadcast* k) { remove_kind(broadcasts, c, k, gate_); }

// ---------------------------------------------------------------- sending

ovra_err_t _ovra_object::send(Token token) {
    Packet* p = token.get_header_packet();
    if (!p) return OVRA_ERR_UNKNOWN_;
    return send_tcp_server(p->get_dst_addr(), token, p);
}

ovra_err_t _ovra_object::send_to_proxy(Token token, ovra_addr_t proxy, msg_t type, msg_code_t code, pksize_t size,
                                       const qs_clock_t& clock) {
    Packet* p = token.get_header_packet();
    // The largest limit encodes as the infinite time: these never expire.
    p->initialize_packet(OVRA_LOCAL_HOST_, clock, std::numeric_limits<double>::max());
    p->initialize_header(size, get_msg_num(), type, code, OVRA_ERR_NONE_);
    p->set_to_proxy(proxy, ovra_addr_t{OVRA_LOCAL_HOST_, port});
    return send(token);
}

void _ovra_object::reply_error(Token request, ovra_err_t err) {
    const Packet* in = request.get_header_packet();
    if (!in) return;
    Token_guard reply(Token{});
    reply.get().alloc_header_force();
    Packet* out = reply.get().get_header_packet();
    *out = *in;
    if (!out->backward_error_switch(err)) return;
    if (send(reply.get()) == OVRA_ERR_NONE_) reply.release();
}

}  // namespace Ovra35
