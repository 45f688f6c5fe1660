// TCP connections of the completion-port relay: the connection record, its
// send part, the connection tables and the operations shared by the proxy
// side (iocp_tcp_method_client.cpp) and the stub side
// (iocp_tcp_method_server.cpp): records and their end
// (iocp_tcp_record.cpp), the send side (iocp_tcp_send.cpp), the receive
// side (iocp_tcp_recv.cpp) and the tick (iocp_tick.cpp). The
// relay-interface functions (add_server, del_server, add_client,
// del_client, send_tcp_client, send_tcp_server, get_gate_port_of_local)
// are declared in inet_relay.h; which of its steps match the epoll relay's
// is told there too.
//
// One record per connection. Its receive side (connect, accept, preamble,
// and the receives of the message stream, each one part of a message that
// the record's frame reader wants: tcp_frame_reader.h) is posted and
// completed on the completion-port thread only; its send part may be
// started by an application thread (the first message of an idle
// connection) and is continued by the completions.
//
// Bounds against peers that are broken or hostile, which both relays hold:
// a header announcing more than the maximum message size (message_size.h)
// ends its connection, and a larger message is refused by the send
// functions; a payload is received into a block that grows as its bytes
// arrive (tcp_frame_reader.h); a message that finds the send queue holding
// more than its bound (send_queue_bytes.h) is refused, and the connection
// is lost (the sending thread hands the end to the completion-port thread
// through the record's overflow notice).
//
// A proxy side's connection that del_client removes ends gracefully (its
// closing state): what was queued before the removal is still sent, in
// order, and nothing more is taken; once the queue has left, the sending
// half is shut, and the record ends when the peer ends its side, or at the
// tick once its closing limit (connection_time_limits.h) has passed: a peer
// that never reads cannot hold it. finalize does not cut it short either:
// while the relay still runs, finalize waits for its queue to leave as for
// every connection's, and finalize_inet then ends it in order with the
// others (finalize_tcp, ordered_end.h), waiting for the peer to end its
// side before the record ends; both waits spend finalize's one budget
// (finalize_budget.h).
//
// When a record ends and is freed: ending (end_connection) happens on the
// completion-port thread only, or in finalize_inet with that thread gone. It
// takes the record out of the table entry it owns (reporting the loss of an
// established connection, once), cancels its operations under its
// send_queue_lock, and fails back its kept replies and its queue (the
// messages of a posted send too). The record is freed when it has ended and
// its count of posted operations is 0: by the completion that brings the
// count to 0, or at once when nothing is posted. Its socket is closed then,
// not when it ends: a closed socket's handle goes to the next socket the
// process opens, and wine finishes a receive it had already woken on
// whatever socket the handle names by then (reading that socket's bytes
// into this record) and never posts its completion. So no handle is
// reused while an operation posted on it is outstanding.
//
// A send that fails (its completion reports an error, or the send that
// continues the stream cannot be posted) may have left its message in
// part: nothing more is sent on the connection, since the peer would read
// the stream out of step. What is queued is failed back, and later
// messages are refused (the acknowledgements the receive side owes are
// dropped: the replies are delivered unacknowledged). A closing connection
// ends at once. An established one waits for its receive side: where the
// system keeps a failed connection's bytes readable (a reset under wine
// keeps them, Windows itself throws them away), the receive side reads them,
// then the error, and reports the loss after the messages that came before
// it. A failure that is not the connection's (no buffer space, say) leaves
// the receive side nothing to learn: the tick ends such a connection, and
// reports its loss, once its socket holds nothing more to read
// (failed_send_ends, iocp_tick.cpp).
//
// Reading stops while the core holds as much of a connection's messages as
// it may (its inbox is paused): no receive is posted after the message that
// passed the bound, and the core's resume_reading posts a resume notice
// (counted as an operation on the record) from which the completion-port
// thread reads on. A proxy side's connection also carries the replies its
// callers await, behind those messages: while one is awaited it is read on
// past the bound, up to the inbox's cap (past it, it ends), and a request
// sent over it while it is held posts the resume notice too
// (resume_for_reply, on the sender's thread). A notice that finds the
// connection read on does nothing. A record leaves its inbox (detach) when
// it ends.
//
// Lock order (outermost first): g_connect_lock -> g_establish_client_map_lock,
// or g_establish_server_map_lock -> a record's inbox's lock (resume_reading
// runs under it) -> the record's send_queue_lock -> its kept replies' lock;
// g_overlapped_set_lock and g_server_map_lock are innermost (with the
// message memory's lock). The core's receive function is never called
// under a relay lock.
#pragma once

