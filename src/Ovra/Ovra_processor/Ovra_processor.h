// The processor: the one object through which every received message reaches
// the application.
//
// The relay hands each received message to send_sdk. Replies (and the
// connection-loss notice 0x8008) go to the return table on the relay's own
// thread; everything else is admitted to the input pipe (the processor itself
// is the pipe). The unreliable kinds are dropped when the pipe is not nearly
// empty; a message of any other kind that came over a TCP connection waits
// for room in its connection's inbox when the pipe is full (admission.h),
// so none is lost to a busy process. Worker threads take the messages out in arrival order, charge
// their waiting time, drop expired ones, find the target stub (gate port
// non-zero: by destination port) or proxy (gate port 0: by the source
// address) and call its adapter, at once (parallel, the default) or through
// the serial queue configured for the message's address.
//
// What the SDK uses (all members of gp_processor):
//   mutex_01                      the processor lock. Read: dispatch and most
//                                 object operations. Write: start, stop, kind
//                                 tables, serial settings, name tables, timer.
//   create_stub / destroy_stub    stub registry, caller holds mutex_01 (write)
//   create_proxy / destroy_proxy  proxy registry, caller holds mutex_01 (write)
//   is_listen_thread              true on a worker thread
//   msg_processing_by_*           serial settings, caller holds mutex_01 (write)
//   add_return / del_return       return table, any thread, no lock needed
// The adapters get the worker's read lock as a Dispatch_lock
// (processor_adapter.h) and release it only through it.
//
// gp_processor is published by the constructor and retired (set to null) by
// retire_processor or the destructor, both under mutex_01 held for writing;
// mutex_01 is static, so that it outlives every processor. Whoever reads
// gp_processor holding mutex_01 (either way) therefore finds either null or
// a processor that stays alive until the lock is released.
//
// Lock order: a turn of pipe_order_ (see pipe_order.h), then mutex_01, then
// a serial queue's m_lock or the relay's connection locks. The admission's
// lock, then an inbox's lock, then the pipe's lock, are taken with none of
// these held (by relay threads admitting, by workers right after they took a
// message out, and when a message's credit is settled). A worker that holds
// mutex_01 and needs its turn waits for it through its Dispatch_lock,
// without the lock. The pipe's lock is taken alone (also by
// a relay thread reviewing the wake-ups it owes, between its steps). A
// return table shard's mutex, then a record's event_mutex, is taken on its
// own; no relay function is called while a shard is locked, and the relay
// asks awaits_reply (which takes the shards' mutexes) with none of its own
// locks held. The parallel dispatches' mutex (parallel_dispatches.h) is
// taken alone, by a worker that waits, without mutex_01, for the messages
// before the end of a link, and by one that clears its slot while such a
// worker waits. The message memory takes a lock only for the large blocks it
// keeps for reuse (Memory/Block_pool.h), innermost: nothing is called under
// it.
//
// The end of a link (a connection's loss notice, an unlink notice) comes
// after the messages of that link which reached the processor before it:
// it waits for its turn in the pipe order like a message for a serial
// queue, and the SDK hands each link's end to queue_behind.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <quistel/Nonshared_pipe.h>
#include <quistel/_chrono.h>

#include "../Memory/ovra_memory.h"
#include "../struct.h"
#include "admission.h"
#include "../inbox.h"
#include "parallel_dispatches.h"
#include "pipe_order.h"
#include "processor_adapter.h"
#include "return_record.h"
#include "return_table.h"
#include "serial_queue.h"
#include "withdrawal_sender.h"

namespace Ovra35 {

// An entry of the table of names learnt from announcements.
struct Remote_stub_info {
    int ttl = 0;             // ticks left before the entry lapses
    ovra_addr_t stub_addr;   // announcing host, announced port
};

constexpr std::size_t REC_SIZE_ = 32;          // one announcement record
constexpr std::size_t MAX_NAME_LEN_ = 21;      // characters of a name carried
constexpr std::size_t c_announce_head = 8;     // count, record size, reserved
constexpr std::size_t c_announce_min_record = 11;  // port and one name byte after age_clk
constexpr std::size_t c_max_announced_stubes = 2046;  // fills one 65507-byte datagram
constexpr int c_remote_stub_ttl = 8;

// How many messages the input pipe may already hold when one is admitted:
// the pipe stays short, so that a message waits for the workers in its
// connection's inbox, where the connections are served in turn. An
// unreliable kind needs a nearly empty pipe. Workers held asleep while the
// running ones take a burst count as room (Nonshared_pipe::append_locked).
constexpr std::size_t c_reliable_limit = 16;
constexpr std::size_t c_unreliable_limit = 1;

// How a processor is built. The library uses the defaults with the thread
// count and call buffer count of initialize; tests may leave the timer off
// and drive tick() themselves.
struct Processor_config {
    std::size_t thread_count = 8;
    std::size_t call_buffer_count = 16;
    bool start_timer = true;
    double timer_period = 1.0;
    Serial_queue_limits serial_limits;
};

class Ovra_processor : public Quistel::Nonshared_pipe<Inbound> {
public:
    Ovra_processor(std::size_t thread_count, std::size_t call_buffer_count);
    explicit Ovra_processor(const Processor_config& config);
    Ovra_processor(const Ovra_processor&) = delete;
    Ovra_processor& operator=(const Ovra_processor&) = delete;
    // Stops the timer, shuts the pipe, joins the workers, sends the queued
    // withdrawals, releases every token still queued and frees the tables
    // (not the registered objects, not the return records).
    ~Ovra_processor();
    // Wakes every caller still waiting for a reply (the processor goes, and
    // nothing will answer them any more), then takes the processor out of
    // gp_processor. The caller holds mutex_01 for writing.
    void retire_locked();
    // finalize, once the processor is retired: takes every object still
    // registered out of the registries and stops it (stop_at_finalize). The
    // caller holds mutex_01 for writing. A processor deleted without finalize
    // (tests with adapters of their own) leaves its registered objects alone.
    void stop_registered_locked();

