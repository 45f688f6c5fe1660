/*
 * Hidden implementation of a proxy. create registers it with the processor at a stub address and
 * marks the lifecycle started. destroy asks the lifecycle for a stop step and either defers the
 * stop or tears down through destroy_now. destroy_now unregisters the proxy, disconnects event,
 * command and information kinds, and clears the stub address. Kinds enter and leave the tables
 * through add_ and del_ methods. send stamps the stub address into the header and passes the token
 * to the TCP client, and send_notice builds header-only messages that travel the same way.
 */
#include "_ovra_proxy_object.h"

#include <limits>

#include "../../INet_Relay/inet_relay.h"
#include "Broadcast/_ovra_proxy_object_broadcast.h"
#include "Call/_ovra_proxy_object_call.h"
#include "Command/_ovra_proxy_object_command.h"
#include "Event/_ovra_proxy_object_event.h"
#include "Information/_ovra_proxy_object_information.h"
#include "Signal/_ovra_proxy_object_signal.h"

namespace Ovra35 {

_ovra_proxy_object::_ovra_proxy_object(ovra_proxy_object* pp_) : pp(pp_) {}

// The notices still queued hold references of their own.
_ovra_proxy_object::~_ovra_proxy_object() {
    for (Token& t : notices_) t.free();
}

// ---------------------------------------------------------------- start/stop

ovra_err_t _ovra_proxy_object::create(ovra_addr_t stub) {
    // A second create on a started proxy is refused.
    if (life_.is_started()) return OVRA_ERR_ALREADY_CREATED_;
    if (life_.current() == object_lifecycle::state::destroyed) return OVRA_ERR_IS_NOT_CREATED_;  // a copy outlived it
    // A stop still pending is completed first, so that it cannot tear down
    // the new registration later.
    destroy_now();
    Ovra_processor* processor = gp_processor;  // the caller's write lock keeps it
    if (!processor) return OVRA_ERR_NOT_INITIALIZE_;
    // Registration comes before any field is touched, so a failure here leaves the object as it
    // was.
    const ovra_err_t r = processor->create_proxy(stub, this);
    if (r != OVRA_ERR_NONE_) return r;
    {
        std::lock_guard<std::mutex> lock(addr_mutex_);
        // Written under addr_mutex_ because send, get_address and current_stub_addr read it under
        // that lock from any thread.
        stub_addr = stub;
    }
    {
        // A loss whose links' ends the stop dropped still holds the notices
        // of the earlier start: nobody drains them any more.
        std::lock_guard<std::mutex> lock(notice_mutex_);
        if (notices_held_) {
            notices_held_ = false;
            // No worker drains held notices, so the draining flag is cleared with them.
            notice_draining_ = false;
            // A departed callback still pending from the earlier start compares against this
            // counter, finds a different number and does nothing.
            ++notice_start_;
            for (Token& t : notices_) t.free();
            notices_.clear();
        }
    }
    // Set last, so handle_notice, which checks is_created, ignores notices until the address and
    // notice state are ready.
    life_.set_started();
    return OVRA_ERR_NONE_;
}

ovra_err_t _ovra_proxy_object::destroy() {
    ovra_err_t r = OVRA_ERR_IS_NOT_CREATED_;
    // defer and tear_down both report success. complete tears down but keeps the not-created
    // result. Any other step does nothing and returns that error.
    switch (life_.begin_stop()) {
        case object_lifecycle::stop_step::defer:
            r = OVRA_ERR_NONE_;
            break;
        case object_lifecycle::stop_step::tear_down:
            destroy_now();
            r = OVRA_ERR_NONE_;
            break;
        case object_lifecycle::stop_step::complete:
            destroy_now();
            break;
        default:
            break;
    }
    // Runs in every case, so get_address fails after destroy even while the stop is deferred.
    set_live(false, nullptr);
    return r;
}

void _ovra_proxy_object::destroy_now() {
    // create calls this unconditionally and relies on this check to skip a tear-down the lifecycle
    // does not need.
    if (!life_.needs_tear_down()) return;
    if (Ovra_processor* processor = gp_processor) processor->destroy_proxy(stub_addr);
    // Only events, commands and informations are disconnected here. Commands also discard their
    // sync data.
    for (auto& e : events.snapshot()) e.second->disconnect(false);
    for (auto& e : commands.snapshot()) {
        e.second->disconnect(false);
        e.second->discard_sync_data();
    }
    for (auto& e : informations.snapshot()) e.second->disconnect(false);
    {
        std::lock_guard<std::mutex> lock(addr_mutex_);
        // The address and live_state change under one lock, so with_current_connection and
        // get_address see both change together.
        stub_addr = ovra_addr_t{};
        live_state = false;
    }
    life_.set_stopped();
}

void _ovra_proxy_object::set_live(bool live, const ovra_addr_t* proxy) {
    std::lock_guard<std::mutex> lock(addr_mutex_);
    // A null proxy keeps the previous proxy_addr, and only live_state changes.
    if (proxy) proxy_addr = *proxy;
    live_state = live;
}

ovra_err_t _ovra_proxy_object::get_address(ovra_addr_t* proxy, ovra_addr_t* stub) {
    std::lock_guard<std::mutex> lock(addr_mutex_);
    // A started proxy with no announced connection, or one whose connection was lost, reports no
    // address.
    if (!live_state) return OVRA_ERR_OBJECT_IS_NOT_EXIST_;
    if (proxy) *proxy = proxy_addr;
    if (stub) *stub = stub_addr;
    return OVRA_ERR_NONE_;
}

Msg_num _ovra_proxy_object::get_msg_num() {
    std::lock_guard<std::mutex> lock(seq_num_mutex);
    // The counter starts at 0 and is incremented before it is returned, so the first number handed
    // out is 1.
    return ++seq_num;  // 16 bits: 65535 is followed by 0
}

// ---------------------------------------------------------------- kind tables

void _ovra_proxy_object::add_call(msg_code_t c, _ovra_proxy_object_call* k) { enter_kind(calls, c, k); }
void _ovra_proxy_object::add_signal(msg_code_t c, _ovra_proxy_object_signal* k) { enter_kind(signals, c, k); }
void _ovra_proxy_object::add_event(msg_code_t c, _ovra_proxy_object_event* k) { enter_kind(events, c, k); }
void _ovra_proxy_object::add_information(msg_code_t c, _ovra_proxy_object_information* k) {
    enter_kind(informations, c, k);
}
void _ovra_proxy_object::add_command(msg_code_t c, _ovra_proxy_object_command* k) { enter_kind(commands, c, k); }
void _ovra_proxy_object::add_broadcast(msg_code_t c, _ovra_proxy_object_broadcast* k) {
    enter_kind(broadcasts, c, k);
}
void _ovra_proxy_object::del_call(msg_code_t c, const _ovra_proxy_object_call* k) {
    remove_kind(calls, c, k, life_);
}
void _ovra_proxy_object::del_signal(msg_code_t c, const _ovra_proxy_object_signal* k) {
    remove_kind(signals, c, k, life_);
}
void _ovra_proxy_object::del_event(msg_code_t c, const _ovra_proxy_object_event* k) {
    remove_kind(events, c, k, life_);
}
void _ovra_proxy_object::del_information(msg_code_t c, const _ovra_proxy_object_information* k) {
    remove_kind(informations, c, k, life_);
}
void _ovra_proxy_object::del_command(msg_code_t c, const _ovra_proxy_object_command* k) {
    remove_kind(commands, c, k, life_);
}
void _ovra_proxy_object::del_broadcast(msg_code_t c, const _ovra_proxy_object_broadcast* k) {
    remove_kind(broadcasts, c, k, life_);
}

// ---------------------------------------------------------------- sending

// The relay puts the connection's gate port into gport.
ovra_err_t _ovra_proxy_object::send(Token token) {
    Packet* p = token.get_header_packet();
    // Without a header nothing is sent, and the token stays with the caller.
    if (!p) return OVRA_ERR_UNKNOWN_;
    ovra_addr_t stub;
    {
        std::lock_guard<std::mutex> lock(addr_mutex_);
        // Copied under the lock so that a concurrent destroy_now cannot change it mid-read. The
        // copy is used for the send.
        stub = stub_addr;
    }
    // The source is the local host with port 0.
    p->set_to_stub(ovra_addr_t{OVRA_LOCAL_HOST_, 0}, stub);
    return send_tcp_client(stub, token, p);
}

void _ovra_proxy_object::send_notice(msg_t type, Msg_num num, msg_code_t code, ovra_err_t error) {
    // The guard frees the message on every path except a successful send, where release hands it
    // to the relay.
    Token_guard message(Token{});
    message.get().alloc_header_force();
    Packet* packet = message.get().get_header_packet();
    // The largest limit encodes as the infinite time: a notice never expires.
    packet->initialize_packet(OVRA_LOCAL_HOST_, qs_clock(), std::numeric_limits<double>::max());
    packet->initialize_header(0, num, type, code, error);
    if (send(message.get()) == OVRA_ERR_NONE_) message.release();
}

}  // namespace Ovra35
