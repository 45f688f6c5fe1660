// What a connection's peer has yet to take of what was written to its
// socket, for the waits that measure a peer's progress by it (finalize).
#pragma once

#include <quistel/platforms.h>

#include <cstdint>

namespace Ovra35 {

#if defined(_WIN32)
using Unsent_socket = SOCKET;
#else
using Unsent_socket = int;
#endif

// The bytes the socket holds unsent or sent without the peer's
// acknowledgement (Linux: SIOCOUTQ). The peer's system acknowledges bytes
// as they fit its receive buffer, and it makes room there as its
// application reads (once that has freed a part of the buffer: Linux
// announces no room below the larger of a segment and 1/16 of the buffer).
// So the count shrinks, now and then, while the peer reads, and stays while
// it reads nothing. 0 where the system does not tell (Windows), and for a
// socket that cannot be asked.
std::uint64_t unsent_bytes(Unsent_socket s);

}  // namespace Ovra35
