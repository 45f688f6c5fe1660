#include "epoll_tcp_method_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <vector>

#include "../inet_relay.h"

namespace Ovra35 {

namespace {

// The listener record of each stub port. Like g_server_map, changed only by
// add_server and del_server (under the processor's write lock) and finalize.
std::map<port_t, struct_epoll_listener*> s_listeners;

// A descriptor held in reserve for the moment the process runs out: closing
// it makes room to accept a pending connection, only to close it at once.
int s_accept_reserve = -1;

// Listeners (by registry id) whose last accept failed for want of
// resources, and the wait before they are tried again. Set-up thread only.
std::vector<std::uint64_t> s_starved;
int s_starved_wait_ms = 0;
constexpr int c_starved_first_wait_ms = 10;
constexpr int c_starved_max_wait_ms = 200;

void note_starved(struct_epoll_listener* listener) {
    if (std::find(s_starved.begin(), s_starved.end(), listener->id) == s_starved.end()) s_starved.push_back(listener->id);
    s_starved_wait_ms = s_starved_wait_ms == 0 ? c_starved_first_wait_ms
                                               : std::min(2 * s_starved_wait_ms, c_starved_max_wait_ms);
}

// Out of descriptors: the connections waiting in the backlog are accepted in
// the reserve's room and closed at once. Their peers see the connection end
// (a proxy tries again at its next tick) instead of hanging in a backlog
// that no event would ever drain.
void shed_pending(Socket listening) {
    if (s_accept_reserve < 0) return;
    close(s_accept_reserve);
    s_accept_reserve = -1;
    for (;;) {
        const Socket s = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        if (s >= 0) {
            close(s);
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        break;
    }
    open_accept_reserve();
}

// Closes a listener at once and drops the registry's reference; a set-up
// step still holding the record finds its socket -1.
void close_listener(struct_epoll_listener* listener, bool shut_reading) {
    tcp_unregister(listener);
    {
        std::lock_guard<std::mutex> lock(listener->lock);
        if (listener->socket >= 0) {
            if (shut_reading) shutdown(listener->socket, SHUT_RD);
            if (epoll_tcp_init >= 0) epoll_ctl(epoll_tcp_init, EPOLL_CTL_DEL, listener->socket, nullptr);
            close(listener->socket);
            listener->socket = -1;
        }
    }
    tcp_release(listener, *listener);
}

// TCP_NODELAY when configured; the socket's own address (the stub port it
// was accepted on) becomes the local address, and that port the gate port.
void set_server_option(struct_epoll_overlapped_tcp* rec) {
    if (g_server_nagle_off_use) {
        int one = 1;
        setsockopt(rec->socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    if (getsockname(rec->socket, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
        rec->local_addr = ovra_addr_t{local.sin_addr.s_addr, ntohs(local.sin_port)};
    }
    rec->gate_port_of_local = rec->local_addr.port;
}

// Into the established table, and 0x8005 to the core. A record that still
// stands in the table for the same proxy address is a dead connection of
// the same peer port: it is displaced, reported lost first, and shut down;
// what its socket still holds (it may be held, or reset) is read and
// dropped, as it would reach the core after its loss.
// A record the tick has ended meanwhile (its preamble took too long) is
// neither entered nor reported: the tick decides under the same lock.
void establish_accept(struct_epoll_overlapped_tcp* rec) {
    Core_mail mail;
    Token up = make_control(rec, c_mccr_tcp_connected_from_client, OVRA_ERR_NONE_);
    {
        std::lock_guard<Relay_mutex> table(g_establish_server_map_lock);
        if (is_retired(rec)) {
            up.free();
            return;
        }
        rec->type.store(c_socket_server);
        struct_epoll_overlapped_tcp*& slot = g_establish_server_map[rec->remote_addr];
        if (slot != nullptr && slot != rec) {
            struct_epoll_overlapped_tcp* old = slot;
            unestablish_accept(old, mail);
            old->frames.withdraw();
            shutdown(old->socket, SHUT_RDWR);
        }
        g_establish_server_map[rec->remote_addr] = rec;
        rec->reported_up = true;
    }
    mail.add(up);
}

}  // namespace

struct_epoll_listener::~struct_epoll_listener() {
    if (socket >= 0) close(socket);
    socket = -1;
}

int request_listen(port_t* port) {
    const Socket s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s < 0) return errno;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(*port);
    socklen_t len = sizeof(addr);
    // With address reuse a stub can listen again on its port at once after a
    // restart, while connections of its earlier life linger in TIME_WAIT.
    const int reuse = g_server_socket_reuse ? 1 : 0;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
    if (bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || listen(s, g_listen_backlog) != 0) {
        const int err = errno;
        close(s);
        return err;
    }
    const port_t actual = ntohs(addr.sin_port);
    auto* listener = new struct_epoll_listener(s, ovra_addr_t{addr.sin_addr.s_addr, actual});
    tcp_register(listener, listener);
    if (tcp_epoll_arm(epoll_tcp_init, s, c_tcp_listen_events, listener) != 0) {
        // A listener nobody watches would take connections that are never served.
        close_listener(listener, false);
        return -1;
    }
    auto old = s_listeners.find(actual);
    if (old != s_listeners.end()) close_listener(old->second, false);
    s_listeners[actual] = listener;
    g_server_map[actual] = s;
    *port = actual;
    return 0;
}

ovra_err_t add_server(port_t* port) {
    port_t actual = *port;
    const int listened = request_listen(&actual);
    if (listened != 0) return listened;
    const ovra_err_t udp = add_udp(actual);
    if (udp != OVRA_ERR_NONE_) {
        auto it = s_listeners.find(actual);
        if (it != s_listeners.end()) {
            close_listener(it->second, false);
            s_listeners.erase(it);
        }
        g_server_map.erase(actual);
        return udp;
    }
    *port = actual;
    return 0;
}

void del_server(port_t port) {
    del_udp(port);
    auto it = s_listeners.find(port);
    if (it != s_listeners.end()) {
        close_listener(it->second, false);
        s_listeners.erase(it);
    }
    auto entry = g_server_map.find(port);
    if (entry != g_server_map.end()) g_server_map.erase(entry);
}

void finalize_listeners() {
    for (auto& entry : g_server_map) {
        auto it = s_listeners.find(entry.first);
        if (it != s_listeners.end()) {
            close_listener(it->second, true);
        } else if (entry.second >= 0) {
            shutdown(entry.second, SHUT_RD);
            close(entry.second);
        }
        entry.second = -1;
    }
    s_listeners.clear();
}

void open_accept_reserve() {
    if (s_accept_reserve < 0) s_accept_reserve = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void close_accept_reserve() {
    if (s_accept_reserve >= 0) close(s_accept_reserve);
    s_accept_reserve = -1;
    s_starved.clear();
    s_starved_wait_ms = 0;
}

int starved_accept_wait_ms() { return s_starved.empty() ? -1 : s_starved_wait_ms; }

void retry_starved_accepts() {
    // A reserve given up to a shed is taken back as soon as there is room.
    open_accept_reserve();
    std::vector<std::uint64_t> ids;
    ids.swap(s_starved);
    for (std::uint64_t id : ids) {
        // A listener closed meanwhile is no longer registered.
        Tcp_hold hold(id);
        if (hold.get() != nullptr) accept(static_cast<struct_epoll_listener*>(hold.get()));
    }
    if (s_starved.empty()) s_starved_wait_ms = 0;
}

void accept(struct_epoll_listener* listener) {
    // Lock order: a listener's lock, then the registry's.
    std::lock_guard<std::mutex> lock(listener->lock);
    if (listener->socket < 0) return;  // closed since the event was reported
    for (;;) {
        sockaddr_in peer{};
        socklen_t len = sizeof(peer);
        const Socket s =
            accept4(listener->socket, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (s < 0) {
            const int err = errno;
            if (err == EINTR || err == ECONNABORTED) continue;
            if (err == EAGAIN || err == EWOULDBLOCK) return;  // none left
            // No descriptor, no memory, or another failure: the edge that
            // announced these connections is spent, so the listener is
            // tried again after a back-off.
            if (err == EMFILE || err == ENFILE) shed_pending(listener->socket);
            note_starved(listener);
            return;
        }
        // Made ready before it is registered: from then on the tick may end
        // it (an accept still waiting for its preamble), so this step holds
        // a reference of its own until the record is armed.
        auto* rec = new struct_epoll_overlapped_tcp(s, c_socket_init_server, listener->local_addr,
                                                   ovra_addr_t{peer.sin_addr.s_addr, ntohs(peer.sin_port)}, nullptr);
        set_server_option(rec);
        rec->recv_clk.store(qs_clock());  // the preamble is awaited from now
        tcp_hold_more(*rec);
        tcp_register(rec, rec);
        request_recv_server_init(rec);
        tcp_release(rec, *rec);
    }
}

void request_recv_server_init(struct_epoll_overlapped_tcp* rec) {
    // recv_server_init points the read at tcp_client_header itself.
    if (tcp_epoll_arm(epoll_tcp_recv, rec->socket, c_tcp_recv_events, rec) != 0) {
        Core_mail mail;
        delete_overlapped(rec, mail);
    }
}

void recv_server_init(struct_epoll_overlapped_tcp* rec) {
    if (is_retired(rec)) return;
    const Io_result r = read_preamble(rec, &rec->tcp_client_header);
    if (r == Io_result::failed) failed_server_init(rec);
    if (r != Io_result::done) return;
    // The proxy side's claimed port_of_receiver is not used: this end keeps
    // the port the connection was accepted on, so a peer cannot address
    // another stub of the process through its preamble. The next read is
    // armed once this side's preamble is out.
    request_send_server_init(rec);
}

void request_send_server_init(struct_epoll_overlapped_tcp* rec) {
    std::lock_guard<Relay_mutex> queue(rec->send_queue_lock);
    if (rec->retired) return;
    rec->tcp_server_header.set_port_of_sender(rec->local_addr.port);
    rec->tcp_server_header.set_port_of_receiver(rec->remote_addr.port);
    rec->send_buf = reinterpret_cast<Quistel::byte_t*>(&rec->tcp_server_header);
    rec->send_len = Tcp_header::get_size();
    arm_send_locked(rec);
}

void send_server_init(struct_epoll_overlapped_tcp* rec) {
    Io_result r;
    {
        std::lock_guard<Relay_mutex> queue(rec->send_queue_lock);
        if (rec->retired) return;
        r = write_preamble_locked(rec);
    }
    if (r == Io_result::failed) failed_server_init(rec);
    if (r != Io_result::done) return;
    establish_accept(rec);
    // Messages are read only after the core has heard of the connection.
    arm_recv(rec);
}

void recv_server(struct_epoll_overlapped_tcp* rec, std::uint32_t events) {
    if (is_retired(rec)) return;
    const Recv_result r = recv_messages(rec, tcp_read, read_until(events));
    if (r == Recv_result::more) tcp_visit_again(rec, events);
    if (r == Recv_result::lost) shutdown_server(rec);
}

void failed_server_init(struct_epoll_overlapped_tcp* rec) {
    Core_mail mail;
    delete_overlapped(rec, mail);
}

void unestablish_accept(struct_epoll_overlapped_tcp* rec, Core_mail& mail) {
    auto it = g_establish_server_map.find(rec->remote_addr);
    if (it != g_establish_server_map.end() && it->second == rec) g_establish_server_map.erase(it);
    // One report per connection: the one that takes it out of the table.
    if (rec->reported_up && !rec->reported_down) {
        rec->reported_down = true;
        mail.add(make_control(rec, c_mccr_tcp_disconnected_from_client, OVRA_ERR_DISCONNECTED_TCP_), rec->inbox);
    }
}

void shutdown_server(struct_epoll_overlapped_tcp* rec) {
    // Nothing more to read; the record waits only for its end marker to go.
    stop_reading(rec);
    Core_mail mail;
    {
        std::lock_guard<Relay_mutex> table(g_establish_server_map_lock);
        unestablish_accept(rec, mail);
    }
    enqueue_end_marker(rec, mail);
}

void failed_send_server(struct_epoll_overlapped_tcp* rec) {
    if (!stop_sending(rec)) end_failed_server(rec);
}

void end_failed_server(struct_epoll_overlapped_tcp* rec) {
    Core_mail mail;
    {
        std::lock_guard<Relay_mutex> table(g_establish_server_map_lock);
        unestablish_accept(rec, mail);
    }
    delete_overlapped(rec, mail);
}

}  // namespace Ovra35
