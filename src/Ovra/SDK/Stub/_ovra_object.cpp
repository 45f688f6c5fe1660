/*
 * Starts and stops the stub, makes its addresses serial for the processor, keeps the per-kind
 * tables, numbers outgoing messages and sends replies and stub-originated messages. create
 * registers the stub under the caller's write lock, records its port, then calls regist. destroy
 * lets the lifecycle choose between tearing down now, later or not at all. destroy_now undoes
 * create: it leaves the processor, unlinks the proxies of the linking kinds, returns the serial
 * addresses to parallel processing and forgets the connection notices. Hidden kind objects enter
 * and leave the tables through add_* and del_*.
 */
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

_ovra_object::_ovra_object(ovra_object* op_) : op(op_) {}

_ovra_object::~_ovra_object() = default;

// ---------------------------------------------------------------- start/stop

ovra_err_t _ovra_object::create(const char* name, port_t* port_) {
    if (life_.is_started()) return OVRA_ERR_ALREADY_CREATED_;
    if (life_.current() == object_lifecycle::state::destroyed) return OVRA_ERR_IS_NOT_CREATED_;  // a copy outlived it
    // A stop still pending is completed first, so that it cannot later tear
    // down the registration made here.
    destroy_now();
    Ovra_processor* processor = gp_processor;  // the caller's write lock keeps it
    if (!processor) return OVRA_ERR_NOT_INITIALIZE_;

    // With no port given, 0 goes to create_stub, which may write the port it picked into chosen.
    port_t chosen = port_ ? *port_ : 0;
    const ovra_err_t r = processor->create_stub(name, &chosen, this);
    if (r != OVRA_ERR_NONE_) return r;
    // On failure neither the caller's port nor the stub's own port is touched.
    if (port_) *port_ = chosen;
    port = chosen;
    // regist builds its addresses from port, so port must be set before it runs.
    regist();
    life_.set_started();
    return OVRA_ERR_NONE_;
}

ovra_err_t _ovra_object::destroy() {
    // On defer nothing is torn down here; the running dispatch calls destroy_now when it ends.
    switch (life_.begin_stop()) {
        case object_lifecycle::stop_step::defer:
            return OVRA_ERR_NONE_;
        case object_lifecycle::stop_step::tear_down:
            destroy_now();
            return OVRA_ERR_NONE_;
        case object_lifecycle::stop_step::complete:
            destroy_now();
            // A pending tear-down is finished, but the caller is still told the stub was not
            // created.
            return OVRA_ERR_IS_NOT_CREATED_;
        default:
            return OVRA_ERR_IS_NOT_CREATED_;
    }
}

void _ovra_object::destroy_now() {
    // Returns at once unless the lifecycle reports that a tear-down is due, so repeated calls do
    // nothing more.
    if (!life_.needs_tear_down()) return;
    // At library finalize there is no processor, but the rest of the tear-down still runs.
    if (Ovra_processor* processor = gp_processor) processor->destroy_stub(port);
    // Only events, commands and informations are unlinked; calls, signals and broadcasts are left
    // as they are.
    for (auto& e : events.snapshot()) e.second->disconnect_all_client_object(false);
    for (auto& e : commands.snapshot()) e.second->disconnect_all_client_object(false);
    for (auto& e : informations.snapshot()) {
        e.second->disconnect_all_client_object(false);
        e.second->discard_sync_data();
    }
    unregist();
    {
        std::lock_guard<std::mutex> lock(notice_mutex_);
        // Forgetting the notices means a disconnect that arrives after a restart finds no connect
        // to pair with, so on_disconnect is not called for it.
        connected_proxies_.clear();
        lost_early_.clear();
    }
    port = 0;
    life_.set_stopped();
}

