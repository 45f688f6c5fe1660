// The messages that tell the core of a connection's change: made by the
// relays, and by the core for the callers of a proxy it removes.
#pragma once

#include "Memory/ovra_memory.h"
#include "typedef.h"

namespace Ovra35 {

// A header-only control message (type ctrl) about a connection: 0x8005 and
// 0x8006 on the stub side, 0x8007 and 0x8008 on the proxy side. It comes
// from the peer's address (the proxy's address and TCP port on the stub
// side, the stub as dialled on the proxy side) to 127.0.0.1 and the gate
// port, over the local interface local_ip.
Token make_connection_event(ip_t local_ip, ovra_addr_t peer, port_t gate_port, bool stub_side, msg_code_t code,
                            ovra_err_t error);

}  // namespace Ovra35
