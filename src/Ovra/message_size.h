// The largest payload a message may carry, which both relays hold on the
// wire and every sender holds before it builds a message. It lives with the
// records rather than in the relays, so that the SDK, which refuses what no
// connection can carry, needs no relay to ask (its tests run without one).
#pragma once

#include "typedef.h"

namespace Ovra35 {

// A received header that announces more ends its connection; a larger
// message is refused by the send functions (-1), so that a peer of the same
// settings, on either platform, never refuses what this library sends. Not
// read from the configuration file; the setter is for tests and embedding
// programs and takes effect for the checks made after it.
constexpr pksize_t c_default_max_message_size = pksize_t{1} << 30;  // 1 GiB
pksize_t get_max_message_size();
void set_max_message_size(pksize_t bytes);

// A payload no connection can carry: the operations that send one report
// OVRA_ERR_TOO_BIG_SIZE_ before they allocate or register anything, rather
// than building a message the relay then refuses (1 GiB copied for nothing,
// and a request that only times out).
inline bool is_too_big_to_send(pksize_t size) { return size > get_max_message_size(); }

}  // namespace Ovra35
