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

// One connect attempt; the caller holds g_client_lock. 0 when the attempt is
// under way (the record is then in g_connect_map), else the error number
// (the record has no socket then).
int request_connect(struct_epoll_overlapped_tcp* rec);

// Set-up thread: the connect finished, well or not.
void completed_connect(struct_epoll_overlapped_tcp* rec);
void failed_connect(struct_epoll_overlapped_tcp* rec);

// Preamble exchange: set-up thread (request_send_client_init), send thread
// (send_client_init, then request_recv_client_init), receive thread.
void request_send_client_init(struct_epoll_overlapped_tcp* rec);
void send_client_init(struct_epoll_overlapped_tcp* rec);
void request_recv_client_init(struct_epoll_overlapped_tcp* rec);
void recv_client_init(struct_epoll_overlapped_tcp* rec);

// Receive thread: one receive step of an established record.
void recv_client(struct_epoll_overlapped_tcp* rec, std::uint32_t events);

// A failed connect or preamble exchange: the record is retired and, unless
// the proxy was removed, a fresh record waits for the next tick.
void failed_connect_init(struct_epoll_overlapped_tcp* rec);

// The send set reported an error or hang-up for an established record: its
// sending stops; the receive side handles the loss.
void failed_send_client(struct_epoll_overlapped_tcp* rec);

// The established connection is lost (read end or failure, error or hang-up
// on the receive side): unestablish_connect, then close_client, under one
// hold of g_client_lock so that del_client cannot come between them.
void lost_client(struct_epoll_overlapped_tcp* rec);

// Out of the established table, and 0x8008 (made by the caller, taken from
// down) into mail when the connection had been reported up. The caller
// holds g_client_lock.
void unestablish_connect(struct_epoll_overlapped_tcp* rec, Token& down, Core_mail& mail);

// Unless the proxy was removed, a fresh record waits in the retry table for
// the next tick; the record is torn down (its queued messages failed into
// mail). The caller holds g_client_lock.
void close_client(struct_epoll_overlapped_tcp* rec, Core_mail& mail);

}  // namespace Ovra35
