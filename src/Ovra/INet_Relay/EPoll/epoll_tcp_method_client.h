// Proxy-side TCP connections of the epoll relay: the non-blocking connect,
// the proxy side's half of the preamble exchange, establishment with 0x8007,
// the receive loop with the acknowledgement of replies, loss with 0x8008 and
// reconnection, and the wind-down of a removed proxy. add_client and
// del_client are declared in inet_relay.h.
//
// A record is in at most one of g_connect_map (connecting or exchanging
// preambles), g_connect_fail_map (waiting for the next attempt, no socket)
// and g_establish_client_map (established), all under g_client_lock. A
// record that fails or is lost is retired; the next attempt is made by a
// fresh record, so that no step still running for the old one can touch it.
#pragma once

#include "epoll_tcp_method.h"

namespace Ovra35 {

// A fresh proxy-side record for a stub address (no socket yet), registered.
struct_epoll_overlapped_tcp* new_client_record(ovra_addr_t stub, ovra_addr_t local);

// One connect attempt; the caller holds g_client_lock. 0 when the attempt is
// under way (the record is then in g_connect_map), else the error number
// (the record has no socket then).
int request_connect(struct_epoll_overlapped_tcp* rec);

// Set-up thread: the connect finished, well or not.
void completed_connect(struct_epoll_overlapped_tcp* rec);
void failed_connect(struct_epoll_overlapped_tcp* rec);

// Preamble exchange: send thread, then receive thread.
void send_client_init(struct_epoll_overlapped_tcp* rec);
void recv_client_init(struct_epoll_overlapped_tcp* rec);

// Receive thread: one receive step of an established record.
void recv_client(struct_epoll_overlapped_tcp* rec);

// A failed connect or preamble exchange: the record is retired and, unless
// the proxy was removed, a fresh record waits for the next tick.
void failed_connect_init(struct_epoll_overlapped_tcp* rec);

// The send set reported an error or hang-up for an established record: its
// sending stops; the receive side handles the loss.
void failed_send_client(struct_epoll_overlapped_tcp* rec);

// The established connection is lost: 0x8008 to the core, the queued
// messages failed, and unless the proxy was removed a fresh record waits for
// the next tick.
void lost_client(struct_epoll_overlapped_tcp* rec);

}  // namespace Ovra35
