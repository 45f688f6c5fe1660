// Shared pieces of the fuzzing harnesses: the message memory for the whole
// run, and a receive callback that checks what the relay hands the core and
// releases it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Ovra/Memory/ovra_memory.h"

namespace fuzz {

using namespace Ovra35;

// Aborts (a finding) when a delivered message breaks what the core relies
// on: a header block, and a data block holding at least the payload the
// header announces, every byte of which can be read.
inline void check_delivered(const Token& token, const Packet* packet) {
    if (!token.has_header() || packet != token.get_header_packet()) std::abort();
    const pksize_t size = packet->get_data_size();
    if (size == 0) return;
    if (!token.has_data() || get_data_size(token.data_mm) < size) std::abort();
    const auto* bytes = static_cast<const unsigned char*>(token.get_data());
    unsigned sum = 0;
    for (pksize_t i = 0; i < size; ++i) sum += bytes[i];
    // Keeps the reads from being optimised away.
    if (sum == 0xFFFFFFFFu) std::abort();
}

// The relay's callback in a harness: checks, counts and releases.
inline std::uint64_t g_delivered = 0;
inline ovra_err_t take_and_release(Token token, Packet* packet, Inbox*) {
    check_delivered(token, packet);
    ++g_delivered;
    token.free();
    return 0;
}

}  // namespace fuzz
