// The TCP send thread: preambles and queued messages, and errors reported
// on the writing side.
#include "epoll.h"
#include "epoll_tcp_method_client.h"
#include "epoll_tcp_method_server.h"

namespace Ovra35 {

namespace {

// Routes one event from the TCP send set by the record's current type. Any event with EPOLLERR or
// EPOLLHUP set goes to that type's failure handler instead of its send step, even when EPOLLOUT is
// reported too.
void dispatch_tcp_send(struct_epoll_overlapped* record, std::uint32_t events) {
    const enum_socket_type type = record->type.load();
    // Listener and UDP records return here, before the cast to the TCP record type below.
    if (type == c_socket_listener || type == c_socket_udp) return;
    auto* rec = static_cast<struct_epoll_overlapped_tcp*>(record);
    const bool failure = (events & (EPOLLERR | EPOLLHUP)) != 0;
    switch (type) {
        case c_socket_init_client:
            failure ? failed_connect_init(rec) : send_client_init(rec);
            break;
        case c_socket_server:
            failure ? failed_send_server(rec) : send_step(rec);
            break;
        case c_socket_init_server:
            failure ? failed_server_init(rec) : send_server_init(rec);
            break;
        case c_socket_client:
            failure ? failed_send_client(rec) : send_step(rec);
            break;
        default:
            break;
    }
}

}  // namespace

// Runs the shared TCP epoll loop over the send set with this dispatcher.
void epoll_thread_tcp_send_entry() { run_tcp_epoll_loop(epoll_tcp_send, dispatch_tcp_send); }

}  // namespace Ovra35
