// What an on_sync callback is given of a received command or information
// update.
#pragma once

#include <algorithm>

#include <Ovra35/ovra_typedef.h>

#include "../../Memory/ovra_memory.h"

namespace Ovra35 {

struct received_update {
    Sync_model model;    // not on the wire: an infinite limit means on_post
    double elapsed;      // seconds since it was sent
    double limit;        // remaining limit, from its header
    const void* data;    // null when empty
    pksize_t size;       // never more than the block the relay filled
};

inline received_update view_of(Token token) {
    const Packet* p = token.get_header_packet();
    const std::size_t real = token.has_data() ? get_data_size(token.data_mm) : 0;
    const pksize_t size = static_cast<pksize_t>(std::min<std::size_t>(p->header.size, real));
    return received_update{p->header.limit.is_infinite() ? on_post : on_timer, p->packet_live_time,
                           p->header.limit.get_time(), size > 0 ? token.get_data() : nullptr, size};
}

}  // namespace Ovra35
