// TCP operations of the completion-port relay. The connection records and
// their handlers are not built yet: every operation refuses cleanly, so that
// a stub or proxy start fails with a socket error and nothing is left open.
#include "../inet_relay.h"
#include "iocp.h"

namespace Ovra35 {

ovra_err_t add_server(port_t*) { return WSAEOPNOTSUPP; }
void del_server(port_t) {}
ovra_err_t add_client(ovra_addr_t) { return WSAEOPNOTSUPP; }
void del_client(ovra_addr_t) {}
ovra_err_t send_tcp_client(ovra_addr_t, Token, Packet*) { return -1; }
ovra_err_t send_tcp_server(ovra_addr_t, Token, Packet*) { return -1; }
port_t get_gate_port_of_local(ovra_addr_t) { return 0; }

}  // namespace Ovra35
