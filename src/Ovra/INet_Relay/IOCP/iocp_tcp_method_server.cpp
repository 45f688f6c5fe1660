// Stub side of the completion-port relay's TCP: the listening socket of a
// stub port, one asynchronous accept always posted on it, the preamble
// exchange of an accepted connection and its establishment.
#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "../inet_relay.h"
#include "iocp_tcp.h"

namespace Ovra35 {

namespace {

std::uint64_t s_listener_generations = 0;  // under g_server_map_lock

constexpr DWORD c_accept_address_size = 144;

Socket new_tcp_socket() {
    const Socket s =
        WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return s;
    if (CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), g_iocp, static_cast<ULONG_PTR>(s), 0) == nullptr) {
        closesocket(s);
        WSASetLastError(static_cast<int>(GetLastError()));
        return INVALID_SOCKET;
    }
    return s;
}

// Opens the listening socket of a port (0: the system chooses); the port
// it got is written back. 0 or the error of the failing call.
int request_listen(port_t port, port_t* bound) {
    const Socket s = new_tcp_socket();
    if (s == INVALID_SOCKET) return get_socket_error();
    auto fail = [s](int error) {
        closesocket(s);
        return error;
    };
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    if (bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) return fail(get_socket_error());
    if (g_server_conditional_accept) {
        // Best effort: Windows offers it, but wine refuses it
        // (WSAENOPROTOOPT), and a stub there listens all the same.
        BOOL one = TRUE;
        setsockopt(s, SOL_SOCKET, SO_CONDITIONAL_ACCEPT, reinterpret_cast<const char*>(&one), sizeof(one));
    }
    // A listener without the configured options would hand them to none of
    // the connections it accepts.
    const int error = set_connection_options(s, g_server_linger_use, g_server_linger_time, g_server_nagle_off_use);
    if (error != 0) return fail(error);
    // A small send buffer, which the accepted sockets take over: an
    // overlapped send goes out of the message's own blocks, which stay in
    // place until it completes, so the system need not copy far ahead. A
    // system that refuses it keeps its own size.
    const int send_buffer = 1024;
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&send_buffer), sizeof(send_buffer));
    if (listen(s, g_listen_backlog) != 0) return fail(get_socket_error());
    *bound = local_address_of(s).port;
    std::lock_guard<std::mutex> lock(g_server_map_lock);
    g_server_map[*bound] = Listener{s, ++s_listener_generations};
    return 0;
}

void close_listener(port_t port) {
    std::lock_guard<std::mutex> lock(g_server_map_lock);
    auto it = g_server_map.find(port);
    if (it == g_server_map.end()) return;
    // The accept posted on it completes as aborted.
    CancelIoEx(reinterpret_cast<HANDLE>(it->second.socket), nullptr);
    closesocket(it->second.socket);
    g_server_map.erase(it);
}

// Posts the accept of the record's port on its listening socket, into the
// record's own socket. 0, -1 when the port has no listener, or the error.
int request_accept(struct_overlapped_recv* rec) {
    if (rec->socket == INVALID_SOCKET) {
        const Socket s = new_tcp_socket();
        if (s == INVALID_SOCKET) return get_socket_error();
        std::lock_guard<std::mutex> lock(rec->send_queue_lock);
        rec->socket = s;
    }
    // Under the table's lock, so that the listener is not closed meanwhile.
    std::lock_guard<std::mutex> lock(g_server_map_lock);
    auto it = g_server_map.find(rec->local_addr.port);
    if (it == g_server_map.end()) return -1;
    rec->listener = it->second.socket;
    rec->listener_generation = it->second.generation;
    if (g_accept_ex == nullptr) {
        GUID guid = WSAID_ACCEPTEX;
        DWORD returned = 0;
        LPFN_ACCEPTEX accept_ex = nullptr;
        if (WSAIoctl(rec->listener, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof(guid), &accept_ex,
                     sizeof(accept_ex), &returned, nullptr, nullptr) != 0)
            return get_socket_error();
        g_accept_ex = accept_ex;
    }
    rec->clear_overlapped();
    rec->type = c_overlapped_accept;
    return post_counted(rec, [rec] {
        DWORD bytes = 0;
        return g_accept_ex(rec->listener, rec->socket, rec->accept_buf, 0, c_accept_address_size,
                           c_accept_address_size, &bytes, &rec->overlapped) != FALSE;
    });
}

// The generation of the port's listening socket, or 0 when it has none.
std::uint64_t listener_generation_of(port_t port) {
    std::lock_guard<std::mutex> lock(g_server_map_lock);
    auto it = g_server_map.find(port);
    return it == g_server_map.end() ? 0 : it->second.generation;
}

// Posts a fresh accept on the port's listening socket while that is still
// the socket of the given generation. False when the listener is there but
// the accept could not be posted (no socket or no memory left).
bool post_accept_on(port_t port, std::uint64_t generation) {
    if (listener_generation_of(port) != generation) return true;  // closed or replaced: nothing to take over
    struct_overlapped_recv* fresh = new_connection(false, c_overlapped_accept, ovra_addr_t{}, 0, port);
    const int error = request_accept(fresh);
    if (error == 0) return true;
    end_connection(fresh, false);  // nothing posted: freed at once
    return error == -1;            // the listener went meanwhile
}

// Listeners whose accept could not be posted again, by port, with the
// generation of their socket; each tick counts down the wait before they
// are tried again, which doubles with every failure up to a few ticks.
// Completion-port thread only (finalize_tcp clears it with the thread gone).
struct Starved_listener {
    std::uint64_t generation;
    int wait_ticks;
    int backoff_ticks;
};
std::map<port_t, Starved_listener> s_starved;
constexpr int c_starved_max_backoff_ticks = 4;

