// TCP of the completion-port relay, shared by both sides: records and their
// end, posting, the send path, messages for the core, the receive steps and
// the tick.
#include "iocp_tcp.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <new>

#include "../inet_relay.h"

namespace Ovra35 {

connect_map_t g_connect_map;
connect_map_t g_connect_fail_map;
std::mutex g_connect_lock;
establish_map_t g_establish_client_map;
std::mutex g_establish_client_map_lock;
establish_map_t g_establish_server_map;
std::mutex g_establish_server_map_lock;
server_map_t g_server_map;
std::mutex g_server_map_lock;
std::set<struct_overlapped_recv*> g_overlapped_set;
std::mutex g_overlapped_set_lock;
LPFN_CONNECTEX g_connect_ex = nullptr;
LPFN_ACCEPTEX g_accept_ex = nullptr;

namespace {

// Closes the sockets that linger. With linger on, closesocket waits until
// the socket's data has left or the linger time has passed; that wait
// happens here, never on the completion-port thread.
class Lingering_closer {
public:
    static Lingering_closer& instance() {
        static Lingering_closer closer;
        return closer;
    }
    void close(Socket s) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        sockets_.push_back(s);
        wake_.notify_one();
    }
    // Closes what is queued and ends the thread (finalize_inet); a later
    // close starts a new one.
    void finish() {
        std::thread thread;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
            wake_.notify_one();
            thread.swap(thread_);
        }
        if (thread.joinable()) thread.join();
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = false;
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stop_ || !sockets_.empty(); });
            if (sockets_.empty()) return;  // stopped, nothing left
            const Socket s = sockets_.front();
            sockets_.pop_front();
            lock.unlock();
            closesocket(s);
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Socket> sockets_;
    std::thread thread_;
    bool stop_ = false;
};

void free_connection(struct_overlapped_recv* rec) {
    for (Token& t : rec->send.send_queue) t.free();
    {
        std::lock_guard<std::mutex> lock(g_overlapped_set_lock);
        g_overlapped_set.erase(rec);
    }
    delete rec;
}

// Cancels what is posted on the socket and closes it (holds send_queue_lock).
void close_socket_locked(struct_overlapped_recv* rec) {
    if (rec->socket == INVALID_SOCKET) return;
    CancelIoEx(reinterpret_cast<HANDLE>(rec->socket), nullptr);
    const bool lingers = rec->is_client ? g_client_linger_use : g_server_linger_use;
    if (lingers)
        Lingering_closer::instance().close(rec->socket);
    else
        closesocket(rec->socket);
    rec->socket = INVALID_SOCKET;
}

void schedule_reconnect_locked(const struct_overlapped_recv* old);  // holds g_connect_lock

}  // namespace

void end_connection(struct_overlapped_recv* rec, bool report) {
    {
        // Records end on one thread only: nothing can end it meanwhile.
        std::lock_guard<std::mutex> lock(rec->send_queue_lock);
        if (rec->ended) return;
    }
    Core_mail mail;
    bool owned = false;
    if (rec->is_client) {
        {
            std::lock_guard<std::mutex> lock(g_connect_lock);
            erase_own_entry(g_connect_map, rec);
            erase_own_entry(g_connect_fail_map, rec);
            // A lost connection is tried again with a fresh record, unless
            // its proxy has been removed.
            if (client_wanted_locked(rec)) schedule_reconnect_locked(rec);
        }
        std::lock_guard<std::mutex> lock(g_establish_client_map_lock);
        if (rec->in_table || rec->removed_established) {
            erase_own_entry(g_establish_client_map, rec);
            rec->in_table = false;
            rec->removed_established = false;
            owned = true;
        }
    } else {
        std::lock_guard<std::mutex> lock(g_establish_server_map_lock);
        if (rec->in_table) {
            erase_own_entry(g_establish_server_map, rec);
            rec->in_table = false;
            owned = true;
        }
    }
    if (owned && report) {
        mail.add(make_control(rec, rec->is_client ? c_mccr_tcp_disconnected_from_server : c_mccr_tcp_disconnected_from_client,
                              OVRA_ERR_DISCONNECTED_TCP_),
                 rec->inbox);
    }
    // Messages of the connection still in the core no longer resume it.
    rec->inbox->detach(rec);
    {
        std::lock_guard<std::mutex> lock(rec->send_queue_lock);
        rec->ended = true;
        close_socket_locked(rec);
        // Replies sent and not acknowledged are not known to have reached
        // their proxy, however the connection ended: each goes back as its
        // cancel, oldest first, before those still queued (the queue fails
        // them, the one in flight too).
        for (Token& t : rec->kept_replies.take_not_in(rec->send.send_queue))
            mail_failed(rec, t, OVRA_ERR_DISCONNECTED_TCP_, mail);
        clear_send_q_locked(rec, mail);
    }
    mail.deliver();
    if (rec->posted.load() == 0) free_connection(rec);
}

