// The completion-port relay's shared frame: operation records, the relay's
// globals and settings, the completion-port thread and the bookkeeping of
// posted operations.
//
// Every asynchronous operation is posted with a record whose first member is
// the OVERLAPPED header, so that the completion hands the record back; the
// record's type says which handler the completion goes to. Sockets are
// associated with the one completion port, which one thread waits on: every
// completion handler runs on that thread, one at a time.
//
// When a record may be freed: only once nothing is posted on it. Each post
// that succeeds counts one outstanding operation (g_outstanding_ops) and
// every completion taken off the port counts it back; a record that is
// retired (its socket closed) while an operation is posted is freed by the
// handler of that operation's completion, never before.
//
// Lock order (outermost first): g_udp_refs_mutex -> a UDP record's
// socket_lock. The message memory's lock is innermost. No relay lock is held
// while the core's receive function runs.
#pragma once

#include <quistel/platforms.h>

#include <mswsock.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <type_traits>

#include "../../Memory/ovra_memory.h"
#include "../../struct.h"
#include "../../typedef.h"
#include "../udp_port_users.h"

namespace Ovra35 {

using Socket = SOCKET;

// What the operation posted on a record is. The TCP values are those of the
// connection records; UDP uses 14 to 17.
enum enum_overlapped_type : std::int32_t {
    c_overlapped_accept = 0,
    c_overlapped_connect = 1,
    c_overlapped_close = 2,
    c_overlapped_recv_client_init = 3,
    c_overlapped_recv_client_header = 4,
    c_overlapped_recv_client_data = 5,
    c_overlapped_recv_server_init = 6,
    c_overlapped_recv_server_header = 7,
    c_overlapped_recv_server_data = 8,
    c_overlapped_send_idle = 9,
    c_overlapped_send_client_init = 10,
    c_overlapped_send_server_init = 11,
    c_overlapped_send_header = 12,
    c_overlapped_send_data = 13,
    c_overlapped_udp_peek = 14,     // peeking at the header of the next datagram
    c_overlapped_udp_discard = 15,  // taking a rejected datagram off the socket
    c_overlapped_udp_recv = 16,     // reading the whole datagram
    c_overlapped_udp_send = 17,     // sending one datagram
    c_overlapped_client_removal = 18,  // a del_client handed to the completion-port thread
    c_overlapped_send_overflow = 19,   // a connection whose send queue passed its bound, handed to that thread
    c_overlapped_recv_resume = 20,     // a paused connection the core reads again, handed to that thread
};

// Base of every record. The OVERLAPPED header comes first, so that its
// address is the record's address.
struct struct_overlapped {
    OVERLAPPED overlapped;
    enum_overlapped_type type;
    WSABUF wsabuf;  // what the posted operation reads into or writes from
    Socket socket;  // INVALID_SOCKET when none or closed

    explicit struct_overlapped(enum_overlapped_type type_, Socket socket_ = INVALID_SOCKET)
        : overlapped(), type(type_), wsabuf(), socket(socket_) {}
    struct_overlapped(const struct_overlapped&) = delete;
    struct_overlapped& operator=(const struct_overlapped&) = delete;

    // Zeroes the OVERLAPPED header, as every post needs.
    void clear_overlapped() { overlapped = OVERLAPPED(); }
};
static_assert(std::is_standard_layout<struct_overlapped>::value && offsetof(struct_overlapped, overlapped) == 0,
              "a completion's OVERLAPPED pointer is its record's address");

// The record of a completion's OVERLAPPED pointer.
inline struct_overlapped* record_of(OVERLAPPED* overlapped) {
    return reinterpret_cast<struct_overlapped*>(overlapped);
}

using token_queue_t = std::deque<Token>;

// The UDP record of a port (the receive cycle) and the record of one
// datagram being sent: see iocp_udp_method.h.
struct struct_overlapped_udp;
struct struct_overlapped_udp_send;

using udp_map_t = std::map<port_t, struct_overlapped_udp*>;

// ---- Relay globals ----------------------------------------------------------

// The core's receive function, given to initialize_inet.
extern send_sdk_t send_sdk__;

// The completion port (null when none) and its thread (null when not
// running). Written only by the lifecycle functions, which never run
// concurrently with each other or with a caller of the relay.
extern HANDLE g_iocp;
extern std::thread* g_iocp_thread;

// The shared heartbeat message (header block only) and its envelope.
extern Token heartbeat_token;
extern Packet* heartbeat_pkt;

// UDP record of each port, under g_udp_refs_mutex with the counts of its
// users (udp_port_users.h).
extern udp_map_t g_udp_map;

// Operations posted and not yet taken off the port as completions. A post
// adds one before it is made (and takes it back when the post fails at
// once); the thread, or finalize_inet's drain, takes one for each
// completion that carries a record.
extern std::atomic<long> g_outstanding_ops;

// Ticks the completion-port thread has run.
extern std::atomic<std::uint64_t> g_ticks_run;

// ---- Settings (written by initialize_inet before the thread exists) ----------

extern bool g_auto_disconnect;
extern std::int32_t g_listen_backlog;
extern bool g_server_linger_use;
extern std::uint32_t g_server_linger_time;
extern bool g_client_linger_use;
extern std::uint32_t g_client_linger_time;
extern bool g_client_nagle_off_use;
extern bool g_server_nagle_off_use;
extern bool g_server_conditional_accept;

// ---- Shared operations ----------------------------------------------------------

// The calling thread's last socket error, which is then reset to 0.
int get_socket_error();

// True when a completion that reports a failure only says that the datagram
// was longer than the buffer: the buffer is full and the rest is lost.
inline bool is_more_data(int error) { return error == ERROR_MORE_DATA || error == WSAEMSGSIZE; }

// Completion keys of the two messages posted to the port without a record.
constexpr ULONG_PTR c_tick_key = 0;
constexpr ULONG_PTR c_stop_key = ~ULONG_PTR{0};

// The completion-port thread.
void iocp_thread_entry();

// Hands one completion that carries a record to the handler of its type.
// Used by the thread and by finalize_inet's drain; a handler that throws
// (no memory) never ends the caller.
void dispatch_completion(bool ok, int error, DWORD bytes, OVERLAPPED* overlapped);

// The tick, on the completion-port thread.
void process_inet_timer();

}  // namespace Ovra35
