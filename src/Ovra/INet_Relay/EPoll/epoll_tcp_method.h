// TCP connection records of the epoll relay and the parts that both sides of
// a connection share: record lifetime, the send queue and its send step, the
// heartbeat, kept replies, the failing of queued messages, the messages the
// relay hands its own core, and send_tcp_client / send_tcp_server (declared
// in inet_relay.h). The records, their end, their registry and epoll
// registrations are in epoll_tcp_record.cpp; writing, the send queue and the
// sends in epoll_tcp_send.cpp; the receive step and the preambles in
// epoll_tcp_recv.cpp; the threads' loop in epoll_tcp_loop.cpp; the proxy
// side, get_gate_port_of_local among it, in epoll_tcp_method_client.cpp, as
// the Windows relay's files divide the same jobs.
//
// Lifetime. A record is reached from three places: the tables (under their
// locks), the epoll sets (whose event data is the record's id, never its
// address) and the steps that relay threads run for it. Every record is
// entered in a registry under its id; a relay thread turns an event's id into
// a counted reference (Tcp_hold) for the length of its step, and an id that
// is no longer registered makes the event stale. The record is freed, and
// its socket closed, when the last reference goes. Ending a connection
// (delete_overlapped) happens once, whoever comes first: it leaves the epoll
// sets, fails the queued messages and drops the registry's reference. A
// record is taken out of its table before it is ended, and only by itself: a
// table entry is erased only when it still names that very record.
//
// Sockets are non-blocking from creation to close. Writes use MSG_NOSIGNAL,
// EINTR is retried, and no lock is ever held across a call that can block.
//
// Writing: one writer per connection. Any thread that queues a message (an
// application or worker thread, the receive thread after a step) and finds
// the queue without a writer becomes its writer (send_state): it gathers
// the queued messages (headers and payloads, each message's pieces back to
// back, in queue order) into one sendmsg and writes them with
// send_queue_lock released (writing), then takes the lock again to drop what
// went out, and goes on while more is queued, for a few rounds. Others only
// append. A write that would block, a writer whose rounds are spent, and the
// end marker hand the role to the send thread (send_armed, one EPOLLOUT
// registration). While a write is in progress the queued tokens it reads
// from stay: only the writer removes queue entries, and a connection that
// ends meanwhile (delete_overlapped) leaves its queue to the writer, which
// fails it when its write returns. A stub-side reply is kept for its
// acknowledgement when a gather takes it, before its bytes can leave; one
// whose first byte did not go out is given back and kept again when it
// does, so kept replies stay in wire order. Acknowledgements are queued by
// the receive thread without a write of their own; they go out with the
// next write, at the latest when the receive step ends.
//
// Reading: an established connection is registered edge-triggered, once;
// the receive thread reads until the socket has nothing more (or a budget
// is spent, after which the loop visits the record again before it waits).
// Bytes are read into the receive thread's buffer and the messages parsed
// out of it by the record's frame reader (tcp_frame_reader.h); a part that
// fills the buffer anyway is read straight into its block. A step parses
// every byte it read before it ends, so the connections share the buffer
// and a message still incomplete waits in the frame reader. A read that
// returns less than it asked for ends the step too (Read_until). Only the
// receive thread reads a connection (one thread serves the set), so the
// frame reader needs no lock.
//
// Nothing is handed to the core while a relay lock is held: messages for the
// core are collected in a Core_mail and delivered once the locks are
// released. A connection's messages go with its inbox: when the core holds
// as much of them as it may, the receive step stops reading (the stream's
// edge-triggered registration simply gets no new event), and the core's
// resume_reading, on a worker thread, arms the registration again. A proxy
// side's stream also carries the replies its callers await, behind those
// messages: while one is awaited it is read on past the bound, up to the
// inbox's cap (past it, it is lost), and a request sent over it while it is
// held arms it again (resume_for_reply, on the sender's thread). Arming a
// stream that is being read only brings one more event.
//
// Lock order (outermost first): a listener's lock (accept only), then
// g_client_lock or g_establish_server_map_lock, then the record's inbox's
// lock (resume_reading runs under it), then a record's send_queue_lock,
// then its kept replies' lock, then the registry lock; the message memory's
// lock is innermost. A writer holds none of them during
// its write.
//
// Who frees what: a record is freed by whoever drops its last reference
// (tcp_release); a queued token by the writer that wrote it, or by
// clear_send_q (under send_queue_lock, never while writing is set); a kept
// reply by the acknowledgement that releases it, or by the ending of the
// connection.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "../core_mail.h"
#include "../kept_replies.h"
#include "../send_queue_bytes.h"
#include "../tcp_frame_reader.h"
#include "epoll.h"