// ---- Records ------------------------------------------------------------------

void erase_own_entry(connect_map_t& map, struct_overlapped_recv* rec) {
    auto it = map.find(rec->remote_addr);
    if (it != map.end() && it->second == rec) map.erase(it);
}

struct_overlapped_recv* new_connection(bool is_client, enum_overlapped_type type, ovra_addr_t remote_addr,
                                       std::uint64_t client_generation, port_t local_port,
                                       std::shared_ptr<Inbox> inherited) {
    auto* rec = new struct_overlapped_recv(is_client, type, std::move(inherited));
    rec->remote_addr = remote_addr;
    rec->client_generation = client_generation;
    rec->local_addr.port = local_port;
    std::lock_guard<std::mutex> lock(g_overlapped_set_lock);
    g_overlapped_set.insert(rec);
    return rec;
}

bool completion_ends_here(struct_overlapped_recv* rec) {
    bool ended;
    {
        std::lock_guard<std::mutex> lock(rec->send_queue_lock);
        ended = rec->ended;
    }
    const int left = --rec->posted;
    if (!ended) return false;
    if (left == 0) free_connection(rec);
    return true;
}

void finalize_tcp() {
    forget_starved_accepts();
    {
        // No reconnection from here on.
        std::lock_guard<std::mutex> lock(g_connect_lock);
        g_client_refs.clear();
    }
    {
        // Closing a listener aborts the accept posted on it.
        std::lock_guard<std::mutex> lock(g_server_map_lock);
        for (auto& entry : g_server_map) {
            CancelIoEx(reinterpret_cast<HANDLE>(entry.second.socket), nullptr);
            closesocket(entry.second.socket);
        }
        g_server_map.clear();
    }
    std::vector<struct_overlapped_recv*> records;
    {
        std::lock_guard<std::mutex> lock(g_overlapped_set_lock);
        records.assign(g_overlapped_set.begin(), g_overlapped_set.end());
    }
    for (struct_overlapped_recv* rec : records) end_connection(rec, false);
}

void finish_lingering_closes() { Lingering_closer::instance().finish(); }

// ---- Posting ---------------------------------------------------------------------

int post_recv(struct_overlapped_recv* rec, void* buf, std::uint32_t len) {
    rec->clear_overlapped();
    rec->wsabuf.buf = static_cast<CHAR*>(buf);
    rec->wsabuf.len = len;
    return post_counted(rec, [rec] {
        DWORD flags = 0;
        return WSARecv(rec->socket, &rec->wsabuf, 1, nullptr, &flags, &rec->overlapped, nullptr) == 0;
    });
}

int post_send_locked(struct_overlapped_recv* rec, DWORD part_count) {
    if (rec->ended || rec->socket == INVALID_SOCKET) return WSAENOTSOCK;
    struct_overlapped_send& part = rec->send;
    part.clear_overlapped();
    return post_counted(rec, [rec, &part, part_count] {
        return WSASend(rec->socket, part.parts, part_count, nullptr, 0, &part.overlapped, nullptr) == 0;
    });
}

