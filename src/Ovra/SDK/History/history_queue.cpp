/*
 * Keeps a deque of tokens, newest first: recording pushes at the front and adds references,
 * trimming frees from the back, and a snapshot copies the front entries.
 */
#include "history_queue.h"

#include <algorithm>

namespace Ovra35 {

void record_history(history_t& history, Token token, std::size_t limit) {
    history.push_front(token);  // may throw: no reference is added before it
    safe_add_ref_token(token);
    trim_history(history, limit);
}

void trim_history(history_t& history, std::size_t limit) {
    while (history.size() > limit) {
        // With a limit of 2 and three entries, only the oldest is freed and popped; a limit of 0
        // empties the history.
        history.back().free();
        history.pop_back();
    }
}

void clear_history(history_t& history) { trim_history(history, 0); }

letter_case_t see_history(const history_t& history, std::size_t count) {
    const std::size_t n = std::min(count, history.size());
    return new_letter_case(history.begin(), history.begin() + static_cast<history_t::difference_type>(n));
}

}  // namespace Ovra35
