#include "connection_event.h"

#include <cfloat>
#include <cstring>

#include <quistel/_chrono.h>

#include "struct.h"

namespace Ovra35 {

Token make_connection_event(ip_t local_ip, ovra_addr_t peer, port_t gate_port, bool stub_side, msg_code_t code,
                            ovra_err_t error) {
    Token t;
    t.alloc_header_force();
    Packet* p = t.get_header_packet();
    std::memset(static_cast<void*>(p), 0, sizeof(Packet));
    p->initialize_packet(local_ip, qs_clock(), DBL_MAX);
    p->initialize_header(0, 0, msg_t::ctrl, code, error);
    p->set_src_ip(peer.ip);
    p->set_src_port(peer.port);
    p->set_dst_ip(OVRA_LOCAL_HOST_);
    p->set_dst_port(gate_port);
    // The stub side names the proxy by its TCP port; the proxy side sends 0.
    p->set_client_gate_port(stub_side ? peer.port : 0);
    return t;
}

}  // namespace Ovra35