int request_recv_remaining(DWORD bytes, struct_overlapped_recv* rec) {
    rec->recv_remaining -= bytes;
    return post_recv(rec, rec->wsabuf.buf + bytes, rec->recv_remaining);
}

// ---- Messages ----------------------------------------------------------------------

Token make_control(const struct_overlapped_recv* rec, msg_code_t code, ovra_err_t error) {
    return make_connection_event(rec->local_addr.ip, rec->remote_addr, rec->gate_port_of_local, !rec->is_client, code,
                                 error);
}

// ---- Send path --------------------------------------------------------------------

namespace {

// Keeps a reply for its acknowledgement (stub side): one more reference to
// its header block.
bool wait_ack_locked(struct_overlapped_recv* rec, Token token, const Packet* packet) {
    if (rec->is_client || !Kept_replies::is_kept_kind(packet)) return false;
    rec->kept_replies.keep(token);
    return true;
}

// Forgets the count replies kept last (their send could not be posted).
// An acknowledgement that came too early may have taken one already.
void forget_last_kept_replies(struct_overlapped_recv* rec, std::size_t count) { rec->kept_replies.forget_newest(count); }

// The bytes a queued message puts on the wire: its header, and its payload
// as the header announces it (a data block behind a size of 0 is not sent).
std::uint64_t wire_size(Token& t) { return c_header_size + std::uint64_t{t.get_header_packet()->get_data_size()}; }

// Appends the message's header and payload to the gather, from byte skip
// of the message on.
void add_message_parts(struct_overlapped_send& part, DWORD& count, Token& t, std::uint32_t skip) {
    Packet* p = t.get_header_packet();
    const pksize_t size = p->get_data_size();
    if (skip < c_header_size) {
        part.parts[count].buf = reinterpret_cast<CHAR*>(p->get_header()) + skip;
        part.parts[count].len = c_header_size - skip;
        ++count;
        skip = 0;
    } else {
        skip -= c_header_size;
    }
    if (size > skip) {
        part.parts[count].buf = static_cast<CHAR*>(t.get_data()) + skip;
        part.parts[count].len = size - skip;
        ++count;
    }
}

// Posts one gather send of the messages at the front of the queue, from
// their own blocks: the head whole (from head_sent on), then those behind it
// within c_gather_messages and c_gather_bytes_past_first. The messages of a
// send that completed short (in_flight of them still queued) are all in it
// again. A reply is kept for its acknowledgement before its bytes can leave,
// in the order of the wire; the replies this post kept are forgotten again
// when it fails, so that a kept reply always went out. 0 or the error of the
// post (nothing is in flight then).
int start_head_locked(struct_overlapped_recv* rec) {
    struct_overlapped_send& part = rec->send;
    token_queue_t& queue = part.send_queue;
    const std::size_t kept_before = part.in_flight;
    DWORD count = 0;
    std::uint64_t bytes = 0;
    std::uint64_t past_first = 0;
    std::size_t kept = 0;
    std::size_t n = 0;
    for (; n < queue.size() && n < c_gather_messages; ++n) {
        Token& t = queue[n];
        const std::uint64_t wire = wire_size(t);
        if (n != 0) {
            if (n >= kept_before && past_first + wire > c_gather_bytes_past_first) break;
            past_first += wire;
        }
        const std::uint32_t skip = n == 0 ? part.head_sent : 0;
        add_message_parts(part, count, t, skip);
        bytes += wire - skip;
        if (n >= kept_before && wait_ack_locked(rec, t, t.get_header_packet())) ++kept;
    }
    part.type = c_overlapped_send_header;
    part.in_flight = n;
    part.posted_bytes = static_cast<DWORD>(bytes);
    const int error = post_send_locked(rec, count);
    if (error != 0) {
        forget_last_kept_replies(rec, kept);
        part.type = c_overlapped_send_idle;
        part.in_flight = 0;
        return error;
    }
    ++part.gathers_posted;
    return 0;
}

// Takes the messages that the completed bytes of the posted send finished
// off the queue; one they ended inside stays at the head, its sent bytes
// counted in head_sent.
void release_sent_locked(struct_overlapped_send& part, DWORD bytes) {
    token_queue_t& queue = part.send_queue;
    std::uint64_t left = bytes;
    while (part.in_flight != 0 && !queue.empty()) {
        const std::uint64_t rest = wire_size(queue.front()) - part.head_sent;
        if (left < rest) {
            part.head_sent += static_cast<std::uint32_t>(left);
            return;
        }
        left -= rest;
        part.queued.remove(queue.front());
        queue.front().free();
        queue.pop_front();
        --part.in_flight;
        part.head_sent = 0;
    }
}

// What enqueue_locked returns for a message the queue does not take
// because it is past its bound (the post errors are positive).
constexpr int c_queue_overflowed = -1;

// Appends a message; an idle connection starts it at once, a busy one sends
// it with the next gather after the posted send completes. 0, the error of
// the post (the token is then out of the queue again), or
// c_queue_overflowed: the queue has passed its bound (overflowed is set)
// and the token stays with the caller. A peer that does not take what is
// sent to it cannot make this side hold more than the bound (and one
// message) for it, queued or kept for its acknowledgement.
int enqueue_locked(struct_overlapped_recv* rec, Token token) {
    struct_overlapped_send& part = rec->send;
    if (part.overflowed || part.queued.refuses(token, rec->kept_replies.held_bytes())) {
        part.overflowed = true;
        return c_queue_overflowed;
    }
    part.send_queue.push_back(token);
    part.queued.add(token);
    if (part.send_queue.size() > 1) return 0;
    const int error = start_head_locked(rec);
    if (error != 0) {
        part.send_queue.pop_back();
        part.queued.remove(token);
    }
    return error;
}

// Hands the end of a connection whose queue has passed its bound to the
// completion-port thread (ends happen there only). The notice counts as an
// operation posted on the record, which keeps the record until it is
// handled. Holds send_queue_lock.
void post_overflow_notice_locked(struct_overlapped_recv* rec) {
    rec->overflow_notice.clear_overlapped();
    ++rec->posted;
    ++g_outstanding_ops;
    if (!PostQueuedCompletionStatus(g_iocp, 0, 0, &rec->overflow_notice.overlapped)) {
        // The port takes no more (no memory): the next tick ends the
        // connection instead.
        --rec->posted;
        --g_outstanding_ops;
    }
}

// Queues a message on an established record (the caller holds its table's
// lock, which keeps the record).
ovra_err_t queue_message(struct_overlapped_recv* rec, Token token, Packet* packet) {
    std::lock_guard<std::mutex> lock(rec->send_queue_lock);
    if (rec->send.overflowed) return OVRA_ERR_BUSY_;  // lost already, for the same reason
    if (rec->ended || rec->socket == INVALID_SOCKET) return -1;
    // Periodic unreliable updates do not pile up behind a busy connection.
    const bool droppable = rec->is_client ? packet->is_command_udp() : packet->is_information_udp();
    if (!rec->send.send_queue.empty() && droppable) {
        token.free();
        return 0;
    }
    const int result = enqueue_locked(rec, token);
    // This message found the bound passed: the connection is lost, once
    // (later senders find the queue overflowed and go no further).
    if (result != c_queue_overflowed) return result;
    post_overflow_notice_locked(rec);
    return OVRA_ERR_BUSY_;
}

ovra_err_t send_tcp(establish_map_t& map, std::mutex& map_lock, ovra_addr_t key, Token token, Packet* packet) {
    if (packet == nullptr || !is_sendable(token)) return -1;
    std::lock_guard<std::mutex> table(map_lock);
    auto it = map.find(key);
    if (it == map.end()) return -1;
    struct_overlapped_recv* rec = it->second;
    rec->send_clk.store(qs_clock());
    packet->set_client_gate_port(rec->is_client ? rec->gate_port_of_local : port_t{0});
    // Read before the token is handed over: a proxy side's request is
    // answered over this connection.
    const bool awaits_reply = rec->is_client && is_request_kind(packet->header.type);
    const ovra_err_t sent = queue_message(rec, token, packet);
    // A connection held past its bound (behind messages that wait for
    // workers) is read again for the reply, unless it is past the cap.
    // The table lock is held, send_queue_lock is not (iocp_tcp.h: the
    // inbox's lock comes between them).
    if (sent == OVRA_ERR_NONE_ && awaits_reply) rec->inbox->resume_for_reply();
    return sent;
}

}  // namespace

