// The UDP send thread: one queued datagram per event.
#include "epoll.h"
#include "epoll_udp_method.h"

namespace Ovra35 {

namespace {
void dispatch_udp_send(struct_epoll_overlapped* record, std::uint32_t) {
    // Only UDP records are registered in this set; the step checks that
    // the record still exists before it uses it.
    send_udp(record);
}
}  // namespace

void epoll_thread_udp_send_entry() { run_epoll_loop(epoll_udp_send, dispatch_udp_send); }

}  // namespace Ovra35
