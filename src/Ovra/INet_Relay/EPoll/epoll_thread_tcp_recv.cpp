// The TCP receive thread: preambles, messages, end of stream and hang-ups.
#include "epoll.h"
#include "epoll_tcp_method_client.h"
#include "epoll_tcp_method_server.h"

namespace Ovra35 {

namespace {

// A connection setting up fails at once on an error. An established stream
// is read first, also after an error (a reset): the messages its socket
// already holds came before the error, the system hands them out before it
// reports the error, and they reach the core before the loss, in order (a
// stream the core holds paused is read so once the core resumes it). A
// hang-up with bytes still to read is read first too. In both cases the read
// then meets the end of the stream or the error and takes the failure path.
bool is_failure(enum_socket_type type, std::uint32_t events) {
    const bool stream = type == c_socket_client || type == c_socket_server;
    return (!stream && (events & EPOLLERR) != 0) || ((events & EPOLLHUP) != 0 && (events & EPOLLIN) == 0);
}

void dispatch_tcp_recv(struct_epoll_overlapped* record, std::uint32_t events) {
    const enum_socket_type type = record->type.load();
    if (type == c_socket_listener || type == c_socket_udp) return;
    auto* rec = static_cast<struct_epoll_overlapped_tcp*>(record);
    const bool failure = is_failure(type, events);
    switch (type) {
        case c_socket_init_client:
            failure ? failed_connect_init(rec) : recv_client_init(rec);
            break;
        case c_socket_server:
            failure ? shutdown_server(rec) : recv_server(rec, events);
            break;
        case c_socket_init_server:
            failure ? failed_server_init(rec) : recv_server_init(rec);
            break;
        case c_socket_client:
            failure ? lost_client(rec) : recv_client(rec, events);
            break;
        default:
            break;
    }
}

// The next message of a busy connection often comes within one round trip:
// the thread watches for it that long before it sleeps.
constexpr std::chrono::microseconds c_recv_spin{100};

}  // namespace

void epoll_thread_tcp_recv_entry() {
    run_tcp_epoll_loop(epoll_tcp_recv, dispatch_tcp_recv, Tcp_loop_timer{}, c_recv_spin);
}

}  // namespace Ovra35
