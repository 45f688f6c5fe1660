// The relay interface: the network layer the core and the SDK call. Both
// relays (epoll on Linux, completion ports on Windows) implement it.
//
// Tokens: a send function takes the token only when it returns 0; on any
// other result the token stays with the caller, who releases it. Received
// messages reach the core through the callback given to initialize_inet; a
// non-zero result from the callback makes the relay release the token.
//
// Waking workers: a relay thread that delivers messages may keep a
// Relay_wake_debt (relay_wake_debt.h) while its loop runs, and so owe the
// wake-up of a blocked worker instead of paying it at once while the
// workers already out keep coming back to the pipe; it must then review the
// debt between its steps and settle it before it blocks for longer. The
// epoll relay's TCP threads do; the completion-port relay keeps none, and
// each message it delivers wakes a worker at once.
//
// The two relays take a TCP connection through the same steps, with
// matching files (EPoll/epoll_tcp_*, IOCP/iocp_tcp_*) and the same names
// where their designs agree (completed_connect, establish_connect,
// establish_accept, enqueue_locked, request_send_hearbeat, mail_failed,
// make_control, finalize_tcp). Where they cut the steps differently, the
// step of one matches the other's thus:
//
//   step                         epoll relay                completion-port relay
//   end a connection, once:      delete_overlapped          end_connection
//     fail back its queue and
//     kept replies
//   the record has ended         retired (is_retired)       retired (completion_ends_here)
//   report the loss (0x8006 on   before the end, by the     end_connection itself (report),
//     the stub side, 0x8008 on     side's own step:           when the record owns its
//     the proxy side), once        unestablish_accept,        table entry
//                                  unestablish_connect
//   a lost proxy side tries      close_client               end_connection
//     again (a fresh record:
//     schedule_reconnect_locked)
//   receive                      recv_client, recv_server   on_connection_receive
//   send what is queued          flush_send_queue,          completed_send_tcp
//                                  send_step
//   fail the queue back          clear_send_q               clear_send_q_locked
//   the queue passed its bound   end_overflowed             completed_overflow_notice
//   a removed proxy's closing    enqueue_end_marker         end_after_queue
//   the tick                     inet_interval_event_at     process_inet_timer
#pragma once

#include <cstdint>
#include <vector>

#include "../Memory/ovra_memory.h"
#include "../struct.h"
#include "../typedef.h"

namespace Ovra35 {

// Lifecycle, called once each by initialize / finalize, never concurrently.
ovra_err_t initialize_inet(send_sdk_t callback);
ovra_err_t start_inet();
void stop_inet();
void finalize_inet();
// The same, with what finalize's wait for the queued messages left of its
// budget (finalize_budget.h): the in-order end of the connections spends the
// rest. finalize_inet() gives that end a budget of its own.
class Finalize_budget;
void finalize_inet(const Finalize_budget& budget);

// The relay tick, once a second from the processor's timer thread.
void inet_interval_event();

// UDP sockets, shared by all users of a port and counted.
ovra_err_t add_udp(port_t port);
void del_udp(port_t port);

// Stub side: listening socket and UDP socket of a stub port. Port 0 lets the
// system choose; the chosen port is written back.
ovra_err_t add_server(port_t* port);
void del_server(port_t port);

// Proxy side: connection to a stub.
ovra_err_t add_client(ovra_addr_t stub);
void del_client(ovra_addr_t stub);

// 0: taken; -1: no established connection (or no UDP socket), token stays
// with the caller. TCP: OVRA_ERR_BUSY_ when the connection's send queue has
// passed its bound (send_queue_limit.h): the token stays with the caller and the
// connection is lost, as its loss notice tells.
ovra_err_t send_tcp_client(ovra_addr_t stub, Token token, Packet* packet);
ovra_err_t send_tcp_server(ovra_addr_t proxy, Token token, Packet* packet);
ovra_err_t send_udp(Token token, Packet* packet);

// Source-specific multicast on the port's UDP socket.
void add_membership(ip_t group, ip_t interface_ip, ip_t source, port_t port);
void drop_membership(ip_t group, ip_t interface_ip, ip_t source, port_t port);

// Gate port of the established proxy-side connection to a stub, 0 when none.
port_t get_gate_port_of_local(ovra_addr_t stub);

// What the TCP connections still have to send, one entry per connection
// that has any. finalize asks it, while the relay and the processor still
// run, and waits for each connection until nothing is queued on it (or its
// peer has taken nothing for a while) before it stops the relay: the
// messages a program queued just before its end still leave. A connection
// of either side, established or closing, is listed while it holds
// messages in its send queue or in a send in progress; heartbeats and
// acknowledgements do not count, nor replies kept only for their
// acknowledgement. `connection`: its socket. `moved`: the latest time its
// sends moved bytes (the zero time point when none has). `unsent`: what
// its socket holds that the peer has yet to take (unsent_bytes,
// socket_unsent.h; 0 where the system does not tell): it shrinks whenever
// the peer makes room, whereas a full socket takes more of the queue, and
// so moves bytes, only once a third of it is free again. Any thread; takes
// no connection's send queue lock.
struct Tcp_send_backlog {
    std::uint64_t connection = 0;
    qs_clock_t moved{};
    std::uint64_t unsent = 0;
};
std::vector<Tcp_send_backlog> get_tcp_send_backlog();

}  // namespace Ovra35
