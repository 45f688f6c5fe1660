// The send side of the epoll relay's TCP records: the gathered writer, the
// send queue with its end marker and heartbeat, the keeping of replies for
// their acknowledgements, the failing of what a connection leaves queued,
// and the relay interface's sends (see epoll_tcp_method.h for
// who writes when, and the lock order).
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

#include "../inet_relay.h"
#include "../socket_unsent.h"
#include "epoll_tcp_method.h"
#include "epoll_tcp_method_client.h"
#include "epoll_tcp_method_server.h"

namespace Ovra35 {

namespace {

Quistel::byte_t* header_bytes(Packet* p) { return reinterpret_cast<Quistel::byte_t*>(&p->header); }

long tcp_writev(Socket s, iovec* iov, int count) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    for (;;) {
        const ssize_t n = sendmsg(s, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        return static_cast<long>(n);
    }
}

// The payload bytes a queued message puts on the wire after its header.
std::uint64_t payload_length(const Token& t) {
    const std::uint64_t size = t.get_header_packet()->get_data_size();
    return size != 0 && t.get_data() != nullptr ? size : 0;
}

bool is_kept_kind(const Packet* p) { return Kept_replies::is_kept_kind(p); }

// Messages one write takes at most (two pieces each).
constexpr int c_gather_messages = 256;

// One gathered write: the pieces of the first queued messages, from where
// the head stopped, and which of them this gather handed to wait_ack.
struct Gather {
    iovec iov[2 * c_gather_messages];
    bool kept[c_gather_messages];
    int pieces = 0;
    int messages = 0;
};

// False when the piece is longer than one write is offered: nothing may
// follow it in this write, or the rest of it would be skipped.
bool add_piece(Gather& g, void* base, std::uint64_t len) {
    if (len == 0) return true;
    g.iov[g.pieces].iov_base = base;
    g.iov[g.pieces].iov_len = static_cast<std::size_t>(len < c_io_chunk ? len : c_io_chunk);
    ++g.pieces;
    return len <= c_io_chunk;
}

// Collects the queued messages up to the end marker, at most
// c_gather_messages and, past the first, while less than cap bytes are
// collected. A stub-side reply is kept for its acknowledgement before its
// bytes can reach the peer, so kept replies stay in wire order. The caller
// holds send_queue_lock.
void gather_locked(struct_epoll_overlapped_tcp* rec, Gather& g, std::uint64_t cap) {
    std::uint64_t bytes = 0;
    for (Token& t : rec->send_queue) {
        if (!t.has_header() || g.messages == c_gather_messages || (g.messages != 0 && bytes >= cap)) break;
        Packet* p = t.get_header_packet();
        const bool head = g.messages == 0;
        const bool keep = rec->stub_side && is_kept_kind(p) && !(head && rec->head_kept);
        if (keep) wait_ack(rec, t, p);
        g.kept[g.messages++] = keep;
        const std::uint64_t skip = head ? rec->head_written : 0;
        const std::uint64_t payload = payload_length(t);
        if (skip < c_header_size) add_piece(g, header_bytes(p) + skip, c_header_size - skip);
        const std::uint64_t into_payload = skip > c_header_size ? skip - c_header_size : 0;
        if (!add_piece(g, static_cast<Quistel::byte_t*>(t.get_data()) + into_payload, payload - into_payload)) break;
        bytes += c_header_size + payload - skip;
    }
}

// Gives back the keeps of replies that this gather kept but whose first
// byte did not go out; they are kept again when they do. They are the
// newest entries: only the writer keeps replies.
void unkeep_newest(struct_epoll_overlapped_tcp* rec, int count) {
    rec->kept_replies.forget_newest(static_cast<std::size_t>(count));
}

// The messages that the send thread's writes took off a queue, released
// once its lock is let go: a release reads and writes blocks that other
// threads wrote last (the header a publisher filled, the payload it shares
// among all its connections), and a publisher queuing its next event behind
// the lock need not wait for that. Holds what one gather took at most; the
// writer releases it after each write, and its owner (made before the lock
// is taken) at the end. A thread that writes what it queued itself (a
// request, a reply) releases at once, as it always has: a caller's round
// trip runs none of this.
class Sent_messages {
public:
    Sent_messages() = default;
    Sent_messages(const Sent_messages&) = delete;
    Sent_messages& operator=(const Sent_messages&) = delete;
    ~Sent_messages() { release(); }

