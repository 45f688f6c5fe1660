// The count of users of each UDP port, shared by both relays: add_udp and
// del_udp (udp_port_users.cpp) count them; the first user opens the port's
// socket with udp_initialize and the last one closes it with udp_finalize,
// which each relay defines for its own sockets.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "../typedef.h"

namespace Ovra35 {

using udp_refs_t = std::map<port_t, std::uint64_t>;

// Number of users of each port; an entry stays, at 0, once made. Guarded,
// with the relay's table of UDP records, by g_udp_refs_mutex.
extern udp_refs_t g_udp_refs;
extern std::mutex g_udp_refs_mutex;

// Opens the socket of a port: 0 or the error of the socket calls. Called
// with g_udp_refs_mutex held.
ovra_err_t udp_initialize(port_t port);

// Retires the socket of a port. Called with g_udp_refs_mutex held.
void udp_finalize(port_t port);

}  // namespace Ovra35
