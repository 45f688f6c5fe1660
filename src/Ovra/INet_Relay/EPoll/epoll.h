// The epoll relay's shared frame: socket records, the relay's globals and
// tables, its settings and the five thread entry points.
//
// Every socket the relay watches has a record; the record's address is the
// event data of its epoll registrations, so an event leads straight to it.
// A null event data is the stop event of stop_inet.
//
// Lock order (outermost first):
//   g_client_lock or g_establish_server_map_lock
//     -> a record's send_queue_lock -> a TCP record's kept replies' lock
//   g_udp_refs_mutex -> a UDP record's send_queue_lock
// The message memory's lock is innermost. No relay lock is held across a
// blocking socket call.
//
// Every descriptor the relay opens (sockets, accepted sockets, epoll sets)
// is opened close-on-exec, so that a child the application starts inherits
// none of them.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <quistel/_adaptive_mutex.h>
#include <quistel/_chrono.h>
#include <quistel/typedef.h>

#include "../../Memory/ovra_memory.h"
#include "../../struct.h"
#include "../../typedef.h"
#include "../udp_port_users.h"
#include "../finalize_budget.h"
#include "../relay_kinds.h"

namespace Ovra35 {

using Socket = std::int32_t;

// The locks every send and receive step takes (a record's send queue, the
// connection tables). Each is held for a few instructions at a time, so a
// thread that finds one taken spins briefly before it sleeps.
using Relay_mutex = Quistel::Adaptive_mutex;

// What a record currently is; a TCP record changes kind as its connection
// progresses.
enum enum_socket_type : std::int32_t {
    c_socket_udp = 0,          // the UDP socket of one port
    c_socket_listener = 1,     // the TCP listening socket of a stub port
    c_socket_init_server = 2,  // an accepted connection exchanging preambles (stub side)
    c_socket_init_client = 3,  // a proxy-side connection connecting or exchanging preambles
    c_socket_server = 4,       // an established stub-side connection
    c_socket_client = 5,       // an established proxy-side connection
};

using token_queue_t = std::deque<Token>;

// Base of every record; a listener's record is of exactly this type.
struct struct_epoll_overlapped {
    Socket socket;
    // Atomic because a TCP record's kind is changed by one relay thread
    // while another may read it to dispatch an event.
    std::atomic<enum_socket_type> type;
    ovra_addr_t local_addr;

    struct_epoll_overlapped(Socket socket_, enum_socket_type type_, ovra_addr_t local_addr_)
        : socket(socket_), type(type_), local_addr(local_addr_) {}
    struct_epoll_overlapped(const struct_epoll_overlapped&) = delete;
    struct_epoll_overlapped& operator=(const struct_epoll_overlapped&) = delete;
    virtual ~struct_epoll_overlapped() = default;
};

// A socket that carries messages: receive and send state. UDP records are of
// this type; TCP connection records (struct_epoll_overlapped_tcp) extend it.
struct struct_epoll_overlapped_ex : struct_epoll_overlapped {
    Token recv_token;             // the token being received into; empty when none
    token_queue_t send_queue;     // tokens waiting to be written; the front one is being written
    Relay_mutex send_queue_lock;  // guards send_queue, send_state and the send fields
    bool send_state = false;      // the queue has a writer (TCP: a thread writing it, or the send thread)
    // The clocks are atomic: the relay tick reads them on the timer thread
    // while the receive and send threads write them.
    std::atomic<qs_clock_t> recv_clk{qs_clock_t{}};  // last receive (TCP)
    Quistel::byte_t* recv_buf = nullptr;             // where the next received bytes go
    std::uint64_t recv_len = 0;                      // how many are still expected
    std::atomic<qs_clock_t> send_clk{qs_clock_t{}};  // last heartbeat or send (TCP)
    Quistel::byte_t* send_buf = nullptr;             // next bytes to write; null marks the end (TCP)
    std::uint64_t send_len = 0;                      // how many remain