ovra_err_t send_tcp_client(ovra_addr_t stub, Token token, Packet* packet) {
    return send_tcp(g_establish_client_map, g_establish_client_map_lock, stub, token, packet);
}

ovra_err_t send_tcp_server(ovra_addr_t proxy, Token token, Packet* packet) {
    return send_tcp(g_establish_server_map, g_establish_server_map_lock, proxy, token, packet);
}

void mail_failed(const struct_overlapped_recv* rec, Token message, ovra_err_t error, Core_mail& mail) {
    mail.add_failed(message, error, rec->is_client ? port_t{0} : rec->remote_addr.port, rec->inbox);
}

void clear_send_q_locked(struct_overlapped_recv* rec, Core_mail& mail) {
    struct_overlapped_send& part = rec->send;
    token_queue_t& queue = part.send_queue;
    // The queue reports its replies itself: their keeps go.
    rec->kept_replies.release_queued(queue);
    // The messages of a posted send stay until that send completes: the
    // system may still read their blocks. They are released with the
    // record; their error copies are made from a header reference of
    // their own.
    const std::size_t in_flight = part.type == c_overlapped_send_header ? std::min(part.in_flight, queue.size()) : 0;
    const auto first = queue.begin() + static_cast<std::ptrdiff_t>(in_flight);
    for (auto it = queue.begin(); it != first; ++it) {
        Token header;
        header.set_header(*it);
        mail_failed(rec, header, OVRA_ERR_NOT_CONNECTED_TCP_, mail);
    }
    for (auto it = first; it != queue.end(); ++it) {
        it->free_data();
        mail_failed(rec, *it, OVRA_ERR_NOT_CONNECTED_TCP_, mail);
    }
    queue.erase(first, queue.end());
    part.queued.clear();
    for (Token& t : queue) part.queued.add(t);
    part.in_flight = in_flight;
    if (in_flight == 0) part.head_sent = 0;
}

