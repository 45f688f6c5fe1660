// The relay tick, on the completion-port thread (inet_interval_event posts
// it): connects and preamble exchanges that hang are ended, failed connects
// are tried again, every established connection gets a heartbeat, silent
// ones are dropped (when AUTO_DISCONNECT is on), those whose send queue
// passed its bound end, and closing connections end once their closing
// limit has passed.
#include <vector>

#include "../connection_time_limits.h"
#include "iocp_tcp.h"

namespace Ovra35 {

namespace {

bool older_than_session_limit(qs_clock_t t, qs_clock_t now) {
    return qs_seconds_between(t, now) > get_session_limit();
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
    heartbeat_table(g_establish_server_map, g_establish_server_map_lock, now, idle_stub_side, overflowed);
    heartbeat_table(g_establish_client_map, g_establish_client_map_lock, now, idle_proxy_side, overflowed);
    for (struct_overlapped_recv* rec : hung) end_connection(rec, false);
    for (struct_overlapped_recv* rec : idle_stub_side) end_connection(rec, true);
    for (struct_overlapped_recv* rec : idle_proxy_side) end_connection(rec, true);
    for (struct_overlapped_recv* rec : overflowed) end_connection(rec, true);
    for (struct_overlapped_recv* rec : closing_expired_records) end_connection(rec, true);
}

}  // namespace Ovra35