    void add(Token token) { tokens_[count_++] = token; }
    void release() {
        for (int i = 0; i < count_; ++i) tokens_[i].free();
        count_ = 0;
    }

private:
    Token tokens_[c_gather_messages];
    int count_ = 0;
};

// Drops from the queue what a write of `written` bytes took, into `sent`
// (empty, released since the last advance) or released at once without
// it, and notes how far the new head has gone. The caller holds
// send_queue_lock.
void advance_locked(struct_epoll_overlapped_tcp* rec, const Gather& g, std::uint64_t written, Sent_messages* sent) {
    int i = 0;
    for (; i < g.messages; ++i) {
        Token& head = rec->send_queue.front();
        const std::uint64_t left = c_header_size + payload_length(head) - rec->head_written;
        if (written < left) break;
        written -= left;
        rec->queued.remove(head);
        if (sent)
            sent->add(head);
        else
            head.free();
        rec->send_queue.pop_front();
        rec->head_written = 0;
        rec->head_kept = false;
    }
    if (i == g.messages) return;
    if (written != 0) {
        rec->head_written += written;
        rec->head_kept = true;
        ++i;
    } else if (g.kept[i]) {
        rec->head_kept = false;
    }
    int unkeep = 0;
    for (; i < g.messages; ++i) unkeep += g.kept[i] ? 1 : 0;
    if (unkeep != 0) unkeep_newest(rec, unkeep);
}

// A write moved bytes: the peer is still taking them, and a closing
// connection's limit (or finalize's wait) counts from now. The caller holds
// send_queue_lock.
void note_written_locked(struct_epoll_overlapped_tcp* rec) {
    const qs_clock_t now = qs_clock();
    rec->send_clk.store(now);
    rec->moved_clk.store(now);
}

// The writer's role goes to the send thread, which is woken when the socket
// takes bytes again. The caller holds send_queue_lock.
void hand_to_send_thread_locked(struct_epoll_overlapped_tcp* rec) {
    rec->send_armed = true;
    arm_send_locked(rec);
}

// A thread that queued a message writes for a few rounds of at most this
// many bytes each; the send thread for more, so that one connection does
// not keep it from the others for long.
constexpr int c_inline_rounds = 4;
constexpr std::uint64_t c_inline_bytes = std::uint64_t{256} << 10;
constexpr int c_send_rounds = 64;

enum class Writer { queuing_thread, send_thread };

// The writer's loop. The caller holds the writer's role and send_queue_lock
// (in queue), which is released during each write. Ends with the role given
// up (queue empty, write failed), or handed to the send thread. True when
// the caller must end the record (delete_overlapped) once it has unlocked:
// the stub side's end marker went out, or a write failed on a record that
// was already ending. With `sent`, what the last write took is left in it,
// released when the caller's Sent_messages goes (after its lock).
bool write_queued(struct_epoll_overlapped_tcp* rec, std::unique_lock<Relay_mutex>& queue, Writer who,
                  Core_mail& mail, Sent_messages* sent = nullptr) {
    const int rounds = who == Writer::send_thread ? c_send_rounds : c_inline_rounds;
    const std::uint64_t cap = who == Writer::send_thread ? c_io_chunk : c_inline_bytes;
    for (int round = 0;; ++round) {
        if (rec->send_queue.empty()) {
            rec->send_state = false;
            return false;
        }
        const bool end_marker = !rec->send_queue.front().has_header();
        // Rounds spent: other connections (or the caller) go first. The
        // end marker is left to the send thread, which may end the record.
        if (round == rounds || (end_marker && who != Writer::send_thread)) {
            hand_to_send_thread_locked(rec);
            return false;
        }
        if (end_marker) {
            // Stop sending and half-close. Anything behind it is failed when
            // the record ends. The stub side ends its record here; the proxy
            // side waits for the stub side to close.
            rec->send_queue.pop_front();
            rec->send_state = false;
            shutdown(rec->socket, SHUT_WR);
            return rec->stub_side;
        }
        Gather g;
        gather_locked(rec, g, cap);
        rec->writing = true;
        queue.unlock();
        const long n = tcp_writev(rec->socket, g.iov, g.pieces);
        const int err = errno;
        if (sent) sent->release();  // what the write before took
        queue.lock();
        rec->writing = false;
        if (rec->retired) {
            // Ended meanwhile: its queue was left to this writer. Its kept
            // replies went with the record.
            clear_send_q(rec, mail);
            return false;
        }
        advance_locked(rec, g, n > 0 ? static_cast<std::uint64_t>(n) : 0, sent);
        if (n > 0) note_written_locked(rec);
        if (rec->send_failed) {  // an error event meanwhile
            rec->send_state = false;
            return false;
        }
        if (n < 0 && is_would_block(err)) {
            hand_to_send_thread_locked(rec);
            return false;
        }
        if (n <= 0) {
            // Sending stops for good; the reading side notices the loss. A
            // record that was already ending has nothing to wait for.
            rec->send_state = false;
            rec->send_failed = true;
            return rec->end_queued;
        }
    }
}

}  // namespace

void send_step(struct_epoll_overlapped_tcp* rec) {
    Core_mail mail;
    Sent_messages sent;
    bool retire_now = false;
    {
        std::unique_lock<Relay_mutex> queue(rec->send_queue_lock);
        if (rec->retired || !rec->send_armed) return;
        rec->send_armed = false;
        retire_now = write_queued(rec, queue, Writer::send_thread, mail, &sent);
    }
    if (retire_now) delete_overlapped(rec, mail);
}

// ---- Send queue ---------------------------------------------------------------------

bool enqueue_locked(struct_epoll_overlapped_tcp* rec, Token token) {
    if (rec->retired || rec->end_queued || rec->overflowed) return false;
    // A peer that does not take what is sent to it cannot make this side
    // hold more than the bound (and one message) for it, queued or kept for
    // its acknowledgement.
    if (rec->queued.refuses(token, rec->kept_replies.held_bytes())) {
        rec->overflowed = true;
        return false;
    }
    rec->send_queue.push_back(token);
    rec->queued.add(token);
    if (!token.has_header()) {
        rec->end_queued = true;
        const qs_clock_t now = qs_clock();
        rec->closing_clk.store(now);
        rec->moved_clk.store(now);
        rec->closing.store(true);
    }
    return true;
}

bool become_writer_locked(struct_epoll_overlapped_tcp* rec) {
    if (rec->send_state || rec->send_failed || rec->retired || rec->send_queue.empty()) return false;
    rec->send_state = true;
    return true;
}

void flush_send_queue(struct_epoll_overlapped_tcp* rec) {
    Core_mail mail;
    bool retire_now = false;
    {
        std::unique_lock<Relay_mutex> queue(rec->send_queue_lock);
        if (become_writer_locked(rec)) retire_now = write_queued(rec, queue, Writer::queuing_thread, mail);
    }
    if (retire_now) delete_overlapped(rec, mail);
}

void enqueue_end_marker(struct_epoll_overlapped_tcp* rec, Core_mail& mail) {
    bool retire_now = false;
    {
        std::lock_guard<Relay_mutex> queue(rec->send_queue_lock);
        if (rec->retired || rec->end_queued) return;
        // Behind a failed write the marker would never be reached.
        if (rec->send_failed) {
            retire_now = true;
        } else if (enqueue_locked(rec, Token{}) && become_writer_locked(rec)) {
            // The send thread writes what is left and ends the record.
            hand_to_send_thread_locked(rec);
        }
    }
    if (retire_now) delete_overlapped(rec, mail);
}

void request_send_hearbeat(struct_epoll_overlapped_tcp* rec) {
    std::lock_guard<Relay_mutex> queue(rec->send_queue_lock);
    if (rec->b_remove_client || !heartbeat_token.has_header() || !rec->send_queue.empty()) return;
    Token beat;
    beat.set_header(heartbeat_token);
    if (!enqueue_locked(rec, beat)) {
        beat.free();  // the connection has ended, or is ending
        return;
    }
    // The tick holds a table lock: the send thread writes it.
    if (become_writer_locked(rec)) hand_to_send_thread_locked(rec);
}

bool stop_sending(struct_epoll_overlapped_tcp* rec) {
    std::lock_guard<Relay_mutex> queue(rec->send_queue_lock);
    rec->send_failed = true;
    rec->send_armed = false;
    // A writer still in its write gives its role up when it returns.
    if (!rec->writing) rec->send_state = false;
    return !rec->end_queued;
}

void end_overflowed(struct_epoll_overlapped_tcp* rec) {
    if (rec->stub_side) {
        end_failed_server(rec);
    } else {
        lost_client(rec);
    }
}

void wait_ack(struct_epoll_overlapped_tcp* rec, Token token, const Packet* packet) {
    if (is_kept_kind(packet)) rec->kept_replies.keep(token);
}

void mail_failed(const struct_epoll_overlapped_tcp* rec, Token message, ovra_err_t error, Core_mail& mail) {
    mail.add_failed(message, error, rec->stub_side ? rec->remote_addr.port : port_t{0}, rec->inbox);
}

void clear_send_q(struct_epoll_overlapped_tcp* rec, Core_mail& mail) {
    for (Token& t : rec->send_queue) {
        if (t.has_header()) mail_failed(rec, t, OVRA_ERR_NOT_CONNECTED_TCP_, mail);
    }
    rec->send_queue.clear();
    rec->queued.clear();
    rec->head_written = 0;
    rec->head_kept = false;
    rec->send_state = false;
    rec->send_armed = false;
}

// ---- Relay interface ---------------------------------------------------------------

namespace {

// A message of a streaming kind (is_stream_kind) is left to the send
// thread, which gathers what the queue holds by the time it writes: a
// publisher pays an append per peer, not a system call, and a burst leaves
// in a few writes per connection. A request or a reply is written by the
// thread that queues it, at once, for its caller waits.

// Queues a message on a record the caller holds a reference to. A record
// that has ended, or is ending, takes nothing: -1, the token stays with the
// caller; OVRA_ERR_BUSY_ when this message, or one before it, found the
// queue past its bound. An unreliable update (unreliable_kind) is dropped, and counts as
// sent, when a message is already in flight.
ovra_err_t queue_message(struct_epoll_overlapped_tcp* rec, Token token, Packet* p, port_t gport, bool unreliable_kind) {
    Core_mail mail;  // delivered after the lock is released
    bool overflow = false;
    {
        std::unique_lock<Relay_mutex> queue(rec->send_queue_lock);
        if (rec->overflowed) return OVRA_ERR_BUSY_;  // lost already, for the same reason
        if (rec->retired || rec->end_queued || rec->b_remove_client) return -1;
        rec->send_clk.store(qs_clock());
        p->set_client_gate_port(gport);
        // In flight: a writer is at work (acknowledgements queued by the
        // receive thread alone do not count, they leave with this message).
        if (rec->send_state && !rec->send_queue.empty() && unreliable_kind) {
            token.free();
            return 0;
        }
        if (enqueue_locked(rec, token)) {
            bool retire_now = false;
            if (become_writer_locked(rec)) {
                if (is_stream_kind(p->header.type))
                    hand_to_send_thread_locked(rec);
                else
                    retire_now = write_queued(rec, queue, Writer::queuing_thread, mail);
            }
            queue.unlock();
            if (retire_now) delete_overlapped(rec, mail);
            return 0;
        }
        overflow = rec->overflowed;
    }
    // This message found the bound passed: the connection is lost, here,
    // once (later senders find the record overflowed and go no further).
    // Its sender learns why: the peer did not keep up.
    if (!overflow) return -1;
    end_overflowed(rec);
    return OVRA_ERR_BUSY_;
}

}  // namespace

ovra_err_t send_tcp_client(ovra_addr_t stub, Token token, Packet* packet) {
    if (packet == nullptr || !is_sendable(token)) return -1;
    struct_epoll_overlapped_tcp* rec = nullptr;
    port_t gate = 0;
    {
        std::lock_guard<Relay_mutex> table(g_client_lock);
        auto it = g_establish_client_map.find(stub);
        if (it == g_establish_client_map.end()) return -1;
        rec = it->second;
        gate = rec->gate_port_of_local;
        tcp_hold_more(*rec);
    }
    const Tcp_hold hold(rec, *rec);  // given back also when queuing throws
    Packet* p = token.get_header_packet();
    const bool awaits_reply = is_request_kind(p->header.type);  // read before the token is handed over
    const ovra_err_t sent = queue_message(rec, token, p, gate, p->is_command_udp());
    // Its reply comes over this connection: one held past its bound (behind
    // messages that wait for workers) is read again, and past the cap it
    // ends (inbox.h). No relay lock is held here (inbox.h: the inbox's lock, then
    // send_queue_lock in resume_reading).
    if (sent == OVRA_ERR_NONE_ && awaits_reply) rec->inbox->resume_for_reply();
    return sent;
}

ovra_err_t send_tcp_server(ovra_addr_t proxy, Token token, Packet* packet) {
    if (packet == nullptr || !is_sendable(token)) return -1;
    struct_epoll_overlapped_tcp* rec = nullptr;
    {
        std::lock_guard<Relay_mutex> table(g_establish_server_map_lock);
        auto it = g_establish_server_map.find(proxy);
        if (it == g_establish_server_map.end()) return -1;
        rec = it->second;
        tcp_hold_more(*rec);
    }
    const Tcp_hold hold(rec, *rec);  // given back also when queuing throws
    return queue_message(rec, token, token.get_header_packet(), 0, token.get_header_packet()->is_information_udp());
}

std::vector<Tcp_send_backlog> get_tcp_send_backlog() {
    // The registry's lock only (tcp_records_where): the counts and clocks
    // read here are atomics, so no send queue's lock is taken; a socket
    // stays open while its record is held. A connection is known by its
    // record's id, which no other record is given.
    std::vector<Tcp_send_backlog> backlog;
    for (struct_epoll_overlapped_tcp* rec : tcp_records_holding_messages()) {
        const Tcp_hold hold(rec, *rec);
        const Socket s = rec->socket;
        backlog.push_back({rec->id, rec->moved_clk.load(), s >= 0 ? unsent_bytes(s) : 0});
    }
    return backlog;
}

}  // namespace Ovra35
