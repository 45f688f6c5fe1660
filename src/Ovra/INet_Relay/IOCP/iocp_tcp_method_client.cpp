// Proxy side of the completion-port relay's TCP: the asynchronous connect,
// the preamble exchange, the establishment, removal by del_client and the
// registrations that decide reconnection.
#include "../inet_relay.h"
#include "iocp_tcp.h"

namespace Ovra35 {

std::map<ovra_addr_t, Client_registration> g_client_refs;
std::uint64_t g_client_generations = 0;

bool client_wanted_locked(const struct_overlapped_recv* rec) {
    auto it = g_client_refs.find(rec->remote_addr);
    return it != g_client_refs.end() && it->second.generation == rec->client_generation;
}

bool client_superseded_locked(const struct_overlapped_recv* rec) {
    auto it = g_client_refs.find(rec->remote_addr);
    return it != g_client_refs.end() && it->second.generation != rec->client_generation;
}

// The new record keeps the old one's inbox, so that the old connection's
// messages still waiting for the core, and its loss notice, reach the proxy
// before the new connection's notice.
void schedule_reconnect_locked(const struct_overlapped_recv* old) {
    if (g_connect_fail_map.count(old->remote_addr) != 0) return;
    struct_overlapped_recv* fresh =
        new_connection(true, c_overlapped_connect, old->remote_addr, old->client_generation, 0, old->inbox);
    g_connect_fail_map.emplace(fresh->remote_addr, fresh);
}

namespace {

// Establishes a record whose preamble exchange is complete, unless its
// registration has gone meanwhile: entered in the table and reported with
// 0x8007; a refused report ends it (the next tick tries again).
void establish_connect(struct_overlapped_recv* rec) {
    bool established = false;
    {
        std::lock_guard<std::mutex> lock(g_connect_lock);
        erase_own_entry(g_connect_map, rec);
        // A removed proxy's record is ended without a report, not tried again.
        if (client_wanted_locked(rec)) {
            std::lock_guard<std::mutex> table(g_establish_client_map_lock);
            struct_overlapped_recv*& slot = g_establish_client_map[rec->remote_addr];
            if (slot != nullptr && slot != rec) slot->in_table = false;
            slot = rec;
            rec->in_table = true;
            established = true;
        }
    }
    if (!established) {
        end_connection(rec, false);
        return;
    }
    prepare_recv_header(rec);
    Token note = make_control(rec, c_mccr_tcp_connected_to_server, OVRA_ERR_NONE_);
    send_sdk_t callback = send_sdk__;
    if (callback == nullptr || callback(note, note.get_header_packet(), rec->inbox.get()) != 0) {
        note.free();
        end_connection(rec, false);
        return;
    }
    if (post_recv_header(rec) != 0) end_connection(rec, true);
}

void post_removal(const ovra_addr_t& stub, std::uint64_t generation) {
    if (g_iocp == nullptr) return;
    auto* removal = new struct_client_removal(stub, generation);
    ++g_outstanding_ops;
    while (!PostQueuedCompletionStatus(g_iocp, 0, 0, &removal->overlapped)) Sleep(1);
}

}  // namespace

int request_connect_locked(struct_overlapped_recv* rec) {
    rec->send_clk.store(qs_clock());
    const Socket s =
        WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return get_socket_error();
    auto fail = [s](int error) {
        closesocket(s);
        return error;
    };
    if (CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), g_iocp, static_cast<ULONG_PTR>(s), 0) == nullptr)
        return fail(static_cast<int>(GetLastError()));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (bind(s, reinterpret_cast<const sockaddr*>(&any), sizeof(any)) != 0) return fail(get_socket_error());
    if (g_connect_ex == nullptr) {
        GUID guid = WSAID_CONNECTEX;
        DWORD returned = 0;
        LPFN_CONNECTEX connect_ex = nullptr;
        if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof(guid), &connect_ex, sizeof(connect_ex),
                     &returned, nullptr, nullptr) != 0)
            return fail(get_socket_error());
        g_connect_ex = connect_ex;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = rec->remote_addr.ip;
    to.sin_port = htons(rec->remote_addr.port);
    {
        std::lock_guard<std::mutex> lock(rec->send_queue_lock);
        rec->socket = s;
    }
    rec->clear_overlapped();
    rec->type = c_overlapped_connect;
    const int error = post_counted(rec, [rec, s, &to] {
        return g_connect_ex(s, reinterpret_cast<const sockaddr*>(&to), sizeof(to), nullptr, 0, nullptr,
                            &rec->overlapped) != FALSE;
    });
    if (error != 0) {
        std::lock_guard<std::mutex> lock(rec->send_queue_lock);
        rec->socket = INVALID_SOCKET;
        return fail(error);
    }
    g_connect_map.emplace(rec->remote_addr, rec);
    return 0;
}