    // --- receiving (relay threads) ---
    // The relay's callback on this processor; 0 when it took the token.
    // from: the inbox of the connection the message came over, if any.
    ovra_err_t receive(Token token, Packet* packet, Inbox* from = nullptr);
    // Admission to the pipe: 0 taken (into the pipe, or to wait in from),
    // OVRA_ERR_BUSY_ (an unreliable kind, or a message from no connection,
    // and the pipe full), OVRA_ERR_SHUTDOWN_.
    ovra_err_t apply_process(Token token, Inbox* from = nullptr);
    // Messages waiting in connections' inboxes for room in the pipe.
    std::size_t waiting_count() const { return admission_.waiting(); }
    // Hands a reply or a connection-loss notice to the return table; takes it.
    // from: the connection a reply came over, which the withdrawal of a late
    // reply is charged to (withdrawal_sender.h).
    ovra_err_t awake_process(Token token, Inbox* from = nullptr);
    // Withdrawals of late replies not yet handed to the relay.
    std::size_t queued_withdrawals() { return withdrawals_.queued(); }

    // --- workers ---
    // The body of worker `slot` (0 .. thread count - 1).
    void thread_listener(std::size_t slot);
    // One worker step; 1 once the pipe has been shut down.
    ovra_err_t listener();
    static transaction_t trans_listen_type_to_transaction(msg_t type);

    // --- the end of a link, behind the messages before it ---
    // On a worker inside the dispatch of `message` (a connection's loss
    // notice, or an unlink notice, that waited for its turn in the pipe
    // order), read lock held through `read`: makes sure that what ends a
    // link of interface `code` and kind `kind` comes after the messages of
    // that interface which reached the processor before `message` from the
    // same sender for the same target.
    //   - Serial interface, with such messages still queued or in hand:
    //     `work` is queued behind them (taken from the caller; true), and the
    //     queue's drainer runs it in its turn.
    //   - Serial interface with nothing queued, or being drained by the
    //     caller itself: nothing to wait for (false).
    //   - Parallel interface: waits, without the read lock, until the data
    //     messages of the link that workers were handing over have been
    //     handled (false).
    // False: the caller ends the link now, itself; `work` is left to it.
    bool queue_behind(const Packet& message, msg_code_t code, transaction_t kind, std::unique_ptr<Queued_work>& work,
                      Dispatch_lock& read);

    // --- serial settings (caller holds mutex_01 for writing) ---
    void msg_processing_by_serial_alone(msg_addr_t a);
    void msg_processing_by_serial_group(msg_addr_t a, msg_addr_t b);
    void msg_processing_by_parallel(msg_addr_t a);

    // --- return table (any thread) ---
    // Registers the record; OVRA_ERR_ALREADY_USED_ADDR_ (nothing registered)
    // when a request with an equal key is still pending, which happens when
    // the 16-bit sequence numbers have wrapped: draw another number or fail.
    ovra_err_t add_return(const struct_return_key& key, struct_return_record* record);
    // Removes the entry of `key` only when it is `record`'s own.
    void del_return(const struct_return_key& key, const struct_return_record* record);
    // Matches a reply or a connection-loss notice; takes the token; 0.
    // from: as for awake_process.
    ovra_err_t return_processor(Token token, Inbox* from = nullptr);
    // True while a request to `stub` waits for its reply.
    bool awaits_reply_from(ovra_addr_t stub) { return returns.awaits_stub(stub.ip, stub.port); }

    // --- registries (caller holds mutex_01 for writing) ---
    ovra_err_t create_stub(const char* name, port_t* port, Stub_adapter* stub);
    void destroy_stub(port_t port);
    ovra_err_t create_proxy(ovra_addr_t stub_addr, Proxy_adapter* proxy);
    void destroy_proxy(ovra_addr_t stub_addr);
    bool is_listen_thread() const;

    // --- timer and discovery ---
    void timer(double period);
    // One timer step: the relay tick, then (under mutex_01 for writing)
    // ageing and the announcement.
    void tick();
    void countdown_remote_stubes_info();   // caller holds mutex_01 (write)
    void broadcast_local_stubes_info();    // caller holds mutex_01 (write)
    void recv_broadcast_stubes_info(Token token, Packet* packet);  // takes mutex_01 itself
    std::size_t get_address(const char* name, ovra_addr_t* addr);
    // The same, the caller holding mutex_01 for writing.
    std::size_t get_address_locked(const char* name, ovra_addr_t* addr);

