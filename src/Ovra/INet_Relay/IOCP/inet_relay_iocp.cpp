#include "inet_relay_iocp.h"

#include <cctype>
#include <cfloat>
#include <chrono>
#include <cstring>

#include "../inet_relay.h"
#include "iocp_tcp.h"
#include "iocp_udp_method.h"

namespace Ovra35 {

// ---- Globals ------------------------------------------------------------------

send_sdk_t send_sdk__ = nullptr;
HANDLE g_iocp = nullptr;
std::thread* g_iocp_thread = nullptr;
Token heartbeat_token;
Packet* heartbeat_pkt = nullptr;
udp_map_t g_udp_map;
udp_refs_t g_udp_refs;
std::mutex g_udp_refs_mutex;
std::atomic<long> g_outstanding_ops{0};
std::atomic<std::uint64_t> g_ticks_run{0};

bool g_auto_disconnect = false;
std::int32_t g_listen_backlog = 5;
bool g_server_linger_use = false;
std::uint32_t g_server_linger_time = 1024;
bool g_client_linger_use = false;
std::uint32_t g_client_linger_time = 1024;
bool g_client_nagle_off_use = true;
bool g_server_nagle_off_use = true;
bool g_server_conditional_accept = false;

namespace {

// How long finalize_inet waits for the completions of cancelled operations.
// Cancelled operations complete at once; the bound only keeps a system that
// never reports one from hanging the process (the records are then left
// alone rather than freed while the system may still write into them).
constexpr std::chrono::seconds c_drain_deadline{30};

// A flag is off exactly when its value, lower-cased, is "no".
bool read_flag(const char* key, const char* default_value, const char* path) {
    char text[128] = {};
    GetPrivateProfileStringA(c_inet_config_section, key, default_value, text, sizeof(text), path);
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return std::strcmp(text, "no") != 0;
}

// The profile function gives an unsigned value; a negative number in the
// file comes back as its two's complement.
std::int64_t read_integer(const char* key, int default_value, const char* path) {
    const UINT value = GetPrivateProfileIntA(c_inet_config_section, key, default_value, path);
    return static_cast<std::int32_t>(value);
}

template <typename T>
T clamp_to(std::int64_t value, std::int64_t low, std::int64_t high) {
    return static_cast<T>(value < low ? low : value > high ? high : value);
}

// The shared heartbeat: header block only; version 2, type null, infinite
// limit, everything else zero.
void build_heartbeat() {
    heartbeat_token.alloc_header_force();
    heartbeat_pkt = heartbeat_token.get_header_packet();
    std::memset(static_cast<void*>(heartbeat_pkt), 0, sizeof(Packet));
    heartbeat_pkt->initialize_packet(0, qs_clock_t{}, DBL_MAX);
    heartbeat_pkt->initialize_header(0, 0, msg_t::null, c_mc_null, OVRA_ERR_NONE_);
    heartbeat_pkt->set_client_gate_port(0);
}

// Posts a message without a record; retried while the system has no room
// for it, since the stop must arrive.
void post_key(ULONG_PTR key) {
    while (!PostQueuedCompletionStatus(g_iocp, 0, key, nullptr)) Sleep(1);
}

// Takes completions off the port on the calling thread until no operation
// is outstanding (or the deadline passes). Only after stop_inet: the
// handlers find every record retired and free it; ticks are not run.
void drain_port() {
    const auto deadline = std::chrono::steady_clock::now() + c_drain_deadline;
    while (g_outstanding_ops.load() > 0) {
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* overlapped = nullptr;
        const BOOL ok = GetQueuedCompletionStatus(g_iocp, &bytes, &key, &overlapped, 100);
        const int error = ok ? 0 : static_cast<int>(GetLastError());
        if (overlapped != nullptr) {
            dispatch_completion(ok != FALSE, error, bytes, overlapped);
            continue;
        }
        if (std::chrono::steady_clock::now() >= deadline) return;
    }
}

}  // namespace

int get_socket_error() {
    const int error = WSAGetLastError();
    WSASetLastError(0);
    return error;
}

void read_inet_settings(const char* path) {
    g_auto_disconnect = read_flag("AUTO_DISCONNECT", "no", path);
    g_listen_backlog =
        clamp_to<std::int32_t>(read_integer("SERVER_LISTEN_BACKLOG", 5, path), c_min_listen_backlog, c_max_listen_backlog);
    g_server_linger_use = read_flag("SERVER_LINGER_USE", "no", path);
    g_server_linger_time = clamp_to<std::uint32_t>(read_integer("SERVER_LINGER_TIME", 1024, path), 0, c_max_linger_time);
    g_client_linger_use = read_flag("CLIENT_LINGER_USE", "no", path);
    g_client_linger_time = clamp_to<std::uint32_t>(read_integer("CLIENT_LINGER_TIME", 1024, path), 0, c_max_linger_time);
    g_client_nagle_off_use = read_flag("CLIENT_NAGLE_OFF_USE", "yes", path);
    g_server_nagle_off_use = read_flag("SERVER_NAGLE_OFF_USE", "yes", path);
    g_server_conditional_accept = read_flag("SERVER_CONDITIONAL_ACCEPT", "no", path);
}

ovra_err_t initialize_inet(send_sdk_t callback) {
    // A second initialisation is refused before anything is read, made or
    // started: the running relay's settings are read by its thread.
    if (g_iocp != nullptr || g_iocp_thread != nullptr) return -1;
    WSADATA data;
    const int started = WSAStartup(MAKEWORD(2, 2), &data);
    if (started != 0) return started;
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
    if (port == nullptr) {
        const int error = static_cast<int>(GetLastError());
        WSACleanup();
        return error;
    }
    send_sdk__ = callback;
    read_inet_settings(c_inet_config_path);
    build_heartbeat();
    g_outstanding_ops = 0;
    g_iocp = port;
    return 0;
}

ovra_err_t start_inet() {
    // Without a port the thread would fail its every wait; a second thread
    // would break the one-thread rule of every handler.
    if (g_iocp == nullptr || g_iocp_thread != nullptr) return -1;
    g_iocp_thread = new std::thread(iocp_thread_entry);
    return 0;
}

void stop_inet() {
    if (g_iocp_thread == nullptr) return;
    post_key(c_stop_key);
    std::thread* thread = g_iocp_thread;
    g_iocp_thread = nullptr;
    if (thread->joinable()) thread->join();
    delete thread;
}

void finalize_inet() { finalize_inet(Finalize_budget(qs_clock())); }

void finalize_inet(const Finalize_budget& budget) {
    if (g_iocp == nullptr) return;  // never initialised, or finalised already
    stop_inet();
    // The core is gone: what the teardown fails back is released instead.
    send_sdk__ = nullptr;
    // Every operation is cancelled and every socket closed; the records are
    // freed as their operations complete, and only then is the port closed.
    udp_finalize();
    finalize_tcp(budget);
    drain_port();
    finish_lingering_closes();
    CloseHandle(g_iocp);
    g_iocp = nullptr;
    {
        // Every port is closed now; the counts start again from zero, so
        // that the relay can be initialised again in the same process.
        std::lock_guard<std::mutex> lock(g_udp_refs_mutex);
        g_udp_refs.clear();
    }
    WSACleanup();
    heartbeat_token.free();
    heartbeat_pkt = nullptr;
}

void inet_interval_event() {
    // Ticks are never merged: one posted per call, each run by the thread.
    if (g_iocp != nullptr) PostQueuedCompletionStatus(g_iocp, 0, c_tick_key, nullptr);
}

}  // namespace Ovra35
