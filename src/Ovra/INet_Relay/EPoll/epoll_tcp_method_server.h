// Stub-side TCP connections of the epoll relay: the listener of a stub port,
// accepting, the stub side's half of the preamble exchange, establishment
// with 0x8005, the receive loop with the consumption of acknowledgements, and
// the end of a connection with 0x8006. add_server and del_server are declared
// in inet_relay.h.
//
// A stub-side record is in no table while it exchanges preambles and in
// g_establish_server_map (under g_establish_server_map_lock), keyed by the
// proxy's address and TCP port, while it is established. The stub side
// names its own end by the port the connection was accepted on, whatever
// the peer's preamble claims.
#pragma once

#include "epoll_tcp_method.h"

namespace Ovra35 {

// The record of a stub port's listening socket. Its accept step and its
// closing are serialised by lock, so that del_server closes the socket at
// once (the port can be opened again right away) while no accept is under way.
struct struct_epoll_listener : struct_epoll_overlapped, Tcp_life {
    std::mutex lock;
    struct_epoll_listener(Socket socket_, ovra_addr_t local) : struct_epoll_overlapped(socket_, c_socket_listener, local) {}
    ~struct_epoll_listener() override;
};

// The listener part of add_server: 0 or an error number (-1 when the socket
// cannot be registered).
int request_listen(port_t* port);

// Set-up thread: accepts every pending connection of a listener. When an
// accept fails for want of descriptors or memory, the listener would get no
// new event while its backlog stays full: the pending connections are then
// accepted and closed at once with a reserved descriptor (out of
// descriptors), so their peers learn of it and try again, and the listener
// is tried again after a back-off (retry_starved_accepts) until it accepts.
void accept(struct_epoll_listener* listener);

// The set-up thread's wait, in milliseconds, before the next retry of the
// listeners whose accept failed; -1 when none waits.
int starved_accept_wait_ms();
// Set-up thread: accepts again on every listener whose accept failed.
void retry_starved_accepts();

// The reserved descriptor: made by initialize_inet, closed by finalize_inet.
void open_accept_reserve();
void close_accept_reserve();

// Preamble exchange: set-up thread (request_recv_server_init), receive
// thread (recv_server_init, then request_send_server_init), send thread.
void request_recv_server_init(struct_epoll_overlapped_tcp* rec);
void recv_server_init(struct_epoll_overlapped_tcp* rec);
void request_send_server_init(struct_epoll_overlapped_tcp* rec);
void send_server_init(struct_epoll_overlapped_tcp* rec);

// Receive thread: one receive step of an established record.
void recv_server(struct_epoll_overlapped_tcp* rec, std::uint32_t events);

// The preamble exchange failed: the record is retired silently.
void failed_server_init(struct_epoll_overlapped_tcp* rec);

// The peer closed or the connection failed (receive side): 0x8006 once, then
// the end marker; the record ends when the marker is reached.
void shutdown_server(struct_epoll_overlapped_tcp* rec);

// The send set reported an error or hang-up for an established record: its
// sending stops (stop_sending), and the receive side reports the loss once
// it has read what the socket holds; a record that has read the end of its
// stream already ends at once (end_failed_server).
void failed_send_server(struct_epoll_overlapped_tcp* rec);

// The connection can send no more (its send queue passed its bound, or it
// waits only to send and sending failed): 0x8006 once, and the record ends
// at once.
void end_failed_server(struct_epoll_overlapped_tcp* rec);

// Takes an established record out of g_establish_server_map if the entry
// still names it, and puts 0x8006 into mail unless the connection's loss was
// reported already (once per connection). The caller holds
// g_establish_server_map_lock.
void unestablish_accept(struct_epoll_overlapped_tcp* rec, Core_mail& mail);

// Closes every listener (finalize); g_server_map keeps its entries, with -1.
void finalize_listeners();

}  // namespace Ovra35
