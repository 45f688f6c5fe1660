// The relay tick, on the completion-port thread (inet_interval_event posts
// it): connects and preamble exchanges that hang are ended, failed connects
// are tried again, every established connection gets a heartbeat, silent
// ones are dropped (when AUTO_DISCONNECT is on), those whose send queue
// passed its bound end, so do those whose send failed once nothing is left
// to read, and closing connections end once their closing limit has passed.
#include <vector>

#include "../connection_time_limits.h"
#include "iocp_tcp.h"

namespace Ovra35 {

namespace {

bool older_than_session_limit(qs_clock_t t, qs_clock_t now) {
    return qs_seconds_between(t, now) > get_session_limit();
}

// The records a tick collects, to end them once the table locks are given up.
struct Collected {
    std::vector<struct_overlapped_recv*> idle_stub_side;
    std::vector<struct_overlapped_recv*> idle_proxy_side;
    std::vector<struct_overlapped_recv*> overflowed;
    std::vector<struct_overlapped_recv*> send_failed;
};

// Heartbeats every established connection of a table; collects those idle
// for too long when idle connections are dropped, those whose send queue
// has passed its bound, and those whose send failed, that have not ended.
void heartbeat_table(establish_map_t& map, std::mutex& lock, qs_clock_t now,
                     std::vector<struct_overlapped_recv*>& idle, Collected& collected) {
    std::lock_guard<std::mutex> table(lock);
    for (auto& entry : map) {
        struct_overlapped_recv* rec = entry.second;
        if (g_auto_disconnect && older_than_session_limit(rec->recv_clk.load(), now)) {
            idle.push_back(rec);
            continue;
        }
        rec->send_clk.store(now);
        switch (request_send_hearbeat(rec)) {
            case Beat::overflowed:
                collected.overflowed.push_back(rec);
                break;
            case Beat::send_failed:
                collected.send_failed.push_back(rec);
                break;
            case Beat::queued_or_busy:
                break;
        }
    }
}

// A connection whose send failed, which its receive side has not ended,
// ends once nothing is left to read: its receive side would have read the
// error after what its socket held by then, had the connection failed (a
// time bound could not stand for this: under wine, on 8 processors at a
// load of 20, the relay read 3 000 to 5 000 messages a second, so a receive
// buffer full of small messages, which Linux lets grow to 6 MiB, takes it
// minutes). While the core holds
// the connection's messages, its socket is read again when the core lets
// go. A peer that keeps the socket from running empty holds it no longer
// than a closing connection's cap (connection_time_limits.h): the
// connection can send nothing, and is ending as a closing one is.
bool failed_send_ends(struct_overlapped_recv* rec, qs_clock_t now) {
    return nothing_left_to_read(rec) ||
           qs_seconds_between(rec->send.failed_clk, now) > c_closing_cap_in_limits * get_closing_limit();
}

}  // namespace

void process_inet_timer() {
    ++g_ticks_run;
    retry_starved_accepts();
    const qs_clock_t now = qs_clock();
    // Records end only on this thread, so those collected under a lock are
    // still there after it.
    std::vector<struct_overlapped_recv*> hung;
    Collected collected;
    std::vector<struct_overlapped_recv*> closing_expired_records;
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
        std::lock_guard<std::mutex> lock(g_overlapped_set_lock);
        for (struct_overlapped_recv* rec : g_overlapped_set) {
            // Accepted connections whose preamble never comes.
            if (!rec->is_client && rec->type == c_overlapped_recv_server_init &&
                older_than_session_limit(rec->recv_clk.load(), now))
                hung.push_back(rec);
            // Closing connections whose peer takes nothing, or too slowly,
            // and has not ended its side.
            if (rec->closing.load() && closing_expired(rec->closing_clk.load(), rec->moved_clk.load(), now))
                closing_expired_records.push_back(rec);
        }
    }
    heartbeat_table(g_establish_server_map, g_establish_server_map_lock, now, collected.idle_stub_side, collected);
    heartbeat_table(g_establish_client_map, g_establish_client_map_lock, now, collected.idle_proxy_side, collected);
    for (struct_overlapped_recv* rec : hung) end_connection(rec, false);
    for (struct_overlapped_recv* rec : collected.idle_stub_side) end_connection(rec, true);
    for (struct_overlapped_recv* rec : collected.idle_proxy_side) end_connection(rec, true);
    for (struct_overlapped_recv* rec : collected.overflowed) end_connection(rec, true);
    for (struct_overlapped_recv* rec : collected.send_failed)
        if (failed_send_ends(rec, now)) end_connection(rec, true);
    for (struct_overlapped_recv* rec : closing_expired_records) end_connection(rec, true);
}

}  // namespace Ovra35
