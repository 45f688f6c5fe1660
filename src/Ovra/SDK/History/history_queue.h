// The history a command or information interface keeps: the newest messages
// first, each entry holding its own references, trimmed to a limit.
//
// A history has no lock of its own: its kind guards it with the mutex that
// guards the kind's data, and see_history copies references out under it.
#pragma once

#include <cstddef>
#include <deque>

#include "struct_letter_case.h"

namespace Ovra35 {

using history_t = std::deque<Token>;

// Puts `token` at the front with one added reference per handle (two on one
// block when the token is its own header), then releases the oldest entries
// beyond `limit`. With a limit of 0 the entry is recorded and dropped at once.
void record_history(history_t& history, Token token, std::size_t limit);

// Releases the oldest entries beyond `limit`.
void trim_history(history_t& history, std::size_t limit);

// Releases every entry and leaves the history empty.
void clear_history(history_t& history);

// A new snapshot of the `count` newest entries (fewer when the history is
// shorter), each with its own added references; never null. Inside a kind's
// own see_history, call it as Ovra35::see_history (the member hides it).
letter_case_t see_history(const history_t& history, std::size_t count);

}  // namespace Ovra35