namespace Ovra35 {

// The most one read or write call is offered.
constexpr std::uint64_t c_io_chunk = std::uint64_t{1} << 30;

// A call on a non-blocking socket found no bytes to read or no room to write.
inline bool is_would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// Resource bounds against peers that are broken or hostile, which both
// relays hold: the maximum message size (message_size.h), the send queue's
// bound (send_queue_bytes.h), payload blocks that grow (tcp_frame_reader.h)
// and the closing state's limits (connection_time_limits.h).

// Counted life of a record reached through the registry.
struct Tcp_life {
    std::uint64_t id = 0;                 // event data of its registrations; 0 = not registered
    std::atomic<std::uint32_t> refs{1};   // the registry's reference, plus one per step in progress
};

struct struct_epoll_overlapped_tcp : struct_epoll_overlapped_ex, Tcp_life, Inbox::Reader {
    ovra_addr_t remote_addr;          // proxy side: stub address dialled; stub side: proxy address and TCP port
    port_t gate_port_of_local = 0;    // see Tcp_header exchange; provisionally the socket's own port
    Tcp_header tcp_server_header;     // stub side's preamble
    Tcp_header tcp_client_header;     // proxy side's preamble
    bool b_remove_client = false;     // proxy side: the proxy was removed (written under g_client_lock and send_queue_lock)
    Kept_replies kept_replies;        // stub side: replies sent and not yet acknowledged

    // Under send_queue_lock:
    bool retired = false;             // the connection has ended: nothing is armed or queued any more
    bool send_failed = false;         // a write failed: sending has stopped for good
    bool end_queued = false;          // the end marker is queued: nothing more is accepted
    bool overflowed = false;          // the queue passed its bound: nothing more is accepted, the connection is lost
    Send_queue_bytes queued;          // what send_queue holds against the bound
    std::uint64_t head_written = 0;   // bytes of the head message already written
    bool head_kept = false;           // the head message was handed to wait_ack
    // The writer is writing, with the lock released. Written under the
    // lock; the receive step also reads it without the lock, to wait a
    // write out rather than sleep on the socket's kernel lock
    // (wait_out_write).
    std::atomic<bool> writing{false};
    bool send_armed = false;          // the writer's role is with the send thread
    // Under the side's table lock:
    bool reported_up = false;         // 0x8005 / 0x8007 went to the core
    bool reported_down = false;       // 0x8006 / 0x8008 went to the core
    // Set when the end marker is queued; read by the tick (closing records).
    std::atomic<bool> closing{false};
    std::atomic<qs_clock_t> closing_clk{qs_clock_t{}};  // the end marker was queued
    // The last write that moved bytes, or the queueing of the end marker
    // when that came later: read by the tick (closing records) and by
    // finalize (get_tcp_send_backlog).
    std::atomic<qs_clock_t> moved_clk{qs_clock_t{}};

    // What the connection has handed the core: the receive step stops
    // reading while it is paused, and the core resumes it (attached until
    // delete_overlapped). A proxy side's retry record takes over the inbox
    // of the record it replaces.
    const std::shared_ptr<Inbox> inbox;

    // The message being received (receive thread only).
    Tcp_frame_reader frames;

    struct_epoll_overlapped_tcp(Socket socket_, enum_socket_type type_, ovra_addr_t local, ovra_addr_t remote,
                                std::shared_ptr<Inbox> inherited);
    // Closes the socket and releases every token the record still holds.
    ~struct_epoll_overlapped_tcp() override;

    // The core has taken enough of what waited: the stream's registration
    // is armed again, so that bytes left unread bring a new event.
    void resume_reading() override;