bool request_send_hearbeat(struct_overlapped_recv* rec) {
    std::lock_guard<std::mutex> lock(rec->send_queue_lock);
    if (rec->send.overflowed) return !rec->ended;
    // A connection that is still sending needs no heartbeat, and one whose
    // peer does not read must not collect one every second.
    if (rec->ended || rec->socket == INVALID_SOCKET || !rec->send.send_queue.empty() || !heartbeat_token.has_header())
        return false;
    Token beat;
    beat.set_header(heartbeat_token);
    if (enqueue_locked(rec, beat) != 0) beat.free();
    return false;
}

void completed_send_tcp(bool ok, int, DWORD bytes, struct_overlapped_send* part) {
    struct_overlapped_recv* rec = part->owner;
    if (completion_ends_here(rec)) return;
    if (part->type == c_overlapped_send_client_init || part->type == c_overlapped_send_server_init) {
        {
            std::lock_guard<std::mutex> lock(rec->send_queue_lock);
            part->type = c_overlapped_send_idle;
        }
        completed_send_init(ok, rec);
        return;
    }
    Core_mail mail;
    // A stream send that completes without error normally took every byte
    // posted. One that reports fewer leaves the stream after the bytes it
    // counts, so the rest is posted (the messages it finished leave the
    // queue): the peer reads every message whole and in order, whether the
    // system sends a gather in one go or not. One that counts no byte made
    // no progress, and one that counts more than posted cannot be trusted:
    // the connection is lost.
    bool lost = !ok || bytes == 0;
    {
        std::lock_guard<std::mutex> lock(rec->send_queue_lock);
        part->type = c_overlapped_send_idle;  // the posted send has completed
        if (bytes > part->posted_bytes) lost = true;
        if (!lost) {
            release_sent_locked(*part, bytes);
            if (!part->send_queue.empty() && start_head_locked(rec) != 0) lost = true;
        }
        // Nothing is in flight now: every queued message is failed back.
        if (lost) clear_send_q_locked(rec, mail);
    }
    mail.deliver();
    // A connection that cannot send is lost; its receive side may never
    // notice (a peer that sends nothing).
    if (lost) end_connection(rec, true);
}

