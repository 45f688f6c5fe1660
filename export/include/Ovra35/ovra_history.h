// The message history of the command and information interfaces, as the
// application sees it: see_history returns a snapshot of the newest entries
// (a letter_case_t), and an ovra_history owns it and reads its entries.
//
// Nothing is copied: an entry points into the message blocks themselves,
// which stay alive while a snapshot holds them. Every member of ovra_history
// is defined inside the library, so a snapshot is always released by the
// library that made it (on Windows, by its own heap and message memory).
#pragma once

#include <cstddef>

#include "ovra_typedef.h"

namespace Ovra35 {

// A snapshot: the entries of a history, newest first, each holding its own
// references to its message blocks. Its layout is the library's own.
struct struct_letter_case;
using letter_case_t = struct_letter_case*;

// One entry of a snapshot, read by value. It borrows the payload: `buffer_`
// stays valid while the handle it was read from keeps its snapshot.
template <class T>
struct template_history_elem {
    T* buffer_ = nullptr;      // the payload; null when there is none
    pksize_t size = 0;         // payload bytes at buffer_
    double interval = 0;       // the entry's time limit in seconds
    ovra_clock_t clock = 0;    // when it was received or posted, in get_cpu_clock units
};

class OVRA35_API ovra_history {
public:
    // An empty handle.
    ovra_history();
    // A second, independent snapshot of the same entries.
    ovra_history(const ovra_history& other);
    // Adopts `snapshot` (null: an empty handle); its references are
    // released by this handle from now on.
    ovra_history(letter_case_t snapshot);  // NOLINT: adopting a returned snapshot reads naturally
    ~ovra_history();

    // True when the handle holds a snapshot, also one without entries.
    explicit operator bool() const;

    // Releases what the handle holds and adopts `snapshot`; assigning the
    // snapshot the handle already holds changes nothing.
    ovra_history& operator=(letter_case_t snapshot);
    // Releases what the handle holds and takes a copy of `other`'s snapshot;
    // assigning a handle to itself changes nothing. Should the copy fail (an
    // exception), the handle keeps what it held.
    ovra_history& operator=(const ovra_history& other);

    // Entry `index`, 0 the newest; past the end, or on an empty handle, an
    // entry whose fields are all zero.
    template_history_elem<void> operator[](unsigned int index) const;
    // Number of entries; 0 for an empty handle.
    std::size_t size() const;
    // Releases the snapshot and leaves the handle empty.
    void clear();
    // True for an empty handle and for a snapshot without entries.
    bool empty() const;

private:
    letter_case_t letter_case;
};

}  // namespace Ovra35