    struct_epoll_overlapped_ex(Socket socket_, enum_socket_type type_, ovra_addr_t local_addr_)
        : struct_epoll_overlapped(socket_, type_, local_addr_) {}
};

// The TCP connection record, defined with the TCP send path.
struct struct_epoll_overlapped_tcp;

using udp_map_t = std::map<port_t, struct_epoll_overlapped_ex*>;
using connect_map_t = std::map<ovra_addr_t, struct_epoll_overlapped_tcp*>;
using establish_map_t = connect_map_t;
using server_map_t = std::map<port_t, Socket>;

// ---- Relay globals ----------------------------------------------------------

// The receive callback given to initialize_inet.
extern send_sdk_t send_sdk__;

// The five epoll sets; -1 when not open.
extern int epoll_tcp_init;
extern int epoll_tcp_recv;
extern int epoll_tcp_send;
extern int epoll_udp_recv;
extern int epoll_udp_send;

// The five relay threads; null when not running.
extern std::thread* epoll_thread_udp_recv;
extern std::thread* epoll_thread_udp_send;
extern std::thread* epoll_thread_tcp_init;
extern std::thread* epoll_thread_tcp_recv;
extern std::thread* epoll_thread_tcp_send;

// The shared heartbeat (header block only) and its envelope. Each connection
// due a heartbeat queues one more reference of the header block.
extern Token heartbeat_token;
extern Packet* heartbeat_pkt;

// Listening socket of each stub port. No lock: changed only by add_server
// and del_server (under the processor's write lock) and by finalize_inet.
extern server_map_t g_server_map;

// UDP record of each port, under g_udp_refs_mutex with the counts of its
// users (udp_port_users.h).
extern udp_map_t g_udp_map;

// Proxy-side connections by stub address, all three under g_client_lock:
// connecting or exchanging preambles, waiting for a new attempt, established.
extern connect_map_t g_connect_map;
extern connect_map_t g_connect_fail_map;
extern establish_map_t g_establish_client_map;
extern Relay_mutex g_client_lock;

// Established stub-side connections by the proxy's address and TCP port.
extern establish_map_t g_establish_server_map;
extern Relay_mutex g_establish_server_map_lock;

// ---- Settings (written by initialize_inet before any relay thread exists) ----

extern bool g_auto_disconnect;
extern bool g_server_socket_reuse;
extern std::int32_t g_listen_backlog;
extern bool g_server_linger_use;
extern std::uint32_t g_server_linger_time;
extern bool g_server_nagle_off_use;
extern bool g_client_linger_use;
extern std::uint32_t g_client_linger_time;
extern bool g_client_nagle_off_use;

// ---- Threads ----------------------------------------------------------------

// Entry functions of the five relay threads, in the order start_inet starts them.
void epoll_thread_udp_recv_entry();
void epoll_thread_udp_send_entry();
void epoll_thread_tcp_init_entry();
void epoll_thread_tcp_recv_entry();
void epoll_thread_tcp_send_entry();

// One step for one event of one record; events is the epoll mask.
using epoll_dispatch_t = void (*)(struct_epoll_overlapped* record, std::uint32_t events);

// The loop every relay thread runs: waits for one event at a time on the set
// and calls dispatch for it. Returns when the wait fails (except EINTR, which
// is repeated), returns nothing, or delivers the stop event (null data).
// Anything dispatch throws is absorbed: a failing step never ends the thread.
void run_epoll_loop(int epoll_fd, epoll_dispatch_t dispatch);

// epoll_ctl with the record as event data. 0, or -1 with errno set.
int epoll_ctl_record(int epoll_fd, int op, Socket socket, std::uint32_t events, struct_epoll_overlapped* record);

// ---- TCP teardown at finalize ----------------------------------------------

// Defined with the TCP connection records. Called by finalize_inet after the
// UDP sockets are closed, with no relay thread running and the processor
// gone: closes every listening socket (their g_server_map entries stay, with
// socket -1) and tears down every TCP record in whatever state it is,
// releasing every token it holds and delivering nothing to the core. The
// connections are ended in order first, within what is left of `budget`.
void finalize_tcp(Finalize_budget budget);

}  // namespace Ovra35
