#include "epoll_tcp_method.h"

#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <unordered_map>

#include <quistel/_spin.h>
#include <quistel/_wake_debt.h>

#include "../inet_relay.h"
#include "epoll_tcp_method_client.h"
#include "epoll_tcp_method_server.h"

namespace Ovra35 {

namespace {

std::atomic<double> s_session_limit{SESSION_LIMIT_};
std::atomic<double> s_closing_limit{c_default_closing_limit};

struct Registry_entry {
    struct_epoll_overlapped* record;
    Tcp_life* life;
};

// Every TCP record and listener of the relay, by id. The lock is a leaf: it
// is held only for the table operation and the reference count.
std::mutex s_registry_lock;
std::unordered_map<std::uint64_t, Registry_entry> s_registry;
std::uint64_t s_next_id = 1;  // 0 is the stop event's data

// The most one read or write call is offered.
constexpr std::uint64_t c_io_chunk = std::uint64_t{1} << 30;

bool is_would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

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

// Drops from the queue what a write of `written` bytes took, and notes how
// far the new head has gone. The caller holds send_queue_lock.
void advance_locked(struct_epoll_overlapped_tcp* rec, const Gather& g, std::uint64_t written) {
    int i = 0;
    for (; i < g.messages; ++i) {
        Token& head = rec->send_queue.front();
        const std::uint64_t left = c_header_size + payload_length(head) - rec->head_written;
        if (written < left) break;
        written -= left;
        rec->queued.remove(head);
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

// A write moved bytes: a closing connection's peer is still taking them, and
// its closing limit counts from now. The caller holds send_queue_lock.
void note_written_locked(struct_epoll_overlapped_tcp* rec) {
    const qs_clock_t now = qs_clock();
    rec->send_clk.store(now);
    if (rec->end_queued) rec->closing_moved_clk.store(now);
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
// was already ending.
bool write_queued(struct_epoll_overlapped_tcp* rec, std::unique_lock<Relay_mutex>& queue, Writer who,
                  Core_mail& mail) {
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
        queue.lock();
        rec->writing = false;
        if (rec->retired) {
            // Ended meanwhile: its queue was left to this writer. Its kept
            // replies went with the record.
            clear_send_q(rec, mail);
            return false;
        }
        advance_locked(rec, g, n > 0 ? static_cast<std::uint64_t>(n) : 0);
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
    bool retire_now = false;
    {
        std::unique_lock<Relay_mutex> queue(rec->send_queue_lock);
        if (rec->retired || !rec->send_armed) return;
        rec->send_armed = false;
        retire_now = write_queued(rec, queue, Writer::send_thread, mail);
    }
    if (retire_now) delete_overlapped(rec, mail);
}

double get_session_limit() { return s_session_limit.load(); }
void set_session_limit(double seconds) { s_session_limit.store(seconds); }
double get_closing_limit() { return s_closing_limit.load(); }
void set_closing_limit(double seconds) { s_closing_limit.store(seconds); }

// ---- Record -------------------------------------------------------------------

struct_epoll_overlapped_tcp::struct_epoll_overlapped_tcp(Socket socket_, enum_socket_type type_, ovra_addr_t local,
                                                         ovra_addr_t remote, std::shared_ptr<Inbox> inherited)
    : struct_epoll_overlapped_ex(socket_, type_, local),
      remote_addr(remote),
      inbox(inherited ? std::move(inherited) : std::make_shared<Inbox>(this)),
      frames(type_ == c_socket_init_server || type_ == c_socket_server, kept_replies, inbox.get()),
      stub_side(type_ == c_socket_init_server || type_ == c_socket_server) {
    inbox->attach(this);
}

void struct_epoll_overlapped_tcp::resume_reading() {
    // Only an established stream is read in steps that pause (a preamble is
    // read in one-shot steps, and its stream is registered once it is
    // established). MOD only: a stream whose registration is gone (it read
    // the end of the stream) must not be registered again.
    const enum_socket_type t = type.load();
    if (t != c_socket_client && t != c_socket_server) return;
    std::lock_guard<Relay_mutex> queue(send_queue_lock);
    if (retired || socket < 0 || epoll_tcp_recv < 0) return;
    epoll_event ev{};
    ev.events = c_tcp_stream_events;
    ev.data.u64 = id;
    epoll_ctl(epoll_tcp_recv, EPOLL_CTL_MOD, socket, &ev);
}

struct_epoll_overlapped_tcp::~struct_epoll_overlapped_tcp() {
    for (Token& t : send_queue) t.free();
    send_queue.clear();
    if (socket >= 0) close(socket);
    socket = -1;
}

struct_epoll_overlapped_tcp* new_overlapped_tcp(Socket socket, enum_socket_type type, ovra_addr_t local,
                                                ovra_addr_t remote, std::shared_ptr<Inbox> inherited) {
    auto* rec = new struct_epoll_overlapped_tcp(socket, type, local, remote, std::move(inherited));
    tcp_register(rec, rec);
    return rec;
}

// ---- Registry -----------------------------------------------------------------

void tcp_register(struct_epoll_overlapped* record, Tcp_life* life) {
    std::lock_guard<std::mutex> lock(s_registry_lock);
    life->id = s_next_id++;
    s_registry.emplace(life->id, Registry_entry{record, life});
}

bool tcp_unregister(Tcp_life* life) {
    std::lock_guard<std::mutex> lock(s_registry_lock);
    return s_registry.erase(life->id) != 0;
}

void tcp_release(struct_epoll_overlapped* record, Tcp_life& life) {
    if (life.refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete record;
}

void tcp_hold_more(Tcp_life& life) { life.refs.fetch_add(1, std::memory_order_relaxed); }

Tcp_hold::Tcp_hold(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(s_registry_lock);
    auto it = s_registry.find(id);
    if (it == s_registry.end()) return;
    record_ = it->second.record;
    life_ = it->second.life;
    // The registry's own reference is still there, so this cannot revive a
    // record that is being freed.
    life_->refs.fetch_add(1, std::memory_order_relaxed);
}

Tcp_hold::~Tcp_hold() {
    if (record_ != nullptr) tcp_release(record_, *life_);
}

namespace {

template <class Pred>
std::vector<struct_epoll_overlapped_tcp*> tcp_records_where(Pred pred) {
    std::vector<struct_epoll_overlapped_tcp*> found;
    std::lock_guard<std::mutex> lock(s_registry_lock);
    for (auto& entry : s_registry) {
        const enum_socket_type type = entry.second.record->type.load();
        if (type == c_socket_listener || type == c_socket_udp) continue;
        auto* rec = static_cast<struct_epoll_overlapped_tcp*>(entry.second.record);
        if (!pred(rec, type)) continue;
        tcp_hold_more(*rec);
        found.push_back(rec);
    }
    return found;
}

}  // namespace

std::vector<struct_epoll_overlapped_tcp*> tcp_closing_records() {
    return tcp_records_where([](struct_epoll_overlapped_tcp* rec, enum_socket_type) { return rec->closing.load(); });
}

std::vector<struct_epoll_overlapped_tcp*> tcp_accepted_in_preamble() {
    return tcp_records_where([](struct_epoll_overlapped_tcp*, enum_socket_type type) { return type == c_socket_init_server; });
}

// ---- Epoll registrations --------------------------------------------------------

int tcp_epoll_arm(int epoll_fd, Socket socket, std::uint32_t events, const Tcp_life* life) {
    if (epoll_fd < 0 || socket < 0) {
        errno = EBADF;
        return -1;
    }
    epoll_event event{};
    event.events = events;
    event.data.u64 = life->id;
    if (epoll_ctl(epoll_fd, EPOLL_CTL_MOD, socket, &event) == 0) return 0;
    if (errno != ENOENT) return -1;
    return epoll_ctl(epoll_fd, EPOLL_CTL_ADD, socket, &event);
}

void arm_recv(struct_epoll_overlapped_tcp* rec) {
    const enum_socket_type type = rec->type.load();
    const bool stream = type == c_socket_client || type == c_socket_server;
    std::lock_guard<Relay_mutex> queue(rec->send_queue_lock);
    if (!rec->retired) tcp_epoll_arm(epoll_tcp_recv, rec->socket, stream ? c_tcp_stream_events : c_tcp_recv_events, rec);
}

void stop_reading(struct_epoll_overlapped_tcp* rec) {
    std::lock_guard<Relay_mutex> queue(rec->send_queue_lock);
    if (!rec->retired && rec->socket >= 0 && epoll_tcp_recv >= 0)
        epoll_ctl(epoll_tcp_recv, EPOLL_CTL_DEL, rec->socket, nullptr);
}

void arm_send_locked(struct_epoll_overlapped_tcp* rec) {
    if (!rec->retired) tcp_epoll_arm(epoll_tcp_send, rec->socket, c_tcp_send_events, rec);
}

// ---- Messages for the core --------------------------------------------------------

Token make_control(const struct_epoll_overlapped_tcp* rec, msg_code_t code, ovra_err_t error) {
    return make_connection_event(rec->local_addr.ip, rec->remote_addr, rec->gate_port_of_local, rec->stub_side, code,
                                 error);
}

// ---- Send queue ---------------------------------------------------------------------

bool enqueue_locked(struct_epoll_overlapped_tcp* rec, Token token) {
    if (rec->retired || rec->end_queued || rec->overflowed) return false;
    // A peer that does not take what is sent to it cannot make this side
    // hold more than the bound (and one message) for it.
    if (rec->queued.refuses(token)) {
        rec->overflowed = true;
        return false;
    }
    rec->send_queue.push_back(token);
    rec->queued.add(token);
    if (!token.has_header()) {
        rec->end_queued = true;
        const qs_clock_t now = qs_clock();
        rec->closing_clk.store(now);
        rec->closing_moved_clk.store(now);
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

void end_overflowed(struct_epoll_overlapped_tcp* rec) {
    if (rec->stub_side) {
        failed_send_server(rec);
    } else {
        lost_client(rec);
    }
}

void wait_ack(struct_epoll_overlapped_tcp* rec, Token token, const Packet* packet) {
    if (is_kept_kind(packet)) rec->kept_replies.keep(token);
}

namespace {

// Takes out the kept replies that are no longer queued. Replies still
// queued (the head written part-way, or kept by a gather whose write is in
// progress) are failed with the queue when the connection ends; failing
// their keeps too would report them twice. Their keeps stay, the newest
// entries, as the writer expects. The caller holds send_queue_lock.
Kept_replies::list_t take_kept_not_queued_locked(struct_epoll_overlapped_tcp* rec) {
    return rec->kept_replies.take_not_in(rec->send_queue);
}

}  // namespace

void drain_kept_replies(struct_epoll_overlapped_tcp* rec, ovra_err_t error, Core_mail& mail) {
    Kept_replies::list_t failed;
    {
        std::lock_guard<Relay_mutex> queue(rec->send_queue_lock);
        failed = take_kept_not_queued_locked(rec);
        rec->kept_fail = true;
    }
    for (Token& t : failed) mail.add_failed(t, error, failed_gate_port(rec));
}

port_t failed_gate_port(const struct_epoll_overlapped_tcp* rec) { return rec->stub_side ? rec->remote_addr.port : 0; }

void clear_send_q(struct_epoll_overlapped_tcp* rec, Core_mail& mail) {
    for (Token& t : rec->send_queue) {
        if (t.has_header()) mail.add_failed(t, OVRA_ERR_NOT_CONNECTED_TCP_, failed_gate_port(rec));
    }
    rec->send_queue.clear();
    rec->queued.clear();
    rec->head_written = 0;
    rec->head_kept = false;
    rec->send_state = false;
    rec->send_armed = false;
}


void delete_overlapped(struct_epoll_overlapped_tcp* rec, Core_mail& mail) {
    Kept_replies::list_t failed;
    {
        std::lock_guard<Relay_mutex> queue(rec->send_queue_lock);
        if (rec->retired) return;
        rec->retired = true;
        // Replies of a connection dropped for idleness that were written
        // after the drop reached no proxy that would acknowledge them: each
        // goes back as its cancel, as the ones kept at the drop did.
        if (rec->kept_fail) failed = take_kept_not_queued_locked(rec);
        // A writer in its write still reads the queued blocks: it fails the
        // queue itself when the write returns.
        if (!rec->writing) clear_send_q(rec, mail);
        if (rec->socket >= 0) {
            // No further events; one already taken from a set finds the id
            // unregistered, or sees the record retired.
            for (int set : {epoll_tcp_init, epoll_tcp_recv, epoll_tcp_send}) {
                if (set >= 0) epoll_ctl(set, EPOLL_CTL_DEL, rec->socket, nullptr);
            }
        }
    }
    for (Token& t : failed) mail.add_failed(t, OVRA_ERR_DISCONNECTED_TCP_, failed_gate_port(rec));
    rec->kept_replies.release_all();
    // Messages of the connection still in the core no longer resume it.
    rec->inbox->detach(rec);
    // The socket is closed with the last reference, once no step is using it.
    if (tcp_unregister(rec)) tcp_release(rec, *rec);
}

bool is_retired(struct_epoll_overlapped_tcp* rec) {
    std::lock_guard<Relay_mutex> queue(rec->send_queue_lock);
    return rec->retired;
}

void prepare_recv_header(struct_epoll_overlapped_tcp* rec) {
    rec->frames.expect_header(Frame_envelope{rec->local_addr.ip, rec->remote_addr, rec->gate_port_of_local});
}

long tcp_read(Socket s, void* buf, std::uint64_t len) {
    if (len > c_io_chunk) len = c_io_chunk;
    for (;;) {
        const ssize_t n = recv(s, buf, static_cast<std::size_t>(len), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        return static_cast<long>(n);
    }
}

long tcp_write(Socket s, const void* buf, std::uint64_t len) {
    if (len > c_io_chunk) len = c_io_chunk;
    for (;;) {
        const ssize_t n = send(s, buf, static_cast<std::size_t>(len), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        return static_cast<long>(n);
    }
}

namespace {

// Reads one receive step makes before it lets other connections go first.
constexpr int c_recv_budget = 64;
// The receive buffer: what one read takes at most, unless it goes straight
// into a payload's block.
constexpr std::uint32_t c_rx_capacity = std::uint32_t{32} << 10;

// Bytes a receive step has read ahead of the message being parsed. A step
// reads only once the bytes before are used up and returns only then (or
// with its connection lost), so no byte outlives the step and the
// connections of a thread share one buffer: idle connections hold none.
struct Read_ahead {
    Quistel::byte_t* buf;
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
    bool empty() const { return begin == end; }
};

Quistel::byte_t* thread_rx_buffer() {
    thread_local std::unique_ptr<Quistel::byte_t[]> buffer;
    if (!buffer) buffer.reset(new Quistel::byte_t[c_rx_capacity]);
    return buffer.get();
}

// The acknowledgement of a reply: its 20 header bytes with the kind turned
// into the acknowledgement and no payload. It is queued behind messages past
// the bound too (they count apart, Send_queue_bytes); false when the
// acknowledgements have passed their own bound: a peer that streams replies
// and never reads their acknowledgements loses its connection.
bool enqueue_ack(struct_epoll_overlapped_tcp* rec, const Packet* reply) {
    Token ack;
    ack.alloc_header_force();
    Packet* a = ack.get_header_packet();
    std::memcpy(static_cast<void*>(a), reply, sizeof(Packet));
    a->set_swap_acktype();
    a->set_data_size(0);
    // Only queued: it leaves with the next write, at the latest when this
    // receive step ends (flush_send_queue), not with a write of its own.
    std::lock_guard<Relay_mutex> queue(rec->send_queue_lock);
    if (enqueue_locked(rec, ack)) return true;
    ack.free();
    return !rec->overflowed;
}

// The acknowledgements of one receive step (proxy side): queued as the
// replies' headers come in, written when the step ends.
class Step_acks final : public Tcp_frame_reader::Acks {
public:
    explicit Step_acks(struct_epoll_overlapped_tcp* rec) : rec_(rec) {}
    bool queue_ack(const Packet* reply) override {
        if (!enqueue_ack(rec_, reply)) return false;
        queued_ = true;
        return true;
    }
    // The step ends: what it queued leaves now, after the replies it
    // acknowledges have gone to the core.
    void flush() {
        if (queued_) flush_send_queue(rec_);
    }

private:
    struct_epoll_overlapped_tcp* const rec_;
    bool queued_ = false;
};

// A read while a writer is writing sleeps on the socket's
// kernel lock, and the receive thread then waits for a wake-up as well as
// for the write. A write over loopback takes microseconds: watch for its end
// first, within the spin budget (none on two CPUs or fewer, where the read
// simply sleeps as before).
constexpr std::chrono::microseconds c_write_wait{30};

void wait_out_write(const struct_epoll_overlapped_tcp* rec) {
    if (!rec->writing.load(std::memory_order_relaxed)) return;
    qs_spin_until([rec] { return !rec->writing.load(std::memory_order_relaxed); }, c_write_wait);
}

// Moves the next bytes of the stream into the frame reader's part: what
// was read ahead, else one read, straight into place when what the part
// wants would fill the buffer anyway, else into the buffer. Bytes moved; 0
// at the end of the stream; -1 with errno set. `reads` counts the reads
// made; `short_read` tells whether the last read returned less than it
// asked for.
long take_bytes(struct_epoll_overlapped_tcp* rec, tcp_read_t read, Read_ahead& ahead, int& reads, bool& short_read) {
    Tcp_frame_reader& frames = rec->frames;
    if (ahead.empty()) {
        ++reads;
        wait_out_write(rec);
        const std::uint64_t wanted = frames.wanted();
        if (wanted >= c_rx_capacity) {
            const long n = read(rec->socket, frames.place(), wanted);
            short_read = n > 0 && static_cast<std::uint64_t>(n) < wanted;
            if (n <= 0) return n;
            rec->recv_clk.store(qs_clock());
            frames.advance(static_cast<std::uint64_t>(n));
            return n;
        }
        const long n = read(rec->socket, ahead.buf, c_rx_capacity);
        short_read = n > 0 && static_cast<std::uint32_t>(n) < c_rx_capacity;
        if (n <= 0) return n;
        rec->recv_clk.store(qs_clock());
        ahead.begin = 0;
        ahead.end = static_cast<std::uint32_t>(n);
    }
    const auto n = static_cast<std::uint32_t>(frames.take(ahead.buf + ahead.begin, ahead.end - ahead.begin));
    ahead.begin += n;
    return static_cast<long>(n);
}

}  // namespace

Read_until read_until(std::uint32_t events) {
    return (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0 ? Read_until::short_read : Read_until::would_block;
}

Recv_result recv_messages(struct_epoll_overlapped_tcp* rec, tcp_read_t read, Read_until until) {
    Tcp_frame_reader& frames = rec->frames;
    if (!frames.expecting()) prepare_recv_header(rec);
    bool short_read = false;
    Step_acks acks(rec);  // proxy side: acknowledgements to write when the step ends
    // Whether the core's hold must be looked at before the next read: at
    // the start of a step (bytes that came while the connection was paused
    // bring an event of their own) and after each delivery.
    bool delivered = true;
    Read_ahead ahead{thread_rx_buffer()};
    for (int reads = 0;;) {
        if (ahead.empty()) {  // the next bytes need a read
            if (delivered) {
                delivered = false;
                if (rec->inbox->paused()) {
                    acks.flush();
                    return Recv_result::paused;
                }
            }
            if (short_read && until == Read_until::short_read) {
                // The socket had no more; what comes later brings an event.
                acks.flush();
                return Recv_result::drained;
            }
            if (reads == c_recv_budget) {  // let other connections go first
                acks.flush();
                return Recv_result::more;
            }
        }
        const long n = take_bytes(rec, read, ahead, reads, short_read);
        if (n < 0 && is_would_block(errno)) {
            acks.flush();
            return Recv_result::drained;
        }
        if (n <= 0) return Recv_result::lost;
        if (frames.wanted() != 0) continue;
        switch (frames.complete(acks)) {
            case Tcp_frame_reader::Step::more:
                break;
            case Tcp_frame_reader::Step::delivered:
                delivered = true;
                frames.expect_header();
                break;
            case Tcp_frame_reader::Step::lost:
                return Recv_result::lost;
        }
    }
}

Io_result write_preamble_locked(struct_epoll_overlapped_tcp* rec) {
    while (rec->send_len != 0) {
        const long n = tcp_write(rec->socket, rec->send_buf, rec->send_len);
        if (n < 0 && is_would_block(errno)) {
            arm_send_locked(rec);
            return Io_result::again;
        }
        if (n <= 0) return Io_result::failed;
        rec->send_clk.store(qs_clock());
        rec->send_buf += n;
        rec->send_len -= static_cast<std::uint64_t>(n);
    }
    rec->send_buf = nullptr;
    return Io_result::done;
}

Io_result read_preamble(struct_epoll_overlapped_tcp* rec, Tcp_header* into, tcp_read_t read) {
    if (rec->recv_buf == nullptr) {
        rec->recv_buf = reinterpret_cast<Quistel::byte_t*>(into);
        rec->recv_len = Tcp_header::get_size();
    }
    while (rec->recv_len != 0) {
        const long n = read(rec->socket, rec->recv_buf, rec->recv_len);
        if (n < 0 && is_would_block(errno)) {
            arm_recv(rec);
            return Io_result::again;
        }
        if (n <= 0) return Io_result::failed;
        rec->recv_clk.store(qs_clock());
        rec->recv_buf += n;
        rec->recv_len -= static_cast<std::uint64_t>(n);
    }
    rec->recv_buf = nullptr;
    return Io_result::done;
}

// ---- Relay interface ---------------------------------------------------------------

namespace {

// Messages of the kinds that stream to their peers, with no answer awaited:
// a stub's events and information updates go out to every linked proxy, a
// proxy's commands on its timer. The thread that queues one leaves the
// write to the send thread, which gathers what the queue holds by the time
// it writes: a publisher pays an append per peer, not a system call, and a
// burst leaves in a few writes per connection. A request or a reply is
// written by the thread that queues it, at once, for its caller waits.
bool is_stream_kind(msg_t type) {
    switch (type) {
        case msg_t::event:
        case msg_t::command_tcp:
        case msg_t::command_udp:
        case msg_t::information_tcp:
        case msg_t::information_udp:
            return true;
        default:
            return false;
    }
}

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
    return queue_message(rec, token, token.get_header_packet(), gate, token.get_header_packet()->is_command_udp());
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

port_t get_gate_port_of_local(ovra_addr_t stub) {
    std::lock_guard<Relay_mutex> table(g_client_lock);
    auto it = g_establish_client_map.find(stub);
    return it == g_establish_client_map.end() ? port_t{0} : it->second->gate_port_of_local;
}

// ---- Threads ---------------------------------------------------------------------------

namespace {

struct Visit {
    std::uint64_t id;
    std::uint32_t events;
};

// The records the loop of this thread visits again before it waits.
thread_local std::vector<Visit>* t_visit_again = nullptr;

}  // namespace

void tcp_visit_again(const Tcp_life* life, std::uint32_t events) {
    if (t_visit_again != nullptr) t_visit_again->push_back(Visit{life->id, events});
}

namespace {

// epoll_wait for at most `wait` (a microsecond timeout, which epoll_wait
// cannot express). 0 at once where the kernel lacks epoll_pwait2 (before
// Linux 5.11): the caller then settles at once.
int wait_owing(int epoll_fd, epoll_event* events, int batch, std::chrono::nanoseconds wait) {
    static std::atomic<bool> missing{false};
    if (missing.load(std::memory_order_relaxed)) return 0;
    const timespec limit = {static_cast<time_t>(wait.count() / 1000000000),
                            static_cast<long>(wait.count() % 1000000000)};
    const int n = epoll_pwait2(epoll_fd, events, batch, &limit, nullptr);
    if (n < 0 && errno == ENOSYS) {
        missing.store(true, std::memory_order_relaxed);
        return 0;
    }
    return n;
}

}  // namespace

void run_tcp_epoll_loop(int epoll_fd, tcp_dispatch_t dispatch, Tcp_loop_timer timer, std::chrono::nanoseconds spin) {
    using steady = std::chrono::steady_clock;
    constexpr int c_batch = 16;
    epoll_event events[c_batch];
    std::vector<Visit> again;
    std::vector<Visit> visiting;
    t_visit_again = &again;
    // Wake-ups of workers that the messages this thread hands to the core
    // may owe (see quistel/_wake_debt.h): settled within their grace while
    // the loop runs, before it sleeps and when it ends.
    Quistel::Qs_wake_debt debt;
    // The grace is microseconds; the default slack of a sleeping thread's
    // timer (50 µs) would stretch the wait for it several times over.
    prctl(PR_SET_TIMERSLACK, 1000UL);
    struct Reset {
        ~Reset() { t_visit_again = nullptr; }
    } reset;
    // One step for one record, held for the step; a record gone since is skipped.
    auto step = [dispatch](std::uint64_t id, std::uint32_t mask) {
        Tcp_hold hold(id);
        if (hold.get() == nullptr) return;
        try {
            dispatch(hold.get(), mask);
        } catch (...) {
            // A failing step affects its own record only; the thread goes on.
        }
    };
    // The time the timer's work is due; kept while events keep coming, so
    // that a busy set does not put it off.
    bool timer_due = false;
    steady::time_point due{};
    for (;;) {
        const int wait_ms = timer.wait_ms != nullptr ? timer.wait_ms() : -1;
        if (wait_ms < 0) {
            timer_due = false;
        } else if (!timer_due) {
            timer_due = true;
            due = steady::now() + std::chrono::milliseconds(wait_ms);
        }
        int timeout = -1;
        if (timer_due) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - steady::now()).count();
            timeout = left > 0 ? static_cast<int>(left) + 1 : 0;
        }
        if (!again.empty()) timeout = 0;  // steps to finish: only look for events
        int n = 0;
        if (timeout < 0 && spin.count() > 0)
            qs_spin_until(
                [&] {
                    debt.settle_due();
                    return (n = epoll_wait(epoll_fd, events, c_batch, 0)) != 0;
                },
                spin);
        if (n == 0 && timeout != 0 && debt.owes()) {
            // Wake-ups owed: wait for events only until they are due, then
            // settle them before a longer sleep.
            n = wait_owing(epoll_fd, events, c_batch, debt.left());
            if (n == 0) debt.settle_all();
        }
        if (n == 0) n = epoll_wait(epoll_fd, events, c_batch, timeout);
        const int err = errno;
        debt.settle_due();
        if (n < 0 && err == EINTR) continue;
        if (n < 0 || (n == 0 && !timer_due && again.empty())) return;
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == 0) return;  // the stop event
            step(events[i].data.u64, events[i].events);
        }
        visiting.swap(again);
        for (const Visit& v : visiting) step(v.id, v.events);
        visiting.clear();
        if (timer_due && steady::now() >= due) {
            timer_due = false;
            try {
                timer.on_timeout();
            } catch (...) {
                // As a failing step: the thread goes on.
            }
        }
    }
}

// ---- Finalize --------------------------------------------------------------------------

void finalize_tcp() {
    finalize_listeners();
    {
        std::lock_guard<Relay_mutex> table(g_client_lock);
        g_establish_client_map.clear();
        g_connect_map.clear();
        g_connect_fail_map.clear();
    }
    {
        std::lock_guard<Relay_mutex> table(g_establish_server_map_lock);
        g_establish_server_map.clear();
    }
    // No relay thread runs and the core is gone: every record still known is
    // freed here, whatever its state; its destructor closes its socket and
    // releases every token it holds, delivering nothing.
    std::unordered_map<std::uint64_t, Registry_entry> all;
    {
        std::lock_guard<std::mutex> lock(s_registry_lock);
        all.swap(s_registry);
    }
    for (auto& entry : all) delete entry.second.record;
}

}  // namespace Ovra35
