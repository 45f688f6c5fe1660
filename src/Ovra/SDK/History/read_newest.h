// The read operation of the kinds with a history: a copy of the newest entry.
#pragma once

#include <cstring>

#include "../message_payload.h"
#include "struct_letter_case.h"

namespace Ovra35 {

// Copies the newest entry of `snapshot` (taken over and released here; may
// be null) into `data`. `*size` is the capacity on entry; when the entry is
// smaller it receives the entry's size, otherwise the capacity is filled and
// `*size` stays. OVRA_ERR_EMPTY_HISTORY_ without an entry;
// OVRA_ERR_BOUNDOUT_BUFFER_ for a null `size`, or a null `data` with a
// capacity above 0. Never reads beyond the entry's block, whatever its
// header says.
inline ovra_err_t read_newest(letter_case_t snapshot, void* data, pksize_t* size) {
    ovra_history owned(snapshot);
    if (owned.empty()) return OVRA_ERR_EMPTY_HISTORY_;
    if (!size || (!data && *size > 0)) return OVRA_ERR_BOUNDOUT_BUFFER_;
    const Token newest = snapshot->token_vect.front();
    const struct_payload entry = payload_of(*get_header(newest), newest);
    if (entry.size < *size) {
        if (entry.size > 0) std::memcpy(data, entry.data, entry.size);
        *size = entry.size;
    } else if (*size > 0) {
        std::memcpy(data, entry.data, *size);
    }
    return OVRA_ERR_NONE_;
}

}  // namespace Ovra35
