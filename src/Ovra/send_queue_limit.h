// The default bound of a connection's send queue (relay_bounds.h says what
// it counts and what passing it does). It lives with the records rather
// than in the relays, since both ends of a connection hold it: the inbox's
// cap (inbox.h) counts what a peer may have queued in front of a reply, up
// to the peer's bound, without asking a relay.
#pragma once

#include <cstdint>

namespace Ovra35 {

constexpr std::uint64_t c_default_send_queue_limit = std::uint64_t{128} << 20;  // 128 MiB

}  // namespace Ovra35
