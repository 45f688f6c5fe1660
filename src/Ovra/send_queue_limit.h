// The bound of a connection's send queue, which both relays hold on the
// queues they keep and the inbox counts on the peer's side of a connection.
// It lives with the records rather than in the relays, since both ends of a
// connection hold it: the inbox's cap (inbox.h) counts what a peer may have
// queued in front of a reply, up to the peer's bound (peers run this
// library, with its bounds), without asking a relay.
#pragma once

#include <cstdint>

namespace Ovra35 {

// The message memory a connection's send queue may hold: the blocks of
// every queued message as the message memory allocated them, and the
// replies kept for their acknowledgements (Send_queue_bytes,
// INet_Relay/send_queue_bytes.h). Counting less (the bytes on the wire,
// say) would let a peer that never reads make this side hold many times the
// bound. A message that finds more than this queued is refused and the
// connection is lost: its pending requests fail with the disconnection, as
// when the peer goes away. Not read from the configuration file; the setter
// is for tests and embedding programs and takes effect for the checks made
// after it (the inbox's cap follows it).
constexpr std::uint64_t c_default_send_queue_limit = std::uint64_t{128} << 20;  // 128 MiB
std::uint64_t get_send_queue_limit();
void set_send_queue_limit(std::uint64_t bytes);

}  // namespace Ovra35