#include <limits>
#include <set>
#include <vector>

#include "../core_mail.h"
#include "../finalize_budget.h"
#include "../kept_replies.h"
#include "../send_queue_bytes.h"
#include "../tcp_frame_reader.h"
#include "iocp.h"

namespace Ovra35 {

struct struct_overlapped_recv;

// What one send of queued messages covers at most: messages, their parts
// (a header, and a payload when there is one), and bytes past its first
// message (which goes whole up to a piece, below). A burst of small
// messages leaves in a few sends instead of one send and one completion
// each; the byte cap keeps a send that follows a large message from holding
// the messages behind it longer than that message alone would.
constexpr std::size_t c_gather_messages = 64;
constexpr std::size_t c_gather_parts = 2 * c_gather_messages;
constexpr std::uint64_t c_gather_bytes_past_first = std::uint64_t{256} << 10;

// The most of one message that one send carries: a larger message leaves a
// piece at a time, alone, each piece posted when the one before has
// completed, and the messages behind it join the send of its last piece.
// The completions are all this side sees of its peer taking what it is sent
// (the system does not tell a socket's unsent bytes), and the waits that
// end a connection whose peer has stopped taking read them: a closing
// connection's limit (10 s) and finalize's quiet limit (1 s), the shortest.
// Sent whole, a message of up to 1 GiB would complete only once the peer
// had taken all of it: 80 s at 100 Mbit/s, taken for a stuck peer. The
// slowest peer still at work reads about 1 MiB/s (a 10 Mbit/s path; a peer
// whose eight handlers of 400 ms take 64 KiB events side by side reads
// 1.25 MiB/s): it completes a piece every 0.25 s, and a send of a last
// piece with the messages gathered behind it every 0.5 s at most, well
// within the quiet limit. A smaller piece would cost completions and give
// the waits nothing they need; at the size of what a gather carries past its
// first message, a large message keeps about as much on its way (one send
// is posted at a time) as a burst of small ones does.
constexpr std::uint64_t c_send_piece = std::uint64_t{256} << 10;

// The send part of a connection, with an OVERLAPPED of its own so that one
// send and one receive can be posted at the same time. Its socket is the
// owner's (the inherited field is unused).
//
// The posted send gathers the first in_flight messages of the queue from
// their own blocks. They stay queued (and counted against the bound) until
// the send completes: the system may read their blocks until then.
struct struct_overlapped_send : struct_overlapped {
    struct_overlapped_recv* owner;
    Tcp_header tcp_header;    // this side's preamble, sent from here
    token_queue_t send_queue;  // messages to send in order; the first in_flight are in the posted send
    Send_queue_bytes queued;         // what send_queue holds against the bound
    bool overflowed = false;         // the queue passed its bound: nothing more is taken, the connection is lost
    bool end_queued = false;         // closing: nothing more is taken; the sending half is shut once the queue has left
    bool end_sent = false;           // closing: the sending half is shut
    bool failed = false;             // a send failed: nothing more is posted or taken
    qs_clock_t failed_clk{};         // when it failed (written and read on the completion-port thread)
    std::size_t in_flight = 0;       // messages at the front of send_queue that the posted send covers
    std::uint32_t head_sent = 0;     // bytes of the head that completed sends (its pieces, or a short one) have sent
    DWORD posted_bytes = 0;          // what the posted send of messages asks for
    std::uint64_t gathers_posted = 0;  // sends of queued messages posted on the connection (read by tests)
    WSABUF parts[c_gather_parts];    // the posted messages' headers and payloads, or the preamble