void completed_overflow_notice(struct_overflow_notice* notice) {
    struct_overlapped_recv* rec = notice->owner;
    if (completion_ends_here(rec)) return;
    end_connection(rec, true);
}

int request_send_init(struct_overlapped_recv* rec, enum_overlapped_type type) {
    struct_overlapped_send& part = rec->send;
    part.tcp_header = Tcp_header();
    part.tcp_header.set_port_of_sender(rec->local_addr.port);
    part.tcp_header.set_port_of_receiver(rec->peer_addr.port);
    part.parts[0].buf = reinterpret_cast<CHAR*>(&part.tcp_header);
    part.parts[0].len = sizeof(Tcp_header);
    std::lock_guard<std::mutex> lock(rec->send_queue_lock);
    part.type = type;
    return post_send_locked(rec, 1);
}

// ---- Receive steps -----------------------------------------------------------------

namespace {

// Receives what the frame reader's current part still wants, into place.
int post_recv_part(struct_overlapped_recv* rec) {
    const Tcp_frame_reader& frames = rec->frames;
    if (frames.in_payload())
        rec->type = rec->is_client ? c_overlapped_recv_client_data : c_overlapped_recv_server_data;
    else
        rec->type = rec->is_client ? c_overlapped_recv_client_header : c_overlapped_recv_server_header;
    rec->recv_remaining = static_cast<std::uint32_t>(frames.wanted());
    return post_recv(rec, frames.place(), rec->recv_remaining);
}

// The acknowledgement of a reply (proxy side), queued before the reply's
// payload is read and before the reply is delivered, behind messages past
// the bound too (they count apart, Send_queue_bytes). False when it cannot be
// sent, or finds the acknowledgements queued past their own bound (a stub
// that streams replies and never reads them): the connection is lost.
bool send_ack(struct_overlapped_recv* rec, const Packet* reply) {
    Token ack;
    ack.alloc_header_force();
    Packet* p = ack.get_header_packet();
    std::memcpy(static_cast<void*>(p), reply, sizeof(Packet));
    p->set_swap_address(reply);
    p->set_data_size(0);
    p->set_swap_acktype();
    std::lock_guard<std::mutex> lock(rec->send_queue_lock);
    if (rec->ended || rec->socket == INVALID_SOCKET || enqueue_locked(rec, ack) != 0) {
        ack.free();
        return false;
    }
    return true;
}

class Ack_sender final : public Tcp_frame_reader::Acks {
public:
    explicit Ack_sender(struct_overlapped_recv* rec) : rec_(rec) {}
    bool queue_ack(const Packet* reply) override { return send_ack(rec_, reply); }

private:
    struct_overlapped_recv* const rec_;
};

// After a message went to the core: awaits the next header, unless the
// core holds as much of this connection's messages as it may. A proxy
// side's connection carries the replies of its stub: it is read on past
// the bound while one is awaited, up to the inbox's cap (inbox.h).
int read_on(struct_overlapped_recv* rec) {
    if (rec->inbox->paused(rec->is_client ? &rec->remote_addr : nullptr)) {
        rec->recv_paused = true;
        return 0;
    }
    return request_recv_header(rec);
}

}  // namespace

int request_recv_header(struct_overlapped_recv* rec) {
    rec->frames.expect_header(Frame_envelope{rec->local_addr.ip, rec->remote_addr, rec->gate_port_of_local});
    return post_recv_part(rec);
}

