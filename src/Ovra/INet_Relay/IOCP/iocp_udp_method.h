// UDP sockets of the completion-port relay: one reference-counted socket per
// port, datagrams sent from the caller's thread, the receive cycle and
// source-specific multicast. The relay-interface functions (add_udp,
// del_udp, send_udp, add_membership, drop_membership) are declared in
// inet_relay.h.
//
// Receive cycle: each open socket has exactly one receive posted: a peek at
// the next datagram's header, then either the read of the whole datagram
// into blocks sized from that header or the discard of a datagram the relay
// rejects, then the next peek.
//
// When a UDP record is freed: udp_finalize retires it (marks it retired and
// cancels what is posted on its socket, under its socket_lock). If nothing
// is posted on it (no receive, no datagram being sent), its socket is closed
// and it is freed there; otherwise the last completion (of the cancelled
// receive, or of a send) finds the mark, closes the socket and frees it. A
// handler never posts on a retired record. The socket stays open until then
// because a closed socket's handle goes to the next socket the process
// opens, and wine finishes a receive it had already woken on whatever socket
// the handle names by then (taking that socket's datagram) and never posts
// its completion: the record, and the operation it counts, would be left
// for good.
#pragma once

#include "../relay_kinds.h"
#include "iocp.h"

namespace Ovra35 {

// The UDP record of a port: in g_udp_map while its socket is open.
struct struct_overlapped_udp : struct_overlapped {
    ovra_addr_t local_addr;  // 0.0.0.0 and the port
    Token recv_token;        // the datagram being received; its header block is kept after a drop
    sockaddr_in from;        // the sender, filled by every step of the cycle
    INT from_len = sizeof(sockaddr_in);
    DWORD recv_flags = 0;  // flags of the posted receive

    std::mutex socket_lock;  // guards socket, retired, posted and sends_posted
    bool retired = false;    // out of g_udp_map, its operations cancelled; closed and freed once nothing is posted
    bool posted = false;     // a receive is posted, or its completion is being handled
    int sends_posted = 0;    // datagrams posted on the socket whose send has not completed
    int failures = 0;        // receive steps in a row that failed (completion-port thread only)

    struct_overlapped_udp(Socket socket_, port_t port)
        : struct_overlapped(c_overlapped_udp_peek, socket_), local_addr{0, port}, from() {}
};

// One datagram being sent: header and payload straight from the message's
// blocks, which the record holds until the send completes, from the socket
// of its port's record (owner), which counts it.
struct struct_overlapped_udp_send : struct_overlapped {
    struct_overlapped_udp* owner;
    sockaddr_in to;
    Token token;
    WSABUF parts[2];

    explicit struct_overlapped_udp_send(struct_overlapped_udp* owner_)
        : struct_overlapped(c_overlapped_udp_send, owner_->socket), owner(owner_), to(), parts() {}
};

// UDP records not yet freed, retired ones waiting for their completion included.
extern std::atomic<long> g_udp_records_alive;

// Opens the socket of a port and posts its first receive. 0 or the socket
// error. The caller holds g_udp_refs_mutex.
ovra_err_t udp_initialize(port_t port);

// Retires the socket of a port (the caller holds g_udp_refs_mutex), or of
// every port (finalize; takes the mutex itself): every operation on it is
// cancelled, and the socket is closed once none is outstanding.
void udp_finalize(port_t port);
void udp_finalize();

// Sets the outgoing multicast interface of the port's socket; nothing when
// the port has no socket.
void set_multicast_if(ip_t interface_ip, port_t port);

// Joins (IP_ADD_SOURCE_MEMBERSHIP) or leaves (IP_DROP_SOURCE_MEMBERSHIP) a
// source-specific group on the port's socket: 0, the socket error, or -1
// when the port has no socket.
int udp_membership(int option, ip_t group, ip_t interface_ip, ip_t source, port_t port);

// Completion handlers, on the completion-port thread.
void on_udp_receive(bool ok, int error, DWORD bytes, struct_overlapped_udp* record);
void on_udp_send(bool ok, int error, DWORD bytes, struct_overlapped_udp_send* record);

}  // namespace Ovra35
