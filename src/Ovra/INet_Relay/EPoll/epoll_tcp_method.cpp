#include "epoll_tcp_method.h"

#include "../inet_relay.h"

namespace Ovra35 {

// Placeholder until the TCP path lands: no connection is ever established.
ovra_err_t send_tcp_client(ovra_addr_t, Token, Packet*) { return -1; }
ovra_err_t send_tcp_server(ovra_addr_t, Token, Packet*) { return -1; }
port_t get_gate_port_of_local(ovra_addr_t) { return 0; }
void finalize_tcp() {}

}  // namespace Ovra35
