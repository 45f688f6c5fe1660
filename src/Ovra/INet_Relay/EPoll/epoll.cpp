/*
 * Defines the epoll relay's shared globals with their starting values (no sets or threads yet,
 * settings at their defaults) and two helpers every relay thread uses: the event loop, and the
 * registration that makes a record's address the event's data.
 */
#include "epoll.h"

#include <cerrno>

namespace Ovra35 {

send_sdk_t send_sdk__ = nullptr;

int epoll_tcp_init = -1;
int epoll_tcp_recv = -1;
int epoll_tcp_send = -1;
int epoll_udp_recv = -1;
int epoll_udp_send = -1;

std::thread* epoll_thread_udp_recv = nullptr;
std::thread* epoll_thread_udp_send = nullptr;
std::thread* epoll_thread_tcp_init = nullptr;
std::thread* epoll_thread_tcp_recv = nullptr;
std::thread* epoll_thread_tcp_send = nullptr;

Token heartbeat_token;
Packet* heartbeat_pkt = nullptr;

server_map_t g_server_map;

udp_map_t g_udp_map;
udp_refs_t g_udp_refs;
std::mutex g_udp_refs_mutex;

connect_map_t g_connect_map;
connect_map_t g_connect_fail_map;
establish_map_t g_establish_client_map;
Relay_mutex g_client_lock;

establish_map_t g_establish_server_map;
Relay_mutex g_establish_server_map_lock;

bool g_auto_disconnect = false;
bool g_server_socket_reuse = true;
std::int32_t g_listen_backlog = 5;
bool g_server_linger_use = false;
std::uint32_t g_server_linger_time = 0;
bool g_server_nagle_off_use = false;
bool g_client_linger_use = false;
std::uint32_t g_client_linger_time = 0;
bool g_client_nagle_off_use = false;

void run_epoll_loop(int epoll_fd, epoll_dispatch_t dispatch) {
    for (;;) {
        epoll_event event{};
        // Takes one event per wait, so each dispatch handles a single record; the -1 timeout
        // blocks until an event arrives.
        const int n = epoll_wait(epoll_fd, &event, 1, -1);
        if (n < 0 && errno == EINTR) continue;
        // Any other failure ends the loop, and with it the thread.
        if (n <= 0) return;
        auto* record = static_cast<struct_epoll_overlapped*>(event.data.ptr);
        if (record == nullptr) return;  // the stop event
        try {
            dispatch(record, event.events);
        } catch (...) {
            // A step that fails affects its own record only; the thread goes on.
        }
    }
}

int epoll_ctl_record(int epoll_fd, int op, Socket socket, std::uint32_t events, struct_epoll_overlapped* record) {
    epoll_event event{};
    event.events = events;
    // The loop dereferences this pointer, so the record must stay alive for as long as it is
    // registered in the set.
    event.data.ptr = record;
    return epoll_ctl(epoll_fd, op, socket, &event);
}

}  // namespace Ovra35
