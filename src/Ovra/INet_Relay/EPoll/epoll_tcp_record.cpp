// The TCP records of the epoll relay: their construction and end (the
// failing of their kept replies, their leaving the epoll sets),
// the registry through which relay threads reach them, their epoll
// registrations, the messages the relay hands its own core about them, and
// the release of every record at finalize.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>
#include <vector>

#include "epoll_tcp_method.h"
#include "epoll_tcp_method_client.h"
#include "epoll_tcp_method_server.h"
#include "../ordered_end.h"

namespace Ovra35 {

namespace {

struct Registry_entry {
    struct_epoll_overlapped* record;
    Tcp_life* life;
};

// Every TCP record and listener of the relay, by id. The lock is a leaf: it
// is held only for the table operation and the reference count.
std::mutex s_registry_lock;
std::unordered_map<std::uint64_t, Registry_entry> s_registry;
std::uint64_t s_next_id = 1;  // 0 is the stop event's data

}  // namespace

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

std::vector<struct_epoll_overlapped_tcp*> tcp_records_holding_messages() {
    return tcp_records_where([](struct_epoll_overlapped_tcp* rec, enum_socket_type) { return rec->queued.holds_messages(); });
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

// ---- End -------------------------------------------------------------------------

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
    }
    for (Token& t : failed) mail_failed(rec, t, error, mail);
}

void delete_overlapped(struct_epoll_overlapped_tcp* rec, Core_mail& mail) {
    Kept_replies::list_t failed;
    {
        std::lock_guard<Relay_mutex> queue(rec->send_queue_lock);
        if (rec->retired) return;
        rec->retired = true;
        // Replies written and not acknowledged are not known to have reached
        // their proxy, whatever ended the connection: each goes back as its
        // cancel (those still queued are failed with the queue).
        failed = take_kept_not_queued_locked(rec);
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
    for (Token& t : failed) mail_failed(rec, t, OVRA_ERR_DISCONNECTED_TCP_, mail);
    rec->kept_replies.release_all();
    // Messages of the connection still in the core no longer resume it.
    rec->inbox->detach(rec);
    // The socket is closed with the last reference, once no step is using it.
    if (tcp_unregister(rec)) tcp_release(rec, *rec);
}

// ---- Messages for the core --------------------------------------------------------

Token make_control(const struct_epoll_overlapped_tcp* rec, msg_code_t code, ovra_err_t error) {
    return make_connection_event(rec->local_addr.ip, rec->remote_addr, rec->gate_port_of_local, rec->stub_side, code,
                                 error);
}

bool is_retired(struct_epoll_overlapped_tcp* rec) {
    std::lock_guard<Relay_mutex> queue(rec->send_queue_lock);
    return rec->retired;
}

// ---- Finalize --------------------------------------------------------------------------

namespace {

// Ends the TCP connections in order before finalize closes their sockets
// (ordered_end.h), within what is left of finalize's budget.
void end_streams_in_order(const std::unordered_map<std::uint64_t, Registry_entry>& records, Finalize_budget& budget) {
    Ordered_end end;
    for (const auto& entry : records) {
        const struct_epoll_overlapped* record = entry.second.record;
        const enum_socket_type type = record->type.load();
        if (type == c_socket_listener || type == c_socket_udp || record->socket < 0) continue;
        end.add(record->socket, entry.first);
    }
    end.wait(budget);
}

}  // namespace

void finalize_tcp(Finalize_budget budget) {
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
    end_streams_in_order(all, budget);
    for (auto& entry : all) delete entry.second.record;
}

}  // namespace Ovra35
