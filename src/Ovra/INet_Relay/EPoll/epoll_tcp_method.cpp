#include "epoll_tcp_method.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cfloat>
#include <climits>
#include <cstring>
#include <unordered_map>

#include "../inet_relay.h"
#include "epoll_tcp_method_client.h"
#include "epoll_tcp_method_server.h"

namespace Ovra35 {

namespace {

std::atomic<double> s_session_limit{SESSION_LIMIT_};
std::atomic<pksize_t> s_max_message_size{c_default_max_message_size};
std::atomic<std::uint64_t> s_send_queue_limit{c_default_send_queue_limit};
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

// How much one send step writes before it lets other connections go first.
constexpr int c_send_budget = 64;
// The most one read or write call is offered.
constexpr std::uint64_t c_io_chunk = std::uint64_t{1} << 30;

bool is_would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

Quistel::byte_t* header_bytes(Packet* p) { return reinterpret_cast<Quistel::byte_t*>(&p->header); }

// A message whose header announces more payload than its data block holds
// cannot be framed: it is refused instead of reading past the block. One
// larger than the maximum message size would end the connection at the
// peer: it is refused too.
bool is_sendable(const Token& token) {
    if (!token.has_header()) return false;
    const pksize_t size = token.get_header_packet()->get_data_size();
    if (size == 0) return true;
    return size <= s_max_message_size.load() && token.has_data() && get_data_size(token.data_mm) >= size;
}

// The message memory a queued message holds: its header block and its data
// block, whatever part of them goes onto the wire. The end marker holds none.
std::uint64_t queued_cost(const Token& token) {
    if (!token.has_header()) return 0;
    return std::uint64_t{c_packet_size} + (token.has_data() ? get_ptr_size(token.data_mm) : 0);
}

// Starts writing the head of the queue. The caller holds send_queue_lock.
void begin_head_locked(struct_epoll_overlapped_tcp* rec) {
    Token& head = rec->send_queue.front();
    rec->send_state = true;
    if (!head.has_header()) {  // the end marker
        rec->send_buf = nullptr;
        rec->send_len = 0;
        return;
    }
    Packet* p = head.get_header_packet();
    // Kept from the moment it goes onto the wire, so kept replies are in wire order.
    if (rec->stub_side) wait_ack(rec, head, p);
    rec->send_buf = header_bytes(p);
    rec->send_len = c_header_size;
    rec->header_send = true;
}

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

enum class Write_result { progress, would_block, failed };

// One write of the head message, of at most max_bytes: the rest of its header
// together with its payload, or the rest of its payload. Advances the send
// fields; pops the message when it is complete. The caller holds
// send_queue_lock.
Write_result write_head_locked(struct_epoll_overlapped_tcp* rec, std::uint64_t max_bytes) {
    Token& head = rec->send_queue.front();
    Packet* p = head.get_header_packet();
    const std::uint64_t size = p->get_data_size();
    auto* payload = static_cast<Quistel::byte_t*>(head.get_data());
    const bool with_payload = rec->header_send && size != 0 && payload != nullptr;
    long n;
    if (with_payload) {
        iovec iov[2];
        iov[0].iov_base = rec->send_buf;
        iov[0].iov_len = static_cast<std::size_t>(rec->send_len);
        iov[1].iov_base = payload;
        iov[1].iov_len = static_cast<std::size_t>(size < max_bytes ? size : max_bytes);
        n = tcp_writev(rec->socket, iov, 2);
    } else {
        n = tcp_write(rec->socket, rec->send_buf, rec->send_len < max_bytes ? rec->send_len : max_bytes);
    }
    if (n < 0 && is_would_block(errno)) return Write_result::would_block;
    if (n <= 0) return Write_result::failed;
    rec->send_clk.store(qs_clock());
    auto done = static_cast<std::uint64_t>(n);
    if (done < rec->send_len) {
        rec->send_buf += done;
        rec->send_len -= done;
        return Write_result::progress;
    }
    done -= rec->send_len;
    if (rec->header_send && size != 0 && payload != nullptr) {
        rec->header_send = false;
        rec->send_buf = payload + done;
        rec->send_len = size - done;
        if (rec->send_len != 0) return Write_result::progress;
    }
    // The head message is complete.
    rec->queued_bytes -= queued_cost(head);
    head.free();
    rec->send_queue.pop_front();
    rec->send_buf = nullptr;
    rec->send_len = 0;
    if (rec->send_queue.empty()) {
        rec->send_state = false;
    } else {
        begin_head_locked(rec);
    }
    return Write_result::progress;
}

// A message that finds its connection idle is written at once, on the
// thread that queues it: one non-blocking write of at most this many bytes.
// Whatever is left, or would block, goes to the send thread.
constexpr std::uint64_t c_inline_bytes = std::uint64_t{64} << 10;

void write_inline_locked(struct_epoll_overlapped_tcp* rec) {
    if (write_head_locked(rec, c_inline_bytes) == Write_result::failed) {
        // Sending stops for good; the reading side notices the loss.
        rec->send_state = false;
        rec->send_failed = true;
        return;
    }
    if (rec->send_state) arm_send_locked(rec);
}

// The send step shared by both sides.
void send_step(struct_epoll_overlapped_tcp* rec) {
    Core_mail mail;
    bool retire_now = false;
    {
        std::lock_guard<std::mutex> queue(rec->send_queue_lock);
        if (rec->retired || !rec->send_state) return;
        for (int budget = c_send_budget;; --budget) {
            if (rec->send_queue.empty()) {
                rec->send_state = false;
                break;
            }
            if (rec->send_buf == nullptr) {
                // The end marker: stop sending and half-close. Anything
                // behind it is failed when the record ends.
                rec->send_queue.pop_front();
                rec->send_state = false;
                shutdown(rec->socket, SHUT_WR);
                // The stub side ends its record here; the proxy side waits
                // for the stub side to close.
                retire_now = rec->stub_side;
                break;
            }
            if (budget == 0) {  // let other connections go first
                arm_send_locked(rec);
                break;
            }
            const Write_result r = write_head_locked(rec, c_io_chunk);
            if (r == Write_result::would_block) {
                arm_send_locked(rec);
                break;
            }
            if (r == Write_result::failed) {
                // Sending stops for good; the reading side notices the loss.
                // A record that was already ending has nothing to wait for.
                rec->send_state = false;
                rec->send_failed = true;
                retire_now = rec->end_queued;
                break;
            }
            if (!rec->send_state) break;  // the queue ran empty
        }
    }
    if (retire_now) delete_overlapped(rec, mail);
}

}  // namespace

double get_session_limit() { return s_session_limit.load(); }
void set_session_limit(double seconds) { s_session_limit.store(seconds); }
pksize_t get_max_message_size() { return s_max_message_size.load(); }
void set_max_message_size(pksize_t bytes) { s_max_message_size.store(bytes); }
std::uint64_t get_send_queue_limit() { return s_send_queue_limit.load(); }
void set_send_queue_limit(std::uint64_t bytes) { s_send_queue_limit.store(bytes); }
double get_closing_limit() { return s_closing_limit.load(); }
void set_closing_limit(double seconds) { s_closing_limit.store(seconds); }

// ---- Record -------------------------------------------------------------------

struct_epoll_overlapped_tcp::struct_epoll_overlapped_tcp(Socket socket_, enum_socket_type type_, ovra_addr_t local,
                                                         ovra_addr_t remote)
    : struct_epoll_overlapped_ex(socket_, type_, local),
      remote_addr(remote),
      stub_side(type_ == c_socket_init_server || type_ == c_socket_server) {}

struct_epoll_overlapped_tcp::~struct_epoll_overlapped_tcp() {
    recv_token.free();
    for (Token& t : send_queue) t.free();
    send_queue.clear();
    for (Token& t : ack_wait_q) t.free();
    ack_wait_q.clear();
    if (socket >= 0) close(socket);
    socket = -1;
}

struct_epoll_overlapped_tcp* new_overlapped_tcp(Socket socket, enum_socket_type type, ovra_addr_t local,
                                                ovra_addr_t remote) {
    auto* rec = new struct_epoll_overlapped_tcp(socket, type, local, remote);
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
    std::lock_guard<std::mutex> queue(rec->send_queue_lock);
    if (!rec->retired) tcp_epoll_arm(epoll_tcp_recv, rec->socket, c_tcp_recv_events, rec);
}

void arm_send_locked(struct_epoll_overlapped_tcp* rec) {
    if (!rec->retired) tcp_epoll_arm(epoll_tcp_send, rec->socket, c_tcp_send_events, rec);
}

// ---- Messages for the core --------------------------------------------------------

void deliver_to_core(Token token) {
    if (!token.has_header()) return;
    Packet* p = token.get_header_packet();
    send_sdk_t callback = send_sdk__;
    if (callback == nullptr || callback(token, p) != 0) token.free();
}

void Core_mail::add_failed(Token original, ovra_err_t error) { items_.push_back(Item{original, error, true}); }

void Core_mail::deliver() {
    // Taken out first: a delivery may not add to this mail, but the vector
    // must be empty whatever happens below.
    std::vector<Item> items;
    items.swap(items_);
    for (Item& item : items) {
        if (!item.failed) {
            deliver_to_core(item.token);
            continue;
        }
        Token copy = make_error_copy(item.token.get_header_packet(), item.error);
        item.token.free();
        if (copy.has_header()) deliver_to_core(copy);
    }
}

void Core_mail::discard() {
    for (Item& item : items_) item.token.free();
    items_.clear();
}

Token make_control(const struct_epoll_overlapped_tcp* rec, msg_code_t code, ovra_err_t error) {
    Token t;
    t.alloc_header_force();
    Packet* p = t.get_header_packet();
    std::memset(static_cast<void*>(p), 0, sizeof(Packet));
    p->initialize_packet(rec->local_addr.ip, qs_clock(), DBL_MAX);
    p->initialize_header(0, 0, msg_t::ctrl, code, error);
    p->set_src_ip(rec->remote_addr.ip);
    p->set_src_port(rec->remote_addr.port);
    p->set_dst_ip(OVRA_LOCAL_HOST_);
    p->set_dst_port(rec->gate_port_of_local);
    // The stub side names the proxy by its TCP port; the proxy side sends 0.
    p->set_client_gate_port(rec->stub_side ? rec->remote_addr.port : 0);
    return t;
}

Token make_error_copy(const Packet* original, ovra_err_t error) {
    if (original == nullptr) return Token{};
    Packet copy;
    std::memcpy(static_cast<void*>(&copy), original, sizeof(Packet));
    if (!copy.backward_error_switch(error)) return Token{};
    Token t;
    t.alloc_header_force();
    std::memcpy(static_cast<void*>(t.get_header_packet()), &copy, sizeof(Packet));
    return t;
}

// ---- Send queue ---------------------------------------------------------------------

bool enqueue_locked(struct_epoll_overlapped_tcp* rec, Token token) {
    if (rec->retired || rec->end_queued || rec->overflowed) return false;
    // A peer that does not take what is sent to it cannot make this side
    // hold more than the bound (and one message) for it.
    if (token.has_header() && rec->queued_bytes > s_send_queue_limit.load()) {
        rec->overflowed = true;
        return false;
    }
    const bool idle = rec->send_queue.empty() && !rec->send_state;
    rec->send_queue.push_back(token);
    rec->queued_bytes += queued_cost(token);
    if (!token.has_header()) {
        rec->end_queued = true;
        rec->closing_clk.store(qs_clock());
        rec->closing.store(true);
    }
    if (idle && !rec->send_failed) {
        begin_head_locked(rec);
        // The end marker is always left to the send thread, which ends the record.
        if (token.has_header()) {
            write_inline_locked(rec);
        } else {
            arm_send_locked(rec);
        }
    }
    return true;
}

void enqueue_end_marker(struct_epoll_overlapped_tcp* rec, Core_mail& mail) {
    bool retire_now = false;
    {
        std::lock_guard<std::mutex> queue(rec->send_queue_lock);
        if (rec->retired || rec->end_queued) return;
        // Behind a failed write the marker would never be reached.
        if (rec->send_failed) {
            retire_now = true;
        } else {
            enqueue_locked(rec, Token{});
        }
    }
    if (retire_now) delete_overlapped(rec, mail);
}

int request_send_hearbeat(struct_epoll_overlapped_tcp* rec) {
    std::lock_guard<std::mutex> queue(rec->send_queue_lock);
    if (rec->b_remove_client || !heartbeat_token.has_header() || rec->overflowed) return 0;
    Token beat;
    beat.set_header(heartbeat_token);
    if (enqueue_locked(rec, beat)) return 0;
    beat.free();
    return rec->overflowed ? 1 : 0;
}

void end_overflowed(struct_epoll_overlapped_tcp* rec) {
    if (rec->stub_side) {
        failed_send_server(rec);
    } else {
        lost_client(rec);
    }
}

void wait_ack(struct_epoll_overlapped_tcp* rec, Token token, const Packet* packet) {
    if (!packet->is_signal_return() && !packet->is_call_return()) return;
    Token kept;
    kept.set_header(token);
    std::lock_guard<std::mutex> acks(rec->ack_wait_q_lock);
    rec->ack_wait_q.push_back(kept);
}

void release_oldest_kept_reply(struct_epoll_overlapped_tcp* rec) {
    Token oldest;
    {
        std::lock_guard<std::mutex> acks(rec->ack_wait_q_lock);
        if (rec->ack_wait_q.empty()) return;
        oldest = rec->ack_wait_q.front();
        rec->ack_wait_q.pop_front();
    }
    oldest.free();
}

void drain_kept_replies(struct_epoll_overlapped_tcp* rec, ovra_err_t error, Core_mail& mail) {
    token_queue_t kept;
    {
        std::lock_guard<std::mutex> acks(rec->ack_wait_q_lock);
        kept.swap(rec->ack_wait_q);
    }
    for (Token& t : kept) mail.add_failed(t, error);
}

void clear_send_q(struct_epoll_overlapped_tcp* rec, Core_mail& mail) {
    for (Token& t : rec->send_queue) {
        if (t.has_header()) mail.add_failed(t, OVRA_ERR_NOT_CONNECTED_TCP_);
    }
    rec->send_queue.clear();
    rec->queued_bytes = 0;
    rec->send_state = false;
    rec->send_buf = nullptr;
    rec->send_len = 0;
}

void send_client(struct_epoll_overlapped_tcp* rec) { send_step(rec); }
void send_server(struct_epoll_overlapped_tcp* rec) { send_step(rec); }

void delete_overlapped(struct_epoll_overlapped_tcp* rec, Core_mail& mail) {
    {
        std::lock_guard<std::mutex> queue(rec->send_queue_lock);
        if (rec->retired) return;
        rec->retired = true;
        clear_send_q(rec, mail);
        if (rec->socket >= 0) {
            // No further events; one already taken from a set finds the id
            // unregistered, or sees the record retired.
            for (int set : {epoll_tcp_init, epoll_tcp_recv, epoll_tcp_send}) {
                if (set >= 0) epoll_ctl(set, EPOLL_CTL_DEL, rec->socket, nullptr);
            }
        }
    }
    token_queue_t kept;
    {
        std::lock_guard<std::mutex> acks(rec->ack_wait_q_lock);
        kept.swap(rec->ack_wait_q);
    }
    for (Token& t : kept) t.free();
    // The socket is closed with the last reference, once no step is using it.
    if (tcp_unregister(rec)) tcp_release(rec, *rec);
}

bool is_retired(struct_epoll_overlapped_tcp* rec) {
    std::lock_guard<std::mutex> queue(rec->send_queue_lock);
    return rec->retired;
}

void prepare_recv_header(struct_epoll_overlapped_tcp* rec) {
    Token& t = rec->recv_token;
    if (!t.has_header()) t.alloc_header_force();
    t.free_data();
    Packet* p = t.get_header_packet();
    std::memset(static_cast<void*>(p), 0, sizeof(Packet));
    p->set_mct_if(rec->local_addr.ip);
    p->packet_limit_time = DBL_MAX;
    p->packet_live_time = 0;
    p->set_src_ip(rec->remote_addr.ip);
    p->set_src_port(rec->remote_addr.port);
    p->set_dst_ip(OVRA_LOCAL_HOST_);
    p->set_dst_port(rec->gate_port_of_local);
    rec->recv_buf = header_bytes(p);
    rec->recv_len = c_header_size;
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

constexpr int c_recv_budget = 64;

// The acknowledgement of a reply: its 20 header bytes with the kind turned
// into the acknowledgement and no payload. False when the send queue has
// passed its bound: a peer that streams replies and never reads their
// acknowledgements loses its connection.
bool queue_ack(struct_epoll_overlapped_tcp* rec, const Packet* reply) {
    Token ack;
    ack.alloc_header_force();
    Packet* a = ack.get_header_packet();
    std::memcpy(static_cast<void*>(a), reply, sizeof(Packet));
    a->set_swap_acktype();
    a->set_data_size(0);
    std::lock_guard<std::mutex> queue(rec->send_queue_lock);
    if (enqueue_locked(rec, ack)) return true;
    ack.free();
    return !rec->overflowed;
}

// The first block of a payload of size bytes: all of it when it is small,
// else c_payload_first_block. False when no block can be had.
bool begin_payload(Token& t, pksize_t size) {
    const std::size_t first = size < c_payload_first_block ? size : c_payload_first_block;
    return t.alloc_data(first) == OVRA_ERR_NONE_;
}

// The payload block is full but the payload is not: a block twice the size
// (at most the payload's) takes over what has arrived. False when it
// cannot be had.
bool grow_payload(Token& t, pksize_t size) {
    const std::size_t have = get_data_size(t.data_mm);
    const std::size_t next = have < size / 2 ? have * 2 : size;
    mm_t bigger = 0;
    if (eproc_alloc_data(&bigger, next) != OVRA_ERR_NONE_) return false;
    std::memcpy(Ovra35::get_data(bigger), t.get_data(), have);
    t.free_data();
    t.data_mm = bigger;
    return true;
}

}  // namespace

Recv_result recv_messages(struct_epoll_overlapped_tcp* rec, tcp_read_t read) {
    if (rec->recv_buf == nullptr || !rec->recv_token.has_header()) prepare_recv_header(rec);
    for (int budget = c_recv_budget;; --budget) {
        if (budget == 0) {  // let other connections go first
            arm_recv(rec);
            return Recv_result::rearmed;
        }
        const long n = read(rec->socket, rec->recv_buf, rec->recv_len);
        if (n < 0 && is_would_block(errno)) {
            arm_recv(rec);
            return Recv_result::rearmed;
        }
        if (n <= 0) return Recv_result::lost;
        rec->recv_clk.store(qs_clock());
        rec->recv_buf += n;
        rec->recv_len -= static_cast<std::uint64_t>(n);
        if (rec->recv_len != 0) continue;

        Token& t = rec->recv_token;
        Packet* p = t.get_header_packet();
        const pksize_t size = p->get_data_size();
        if (t.has_data()) {
            const std::size_t have = get_data_size(t.data_mm);
            if (have < size) {
                // The block is full, the payload is not: a bigger one.
                if (!grow_payload(t, size)) return Recv_result::lost;
                rec->recv_buf = static_cast<Quistel::byte_t*>(t.get_data()) + have;
                rec->recv_len = get_data_size(t.data_mm) - have;
                continue;
            }
        } else {
            // The header is complete. A size above the maximum is no
            // message this library sends: the stream cannot be trusted.
            if (size > s_max_message_size.load()) return Recv_result::lost;
            p->determine_arrival_clock(qs_clock());
            if (!rec->stub_side && (p->is_signal_return() || p->is_call_return()) && !queue_ack(rec, p))
                return Recv_result::lost;
            if (size != 0) {
                // A block that cannot be had ends this connection, not the relay.
                if (!begin_payload(t, size)) return Recv_result::lost;
                rec->recv_buf = static_cast<Quistel::byte_t*>(t.get_data());
                rec->recv_len = get_data_size(t.data_mm);
                continue;
            }
            if (p->is_heartbeat()) {
                prepare_recv_header(rec);
                continue;
            }
            if (rec->stub_side && (p->is_signal_return_ack() || p->is_call_return_ack())) {
                release_oldest_kept_reply(rec);
                prepare_recv_header(rec);
                continue;
            }
        }
        // The message is complete.
        Token whole = t;
        t.reset();
        if (is_local_control_kind(whole.get_header_packet()->get_msg_type())) {
            // Connection events come only from this relay, never from a peer.
            whole.free();
        } else {
            deliver_to_core(whole);
        }
        prepare_recv_header(rec);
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

// Queues a message on a record the caller holds a reference to. A record
// that has ended, or is ending, takes nothing: -1, the token stays with the
// caller. An unreliable update (unreliable_kind) is dropped, and counts as
// sent, when a message is already in flight.
ovra_err_t queue_message(struct_epoll_overlapped_tcp* rec, Token token, Packet* p, port_t gport, bool unreliable_kind) {
    bool overflow = false;
    {
        std::lock_guard<std::mutex> queue(rec->send_queue_lock);
        if (rec->retired || rec->end_queued || rec->b_remove_client || rec->overflowed) return -1;
        rec->send_clk.store(qs_clock());
        p->set_client_gate_port(gport);
        if (!rec->send_queue.empty() && unreliable_kind) {
            token.free();
            return 0;
        }
        if (enqueue_locked(rec, token)) return 0;
        overflow = rec->overflowed;
    }
    // This message found the bound passed: the connection is lost, here,
    // once (later senders find the record overflowed and go no further).
    if (overflow) end_overflowed(rec);
    return -1;
}

}  // namespace

ovra_err_t send_tcp_client(ovra_addr_t stub, Token token, Packet* packet) {
    if (packet == nullptr || !is_sendable(token)) return -1;
    struct_epoll_overlapped_tcp* rec = nullptr;
    port_t gate = 0;
    {
        std::lock_guard<std::mutex> table(g_client_lock);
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
        std::lock_guard<std::mutex> table(g_establish_server_map_lock);
        auto it = g_establish_server_map.find(proxy);
        if (it == g_establish_server_map.end()) return -1;
        rec = it->second;
        tcp_hold_more(*rec);
    }
    const Tcp_hold hold(rec, *rec);  // given back also when queuing throws
    return queue_message(rec, token, token.get_header_packet(), 0, token.get_header_packet()->is_information_udp());
}

port_t get_gate_port_of_local(ovra_addr_t stub) {
    std::lock_guard<std::mutex> table(g_client_lock);
    auto it = g_establish_client_map.find(stub);
    return it == g_establish_client_map.end() ? port_t{0} : it->second->gate_port_of_local;
}

// ---- Threads ---------------------------------------------------------------------------

void run_tcp_epoll_loop(int epoll_fd, tcp_dispatch_t dispatch, Tcp_loop_timer timer) {
    using steady = std::chrono::steady_clock;
    constexpr int c_batch = 16;
    epoll_event events[c_batch];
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
        const int n = epoll_wait(epoll_fd, events, c_batch, timeout);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (n == 0 && !timer_due)) return;
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == 0) return;  // the stop event
            Tcp_hold hold(events[i].data.u64);
            if (hold.get() == nullptr) continue;  // the record has gone since
            try {
                dispatch(hold.get(), events[i].events);
            } catch (...) {
                // A failing step affects its own record only; the thread goes on.
            }
        }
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
        std::lock_guard<std::mutex> table(g_client_lock);
        g_establish_client_map.clear();
        g_connect_map.clear();
        g_connect_fail_map.clear();
    }
    {
        std::lock_guard<std::mutex> table(g_establish_server_map_lock);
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
