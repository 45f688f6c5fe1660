#include "epoll.h"

namespace Ovra35 {

void epoll_thread_tcp_send_entry() {}

}  // namespace Ovra35
