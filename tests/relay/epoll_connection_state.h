// What the epoll relay's tests set and read on the relay's end of an
// established connection, found under its table's lock: its buffers, what
// its socket holds unread, whether its peer has reset it, and whether
// anything is queued on it.
#pragma once

#include <netinet/tcp.h>
#include <sys/ioctl.h>

#include "relay_test_support.h"

#include "Ovra/INet_Relay/EPoll/epoll_tcp_method.h"

namespace relay_test {

// Calls f with the socket of the relay's end of an established connection
// (stub side: the proxy's address is its key, proxy side: the stub's) under
// its table's lock, which keeps the socket open; false, without calling it,
// when the table no longer holds the connection.
template <class F>
bool with_relay_socket(bool stub_side, ovra_addr_t key, F f) {
    std::lock_guard<Relay_mutex> lock(stub_side ? g_establish_server_map_lock : g_client_lock);
    const establish_map_t& table = stub_side ? g_establish_server_map : g_establish_client_map;
    auto it = table.find(key);
    if (it == table.end()) return false;
    f(it->second->socket);
    return true;
}

// A send buffer of size on the relay's end of an established connection:
// writes stop part-way and the send thread goes on with them. It sends
// without delay, so that a small window is not held up by TCP's delayed
// acknowledgements.
inline void set_relay_send_buffer(bool stub_side, ovra_addr_t key, int size) {
    const int one = 1;
    with_relay_socket(stub_side, key, [&](Socket s) {
        setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    });
}

// A receive buffer of size on the relay's end of an established connection:
// its window may grow to about half of it, whatever the relay reads.
inline void set_relay_receive_buffer(bool stub_side, ovra_addr_t key, int size) {
    with_relay_socket(stub_side, key,
                      [&](Socket s) { setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)); });
}

// The bytes the relay's end of an established connection has received and
// the relay has not read (0 once its table no longer holds it).
inline int relay_unread(bool stub_side, ovra_addr_t key) {
    int unread = 0;
    with_relay_socket(stub_side, key, [&](Socket s) { ioctl(s, FIONREAD, &unread); });
    return unread;
}

// True once the relay's end of the connection is closed for the system (its
// peer reset it), or its table no longer holds it.
inline bool relay_end_closed(bool stub_side, ovra_addr_t key) {
    tcp_info info{};
    socklen_t len = sizeof(info);
    bool closed = true;
    with_relay_socket(stub_side, key, [&](Socket s) {
        closed = getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_state == TCP_CLOSE;
    });
    return closed;
}

// True when the relay's end of the connection (found under its table's
// lock) has nothing queued: a tick then owes it a heartbeat. A message the
// peer has read may still be queued for a moment, until its writer is back.
inline bool nothing_queued(bool stub_side, ovra_addr_t key) {
    std::lock_guard<Relay_mutex> lock(stub_side ? g_establish_server_map_lock : g_client_lock);
    struct_epoll_overlapped_tcp* rec = (stub_side ? g_establish_server_map : g_establish_client_map).at(key);
    std::lock_guard<Relay_mutex> queue(rec->send_queue_lock);
    return rec->send_queue.empty();
}

}  // namespace relay_test
