// The hidden implementation of a stub (ovra_object): registration and the
// default serial processing, stopping (at once or deferred), the kind tables,
// sequence numbers, sending, and the dispatch of every message the processor
// routes to the stub.
//
// When it may be stopped and freed, and what a stop or the removal of a
// kind waits for: object_lifecycle.h (life_).
//
// Locks, in order: the processor lock (mutex_01; read for dispatch and
// reads, write for start, stop and the kind tables), then a kind's own mutex
// (e.g. an event's connections_mutex), then the lifecycle's mutex,
// notice_mutex_, last_seq_num_mutex, seq_num_mutex or the loss log's mutex
// (leaves, never held across a call), then the relay's and the memory's
// locks. No lock of
// the object is held across an application callback; the dispatch releases
// the processor read lock around every callback through the worker's
// Dispatch_lock, which it passes down to the kinds.
#pragma once

#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <Ovra35/ovra_object.h>

#include "../../Memory/ovra_memory.h"
#include "../../Ovra_processor/processor_adapter.h"
#include "../Common/kind_table.h"
#include "../Common/object_lifecycle.h"
#include "../Common/ovra_sdk_lock.h"
#include "proxy_loss_log.h"

namespace Ovra35 {

class _ovra_object_call;
class _ovra_object_signal;
class _ovra_object_event;
class _ovra_object_information;
class _ovra_object_command;
class _ovra_object_broadcast;

using object_calls_t = kind_table<_ovra_object_call>;
using object_signals_t = kind_table<_ovra_object_signal>;
using object_events_t = kind_table<_ovra_object_event>;
using object_informations_t = kind_table<_ovra_object_information>;
using object_commands_t = kind_table<_ovra_object_command>;
using object_broadcasts_t = kind_table<_ovra_object_broadcast>;

class _ovra_object : public Stub_adapter {
public:
    explicit _ovra_object(ovra_object* op_);
    virtual ~_ovra_object();
    _ovra_object(const _ovra_object&) = delete;
    _ovra_object& operator=(const _ovra_object&) = delete;

    // --- starting and stopping; the caller holds the processor write lock ---
    ovra_err_t create(const char* name, port_t* port);
    // The stop: 0 (also when deferred to the end of the calling callback's
    // dispatch), or OVRA_ERR_IS_NOT_CREATED_. stop_object waits afterwards.
    ovra_err_t destroy();
    // The tear-down, whatever the thread, when the stub is started or its
    // stop is pending: out of the registry, proxies unlinked, back to
    // parallel processing.
    void destroy_now();
    bool is_created() const { return life_.is_started(); }
    port_t get_port() const { return port; }
    object_lifecycle& life() { return life_; }
    const object_lifecycle& life() const { return life_; }

    // --- sequence numbers ---
    Msg_num get_msg_num();

    // --- kind tables: each takes the processor write lock. A second kind
    // with a code already entered is not entered; removing takes out only the
    // kind's own entry and then waits for callbacks of that kind still
    // running. ---
    void add_call(msg_code_t code, _ovra_object_call* kind);
    void add_signal(msg_code_t code, _ovra_object_signal* kind);
    void add_event(msg_code_t code, _ovra_object_event* kind);
    void add_information(msg_code_t code, _ovra_object_information* kind);
    void add_command(msg_code_t code, _ovra_object_command* kind);
    void add_broadcast(msg_code_t code, _ovra_object_broadcast* kind);
    void del_call(msg_code_t code, const _ovra_object_call* kind);
    void del_signal(msg_code_t code, const _ovra_object_signal* kind);
    void del_event(msg_code_t code, const _ovra_object_event* kind);
    void del_information(msg_code_t code, const _ovra_object_information* kind);
    void del_command(msg_code_t code, const _ovra_object_command* kind);
    void del_broadcast(msg_code_t code, const _ovra_object_broadcast* kind);