int completed_recv_part(struct_overlapped_recv* rec) {
    Ack_sender acks(rec);
    switch (rec->frames.complete(acks)) {
        case Tcp_frame_reader::Step::more:
            return post_recv_part(rec);
        case Tcp_frame_reader::Step::delivered:
            return read_on(rec);
        case Tcp_frame_reader::Step::lost:
            break;
    }
    return -1;
}

void struct_overlapped_recv::resume_reading() {
    std::lock_guard<std::mutex> lock(send_queue_lock);
    // One notice in the port at a time: the senders of many requests over
    // a held connection each ask for it.
    if (ended || g_iocp == nullptr || resume_posted) return;
    resume_notice.clear_overlapped();
    ++posted;
    ++g_outstanding_ops;
    resume_posted = true;
    if (!PostQueuedCompletionStatus(g_iocp, 0, 0, &resume_notice.overlapped)) {
        // The port takes no more (no memory): the connection stays paused
        // until the core takes another of its messages off.
        --posted;
        --g_outstanding_ops;
        resume_posted = false;
    }
}

void completed_resume_notice(struct_resume_notice* notice) {
    struct_overlapped_recv* rec = notice->owner;
    {
        // A resumption asked for from here on posts a notice of its own.
        std::lock_guard<std::mutex> lock(rec->send_queue_lock);
        rec->resume_posted = false;
    }
    if (completion_ends_here(rec)) return;
    // A notice that finds the connection read on already (the core or a
    // sender resumed it before the receive step paused it, or while it was
    // read on past the bound) has nothing to do.
    if (!rec->recv_paused) return;
    rec->recv_paused = false;
    if (request_recv_header(rec) != 0) end_connection(rec, true);
}

void on_connection_receive(bool ok, int, DWORD bytes, struct_overlapped_recv* rec) {
    if (completion_ends_here(rec)) return;
    if (!ok || bytes == 0 || bytes > rec->recv_remaining) {
        end_connection(rec, true);  // a connection still exchanging preambles reports nothing
        return;
    }
    rec->recv_clk.store(qs_clock());
    if (bytes < rec->recv_remaining) {
        if (request_recv_remaining(bytes, rec) != 0) end_connection(rec, true);
        return;
    }
    switch (rec->type) {
        case c_overlapped_recv_client_init:
            completed_client_init(rec);
            return;
        case c_overlapped_recv_server_init:
            completed_server_init(rec);
            return;
        default:
            // The rest of the part the frame reader wanted is in place.
            rec->frames.advance(rec->frames.wanted());
            if (completed_recv_part(rec) != 0) end_connection(rec, true);
            return;
    }
}

// ---- Options and addresses -----------------------------------------------------------

int set_connection_options(Socket s, bool linger_use, std::uint32_t linger_time, bool nagle_off) {
    if (linger_use) {
        linger l{};
        l.l_onoff = 1;
        l.l_linger = static_cast<u_short>(linger_time);
        if (setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof(l)) != 0)
            return get_socket_error();
    }
    if (nagle_off) {
        BOOL one = TRUE;
        if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one)) != 0)
            return get_socket_error();
    }
    return 0;
}

ovra_addr_t local_address_of(Socket s) {
    sockaddr_in a{};
    int len = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    return ovra_addr_t{a.sin_addr.s_addr, ntohs(a.sin_port)};
}

ovra_addr_t peer_address_of(Socket s) {
    sockaddr_in a{};
    int len = sizeof(a);
    getpeername(s, reinterpret_cast<sockaddr*>(&a), &len);
    return ovra_addr_t{a.sin_addr.s_addr, ntohs(a.sin_port)};
}

// ---- Tick ----------------------------------------------------------------------------

