// What the epoll relay's tests set and read on the relay's end of an
// established connection, found under its table's lock: its send buffer,
// and whether anything is queued on it.
#pragma once

#include <netinet/tcp.h>

#include "relay_test_support.h"

#include "Ovra/INet_Relay/EPoll/epoll_tcp_method.h"

namespace relay_test {

// A send buffer of size on the relay's end of an established connection
// (stub side: the proxy's address is its key, proxy side: the stub's),
// found under its table's lock: writes stop part-way and the send thread
// goes on with them. It sends without delay, so that a small window is not
// held up by TCP's delayed acknowledgements.
inline void set_relay_send_buffer(bool stub_side, ovra_addr_t key, int size) {
    const int one = 1;
    std::lock_guard<Relay_mutex> lock(stub_side ? g_establish_server_map_lock : g_client_lock);
    const Socket s = (stub_side ? g_establish_server_map : g_establish_client_map).at(key)->socket;
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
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
