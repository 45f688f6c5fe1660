#include "inet_relay_epoll.h"

#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <cstring>
#include <ctime>

#include <quistel/_ini.h>

#include "../inet_relay.h"
#include "epoll_tcp_method_server.h"
#include "epoll_udp_method.h"

namespace Ovra35 {

namespace {

bool read_switch(const char* key, const char* path) {
    return Quistel::get_lwr_string_from_ini_file(key, "yes", c_inet_config_section, path) != "no";
}

int read_integer(const char* key, int default_value, const char* path) {
    return Quistel::get_integer_from_ini_file(key, default_value, c_inet_config_section, path);
}

// The shared heartbeat: header block only; version 2, type null, infinite
// limit, everything else zero.
void build_heartbeat() {
    heartbeat_token.alloc_header_force();
    heartbeat_pkt = heartbeat_token.get_header_packet();
    std::memset(static_cast<void*>(heartbeat_pkt), 0, sizeof(Packet));
    heartbeat_pkt->initialize_packet(OVRA_LOCAL_HOST_, qs_clock_t{}, DBL_MAX);
    heartbeat_pkt->set_src_ip(0);
    heartbeat_pkt->set_src_port(0);
    heartbeat_pkt->set_dst_ip(0);
    heartbeat_pkt->set_dst_port(0);
    heartbeat_pkt->initialize_header(0, 0, msg_t::null, c_mc_null, OVRA_ERR_NONE_);
    heartbeat_pkt->set_client_gate_port(0);
}

// The wake descriptor of each set: an event counter made and registered
// (level-triggered, null event data) together with its set, so that stopping
// a thread needs no descriptor and no kernel memory: finalize cannot be held
// up by a process that has run out of either. Indexed like c_sets.
int s_wake[5] = {-1, -1, -1, -1, -1};
int* const c_sets[5] = {&epoll_tcp_init, &epoll_tcp_recv, &epoll_tcp_send, &epoll_udp_recv, &epoll_udp_send};

int wake_of(const int& epoll_fd) {
    for (int i = 0; i < 5; ++i)
        if (c_sets[i] == &epoll_fd) return s_wake[i];
    return -1;
}

// A set and its wake descriptor. A set whose wake descriptor cannot be had
// is given up (-1), like one that cannot be created: its thread ends at
// its first wait.
int create_set(int& wake) {
    const int set = epoll_create1(EPOLL_CLOEXEC);
    if (set < 0) return -1;
    wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;
    if (wake >= 0 && epoll_ctl(set, EPOLL_CTL_ADD, wake, &event) == 0) return set;
    if (wake >= 0) close(wake);
    wake = -1;
    close(set);
    return -1;
}

// Signals the thread of one set with its wake descriptor and joins it. The
// registration is level-triggered and the counter is never read, so the
// stop event stays pending however late the thread comes to its wait.
void stop_thread(const int& epoll_fd, std::thread*& thread) {
    if (thread == nullptr) return;
    // A thread whose set could not be created ended at its first wait.
    const int wake = wake_of(epoll_fd);
    if (epoll_fd >= 0 && wake >= 0) {
        const std::uint64_t one = 1;
        while (write(wake, &one, sizeof(one)) < 0 && errno == EINTR) {
        }
    }
    std::thread* t = thread;
    thread = nullptr;
    if (t->joinable()) t->join();
    delete t;
}

void close_set(int& epoll_fd) {
    if (epoll_fd >= 0) close(epoll_fd);
    epoll_fd = -1;
    for (int i = 0; i < 5; ++i) {
        if (c_sets[i] != &epoll_fd) continue;
        if (s_wake[i] >= 0) close(s_wake[i]);
        s_wake[i] = -1;
    }
}

}  // namespace

void read_inet_settings(const char* path) {
    g_auto_disconnect = read_switch("AUTO_DISCONNECT", path);
    g_server_socket_reuse = read_switch("SERVER_SOCKET_REUSE", path);
    g_listen_backlog = read_integer("SERVER_LISTEN_BACKLOG", 5, path);
    g_server_linger_use = read_switch("SERVER_LINGER_USE", path);
    g_server_linger_time = static_cast<std::uint32_t>(read_integer("SERVER_LINGER_TIME", 1024, path));
    g_server_nagle_off_use = read_switch("SERVER_NAGLE_OFF_USE", path);
    g_client_linger_use = read_switch("CLIENT_LINGER_USE", path);
    g_client_linger_time = static_cast<std::uint32_t>(read_integer("CLIENT_LINGER_TIME", 1024, path));
    g_client_nagle_off_use = read_switch("CLIENT_NAGLE_OFF_USE", path);
}

ovra_err_t initialize_inet(send_sdk_t callback) {
    // Once until finalize_inet: a second call would replace the epoll sets
    // and the heartbeat of the first, which nothing would release.
    if (heartbeat_pkt != nullptr) return -1;
    send_sdk__ = callback;
    // The settings are read before anything is allocated, so that a
    // malformed file, which raises, leaves nothing behind.
    read_inet_settings(c_inet_config_path);
    build_heartbeat();
    for (int i = 0; i < 5; ++i) *c_sets[i] = create_set(s_wake[i]);
    open_accept_reserve();
    return 0;
}

ovra_err_t start_inet() {
    // Only once initialised, and once until stop_inet: a second start would
    // replace the threads of the first, which would run on, never joined.
    if (heartbeat_pkt == nullptr || epoll_thread_udp_recv != nullptr) return -1;
    epoll_thread_udp_recv = new std::thread(epoll_thread_udp_recv_entry);
    epoll_thread_udp_send = new std::thread(epoll_thread_udp_send_entry);
    epoll_thread_tcp_init = new std::thread(epoll_thread_tcp_init_entry);
    epoll_thread_tcp_recv = new std::thread(epoll_thread_tcp_recv_entry);
    epoll_thread_tcp_send = new std::thread(epoll_thread_tcp_send_entry);
    return 0;
}

void stop_inet() {
    stop_thread(epoll_tcp_init, epoll_thread_tcp_init);
    stop_thread(epoll_udp_recv, epoll_thread_udp_recv);
    stop_thread(epoll_udp_send, epoll_thread_udp_send);
    stop_thread(epoll_tcp_recv, epoll_thread_tcp_recv);
    stop_thread(epoll_tcp_send, epoll_thread_tcp_send);
    // Each thread is ended; the next start must find its wake quiet.
    for (int wake : s_wake) {
        std::uint64_t count = 0;
        if (wake >= 0) (void)!read(wake, &count, sizeof(count));
    }
}

void finalize_inet() { finalize_inet(Finalize_budget(qs_clock())); }

void finalize_inet(const Finalize_budget& budget) {
    // Threads still running are ended first: their sets close below.
    stop_inet();
    close_set(epoll_tcp_send);
    close_set(epoll_tcp_recv);
    close_set(epoll_tcp_init);
    close_set(epoll_udp_send);
    close_set(epoll_udp_recv);
    udp_finalize();
    {
        // Every port is closed now; the counts start again from zero, so
        // that the relay can be initialised again in the same process.
        std::lock_guard<std::mutex> lock(g_udp_refs_mutex);
        g_udp_refs.clear();
    }
    finalize_tcp(budget);
    close_accept_reserve();
    heartbeat_token.free();
    heartbeat_pkt = nullptr;
}

}  // namespace Ovra35