    explicit struct_overlapped_send(struct_overlapped_recv* owner_)
        : struct_overlapped(c_overlapped_send_idle), owner(owner_), tcp_header(), parts() {}
};

// A payload's length goes into one WSABUF whole: the wire's 32-bit size
// field (pksize_t) always fits its length field, so no send is cut short.
static_assert(std::numeric_limits<pksize_t>::max() <= std::numeric_limits<decltype(WSABUF::len)>::max(),
              "a payload must fit one WSABUF");

// The overflow notice of a record: posted to the completion port by the
// thread whose message found the send queue past its bound (counted as an
// operation posted on the record), so that the completion-port thread ends
// the connection.
struct struct_overflow_notice : struct_overlapped {
    struct_overlapped_recv* owner;
    explicit struct_overflow_notice(struct_overlapped_recv* owner_)
        : struct_overlapped(c_overlapped_send_overflow), owner(owner_) {}
};

// The resume notice of a record: posted by the core's thread that took
// enough of the connection's messages off (counted as an operation posted
// on the record), so that the completion-port thread reads on.
struct struct_resume_notice : struct_overlapped {
    struct_overlapped_recv* owner;
    explicit struct_resume_notice(struct_overlapped_recv* owner_)
        : struct_overlapped(c_overlapped_recv_resume), owner(owner_) {}
};

// A number no record of the process had before.
std::uint64_t next_record_serial();

// One TCP connection, either side.
struct struct_overlapped_recv final : struct_overlapped, Inbox::Reader {
    char accept_buf[288];             // stub side: the accept's local and remote address areas
    ovra_addr_t remote_addr{};        // the key: the stub as dialled (proxy side), the proxy's address and port (stub side)
    ovra_addr_t local_addr{};         // this end's address and port; while accepting only the listening port
    ovra_addr_t peer_addr{};          // the peer's address and port as the socket reports them
    Tcp_header tcp_header;            // the peer's preamble
    port_t gate_port_of_local = 0;    // the gate port of the connection
    std::uint32_t recv_remaining = 0;  // bytes the current receive still needs
    std::atomic<qs_clock_t> recv_clk{qs_clock_t{}};  // last receive that brought data
    std::atomic<qs_clock_t> send_clk{qs_clock_t{}};  // start of the connect; then last send or heartbeat
    bool is_client;

    // Proxy side: the registration (of add_client) this record serves; a
    // registration that del_client has ended is never reconnected.
    std::uint64_t client_generation = 0;
    // Stub side: the listening socket and its generation the accept was posted on.
    Socket listener = INVALID_SOCKET;
    std::uint64_t listener_generation = 0;

    Kept_replies kept_replies;   // stub side: replies sent and not yet acknowledged

    // Guards socket (closing it, and the sends posted on it), retired and
    // the send part's queue and state.
    std::mutex send_queue_lock;
    struct_overlapped_send send;
    struct_overflow_notice overflow_notice;

    // Tells the record from every other one of the process, also from one
    // made later at the same address (finalize knows a connection by it).
    const std::uint64_t serial = next_record_serial();

    std::atomic<int> posted{0};  // operations posted on the record (receive side and send part)
    bool retired = false;        // end_connection has run; freed when nothing is posted
    bool in_table = false;       // owns its entry of the established table (under that table's lock)
    // Proxy side: del_client took it out of the established table (sends are
    // refused from then on); its end still reports the loss (under that
    // table's lock).
    bool removed_established = false;

    // Proxy side, closing (see the top of this file): set with the send
    // part's end_queued, under send_queue_lock, on the completion-port
    // thread; atomic because the tick reads them under
    // g_overlapped_set_lock, which comes after send_queue_lock.
    std::atomic<bool> closing{false};
    std::atomic<qs_clock_t> closing_clk{qs_clock_t{}};  // the end was queued
    // The last send completion that moved bytes, or the queueing of the end
    // when that came later: read by the tick (closing records) and by
    // finalize (get_tcp_send_backlog), both under g_overlapped_set_lock.
    std::atomic<qs_clock_t> moved_clk{qs_clock_t{}};

    // What the connection has handed the core. While it is paused no
    // receive is posted after a whole message (recv_paused, completion-port
    // thread only); the core's resume_reading posts the resume notice.
    const std::shared_ptr<Inbox> inbox;
    // The message being received (completion-port thread only).
    Tcp_frame_reader frames;
    struct_resume_notice resume_notice;
    bool recv_paused = false;
    bool resume_posted = false;  // under send_queue_lock: the resume notice is in the port

