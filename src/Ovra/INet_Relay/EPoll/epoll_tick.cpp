#include "epoll_tick.h"

#include <sys/socket.h>

#include <chrono>
#include <vector>

#include "../connection_time_limits.h"
#include "../inet_relay.h"
#include "epoll_tcp_method_client.h"
#include "epoll_tcp_method_server.h"

namespace Ovra35 {

namespace {

qs_clock_t::duration seconds(double s) {
    return std::chrono::duration_cast<qs_clock_t::duration>(std::chrono::duration<double>(s));
}

qs_clock_t::duration session_limit() { return seconds(get_session_limit()); }

// Alive: something arrived no longer than the limit ago (exactly at the
// limit still counts).
bool is_alive(const struct_epoll_overlapped_tcp* rec, qs_clock_t now) {
    return rec->recv_clk.load() + session_limit() >= now;
}

// Walks a table of established connections (its lock held): a live one is
// due a heartbeat; the silent ones are returned when AUTO_DISCONNECT is on.
std::vector<struct_epoll_overlapped_tcp*> heartbeat_table(establish_map_t& table, qs_clock_t now) {
    std::vector<struct_epoll_overlapped_tcp*> idle;
    for (auto& entry : table) {
        struct_epoll_overlapped_tcp* rec = entry.second;
        if (is_alive(rec, now)) {
            rec->send_clk.store(now);
            request_send_hearbeat(rec);
        } else if (g_auto_disconnect) {
            idle.push_back(rec);
        }
    }
    return idle;
}

}  // namespace

void inet_interval_event() { inet_interval_event_at(qs_clock()); }

void inet_interval_event_at(qs_clock_t now) {
    timer_cancel_connect(now);
    timer_shutdown_server(now);
    timer_shutdown_client(now);
    timer_reconnect_client();
    timer_end_closing(now);
    timer_end_silent_accepts(now);
}

void timer_cancel_connect(qs_clock_t now) {
    Core_mail mail;
    std::lock_guard<Relay_mutex> table(g_client_lock);
    std::vector<struct_epoll_overlapped_tcp*> stuck;
    for (auto& entry : g_connect_map) {
        if (entry.second->send_clk.load() + session_limit() < now) stuck.push_back(entry.second);
    }
    // A stuck attempt is ended here and a fresh record waits for the retry
    // below; a step still running for the old record finds it retired.
    for (struct_epoll_overlapped_tcp* rec : stuck) {
        const ovra_addr_t stub = rec->remote_addr;
        const ovra_addr_t local = rec->local_addr;
        g_connect_map.erase(stub);
        std::shared_ptr<Inbox> inbox = rec->inbox;
        delete_overlapped(rec, mail);
        g_connect_fail_map[stub] = new_overlapped_tcp(-1, c_socket_init_client, local, stub, std::move(inbox));
    }
}

void timer_shutdown_server(qs_clock_t now) {
    Core_mail mail;
    std::lock_guard<Relay_mutex> table(g_establish_server_map_lock);
    const std::vector<struct_epoll_overlapped_tcp*> idle = heartbeat_table(g_establish_server_map, now);
    for (struct_epoll_overlapped_tcp* rec : idle) {
        // Out of the table with its 0x8006, like every other loss; the
        // receive side then ends the connection through its usual path.
        unestablish_accept(rec, mail);
        shutdown(rec->socket, SHUT_RD);
        drain_kept_replies(rec, OVRA_ERR_DISCONNECTED_TCP_, mail);
    }
}

void timer_shutdown_client(qs_clock_t now) {
    std::vector<struct_epoll_overlapped_tcp*> idle;
    {
        std::lock_guard<Relay_mutex> table(g_client_lock);
        idle = heartbeat_table(g_establish_client_map, now);
        for (struct_epoll_overlapped_tcp* rec : idle) tcp_hold_more(*rec);
    }
    // Lost here, the way the receive side loses a connection: out of the
    // table, 0x8008 and the retry under one hold of g_client_lock, so that a
    // del_client cannot come between them and leave a removed proxy
    // reconnecting.
    for (struct_epoll_overlapped_tcp* rec : idle) {
        lost_client(rec);
        tcp_release(rec, *rec);
    }
}

void timer_reconnect_client() {
    std::lock_guard<Relay_mutex> table(g_client_lock);
    connect_map_t waiting;
    waiting.swap(g_connect_fail_map);
    for (auto& entry : waiting) {
        // Under way: now in g_connect_map. Failed at once: tried next tick.
        if (request_connect(entry.second) != 0) g_connect_fail_map[entry.first] = entry.second;
    }
}

void timer_end_silent_accepts(qs_clock_t now) {
    for (struct_epoll_overlapped_tcp* rec : tcp_accepted_in_preamble()) {
        // recv_clk: the accept, or the last preamble bytes that came.
        if (rec->recv_clk.load() + session_limit() < now) {
            Core_mail mail;
            // Under the table lock: one that has become established since is
            // the table's to end (establish_accept decides under it too).
            std::lock_guard<Relay_mutex> table(g_establish_server_map_lock);
            if (rec->type.load() == c_socket_init_server) delete_overlapped(rec, mail);
        }
        tcp_release(rec, *rec);
    }
}

void timer_end_closing(qs_clock_t now) {
    for (struct_epoll_overlapped_tcp* rec : tcp_closing_records()) {
        if (closing_expired(rec->closing_clk.load(), rec->moved_clk.load(), now)) {
            // The peer has stopped taking what is queued, or takes it too
            // slowly, and has not closed.
            if (rec->stub_side) {
                Core_mail mail;
                delete_overlapped(rec, mail);
            } else {
                lost_client(rec);
            }
        }
        tcp_release(rec, *rec);
    }
}

}  // namespace Ovra35
