// The processor: the one object through which every received message reaches
// the application.
//
// The relay hands each received message to send_sdk. Replies (and the
// connection-loss notice 0x8008) go to the return table on the relay's own
// thread; everything else is admitted to the input pipe (the processor itself
// is the pipe). Worker threads take the messages out in arrival order, charge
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
//   defer_stop                    stop asked for on a worker: the worker calls
//                                 the object's destroy_force after the current
//                                 message, holding mutex_01 for writing
//   cancel_deferred_stop          withdraws a pending deferred stop (for an
//                                 object destroyed before it was carried out)
//   msg_processing_by_*           serial settings, caller holds mutex_01 (write)
//   add_return / del_return       return table, any thread, no lock needed
//   Processor_read_release        releases the read lock around a callback
//
// Lock order: a turn of serial_lock (pipe order, see pipe_order.h), then
// mutex_01, then a serial queue's m_lock or the relay's connection locks.
// The pipe's lock is taken alone. A return table shard's mutex, then a
// record's event_mutex, is taken on its own; no relay function is called
// while a shard is locked. The message memory takes no lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <quistel/Nonshared_pipe.h>
#include <quistel/_chrono.h>

#include "../Memory/ovra_memory.h"
#include "../struct.h"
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

// How a processor is built. The library uses the defaults with the thread
// count and call buffer count of initialize; tests may leave the timer off
// and drive tick() themselves.
struct Processor_config {
    std::size_t thread_count = 8;
    std::size_t call_buffer_count = 16;
    bool start_timer = true;
    double timer_period = 1.0;
};

class Ovra_processor : public Quistel::Nonshared_pipe<Token> {
public:
    Ovra_processor(std::size_t thread_count, std::size_t call_buffer_count);
    explicit Ovra_processor(const Processor_config& config);
    Ovra_processor(const Ovra_processor&) = delete;
    Ovra_processor& operator=(const Ovra_processor&) = delete;
    // Stops the timer, shuts the pipe, joins the workers, sends the queued
    // withdrawals, releases every token still queued and frees the tables
    // (not the registered objects, not the return records).
    ~Ovra_processor();

    // --- receiving (relay threads) ---
    // The relay's callback on this processor; 0 when it took the token.
    ovra_err_t receive(Token token, Packet* packet);
    // Admission to the pipe: 0 taken, OVRA_ERR_BUSY_, OVRA_ERR_SHUTDOWN_.
    ovra_err_t apply_process(Token token);
    // Hands a reply or a connection-loss notice to the return table; takes it.
    ovra_err_t awake_process(Token token);

    // --- workers ---
    void thread_listener();
    // One worker step; 1 once the pipe has been shut down.
    ovra_err_t listener();
    static transaction_t trans_listen_type_to_transaction(msg_t type);
    void destroy_object_waited();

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
    ovra_err_t return_processor(Token token);

    // --- registries (caller holds mutex_01 for writing) ---
    ovra_err_t create_stub(const char* name, port_t* port, Stub_adapter* stub);
    void destroy_stub(port_t port);
    ovra_err_t create_proxy(ovra_addr_t stub_addr, Proxy_adapter* proxy);
    void destroy_proxy(ovra_addr_t stub_addr);
    bool is_listen_thread() const;
    void defer_stop(Stub_adapter* stub);
    void defer_stop(Proxy_adapter* proxy);
    // True when the stop was pending and is now withdrawn: the caller carries
    // it out itself.
    bool cancel_deferred_stop(Stub_adapter* stub);
    bool cancel_deferred_stop(Proxy_adapter* proxy);

    // --- timer and discovery ---
    void timer(double period);
    // One timer step: the relay tick, then (under mutex_01 for writing)
    // ageing and the announcement.
    void tick();
    void countdown_remote_stubes_info();   // caller holds mutex_01 (write)
    void broadcast_local_stubes_info();    // caller holds mutex_01 (write)
    void recv_broadcast_stubes_info(Token token, Packet* packet);  // takes mutex_01 itself
    std::size_t get_address(const char* name, ovra_addr_t* addr);

    // --- inspection (each takes the locks it needs) ---
    std::map<std::string, Remote_stub_info> snapshot_remote_stubes();
    std::map<std::string, port_t> snapshot_local_stubes();
    // m_ref of the address's queue, 0 when the address is parallel.
    int serial_queue_ref(msg_addr_t a);
    bool share_serial_queue(msg_addr_t a, msg_addr_t b);
    std::size_t serial_queue_count();
    std::size_t pending_return_count();
    std::size_t get_thread_count() const { return thread_count; }

    // The processor lock.
    std::shared_mutex mutex_01;

private:
    // Where a message goes: a stub by port or a proxy by stub address.
    struct Route {
        bool to_stub = false;
        port_t port = 0;
        ovra_addr_t addr;
        void* object = nullptr;
    };

    void start_threads(double timer_period, bool start_timer);
    ovra_err_t listener_processor(Token token, Pipe_order::Turn& serial);
    Route find_route(const Packet& packet);
    bool route_still_valid(const Route& route);
    void call_adapter(const Route& route, Token token);
    void drain(class_thread_qbuffer* q);
    class_thread_qbuffer* qbuffering(const msg_addr_t& addr, Token token, const Route& route);
    void reply_object_not_exist(const Packet& packet);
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

    std::size_t thread_count = 0;
    std::vector<std::thread*> thread__;
    // Workers fix their messages' places one at a time in pipe order.
    Pipe_order serial_lock;

    Return_table returns;

    // Each deferred stop with the worker that asked for it: only that worker
    // carries it out, once the message it is routing (the callback that
    // asked) is done.
    template <class T>
    struct Deferred_stop {
        T* object;
        std::thread::id worker;
    };
    std::vector<Deferred_stop<Stub_adapter>> destroy_vect;
    std::vector<Deferred_stop<Proxy_adapter>> destroy_proxy_vect;
    std::mutex destroy_vect_mutex;

    Withdrawal_sender withdrawals_;
};

// The processor of the running library; null before initialize and after
// finalize.
extern Ovra_processor* gp_processor;

// The relay's receive callback: gp_processor's receive, OVRA_ERR_SHUTDOWN_
// when there is no processor.
ovra_err_t send_sdk(Token token, Packet* packet);
// gp_processor's return_processor; takes the token.
ovra_err_t awake_process(Token token);

// Releases a held read lock of mutex_01 for one scope (an application
// callback) and takes it again at the end, also when the scope is left by an
// exception.
class Processor_read_release {
public:
    explicit Processor_read_release(std::shared_mutex& lock) : lock_(lock) { lock_.unlock_shared(); }
    Processor_read_release(const Processor_read_release&) = delete;
    Processor_read_release& operator=(const Processor_read_release&) = delete;
    ~Processor_read_release() { lock_.lock_shared(); }

private:
    std::shared_mutex& lock_;
};

}  // namespace Ovra35