    // inherited: the inbox of the record this one replaces (a proxy's
    // connection made again), or none.
    struct_overlapped_recv(bool is_client_, enum_overlapped_type type_, std::shared_ptr<Inbox> inherited)
        : struct_overlapped(type_),
          accept_buf(),
          tcp_header(),
          is_client(is_client_),
          send(this),
          overflow_notice(this),
          inbox(inherited ? std::move(inherited) : std::make_shared<Inbox>(this)),
          frames(!is_client_, kept_replies, inbox.get()),
          resume_notice(this) {
        inbox->attach(this);
    }

    // Called by the core (any thread, under the inbox's lock): hands the
    // resumption to the completion-port thread.
    void resume_reading() override;
};

using connect_map_t = std::map<ovra_addr_t, struct_overlapped_recv*>;
using establish_map_t = connect_map_t;

// A stub port's listening socket; the generation tells a socket from a
// later one that the system gave the same handle.
struct Listener {
    Socket socket = INVALID_SOCKET;
    std::uint64_t generation = 0;
};
using server_map_t = std::map<port_t, Listener>;

// Proxy side, by stub address as dialled, under g_connect_lock: records
// connecting or exchanging preambles, and records waiting for the next
// attempt (nothing posted, no socket).
extern connect_map_t g_connect_map;
extern connect_map_t g_connect_fail_map;
extern std::mutex g_connect_lock;

// Established proxy-side connections by stub address.
extern establish_map_t g_establish_client_map;
extern std::mutex g_establish_client_map_lock;

// Established stub-side connections by the proxy's address and TCP port.
extern establish_map_t g_establish_server_map;
extern std::mutex g_establish_server_map_lock;

// Listening socket of each stub port.
extern server_map_t g_server_map;
extern std::mutex g_server_map_lock;

// Every TCP record from its creation until it is freed.
extern std::set<struct_overlapped_recv*> g_overlapped_set;
extern std::mutex g_overlapped_set_lock;

// The platform's extension functions, fetched on first use.
extern LPFN_CONNECTEX g_connect_ex;
extern LPFN_ACCEPTEX g_accept_ex;

// The platform's overlapped stream send (WSASend), through which every TCP
// send is posted; a test stands in for it to make a send fail.
using wsa_send_t = int(WSAAPI*)(SOCKET, LPWSABUF, DWORD, LPDWORD, DWORD, LPWSAOVERLAPPED,
                                LPWSAOVERLAPPED_COMPLETION_ROUTINE);
extern std::atomic<wsa_send_t> g_wsa_send;

// ---- Records (iocp_tcp_record.cpp) ----------------------------------------------

// A new record, entered in g_overlapped_set once these fields are set (the
// completion-port thread reads them there): the stub address as dialled and
// the registration (proxy side; a reconnection keeps the inbox of the record
// it replaces), or the listening port (stub side).
struct_overlapped_recv* new_connection(bool is_client, enum_overlapped_type type, ovra_addr_t remote_addr,
                                       std::uint64_t client_generation, port_t local_port,
                                       std::shared_ptr<Inbox> inherited = nullptr);

// Ends a record (see the top of this file); nothing when it has ended
// already. report: the loss of an established connection is reported to
// the core (0x8006 or 0x8008) when the record owns its table entry, or
// del_client took it out of the table (removed_established) and no newer
// registration has replaced it (client_superseded_locked). A proxy
// side whose registration is still there continues with a fresh record,
// which the next tick connects. Completion-port thread, or finalize.
void end_connection(struct_overlapped_recv* rec, bool report);

// Erases the record's entry of a table when it is the record's own.
void erase_own_entry(connect_map_t& map, struct_overlapped_recv* rec);

// Counts a completion of the record: the operation is no longer posted.
// True when the record has ended (it is then freed once nothing is posted,
// and the handler must not touch it again).
bool completion_ends_here(struct_overlapped_recv* rec);

// Frees every record left at finalize (the completion-port thread is gone),
// once the connections have ended in order within what is left of `budget`.
void finalize_tcp(Finalize_budget budget);

// The control message of a connection event: 0x8005 to 0x8008.
Token make_control(const struct_overlapped_recv* rec, msg_code_t code, ovra_err_t error);

// Sets the linger option, when in use, and TCP_NODELAY, when asked. 0 or
// the error of the first that fails: a listening socket does not open
// without them, a connected or accepted socket goes on without them.
int set_connection_options(Socket s, bool linger_use, std::uint32_t linger_time, bool nagle_off);

// The socket's own and its peer's address.
ovra_addr_t local_address_of(Socket s);
ovra_addr_t peer_address_of(Socket s);

// ---- Posting ---------------------------------------------------------------------

// Counts an operation posted on the record, made by post() (true: done at
// once or pending), and takes it back when the post fails at once (no
// completion will come). 0 or the error of the post.
template <typename Post>
int post_counted(struct_overlapped_recv* rec, Post post) {
    ++rec->posted;
    ++g_outstanding_ops;
    if (post()) return 0;
    const int error = get_socket_error();
    if (error == WSA_IO_PENDING) return 0;
    --rec->posted;
    --g_outstanding_ops;
    return error;
}

// One overlapped receive into wsabuf, or one gather send of the send part's
// first part_count parts.
// 0 or the error of the post (nothing posted then).
int post_recv(struct_overlapped_recv* rec, void* buf, std::uint32_t len);
int post_send_locked(struct_overlapped_recv* rec, DWORD part_count);  // holds send_queue_lock

// After a receive completion that brought fewer bytes than awaited: posts
// the rest (of the preamble, or of the frame reader's part). 0 or the error
// of the post.
int request_recv_remaining(DWORD bytes, struct_overlapped_recv* rec);

// ---- Send (iocp_tcp_send.cpp) --------------------------------------------------

// What enqueue_locked returns for a message the queue does not take
// because it is past its bound (the post errors are positive).
constexpr int c_queue_overflowed = -1;

// Appends a message (holds send_queue_lock); an idle connection starts it
// at once, a busy one sends it with the next gather after the posted send
// completes. 0, the error of the post (the token is then out of the queue
// again), or c_queue_overflowed: the queue has passed its bound
// (overflowed is set) and the token stays with the caller. A peer that
// does not take what is sent to it cannot make this side hold more than
// the bound (and one message) for it, queued or kept for its
// acknowledgement.
int enqueue_locked(struct_overlapped_recv* rec, Token token);

// Starts the closing state of a proxy side's connection that del_client
// removed (completion-port thread): the queue still goes, then the sending
// half is shut. Nothing when the record has ended already. False when the
// sending half cannot be shut: the caller ends the connection.
bool end_after_queue(struct_overlapped_recv* rec);

// Fails back the queue (holds send_queue_lock): each request goes to the
// core as its error reply, each success reply as its cancel, with
// OVRA_ERR_NOT_CONNECTED_TCP_, and the keeps of the replies among them go.
// Every message leaves the queue except those of a posted send, which are
// failed back too but stay until it completes (the system may still read
// their blocks) and are released with the record: so the queue is failed
// with a send posted only once, when the record ends.
void clear_send_q_locked(struct_overlapped_recv* rec, Core_mail& mail);

// A message of the record that was not sent, or not acknowledged, goes to
// mail to be failed with error (Core_mail::add_failed), with the
// connection's inbox; a stub side's cancels carry the connection's gate
// port, so that they reach the local stub.
void mail_failed(const struct_overlapped_recv* rec, Token message, ovra_err_t error, Core_mail& mail);

// Queues one heartbeat on an idle connection (a busy one needs none), and
// tells the caller (the tick) what more the connection needs, when it has
// not ended yet: its end, when its send queue has passed its bound; a look
// at what is left to read (failed_send_ends), when a send of it failed.
enum class Beat { queued_or_busy, overflowed, send_failed };
Beat request_send_hearbeat(struct_overlapped_recv* rec);

// The preamble of this side: the identification, this end's port, the
// peer's port; then sent. 0 or the error of the post.
int request_send_init(struct_overlapped_recv* rec, enum_overlapped_type type);

// ---- Receive (iocp_tcp_recv.cpp) -------------------------------------------------

// Receives the next message header into a fresh envelope (source: the peer
// as keyed, destination: 127.0.0.1 and the gate port). 0 or the error of
// the post.
int request_recv_header(struct_overlapped_recv* rec);

// The same in two steps, for a connection being established: the envelope
// and its block first, before the connection is reported, so that the core
// hears of a connection that already holds what it reads into; then the
// receive, after the report, so that nothing it reads reaches the core
// before the report.
void prepare_recv_header(struct_overlapped_recv* rec);
int post_recv_header(struct_overlapped_recv* rec);

// A part the frame reader wanted is in: the reader takes its step, and the
// next part is received, unless a message went to the core and the core
// holds as much of this connection's messages as it may (the connection
// then waits for the core's resume notice). 0, or non-zero when the
// connection is lost (the stream cannot be trusted, a block cannot be had,
// an acknowledgement cannot be queued, or a receive cannot be posted).
int completed_recv_part(struct_overlapped_recv* rec);

// True when nothing is left to read that has reached this side: the socket
// holds no unread byte, and no receive of the record has completed with
// its completion still to be handled. Completion-port thread.
bool nothing_left_to_read(struct_overlapped_recv* rec);

// Listeners whose next accept could not be posted (the process had run out
// of sockets) are tried again from the tick, after a back-off; finalize
// forgets them. Completion-port thread, or finalize with that thread gone.
void retry_starved_accepts();
void forget_starved_accepts();

// Completion handlers of the two sides, on the completion-port thread.
void completed_accept(bool ok, int error, DWORD bytes, struct_overlapped_recv* rec);
void completed_connect(bool ok, int error, DWORD bytes, struct_overlapped_recv* rec);
void completed_send_tcp(bool ok, int error, DWORD bytes, struct_overlapped_send* part);
void completed_overflow_notice(struct_overflow_notice* notice);
void completed_resume_notice(struct_resume_notice* notice);

// The receive completions of either side: the preamble, headers and
// payloads, and the loss of the connection.
void on_connection_receive(bool ok, int error, DWORD bytes, struct_overlapped_recv* rec);

// The end of this side's preamble: the proxy side then receives the stub
// side's, the stub side is established.
void completed_send_init(bool ok, struct_overlapped_recv* rec);

// The peer's preamble is complete.
void completed_client_init(struct_overlapped_recv* rec);
void completed_server_init(struct_overlapped_recv* rec);

// ---- Proxy registrations (iocp_tcp_method_client.cpp) -------------------------

// One stub address that add_client opened: how many add_client calls it
// has not yet undone, and which registration it is (a later add_client of
// the same address after a del_client is another one).
struct Client_registration {
    int count = 0;
    std::uint64_t generation = 0;
};

// Under g_connect_lock. A record of a registration that is no longer here
// is never reconnected.
extern std::map<ovra_addr_t, Client_registration> g_client_refs;
extern std::uint64_t g_client_generations;

// The record's registration is still there (holds g_connect_lock).
bool client_wanted_locked(const struct_overlapped_recv* rec);

// A newer registration of the same stub address has replaced the record's
// (holds g_connect_lock). Such a record reports nothing to the core, its
// loss included: the core knows the stub by its address alone and would take
// the report for the newer connection's (failing its proxy's pending
// replies). What it reads is not handed over once its proxy is removed
// (tcp_frame_reader.h), with or without a newer one.
bool client_superseded_locked(const struct_overlapped_recv* rec);

// A lost connection of a registration still there waits for the next tick
// in a fresh record, which keeps the old one's inbox (holds g_connect_lock).
void schedule_reconnect_locked(const struct_overlapped_recv* old);

// Opens the record's socket and posts its connect; on success the record is
// in g_connect_map. 0 or the error (nothing posted, no socket). Holds
// g_connect_lock.
int request_connect_locked(struct_overlapped_recv* rec);

// A del_client handed to the completion-port thread: the established
// record of that registration starts its closing state, the others end;
// the established one reports its loss (0x8008) when it ends, unless a
// newer registration has replaced it by then.
struct struct_client_removal : struct_overlapped {
    ovra_addr_t stub;
    std::uint64_t generation;
    struct_client_removal(ovra_addr_t stub_, std::uint64_t generation_)
        : struct_overlapped(c_overlapped_client_removal), stub(stub_), generation(generation_) {}
};
void completed_client_removal(struct_client_removal* removal);

// Waits for the sockets handed to the lingering closer (finalize_inet).
void finish_lingering_closes();

}  // namespace Ovra35
