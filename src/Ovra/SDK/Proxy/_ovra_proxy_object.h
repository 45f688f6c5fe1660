// The hidden implementation of a proxy (ovra_proxy_object): registration on
// a stub address, stopping (at once or deferred), the live state and the
// connection notices, the kind tables, sequence numbers, sending, and the
// dispatch of every message the processor routes to the proxy.
//
// When it may be stopped and freed, and what a stop or the removal of a
// kind waits for: object_lifecycle.h (life_).
//
// Locks, in order: the processor lock (read for dispatch and reads, write
// for start, stop and the kind tables), then the lifecycle's mutex,
// notice_mutex_, addr_mutex_ or seq_num_mutex (leaves, never held across a
// call other than the relay's get_gate_port_of_local), then the relay's and
// the memory's locks. No lock of the object is held across an application
// callback; the dispatch releases the processor read lock only through the
// worker's Dispatch_lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include <Ovra35/ovra_proxy_object.h>

#include "../../Memory/ovra_memory.h"
#include "../../Ovra_processor/processor_adapter.h"
#include "../Common/kind_table.h"
#include "../Common/object_lifecycle.h"
#include "../Common/ovra_sdk_lock.h"

namespace Ovra35 {

class _ovra_proxy_object_call;
class _ovra_proxy_object_signal;
class _ovra_proxy_object_event;
class _ovra_proxy_object_information;
class _ovra_proxy_object_command;
class _ovra_proxy_object_broadcast;

using proxy_calls_t = kind_table<_ovra_proxy_object_call>;
using proxy_signals_t = kind_table<_ovra_proxy_object_signal>;
using proxy_events_t = kind_table<_ovra_proxy_object_event>;
using proxy_informations_t = kind_table<_ovra_proxy_object_information>;
using proxy_commands_t = kind_table<_ovra_proxy_object_command>;
using proxy_broadcasts_t = kind_table<_ovra_proxy_object_broadcast>;

class _ovra_proxy_object : public Proxy_adapter {
public:
    explicit _ovra_proxy_object(ovra_proxy_object* pp_);
    virtual ~_ovra_proxy_object();
    _ovra_proxy_object(const _ovra_proxy_object&) = delete;
    _ovra_proxy_object& operator=(const _ovra_proxy_object&) = delete;

    // --- starting and stopping; the caller holds the processor write lock ---
    ovra_err_t create(ovra_addr_t stub);
    // As on the stub side (_ovra_object::destroy); the proxy is no longer
    // connected afterwards in every case.
    ovra_err_t destroy();
    void destroy_now();
    bool is_created() const { return life_.is_started(); }
    bool is_live() const { return live_state.load(); }
    // No processor lock needed.
    ovra_err_t get_address(ovra_addr_t* proxy, ovra_addr_t* stub);
    object_lifecycle& life() { return life_; }
    const object_lifecycle& life() const { return life_; }

    Msg_num get_msg_num();

    // The recent round trips of this proxy's requests (from issue to the
    // reply's arrival), a moving average, for the callers' watch for their
    // replies (ovra_return_promise.cpp). A hint only: read and written
    // without order, and a long wait counts no longer than `cap`.
    std::chrono::nanoseconds round_trip() const {
        return std::chrono::nanoseconds(round_trip_ns_.load(std::memory_order_relaxed));
    }
    void note_round_trip(std::chrono::nanoseconds observed, std::chrono::nanoseconds cap) {
        const std::int64_t seen = std::max(std::int64_t{0}, std::min(observed, cap).count());
        const std::int64_t average = round_trip_ns_.load(std::memory_order_relaxed);
        round_trip_ns_.store(average + (seen - average) / 8, std::memory_order_relaxed);
    }

    // --- kind tables, as on the stub side ---
    void add_call(msg_code_t code, _ovra_proxy_object_call* kind);
    void add_signal(msg_code_t code, _ovra_proxy_object_signal* kind);
    void add_event(msg_code_t code, _ovra_proxy_object_event* kind);
    void add_information(msg_code_t code, _ovra_proxy_object_information* kind);
    void add_command(msg_code_t code, _ovra_proxy_object_command* kind);
    void add_broadcast(msg_code_t code, _ovra_proxy_object_broadcast* kind);
    void del_call(msg_code_t code, const _ovra_proxy_object_call* kind);
    void del_signal(msg_code_t code, const _ovra_proxy_object_signal* kind);
    void del_event(msg_code_t code, const _ovra_proxy_object_event* kind);
    void del_information(msg_code_t code, const _ovra_proxy_object_information* kind);
    void del_command(msg_code_t code, const _ovra_proxy_object_command* kind);
    void del_broadcast(msg_code_t code, const _ovra_proxy_object_broadcast* kind);