ovra_err_t add_client(ovra_addr_t stub) {
    if (g_iocp == nullptr) return WSANOTINITIALISED;
    ovra_err_t error = add_udp(stub.port);
    if (error != 0) return error;
    struct_overlapped_recv* rec = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_connect_lock);
        Client_registration& reg = g_client_refs[stub];
        if (reg.count > 0) {
            ++reg.count;  // the same stub once more: one connection serves both
            return 0;
        }
        reg.generation = ++g_client_generations;
        rec = new_connection(true, c_overlapped_connect, stub, reg.generation, 0);
        error = request_connect_locked(rec);
        if (error == 0) {
            reg.count = 1;
            return 0;
        }
        g_client_refs.erase(stub);
    }
    // Failed at once: no retry, nothing left behind.
    end_connection(rec, false);
    del_udp(stub.port);
    return error;
}

void del_client(ovra_addr_t stub) {
    std::uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(g_connect_lock);
        auto it = g_client_refs.find(stub);
        if (it == g_client_refs.end()) return;
        if (--it->second.count == 0) {
            generation = it->second.generation;
            g_client_refs.erase(it);
            // A record waiting for its next attempt makes none.
            auto waiting = g_connect_fail_map.find(stub);
            if (waiting != g_connect_fail_map.end() && waiting->second->client_generation == generation)
                g_connect_fail_map.erase(waiting);
        }
    }
    if (generation != 0) {
        {
            // Sends are refused from now on, and nothing it reads reaches
            // the core (tcp_frame_reader.h). The loss is reported when the
            // record ends, as any end of an established connection is,
            // unless a newer registration of the address has come by then
            // (client_superseded_locked).
            std::lock_guard<std::mutex> lock(g_establish_client_map_lock);
            auto it = g_establish_client_map.find(stub);
            if (it != g_establish_client_map.end() && it->second->client_generation == generation) {
                it->second->frames.withdraw();
                it->second->in_table = false;
                it->second->removed_established = true;
                g_establish_client_map.erase(it);
            }
        }
        // The records themselves end on the completion-port thread, which
        // alone closes their sockets; an established one first sends what
        // it has queued (its closing state, iocp_tcp.h).
        post_removal(stub, generation);
    }
    del_udp(stub.port);
}

void completed_client_removal(struct_client_removal* removal) {
    std::vector<struct_overlapped_recv*> records;
    {
        std::lock_guard<std::mutex> lock(g_overlapped_set_lock);
        for (struct_overlapped_recv* rec : g_overlapped_set)
            if (rec->is_client && rec->remote_addr == removal->stub && rec->client_generation == removal->generation)
                records.push_back(rec);
    }
    for (struct_overlapped_recv* rec : records) {
        bool established;
        {
            std::lock_guard<std::mutex> lock(g_establish_client_map_lock);
            established = rec->removed_established;
        }
        // What an established connection has queued still goes; the others
        // (connecting, or in the preamble exchange) have nothing to send.
        if (!established || !end_after_queue(rec)) end_connection(rec, true);
    }
    delete removal;
}

void completed_connect(bool ok, int, DWORD, struct_overlapped_recv* rec) {
    if (completion_ends_here(rec)) return;
    if (!ok) {
        end_connection(rec, false);  // tried again at a later tick, unless removed
        return;
    }
    setsockopt(rec->socket, SOL_SOCKET, SO_UPDATE_CONNECT_CONTEXT, nullptr, 0);
    set_connection_options(rec->socket, g_client_linger_use, g_client_linger_time, g_client_nagle_off_use);
    rec->local_addr = local_address_of(rec->socket);
    rec->peer_addr = peer_address_of(rec->socket);
    rec->gate_port_of_local = rec->local_addr.port;
    if (request_send_init(rec, c_overlapped_send_client_init) != 0) end_connection(rec, false);
}

void completed_client_init(struct_overlapped_recv* rec) {
    // The stub side names this end's port as it sees it: the gate port.
    rec->gate_port_of_local = rec->tcp_header.get_port_of_receiver();
    establish_connect(rec);
}

port_t get_gate_port_of_local(ovra_addr_t stub) {
    std::lock_guard<std::mutex> lock(g_establish_client_map_lock);
    auto it = g_establish_client_map.find(stub);
    return it == g_establish_client_map.end() ? port_t{0} : it->second->gate_port_of_local;
}

}  // namespace Ovra35