// Every interface of the stub handles its messages one at a time, different
// interfaces in parallel. The four connection notices share one queue, so
// that a proxy's disconnect is never handled before its connect.
void _ovra_object::regist() {
    // Cleared first so that the list holds only the addresses of this registration, which is what
    // unregist undoes.
    serial_addresses.clear();
    Ovra_processor* processor = gp_processor;
    // With no processor nothing becomes serial and the list stays empty, so unregist has nothing
    // to undo.
    if (!processor) return;
    // The first notice address names the shared serial group that all four notice codes join.
    const msg_addr_t first{port, c_mccr_tcp_connected_from_client, OVRA_TRANSACTION_OBJECT_};
    for (msg_code_t c : {c_mccr_tcp_connected_from_client, c_mccr_tcp_disconnected_from_client,
                         c_mccr_tcp_connected_to_server, c_mccr_tcp_disconnected_from_server}) {
        const msg_addr_t a{port, c, OVRA_TRANSACTION_OBJECT_};
        processor->msg_processing_by_serial_group(first, a);
        serial_addresses.push_back(a);
    }
    // Each code of each kind gets its own serial queue under its kind's transaction. Only codes in
    // the tables at create time are covered; a kind added later is not made serial by this start.
    auto alone = [this, processor](const std::vector<msg_code_t>& codes, transaction_t t) {
        for (msg_code_t c : codes) {
            const msg_addr_t a{port, c, t};
            processor->msg_processing_by_serial_alone(a);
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
    if (Ovra_processor* processor = gp_processor)
        for (const msg_addr_t& a : serial_addresses) processor->msg_processing_by_parallel(a);
    serial_addresses.clear();
}

// ---------------------------------------------------------------- numbers

Msg_num _ovra_object::get_msg_num() {
    std::lock_guard<std::mutex> lock(seq_num_mutex);
    // The first number handed out after construction is 1.
    return ++seq_num;  // 16 bits: 65535 is followed by 0
}

// ---------------------------------------------------------------- kind tables

void _ovra_object::add_call(msg_code_t c, _ovra_object_call* k) { enter_kind(calls, c, k); }
void _ovra_object::add_signal(msg_code_t c, _ovra_object_signal* k) { enter_kind(signals, c, k); }
void _ovra_object::add_event(msg_code_t c, _ovra_object_event* k) { enter_kind(events, c, k); }
void _ovra_object::add_information(msg_code_t c, _ovra_object_information* k) { enter_kind(informations, c, k); }
void _ovra_object::add_command(msg_code_t c, _ovra_object_command* k) { enter_kind(commands, c, k); }
void _ovra_object::add_broadcast(msg_code_t c, _ovra_object_broadcast* k) { enter_kind(broadcasts, c, k); }
// remove_kind is given the lifecycle so that it can wait for that kind's callbacks still running.
void _ovra_object::del_call(msg_code_t c, const _ovra_object_call* k) { remove_kind(calls, c, k, life_); }
void _ovra_object::del_signal(msg_code_t c, const _ovra_object_signal* k) { remove_kind(signals, c, k, life_); }
void _ovra_object::del_event(msg_code_t c, const _ovra_object_event* k) { remove_kind(events, c, k, life_); }
void _ovra_object::del_information(msg_code_t c, const _ovra_object_information* k) { remove_kind(informations, c, k, life_); }
void _ovra_object::del_command(msg_code_t c, const _ovra_object_command* k) { remove_kind(commands, c, k, life_); }
void _ovra_object::del_broadcast(msg_code_t c, const _ovra_object_broadcast* k) { remove_kind(broadcasts, c, k, life_); }

// ---------------------------------------------------------------- sending

ovra_err_t _ovra_object::send(Token token) {
    Packet* p = token.get_header_packet();
    // A token without a header block is refused, and the token stays with the caller.
    if (!p) return OVRA_ERR_UNKNOWN_;
    // The packet's destination address chooses the proxy connection.
    return send_tcp_server(p->get_dst_addr(), token, p);
}

ovra_err_t _ovra_object::send_to_proxy(Token token, ovra_addr_t proxy, msg_t type, msg_code_t code, pksize_t size,
                                       const qs_clock_t& clock) {
    Packet* p = token.get_header_packet();
    // The largest limit encodes as the infinite time: these never expire.
    p->initialize_packet(OVRA_LOCAL_HOST_, clock, std::numeric_limits<double>::max());
    // A fresh sequence number for every message; size counts the payload only.
    p->initialize_header(size, get_msg_num(), type, code, OVRA_ERR_NONE_);
    // The source is the local host at this stub's port.
    p->set_to_proxy(proxy, ovra_addr_t{OVRA_LOCAL_HOST_, port});
    return send(token);
}

ovra_err_t _ovra_object::refused_reply_error(ovra_err_t refused) {
    return refused == OVRA_ERR_BUSY_ ? OVRA_ERR_BUSY_ : OVRA_ERR_NOT_CONNECTED_TCP_;
}

void _ovra_object::reply_error(Token request, ovra_err_t err) {
    const Packet* in = request.get_header_packet();
    if (!in) return;
    Token_guard reply(Token{});
    // A forced allocation, which may wait for memory; this is why callers must not hold the
    // processor lock.
    reply.get().alloc_header_force();
    Packet* out = reply.get().get_header_packet();
    *out = *in;
    // For a message kind that has no error reply, the guard still holds the token at return.
    if (!out->backward_error_switch(err)) return;
    // The guard gives up the token only when the relay took it.
    if (send(reply.get()) == OVRA_ERR_NONE_) reply.release();
}

}  // namespace Ovra35
