// UDP sockets of the epoll relay: one reference-counted socket per port,
// its send queue and send step, the receive step and source-specific
// multicast. The relay-interface functions (add_udp, del_udp, send_udp,
// add_membership, drop_membership) are declared in inet_relay.h.
//
// A datagram is exactly one message: the 20-byte Header, then size payload
// bytes. It is always sent from the socket bound to its destination port.
#pragma once

#include "epoll.h"

namespace Ovra35 {

// Opens, configures and registers the socket of a port. 0, errno when the
// socket cannot be made or bound, -1 when it cannot be registered with epoll.
// The caller holds g_udp_refs_mutex.
ovra_err_t udp_initialize(port_t port);

// Retires the socket of a port (the caller holds g_udp_refs_mutex), or of
// every port (finalize; takes the mutex itself). A record that a relay
// thread is still working on is freed when that step ends.
void udp_finalize(port_t port);
void udp_finalize();

// The send step of the UDP send thread: writes the front datagram of the
// record's queue. The receive step of the UDP receive thread: takes one
// datagram. Both take the record as the event named it and ignore it when it
// has been retired since the event was reported; it is not touched (not
// even cast to its type) before that check.
int send_udp(struct_epoll_overlapped* record);
int recv_udp(struct_epoll_overlapped* record);

// Sets the outgoing multicast interface of the port's socket; nothing when
// the port has no socket.
void set_multicast_if(ip_t interface_ip, port_t port);

}  // namespace Ovra35