    // --- sending ---
    // To the proxy named by the token's destination, over its accepted
    // connection. 0: the relay took the token; otherwise it stays with the
    // caller.
    ovra_err_t send(Token token);
    // A message the stub originates to one proxy (an event, an unlink
    // notice): fills the envelope of `token`'s header block (arrival `clock`,
    // no expiry, a new sequence number, error 0, payload size `size`),
    // addresses it from the stub to `proxy` and sends it. 0: the relay took
    // the token; otherwise it stays with the caller.
    ovra_err_t send_to_proxy(Token token, ovra_addr_t proxy, msg_t type, msg_code_t code, pksize_t size,
                             const qs_clock_t& clock);
    // The error a stub's own cancel of a success reply carries when the
    // relay did not take the reply (`refused`, the send's non-zero result):
    // the relay's bound passed (OVRA_ERR_BUSY_) as it is, any other refusal
    // (no connection to that proxy any more) as OVRA_ERR_NOT_CONNECTED_TCP_,
    // as the relay reports a reply it took and could not send. A reply the
    // relay took is the relay's to report when it gives up on it; one it
    // refused is reported by its sender, so each is reported once.
    static ovra_err_t refused_reply_error(ovra_err_t refused);
    // Answers `request` with its error reply carrying `err` (header only,
    // addresses swapped). Kinds that are not switched get nothing. Its
    // allocation waits for memory: call it without the processor lock
    // (inside a dispatch, in Dispatch_lock::unlocked).
    void reply_error(Token request, ovra_err_t err);

    // --- dispatch (Stub_adapter), on a worker with the read lock held ---
    // False once the stub is stopped or its stop is pending.
    bool adapter_stub(Token token, Dispatch_lock& lock) override;
    // The library is finalized while the stub is started: the tear-down,
    // under the write lock, finding no processor (Stub_adapter).
    void stop_at_finalize() override { destroy_now(); }

    // Losses of proxy connections, for link requests in flight.
    proxy_loss_log& loss_log() { return loss_log_; }

    // The kind tables, read under the processor lock.
    object_calls_t calls;
    object_signals_t signals;
    object_events_t events;
    object_informations_t informations;
    object_commands_t commands;
    object_broadcasts_t broadcasts;

    ovra_object* const op;  // the public object: callbacks go to it

private:
    void regist();
    void unregist();
    bool is_duplicate(const Packet& p);

    using running = object_lifecycle::running;
    void dispatch(Token token, Dispatch_lock& lock, running& entry);

    void adapter_err_return(Token token, Dispatch_lock& lock);
    void adapter_ctrl(Token token, Dispatch_lock& lock, running& entry);
    void adapter_tcp_connected_from_client(Token token, Dispatch_lock& lock);
    void adapter_tcp_disconnected_from_client(Token token, Dispatch_lock& lock, running& entry);

    std::mutex seq_num_mutex;
    Msg_num seq_num = 0;

    // The duplicate filter: the last accepted message.
    std::mutex last_seq_num_mutex;
    ip_t last_ip = 0;
    port_t last_port = 0;
    Msg_num last_seq_num = 0;
    msg_t last_transaction = msg_t::null;
    msg_code_t last_code = 0;

    port_t port = 0;
    std::vector<msg_addr_t> serial_addresses;  // made serial by regist

    // Proxies whose connection notice was delivered (on_connect), so that
    // on_disconnect is only ever called after an on_connect for that proxy
    // (a connect notice the pipe refused, or one from before a restart of
    // the stub, leaves its disconnect without a pair). The relay may hand
    // over a connection's loss before its connect notice: such a proxy is
    // kept in lost_early_ until its late connect notice, which it cancels,
    // so that no on_connect is left without its on_disconnect.
    std::mutex notice_mutex_;
    std::set<ovra_addr_t> connected_proxies_;
    std::set<ovra_addr_t> lost_early_;

    proxy_loss_log loss_log_;
    object_lifecycle life_;
};

}  // namespace Ovra35
