// How long both relays let a connection go without progress before they end
// it: the session limit (silence, and a connect or a send that hangs) and
// the closing limits (a connection this side is ending), with the rule that
// applies the closing limits. They are not read from the configuration
// file, whose keys stay as they are; each limit has a default here and a
// setter for tests and embedding programs, which takes effect for the
// checks made after it.
#pragma once

#include <chrono>

#include "../typedef.h"

namespace Ovra35 {

// How long a connection this side is ending waits for its peer to take
// what is queued and close (seconds), counted from the moment its end was
// queued behind its messages or from the last send since that moved bytes:
// a peer still taking a large transfer, however slowly, is not cut while it
// moves.
constexpr double c_default_closing_limit = 10.0;
double get_closing_limit();
void set_closing_limit(double seconds);

// Silence after which the tick counts a connection as idle (dropped when
// the configuration asks for it) and a connect attempt or a send as stuck
// (seconds). Both relays hold the same limit, so that neither drops a peer
// of the other platform sooner than that peer would drop it.
constexpr double c_default_session_limit = 8888.0;
double get_session_limit();
void set_session_limit(double seconds);

// However steadily its peer reads, a closing connection ends this many
// closing limits after its end was queued (60 s by default): a peer that
// takes a few bytes now and then must not hold the record, its queued
// messages (up to the send queue's bound, beside the largest message) and
// its socket for ever. At the default a 64 MiB reply read at 1.1 MiB/s or
// more still leaves within it, and a queue as full as the bound lets it be
// (a message of 1 GiB and 128 MiB beside it) at 19.2 MiB/s or more.
constexpr int c_closing_cap_in_limits = 6;

// A closing connection whose end was queued at `ending` and whose sends
// last moved bytes at `moved` has waited too long at `now`: its peer has
// taken nothing for the closing limit, or the cap has passed.
bool closing_expired(qs_clock_t ending, qs_clock_t moved, qs_clock_t now);

// The same rule with its two limits given (seconds): nothing moved for
// `quiet`, or `cap` has passed since `ending`. (Inline: finalize applies it
// with limits of its own in the library entry, which the core's tests link
// without the relay: finalize_budget.h.)
inline bool closing_expired(qs_clock_t ending, qs_clock_t moved, qs_clock_t now, double quiet, double cap) {
    using std::chrono::duration;
    using std::chrono::duration_cast;
    return moved + duration_cast<qs_clock_t::duration>(duration<double>(quiet)) < now ||
           ending + duration_cast<qs_clock_t::duration>(duration<double>(cap)) < now;
}

}  // namespace Ovra35