    // Which side of a connection the record is; fixed at creation.
    const bool stub_side;
};

// A new record, entered in the registry: proxy side with socket -1, the
// local address its connect binds to and the stub address (and, for a
// retry, the inbox of the record it replaces); stub side with the accepted
// socket, its local address and the proxy's address.
struct_epoll_overlapped_tcp* new_overlapped_tcp(Socket socket, enum_socket_type type, ovra_addr_t local,
                                                ovra_addr_t remote, std::shared_ptr<Inbox> inherited = nullptr);

// ---- Registry --------------------------------------------------------------

// Enters a record under a fresh id (the registry then owns the record's
// initial reference).
void tcp_register(struct_epoll_overlapped* record, Tcp_life* life);

// Removes a record's id; true when this call removed it (the caller then
// drops the registry's reference with tcp_release).
bool tcp_unregister(Tcp_life* life);

void tcp_release(struct_epoll_overlapped* record, Tcp_life& life);

// A counted reference for one step: resolves an event's id to its record.
class Tcp_hold {
public:
    explicit Tcp_hold(std::uint64_t id);
    // Takes over a reference the caller already took (tcp_hold_more).
    Tcp_hold(struct_epoll_overlapped* record, Tcp_life& life) : record_(record), life_(&life) {}
    Tcp_hold(const Tcp_hold&) = delete;
    Tcp_hold& operator=(const Tcp_hold&) = delete;
    ~Tcp_hold();
    struct_epoll_overlapped* get() const { return record_; }
    Tcp_life* life() const { return life_; }

private:
    struct_epoll_overlapped* record_ = nullptr;
    Tcp_life* life_ = nullptr;
};

// Takes another reference on a record the caller already holds one for.
void tcp_hold_more(Tcp_life& life);

// Records that have queued their end marker and wait for it to go out (or
// for the peer to close); walked by the tick, which ends those that hang.
// Each returned record carries a reference the caller releases.
std::vector<struct_epoll_overlapped_tcp*> tcp_closing_records();

// Records whose send queue holds messages (Send_queue_bytes::holds_messages),
// for get_tcp_send_backlog. Each returned record carries a reference the
// caller releases.
std::vector<struct_epoll_overlapped_tcp*> tcp_records_holding_messages();

// Accepted connections still waiting for the proxy side's preamble (in no
// table); the tick ends those that wait longer than the session limit. Each
// returned record carries a reference the caller releases.
std::vector<struct_epoll_overlapped_tcp*> tcp_accepted_in_preamble();

// ---- Epoll registrations --------------------------------------------------

// Preambles are read one step at a time (one-shot, re-armed after each);
// an established connection is registered once, edge-triggered.
constexpr std::uint32_t c_tcp_recv_events = EPOLLIN | EPOLLONESHOT;
constexpr std::uint32_t c_tcp_stream_events = EPOLLIN | EPOLLRDHUP | EPOLLET;
constexpr std::uint32_t c_tcp_send_events = EPOLLOUT | EPOLLONESHOT | EPOLLET;
constexpr std::uint32_t c_tcp_connect_events = EPOLLOUT | EPOLLONESHOT | EPOLLET;
constexpr std::uint32_t c_tcp_listen_events = EPOLLIN | EPOLLET;

// epoll_ctl with the record's id as event data; MOD falls back to ADD when the
// socket is not yet in the set. 0, or -1 with errno set.
int tcp_epoll_arm(int epoll_fd, Socket socket, std::uint32_t events, const Tcp_life* life);

// Arms the record's next read (a preamble step) or registers its stream
// (an established record), or arms its next write, unless it has been
// retired. Takes send_queue_lock (arm_send_locked: the caller holds it).
void arm_recv(struct_epoll_overlapped_tcp* rec);
void arm_send_locked(struct_epoll_overlapped_tcp* rec);

// Takes an established record's socket out of the receive set: it has read
// the end of the stream (or failed) and waits only to finish sending.
void stop_reading(struct_epoll_overlapped_tcp* rec);

// Asks the loop of the calling relay thread to run the record's step again
// for events before it waits (a step whose budget ran out on an
// edge-triggered registration). Nothing on other threads.
void tcp_visit_again(const Tcp_life* life, std::uint32_t events);

// ---- Messages for the core -------------------------------------------------

// A header-only control message (type ctrl) about a connection:
// 0x8005/0x8006 (stub side) and 0x8007/0x8008 (proxy side).
Token make_control(const struct_epoll_overlapped_tcp* rec, msg_code_t code, ovra_err_t error);

// ---- Send queue --------------------------------------------------------------

// Appends a message (or, for an empty token, the end marker) to the queue.
// The caller holds send_queue_lock and then decides who writes it
// (become_writer_locked). False when the record takes nothing more (ended,
// its end marker queued, or its queue past its bound); the token then stays
// with the caller. A message that finds the queue past its bound sets
// overflowed: whoever sees it set first ends the connection
// (end_overflowed) once it holds no relay lock.
bool enqueue_locked(struct_epoll_overlapped_tcp* rec, Token token);

// Takes the writer's role when the queue has something to write and no
// writer, and sending has not failed. The caller holds send_queue_lock.
bool become_writer_locked(struct_epoll_overlapped_tcp* rec);

// Writes what is queued when the queue has no writer (the calling thread
// becomes the writer for a few rounds). Takes send_queue_lock.
void flush_send_queue(struct_epoll_overlapped_tcp* rec);

// The loss path of a connection whose send queue passed its bound: proxy
// side as a lost connection (0x8008, queued requests failed, reconnect),
// stub side as a failed one (0x8006, queued replies cancelled). The caller
// holds no relay lock.
void end_overflowed(struct_epoll_overlapped_tcp* rec);

// The send set reported an error or hang-up for an established record: its
// sending stops. True when its end marker is not queued, so that its
// receive side still reads the stream and handles the loss, after the
// messages the socket still holds (a reset leaves a Linux receiver what it
// had received: reads give it, then the error). Send thread.
bool stop_sending(struct_epoll_overlapped_tcp* rec);

// Queues the end marker. An ended record, or one whose sending has failed,
// is retired at once instead (its messages would never leave).
void enqueue_end_marker(struct_epoll_overlapped_tcp* rec, Core_mail& mail);

// Queues one reference of the shared heartbeat on a connection with nothing
// queued. One that is sending needs none: its messages keep the peer's
// session alive, and a heartbeat would only wait behind them. (On an empty
// queue the bound refuses no heartbeat.)
void request_send_hearbeat(struct_epoll_overlapped_tcp* rec);

// Keeps a reply whose transmission begins until it is acknowledged (stub
// side; signal_return and call_return only). The caller holds send_queue_lock.
void wait_ack(struct_epoll_overlapped_tcp* rec, Token token, const Packet* packet);

// Turns every kept reply into its cancel with error for the core, except
// those still queued: the send queue fails them when the connection ends,
// and those it writes from now on are failed when the record ends
// (delete_overlapped). Takes send_queue_lock, then the kept replies' lock.
void drain_kept_replies(struct_epoll_overlapped_tcp* rec, ovra_err_t error, Core_mail& mail);

// Fails and empties the send queue: requests become error replies and success
// replies cancels (OVRA_ERR_NOT_CONNECTED_TCP_) for the core, the rest is
// released. The caller holds send_queue_lock.
void clear_send_q(struct_epoll_overlapped_tcp* rec, Core_mail& mail);

// A message of the record that was not sent, or not acknowledged, goes to
// mail to be failed with error (Core_mail::add_failed), with the
// connection's inbox; a stub side's cancels carry the connection's gate
// port, so that they reach the local stub.
void mail_failed(const struct_epoll_overlapped_tcp* rec, Token message, ovra_err_t error, Core_mail& mail);

// The send step of an established record, either side (send thread).
void send_step(struct_epoll_overlapped_tcp* rec);

// The teardown every end of a connection comes to. Ends a record once: marks
// it retired, takes its socket out of the three TCP sets, fails its queue
// and its kept replies into mail and drops the registry's reference
// (the socket is closed when the last step using the record ends). Later
// calls do nothing. The caller may hold a table lock; the record must no
// longer be in any table.
void delete_overlapped(struct_epoll_overlapped_tcp* rec, Core_mail& mail);

// True once delete_overlapped has run (takes send_queue_lock).
bool is_retired(struct_epoll_overlapped_tcp* rec);

// Prepares the frame reader for the next message header (expect_header),
// with the envelope the record gives: source the peer as the record names
// it, destination 127.0.0.1 and the gate port. Receive thread only.
void prepare_recv_header(struct_epoll_overlapped_tcp* rec);

// One non-blocking read or write, EINTR retried: bytes moved, 0 at end of
// stream, -1 with errno set.
long tcp_read(Socket s, void* buf, std::uint64_t len);
long tcp_write(Socket s, const void* buf, std::uint64_t len);

// Where the receive steps take their bytes from: tcp_read on the record's
// socket. A harness that drives the same parsing without a socket passes a
// function of its own (same contract: -1 with EAGAIN when nothing more is
// there for now, 0 at the end of the stream).
using tcp_read_t = long (*)(Socket s, void* buf, std::uint64_t len);

// Reads whatever the socket has of the message stream (up to a budget of
// reads): headers, payloads, acknowledgements and heartbeats, delivering
// each complete message to the core. Proxy side: a signal or call reply is
// acknowledged as soon as its header is in (queued; written with the next
// write, at the latest when the step ends). Stub side: an acknowledgement
// releases the oldest kept reply. A header announcing more than the maximum
// message size, a payload block that cannot be had, or an acknowledgement
// that finds the acknowledgements queued past their bound (Send_queue_bytes)
// loses the connection, and so does a proxy side's past the inbox's cap
// while a reply from its stub is awaited (inbox.h). drained: the socket has
// nothing more for now; more: the budget ran out with bytes perhaps left
// (the caller visits the record again); paused: the core holds as much of
// this connection's messages as it may (a proxy side's: and no reply from
// its stub is awaited), and reading stops until the core resumes it
// (resume_reading); the bytes read ahead are parsed first, and a message
// still incomplete waits in the frame reader.
// Receive thread only.
//
// How far a step reads: until a read would block, or until a read returns
// less than it asked for. On an edge-triggered registration the second is
// enough, since bytes that come later bring a new event, unless the peer's
// end of stream (or an error) had already come when the event was reported
// (read_until tells from the event's mask): its edge is spent, so the step
// reads on until the read that meets it.
enum class Read_until { would_block, short_read };
Read_until read_until(std::uint32_t events);
enum class Recv_result { drained, more, paused, lost };
Recv_result recv_messages(struct_epoll_overlapped_tcp* rec, tcp_read_t read = tcp_read,
                          Read_until until = Read_until::would_block);

// The preamble exchange's transfers. write_preamble_locked writes what is
// left of the record's own preamble (send_buf / send_len, set by the caller;
// the caller holds send_queue_lock). read_preamble reads what is left of the
// peer's preamble into the given header (receive thread). again: the
// registration was re-armed and the step ends for now.
enum class Io_result { done, again, failed };
Io_result write_preamble_locked(struct_epoll_overlapped_tcp* rec);
Io_result read_preamble(struct_epoll_overlapped_tcp* rec, Tcp_header* into, tcp_read_t read = tcp_read);

// ---- Threads ---------------------------------------------------------------

// One step for one event of one record (held for the step); events is the
// epoll mask.
using tcp_dispatch_t = void (*)(struct_epoll_overlapped* record, std::uint32_t events);

// Work a TCP thread does when its wait times out: wait_ms gives the wait
// before each epoll_wait (-1: none), on_timeout runs when it passed without
// an event. Both null: the thread waits without a limit.
struct Tcp_loop_timer {
    int (*wait_ms)() = nullptr;
    void (*on_timeout)() = nullptr;
};

// The loop of the three TCP threads: waits on the set, turns each event's id
// into its record and dispatches. Returns when the wait fails (EINTR is
// repeated) or the stop event arrives. A failing step never ends the thread.
//
// spin: before a wait without a limit the thread may watch the set for up
// to this long (within the process's spin budget, quistel/_spin.h): a
// message that comes soon is then taken without a wake-up. Zero: never.
void run_tcp_epoll_loop(int epoll_fd, tcp_dispatch_t dispatch, Tcp_loop_timer timer = {},
                        std::chrono::nanoseconds spin = std::chrono::nanoseconds::zero());

}  // namespace Ovra35
