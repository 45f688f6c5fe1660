#include "epoll_tcp_method_server.h"

#include <cerrno>

#include "../inet_relay.h"

namespace Ovra35 {

ovra_err_t add_server(port_t*) { return EADDRNOTAVAIL; }
void del_server(port_t) {}

}  // namespace Ovra35
