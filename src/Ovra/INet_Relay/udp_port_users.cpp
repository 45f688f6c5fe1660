/*
 * Counts users per UDP port under g_udp_refs_mutex: the first add_udp opens the port's socket, and
 * the last del_udp retires it.
 */
#include "udp_port_users.h"

#include "inet_relay.h"

namespace Ovra35 {

ovra_err_t add_udp(port_t port) {
    std::lock_guard<std::mutex> lock(g_udp_refs_mutex);
    std::uint64_t& count = g_udp_refs[port];
    if (count != 0) {
        ++count;
        return 0;
    }
    const ovra_err_t err = udp_initialize(port);
    // On failure the count stays 0, so the next add_udp tries to open the socket again.
    if (err == 0) count = 1;
    return err;
}

void del_udp(port_t port) {
    std::lock_guard<std::mutex> lock(g_udp_refs_mutex);
    std::uint64_t& count = g_udp_refs[port];
    if (count == 0) return;
    if (--count == 0) udp_finalize(port);
}

}  // namespace Ovra35
