// The payload of a received or recorded message, as the SDK hands it to an
// application: never more than the data block really holds, whatever the
// header claims, and null when there is no payload.
#pragma once

#include <algorithm>

#include "../Memory/ovra_memory.h"

namespace Ovra35 {

struct struct_payload {
    void* data = nullptr;  // null when size is 0
    pksize_t size = 0;
};

// `header` is the message's Packet (for a block that is its own header, the
// block's envelope); `t.data_mm` the block that holds the payload.
inline struct_payload payload_of(const Packet& header, Token t) {
    struct_payload p;
    if (!t.has_data()) return p;
    p.size = static_cast<pksize_t>(std::min<std::size_t>(header.header.size, get_data_size(t.data_mm)));
    if (p.size > 0) p.data = t.get_data();
    return p;
}

}  // namespace Ovra35