    // To the stub over the proxy's connection. 0: the relay took the token;
    // otherwise it stays with the caller. Any thread; the stub address is
    // read under addr_mutex_.
    ovra_err_t send(Token token);
    // A header-only message to the stub (a cancel, an unlink): header block
    // from the allocator that waits for memory, arrival now, no expiry.
    // Released when the relay does not take it.
    void send_notice(msg_t type, Msg_num num, msg_code_t code, ovra_err_t error);

    // Runs `change` under addr_mutex_ while the proxy is started and its
    // established connection is the one with gate port `gate`; true when it
    // ran. A link is set this way, so that a confirm collected after the
    // loss of its connection (or after a stop) links nothing.
    template <class Change>
    bool with_current_connection(port_t gate, Change change) {
        std::lock_guard<std::mutex> lock(addr_mutex_);
        if (!is_created() || !live_state || proxy_addr.port != gate) return false;
        change();
        return true;
    }

    // The stub address, read under addr_mutex_ (any thread, any lock but
    // addr_mutex_ itself held).
    ovra_addr_t current_stub_addr() {
        std::lock_guard<std::mutex> lock(addr_mutex_);
        return stub_addr;
    }

    // Proxy_adapter: on a worker with the read lock held; token borrowed.
    // False once the proxy is stopped or its stop is pending.
    bool adapter_proxy(Token token, Dispatch_lock& lock) override;
    // The library is finalized while the proxy is started: the tear-down,
    // under the write lock, finding no processor (Proxy_adapter).
    void stop_at_finalize() override { destroy_now(); }

    proxy_calls_t calls;
    proxy_signals_t signals;
    proxy_events_t events;
    proxy_informations_t informations;
    proxy_commands_t commands;
    proxy_broadcasts_t broadcasts;

    // The stub address while started, {0, 0} after a stop. Written under the
    // processor write lock and addr_mutex_; read under either.
    ovra_addr_t stub_addr;
    ovra_proxy_object* const pp;

private:
    using running = object_lifecycle::running;
    void dispatch(Token token, Dispatch_lock& lock, running& entry);
    void adapter_ctrl(Token token, Dispatch_lock& lock, running& entry);
    void drain_notices(Dispatch_lock& lock, running& entry);
    // True (here and below) when the notices wait for the ends of a lost
    // connection's links that wait behind messages.
    bool handle_notice(Token notice, Dispatch_lock& lock, running& entry);
    void adapter_object_create(Token notice, Dispatch_lock& lock);
    bool adapter_object_destroy(Token notice, Dispatch_lock& lock, running& entry);
    bool lose_connection(Token notice, Dispatch_lock& lock, running& entry);
    void departed(std::uint64_t start, Dispatch_lock& lock, running& entry);
    void set_live(bool live, const ovra_addr_t* proxy);

    std::atomic<std::int64_t> round_trip_ns_{0};

    std::mutex seq_num_mutex;
    Msg_num seq_num = 0;

    // live_state and proxy_addr change together under addr_mutex_, so that a
    // reader that sees the proxy connected also sees its address.
    std::mutex addr_mutex_;
    std::atomic<bool> live_state{false};
    ovra_addr_t proxy_addr;

    // Connection notices are handled one at a time, in the order they reach
    // the proxy, by whichever worker finds no other one draining them. While
    // a lost connection's on_disconnect waits for the ends of its links
    // (notices_held_), they wait too, still counted as being drained: the
    // last of those ends drains on. A start drops a wait that the stop
    // before it left behind, and counts in notice_start_ that it has.
    std::mutex notice_mutex_;
    std::deque<Token> notices_;  // each holds its own references
    bool notice_draining_ = false;
    bool notices_held_ = false;
    std::uint64_t notice_start_ = 0;

    object_lifecycle life_;
};

}  // namespace Ovra35
