// The TCP set-up thread: pending connections of listeners, and the end of
// proxy-side connects.
#include "epoll.h"
#include "epoll_tcp_method_client.h"
#include "epoll_tcp_method_server.h"

namespace Ovra35 {

namespace {

void dispatch_tcp_init(struct_epoll_overlapped* record, std::uint32_t events) {
    switch (record->type.load()) {
        case c_socket_listener:
            if ((events & (EPOLLERR | EPOLLHUP)) == 0) accept(static_cast<struct_epoll_listener*>(record));
            break;
        case c_socket_init_client: {
            auto* rec = static_cast<struct_epoll_overlapped_tcp*>(record);
            // A refused or aborted connect reports an error; a writable one
            // is checked for a pending error by completed_connect.
            if (events & EPOLLERR) {
                failed_connect(rec);
            } else if (events & EPOLLOUT) {
                completed_connect(rec);
            }
            break;
        }
        default:
            break;
    }
}

}  // namespace

// Listeners whose accept failed are tried again when the wait times out.
void epoll_thread_tcp_init_entry() {
    run_tcp_epoll_loop(epoll_tcp_init, dispatch_tcp_init, Tcp_loop_timer{starved_accept_wait_ms, retry_starved_accepts});
}

}  // namespace Ovra35
