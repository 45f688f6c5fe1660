#include "epoll.h"

namespace Ovra35 {

void epoll_thread_tcp_recv_entry() {}

}  // namespace Ovra35
