// The bound of a connection's send queue, which both relays hold on the
// queues they keep and the inbox counts on the peer's side of a connection.
// It lives with the records rather than in the relays, since both ends of a
// connection hold it: the inbox's cap (inbox.h) counts what a peer may have
// queued in front of a reply, up to the peer's bound (peers run this
// library, with its bounds), without asking a relay.
#pragma once

#include <cstdint>

namespace Ovra35 {

// The message memory a connection's send queue may hold besides its
// largest message: the blocks of every queued message as the message memory
// allocated them, and the replies kept for their acknowledgements
// (Send_queue_bytes, INet_Relay/send_queue_bytes.h). Counting less (the
// bytes on the wire, say) would let a peer that never reads make this side
// hold many times the bound.
//
// What the bound covers: a queue whose peer takes what it is sent holds the
// message leaving, which may be as large as a message may be
// (get_max_message_size, message_size.h: 1 GiB) and take seconds to leave,
// and the ordinary traffic that queues behind it meanwhile. So the queue's
// largest message is left out of the count, and this much is what may stand
// beside it. A message that finds more than this queued besides the largest
// message is refused and the connection is lost: its pending requests fail
// with the disconnection, as when the peer goes away. A peer that takes
// what it is sent is never cut off for a message the library accepted; one
// that takes nothing is cut off once this much has queued beside the
// largest message it left, the process holding for it at most this, that
// message, and the one message that found the queue within the bound. A
// second message as large as a message may be, queued while the first still
// leaves, is that one message: it is taken, and the next message, of any
// size, finds the queue past its bound (a sender two whole largest messages
// ahead of its peer is further ahead than the bound covers).
//
// Not read from the configuration file; the setter is for tests and
// embedding programs and takes effect for the checks made after it (the
// inbox's cap follows it).
constexpr std::uint64_t c_default_send_queue_limit = std::uint64_t{128} << 20;  // 128 MiB
std::uint64_t get_send_queue_limit();
void set_send_queue_limit(std::uint64_t bytes);

}  // namespace Ovra35
