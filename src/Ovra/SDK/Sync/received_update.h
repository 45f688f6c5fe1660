// What an on_sync callback is given of a received command or information
// update.
#pragma once

#include <Ovra35/ovra_typedef.h>

#include "../../Memory/ovra_memory.h"
#include "../message_payload.h"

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
    const struct_payload payload = payload_of(*p, token);
    return received_update{p->header.limit.is_infinite() ? on_post : on_timer, p->packet_live_time,
                           p->header.limit.get_time(), payload.data, payload.size};
}

}  // namespace Ovra35
