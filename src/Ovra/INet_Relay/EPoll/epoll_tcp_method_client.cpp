#include "epoll_tcp_method_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "../inet_relay.h"

namespace Ovra35 {

namespace {

// Erases the table entry of the record's stub address if it names this very
// record. The caller holds g_client_lock.
bool erase_if_mine(connect_map_t& table, struct_epoll_overlapped_tcp* rec) {
    auto it = table.find(rec->remote_addr);
    if (it == table.end() || it->second != rec) return false;
    table.erase(it);
    return true;
}

// The caller holds g_client_lock.
bool has_record_for(ovra_addr_t stub) {
    return g_connect_map.count(stub) != 0 || g_connect_fail_map.count(stub) != 0 ||
           g_establish_client_map.count(stub) != 0;
}

// Puts a fresh record for the stub in the retry table, so that the next tick
// connects again; nothing when the address has a record already. The new
// record keeps the old one's inbox, so that the old connection's messages
// still waiting for the core, and its loss notice, reach the proxy before
// the new connection's notice. The caller holds g_client_lock.
void schedule_reconnect_locked(const struct_epoll_overlapped_tcp* old, ovra_addr_t local) {
    const ovra_addr_t stub = old->remote_addr;
    if (has_record_for(stub)) return;
    g_connect_fail_map[stub] = new_overlapped_tcp(-1, c_socket_init_client, local, stub, old->inbox);
}

// The proxy is gone: the record sends what is queued and ends, and from now
// on hands the core nothing it reads (tcp_frame_reader.h); only its loss
// may still be reported (unestablish_connect).
void set_removed(struct_epoll_overlapped_tcp* rec) {
    rec->frames.withdraw();
    std::lock_guard<Relay_mutex> queue(rec->send_queue_lock);
    rec->b_remove_client = true;
}

sockaddr_in to_sockaddr(ovra_addr_t a) {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_addr.s_addr = a.ip;
    s.sin_port = htons(a.port);
    return s;
}

// TCP_NODELAY when configured; the socket's own address becomes the record's
// local address and its port the provisional gate port.
void set_client_option(struct_epoll_overlapped_tcp* rec) {
    if (g_client_nagle_off_use) {
        int one = 1;
        setsockopt(rec->socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    if (getsockname(rec->socket, reinterpret_cast<sockaddr*>(&local), &len) != 0) return;
    std::lock_guard<Relay_mutex> table(g_client_lock);
    rec->local_addr = ovra_addr_t{local.sin_addr.s_addr, ntohs(local.sin_port)};
    rec->gate_port_of_local = rec->local_addr.port;
}

// From the pending table to the established one, and 0x8007 to the core. A
// record that was removed or cancelled meanwhile is not in the pending table
// any more: it is ended without a word to the core.
void establish_connect(struct_epoll_overlapped_tcp* rec, port_t gate) {
    bool established = false;
    {
        std::lock_guard<Relay_mutex> table(g_client_lock);
        if (!rec->b_remove_client && erase_if_mine(g_connect_map, rec)) {
            rec->gate_port_of_local = gate;
            g_establish_client_map[rec->remote_addr] = rec;
            rec->reported_up = true;
            established = true;
        }
    }
    if (!established) {
        Core_mail mail;
        delete_overlapped(rec, mail);
        return;
    }
    // The block it reads headers into first: the core hears of a connection
    // that already holds it.
    prepare_recv_header(rec);
    deliver_to_core(make_control(rec, c_mccr_tcp_connected_to_server, OVRA_ERR_NONE_), rec->inbox.get());
    arm_recv(rec);
}

}  // namespace

int request_connect(struct_epoll_overlapped_tcp* rec) {
    rec->send_clk.store(qs_clock());
    const Socket s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s < 0) return errno;
    // The previous attempt's local address, if any; a bind that fails leaves
    // the choice to the system.
    const sockaddr_in local = to_sockaddr(rec->local_addr);
    bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof(local));
    const sockaddr_in remote = to_sockaddr(rec->remote_addr);
    if (connect(s, reinterpret_cast<const sockaddr*>(&remote), sizeof(remote)) != 0 && errno != EINPROGRESS &&
        errno != EINTR) {
        const int err = errno;
        close(s);
        return err;
    }
    {
        std::lock_guard<Relay_mutex> queue(rec->send_queue_lock);
        rec->socket = s;
    }
    g_connect_map[rec->remote_addr] = rec;
    if (tcp_epoll_arm(epoll_tcp_init, s, c_tcp_connect_events, rec) != 0) {
        const int err = errno;
        erase_if_mine(g_connect_map, rec);
        {
            std::lock_guard<Relay_mutex> queue(rec->send_queue_lock);
            rec->socket = -1;
        }
        close(s);
        return err;
    }
    return 0;
}

void completed_connect(struct_epoll_overlapped_tcp* rec) {
    if (is_retired(rec)) return;
    int error = 0;
    socklen_t len = sizeof(error);
    if (getsockopt(rec->socket, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
        failed_connect(rec);
        return;
    }
    epoll_ctl(epoll_tcp_init, EPOLL_CTL_DEL, rec->socket, nullptr);
    set_client_option(rec);
    request_send_client_init(rec);
}

void request_send_client_init(struct_epoll_overlapped_tcp* rec) {
    // The preamble: own port, and the stub port dialled.
    std::lock_guard<Relay_mutex> queue(rec->send_queue_lock);
    if (rec->retired) return;
    rec->tcp_client_header.set_port_of_sender(rec->local_addr.port);
    rec->tcp_client_header.set_port_of_receiver(rec->remote_addr.port);
    rec->send_buf = reinterpret_cast<Quistel::byte_t*>(&rec->tcp_client_header);
    rec->send_len = Tcp_header::get_size();
    arm_send_locked(rec);
}

void failed_connect(struct_epoll_overlapped_tcp* rec) { failed_connect_init(rec); }

void send_client_init(struct_epoll_overlapped_tcp* rec) {
    Io_result r;
    {
        std::lock_guard<Relay_mutex> queue(rec->send_queue_lock);
        if (rec->retired) return;
        r = write_preamble_locked(rec);
    }
    if (r == Io_result::failed) failed_connect_init(rec);
    // All 1024 bytes are out: now the stub side's preamble.
    if (r == Io_result::done) request_recv_client_init(rec);
}

void request_recv_client_init(struct_epoll_overlapped_tcp* rec) {
    // recv_client_init points the read at tcp_server_header itself.
    arm_recv(rec);
}

void recv_client_init(struct_epoll_overlapped_tcp* rec) {
    if (is_retired(rec)) return;
    const Io_result r = read_preamble(rec, &rec->tcp_server_header);
    if (r == Io_result::failed) failed_connect_init(rec);
    if (r != Io_result::done) return;
    rec->type.store(c_socket_client);
    establish_connect(rec, rec->tcp_server_header.get_port_of_receiver());
}

void recv_client(struct_epoll_overlapped_tcp* rec, std::uint32_t events) {
    if (is_retired(rec)) return;
    const Recv_result r = recv_messages(rec, tcp_read, read_until(events));
    if (r == Recv_result::more) tcp_visit_again(rec, events);
    if (r == Recv_result::lost) lost_client(rec);
}

void failed_connect_init(struct_epoll_overlapped_tcp* rec) {
    Core_mail mail;
    std::lock_guard<Relay_mutex> table(g_client_lock);
    // Only the record its table still names schedules the next attempt.
    if (erase_if_mine(g_connect_map, rec) && !rec->b_remove_client)
        schedule_reconnect_locked(rec, rec->local_addr);
    delete_overlapped(rec, mail);
}

void failed_send_client(struct_epoll_overlapped_tcp* rec) {
    // A proxy side reads its stream until the loss, also while it closes.
    stop_sending(rec);
}

void unestablish_connect(struct_epoll_overlapped_tcp* rec, Token& down, Core_mail& mail) {
    erase_if_mine(g_establish_client_map, rec);
    if (!rec->reported_up || rec->reported_down) return;
    rec->reported_down = true;
    // A removed proxy's connection reports its loss only while no newer
    // record speaks for the same stub address: the core knows the stub by
    // its address alone and would take the report for the newer
    // connection's (failing its proxy's pending replies).
    if (rec->b_remove_client && has_record_for(rec->remote_addr)) return;
    mail.add(down, rec->inbox);
    down.reset();
}

void close_client(struct_epoll_overlapped_tcp* rec, Core_mail& mail) {
    erase_if_mine(g_connect_map, rec);
    erase_if_mine(g_connect_fail_map, rec);
    if (!rec->b_remove_client) schedule_reconnect_locked(rec, ovra_addr_t{0, 0});
    delete_overlapped(rec, mail);
}

void lost_client(struct_epoll_overlapped_tcp* rec) {
    Core_mail mail;
    // Made before the lock is taken; released unused when no report is due.
    Token down = make_control(rec, c_mccr_tcp_disconnected_from_server, OVRA_ERR_DISCONNECTED_TCP_);
    {
        std::lock_guard<Relay_mutex> table(g_client_lock);
        unestablish_connect(rec, down, mail);
        close_client(rec, mail);
    }
    down.free();
}

ovra_err_t add_client(ovra_addr_t stub) {
    const ovra_err_t err = add_udp(stub.port);
    if (err != OVRA_ERR_NONE_) return err;
    std::lock_guard<Relay_mutex> table(g_client_lock);
    struct_epoll_overlapped_tcp* rec = new_overlapped_tcp(-1, c_socket_init_client, ovra_addr_t{0, 0}, stub);
    // A connect that fails at once is tried again by the next tick.
    if (request_connect(rec) != 0) g_connect_fail_map[stub] = rec;
    return 0;
}

void del_client(ovra_addr_t stub) {
    del_udp(stub.port);
    Core_mail mail;
    std::lock_guard<Relay_mutex> table(g_client_lock);
    // Established: out of the table at once (sends are refused from now on,
    // and a new record for the address can take its place); what is queued
    // is written, then the writing half is shut and the stub side closes.
    auto est = g_establish_client_map.find(stub);
    if (est != g_establish_client_map.end()) {
        struct_epoll_overlapped_tcp* rec = est->second;
        g_establish_client_map.erase(est);
        rec->send_clk.store(qs_clock());
        set_removed(rec);
        enqueue_end_marker(rec, mail);
    }
    // Connecting or exchanging preambles: ended now; it never reports.
    auto pending = g_connect_map.find(stub);
    if (pending != g_connect_map.end()) {
        struct_epoll_overlapped_tcp* rec = pending->second;
        g_connect_map.erase(pending);
        set_removed(rec);
        delete_overlapped(rec, mail);
    }
    auto waiting = g_connect_fail_map.find(stub);
    if (waiting != g_connect_fail_map.end()) {
        struct_epoll_overlapped_tcp* rec = waiting->second;
        g_connect_fail_map.erase(waiting);
        set_removed(rec);
        delete_overlapped(rec, mail);
    }
}

port_t get_gate_port_of_local(ovra_addr_t stub) {
    std::lock_guard<Relay_mutex> table(g_client_lock);
    auto it = g_establish_client_map.find(stub);
    return it == g_establish_client_map.end() ? port_t{0} : it->second->gate_port_of_local;
}

}  // namespace Ovra35