namespace {

std::atomic<double> s_session_limit{c_session_limit_seconds};

bool older_than_session_limit(qs_clock_t t, qs_clock_t now) {
    return qs_seconds_between(t, now) > s_session_limit.load();
}

// Heartbeats every established connection of a table; collects those idle
// for too long when idle connections are dropped, and those whose send
// queue has passed its bound and are not ended yet.
void heartbeat_table(establish_map_t& map, std::mutex& lock, qs_clock_t now,
                     std::vector<struct_overlapped_recv*>& idle, std::vector<struct_overlapped_recv*>& overflowed) {
    std::lock_guard<std::mutex> table(lock);
    for (auto& entry : map) {
        struct_overlapped_recv* rec = entry.second;
        if (g_auto_disconnect && older_than_session_limit(rec->recv_clk.load(), now)) {
            idle.push_back(rec);
            continue;
        }
        rec->send_clk.store(now);
        if (request_send_hearbeat(rec)) overflowed.push_back(rec);
    }
}

}  // namespace

double get_session_limit() { return s_session_limit.load(); }
void set_session_limit(double seconds) { s_session_limit.store(seconds); }

void process_inet_timer() {
    ++g_ticks_run;
    retry_starved_accepts();
    const qs_clock_t now = qs_clock();
    // Records end only on this thread, so those collected under a lock are
    // still there after it.
    std::vector<struct_overlapped_recv*> hung;
    std::vector<struct_overlapped_recv*> idle_stub_side;
    std::vector<struct_overlapped_recv*> idle_proxy_side;
    std::vector<struct_overlapped_recv*> overflowed;
    {
        std::lock_guard<std::mutex> lock(g_connect_lock);
        // Connects and preamble exchanges that hang.
        for (auto& entry : g_connect_map)
            if (older_than_session_limit(entry.second->send_clk.load(), now)) hung.push_back(entry.second);
        // One new attempt per waiting record and tick.
        for (auto it = g_connect_fail_map.begin(); it != g_connect_fail_map.end();) {
            struct_overlapped_recv* rec = it->second;
            if (request_connect_locked(rec) == 0) {
                it = g_connect_fail_map.erase(it);
                g_connect_map.emplace(rec->remote_addr, rec);
            } else {
                ++it;
            }
        }
    }
    {
        // Accepted connections whose preamble never comes.
        std::lock_guard<std::mutex> lock(g_overlapped_set_lock);
        for (struct_overlapped_recv* rec : g_overlapped_set)
            if (!rec->is_client && rec->type == c_overlapped_recv_server_init &&
                older_than_session_limit(rec->recv_clk.load(), now))
                hung.push_back(rec);
    }
    heartbeat_table(g_establish_server_map, g_establish_server_map_lock, now, idle_stub_side, overflowed);
    heartbeat_table(g_establish_client_map, g_establish_client_map_lock, now, idle_proxy_side, overflowed);
    for (struct_overlapped_recv* rec : hung) end_connection(rec, false);
    for (struct_overlapped_recv* rec : idle_stub_side) end_connection(rec, true);
    for (struct_overlapped_recv* rec : idle_proxy_side) end_connection(rec, true);
    for (struct_overlapped_recv* rec : overflowed) end_connection(rec, true);
}

// ---- Proxy registrations -------------------------------------------------------------

std::map<ovra_addr_t, Client_registration> g_client_refs;
std::uint64_t g_client_generations = 0;

bool client_wanted_locked(const struct_overlapped_recv* rec) {
    auto it = g_client_refs.find(rec->remote_addr);
    return it != g_client_refs.end() && it->second.generation == rec->client_generation;
}

namespace {

// The new record keeps the old one's inbox, so that the old connection's
// messages still waiting for the core, and its loss notice, reach the proxy
// before the new connection's notice.
void schedule_reconnect_locked(const struct_overlapped_recv* old) {
    if (g_connect_fail_map.count(old->remote_addr) != 0) return;
    struct_overlapped_recv* fresh =
        new_connection(true, c_overlapped_connect, old->remote_addr, old->client_generation, 0, old->inbox);
    g_connect_fail_map.emplace(fresh->remote_addr, fresh);
}

}  // namespace

}  // namespace Ovra35
