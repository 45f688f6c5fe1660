#include "epoll_tcp_method_client.h"

#include "../inet_relay.h"

namespace Ovra35 {

ovra_err_t add_client(ovra_addr_t stub) { return add_udp(stub.port); }
void del_client(ovra_addr_t stub) { del_udp(stub.port); }

}  // namespace Ovra35