void note_starved(port_t port, std::uint64_t generation) {
    auto it = s_starved.find(port);
    if (it == s_starved.end() || it->second.generation != generation) {
        s_starved[port] = Starved_listener{generation, 1, 1};
        return;
    }
    Starved_listener& l = it->second;
    l.backoff_ticks = std::min(2 * l.backoff_ticks, c_starved_max_backoff_ticks);
    l.wait_ticks = l.backoff_ticks;
}

// Takes the record's place on the listening socket with a fresh one, while
// that listener is still the one the record's accept was posted on. When
// the process has run out of sockets the listener would accept nothing
// from then on: the tick tries it again.
void post_next_accept(const struct_overlapped_recv* done) {
    const port_t port = done->local_addr.port;
    if (!post_accept_on(port, done->listener_generation)) note_starved(port, done->listener_generation);
}

// The established record that stands for the proxy's address and port,
// when it is not rec.
struct_overlapped_recv* displaced_by(const struct_overlapped_recv* rec) {
    std::lock_guard<std::mutex> lock(g_establish_server_map_lock);
    auto it = g_establish_server_map.find(rec->remote_addr);
    return it == g_establish_server_map.end() || it->second == rec ? nullptr : it->second;
}

// Established: entered in the table, reported with 0x8005; a refused report
// ends it. A record that still stands for the same proxy address and port
// is a dead connection of that peer port whose end this side has not seen
// (its reading paused, say): it is displaced, reported lost first, and
// ended. Records end on this thread only, so the one found is still there.
void establish_accept(struct_overlapped_recv* rec) {
    if (struct_overlapped_recv* old = displaced_by(rec)) end_connection(old, true);
    {
        std::lock_guard<std::mutex> lock(g_establish_server_map_lock);
        g_establish_server_map[rec->remote_addr] = rec;
        rec->in_table = true;
    }
    prepare_recv_header(rec);
    Token note = make_control(rec, c_mccr_tcp_connected_from_client, OVRA_ERR_NONE_);
    send_sdk_t callback = send_sdk__;
    if (callback == nullptr || callback(note, note.get_header_packet(), nullptr) != 0) {
        note.free();
        end_connection(rec, false);
        return;
    }
    if (post_recv_header(rec) != 0) end_connection(rec, true);
}

}  // namespace

void retry_starved_accepts() {
    std::vector<std::pair<port_t, std::uint64_t>> due;
    for (auto& entry : s_starved)
        if (--entry.second.wait_ticks <= 0) due.emplace_back(entry.first, entry.second.generation);
    for (const auto& listener : due) {
        if (post_accept_on(listener.first, listener.second))
            s_starved.erase(listener.first);
        else
            note_starved(listener.first, listener.second);
    }
}

void forget_starved_accepts() { s_starved.clear(); }

ovra_err_t add_server(port_t* port) {
    if (g_iocp == nullptr) return WSANOTINITIALISED;
    port_t bound = 0;
    int error = request_listen(*port, &bound);
    if (error != 0) return error;
    error = add_udp(bound);
    if (error != 0) {
        close_listener(bound);
        return error;
    }
    struct_overlapped_recv* rec = new_connection(false, c_overlapped_accept, ovra_addr_t{}, 0, bound);
    error = request_accept(rec);
    if (error != 0) {
        end_connection(rec, false);  // nothing posted: freed at once
        del_server(bound);
        return error;
    }
    *port = bound;
    return 0;
}

void del_server(port_t port) {
    del_udp(port);
    // Connections already accepted stay until they end by themselves.
    close_listener(port);
}

void completed_accept(bool ok, int, DWORD, struct_overlapped_recv* rec) {
    if (completion_ends_here(rec)) return;
    // One accept stays posted while the listener lives, also after a failed
    // one (a peer that reset its connection in the backlog).
    post_next_accept(rec);
    if (!ok) {
        end_connection(rec, false);
        return;
    }
    setsockopt(rec->socket, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT, reinterpret_cast<const char*>(&rec->listener),
               sizeof(rec->listener));
    set_connection_options(rec->socket, g_server_linger_use, g_server_linger_time, g_server_nagle_off_use);
    rec->local_addr = local_address_of(rec->socket);
    rec->peer_addr = peer_address_of(rec->socket);
    rec->remote_addr = rec->peer_addr;
    // The connection names this end by the port it was accepted on; the
    // peer's preamble does not choose another stub.
    rec->gate_port_of_local = rec->local_addr.port;
    rec->recv_clk.store(qs_clock());
    rec->type = c_overlapped_recv_server_init;
    rec->recv_remaining = sizeof(Tcp_header);
    if (post_recv(rec, &rec->tcp_header, sizeof(Tcp_header)) != 0) end_connection(rec, false);
}

void completed_server_init(struct_overlapped_recv* rec) {
    if (request_send_init(rec, c_overlapped_send_server_init) != 0) end_connection(rec, false);
}

void completed_send_init(bool ok, struct_overlapped_recv* rec) {
    if (!ok) {
        end_connection(rec, false);
        return;
    }
    if (!rec->is_client) {
        establish_accept(rec);
        return;
    }
    // Proxy side: the stub side's preamble comes next.
    rec->type = c_overlapped_recv_client_init;
    rec->recv_remaining = sizeof(Tcp_header);
    if (post_recv(rec, &rec->tcp_header, sizeof(Tcp_header)) != 0) end_connection(rec, false);
}

}  // namespace Ovra35