    // --- inspection (each takes the locks it needs) ---
    std::map<std::string, Remote_stub_info> snapshot_remote_stubes();
    std::map<std::string, port_t> snapshot_local_stubes();
    // m_ref of the address's queue, 0 when the address is parallel.
    int serial_queue_ref(msg_addr_t a);
    bool share_serial_queue(msg_addr_t a, msg_addr_t b);
    std::size_t serial_queue_count();
    std::size_t pending_return_count();
    std::size_t get_thread_count() const { return thread_count; }

    // The processor lock. Static: it outlives every processor, so that
    // taking it is safe also while finalize retires the processor.
    static std::shared_mutex mutex_01;

private:
    // Where a message goes: a stub by port or a proxy by stub address.
    struct Route {
        bool to_stub = false;
        port_t port = 0;
        ovra_addr_t addr;
        void* object = nullptr;
    };

    void start_threads(double timer_period, bool start_timer);
    ovra_err_t listener_processor(Inbound& message, Pipe_order::Ticket& ticket, std::uint64_t ordinal);
    Route find_route(const Packet& packet);
    bool route_still_valid(const Route& route);
    // False when the target refused the message (it is being stopped).
    bool call_adapter(const Route& route, Token token, Dispatch_lock& read);
    void run_work(Queued_work& work, Dispatch_lock& read);
    void drain(class_thread_qbuffer* q, Dispatch_lock& read);
    // The address's serial queue with the message appended (its credit
    // moved along), null when the address is parallel; refused is set (and
    // nothing appended) when the queue is at a limit.
    class_thread_qbuffer* qbuffering(const msg_addr_t& addr, Inbound& message, const Route& route, bool& refused);
    // Answers a request (or a success reply) with its error reply carrying
    // error; other kinds are dropped. Holds no lock of the processor.
    void reply_error(const Packet& packet, ovra_err_t error);
    void release_queue_ref(class_thread_qbuffer* q, int count);

    std::map<std::string, port_t> named_local_stubes;
    std::map<std::string, Remote_stub_info> named_remote_stubes;
    std::map<port_t, Stub_adapter*> local_stubes;
    std::map<ovra_addr_t, Proxy_adapter*> remote_stubes;

    std::thread* timer_ = nullptr;
    std::mutex timer_mutex_;
    std::condition_variable timer_event_;
    bool timer_stop_ = false;  // guarded by timer_mutex_

    std::map<msg_addr_t, class_thread_qbuffer*> qbuffer_map;

    Serial_queue_limits serial_limits_;

    std::size_t thread_count = 0;
    std::vector<std::thread*> thread__;
    // Messages for serial queues join them in pipe order.
    Pipe_order pipe_order_;
    // Data messages of links handed over in parallel, for the end of a link
    // to wait for.
    Parallel_dispatches parallel_;

    void abandon_returns();
    // Stores the loss notice in every record of the stub still waiting.
    void fail_returns_of_stub(ovra_addr_t stub, Token notice);
    // What destroy_proxy does to the callers of the proxy it removes.
    void fail_returns_of_removed_proxy(ovra_addr_t stub);

    Return_table returns;

    Withdrawal_sender withdrawals_;

    Admission admission_;
};

// The processor of the running library; null before initialize and after
// finalize. Loads and stores are atomic; see the top of this file for when a
// loaded processor stays alive.
class Processor_publication {
public:
    Ovra_processor* get() const { return processor_.load(std::memory_order_acquire); }
    Ovra_processor* operator->() const { return get(); }
    operator Ovra_processor*() const { return get(); }  // NOLINT: reads as the plain pointer it replaces

    // Both under Ovra_processor::mutex_01 held for writing.
    void publish(Ovra_processor* processor) { processor_.store(processor, std::memory_order_release); }
    void retire(const Ovra_processor* processor) {
        Ovra_processor* expected = const_cast<Ovra_processor*>(processor);
        processor_.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
    }

private:
    std::atomic<Ovra_processor*> processor_{nullptr};
};
extern Processor_publication gp_processor;

// Takes gp_processor out of use: afterwards every reader holding mutex_01
// finds null, no caller waits for a reply any more, and every stub and proxy
// still started is stopped. Returns the processor, for the caller to delete
// (or null).
Ovra_processor* retire_processor();

// The relay's receive callback: gp_processor's receive, OVRA_ERR_SHUTDOWN_
// when there is no processor.
ovra_err_t send_sdk(Token token, Packet* packet, Inbox* from);
// gp_processor's return_processor; takes the token.
ovra_err_t awake_process(Token token);
// gp_processor's awaits_reply_from; false when there is no processor. The
// relay asks it (through set_awaits_reply, inbox.h) of a connection held
// past its bound, from its own threads.
bool awaits_reply(ovra_addr_t stub);

}  // namespace Ovra35
