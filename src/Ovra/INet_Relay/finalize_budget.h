// Finalize's limits and the budget its waits spend, read by finalize in the
// library entry (while the relay still runs, for the connections' queued
// messages to leave) and by the relays' in-order end of the connections
// (ordered_end.h). Header only: the core's tests link the library entry
// without the relay.
#pragma once

#include "../typedef.h"
#include "connection_time_limits.h"

namespace Ovra35 {

// Finalize's limits (seconds). finalize waits in two steps on one budget
// (Finalize_budget): while the relay still runs, for the connections' queued
// messages to leave; then, with the relay stopped and each sending half
// shut, for the peers to take what the sockets still hold and end their
// streams. Progress is what a peer does with what this side sends (a queue
// or a socket's unsent bytes shrinking) and its end of stream, never bytes
// it sends: a live peer whose handlers are stuck still sends a heartbeat
// every second (the relay tick) and must not hold the program's end.
//
// The quiet limit covers a peer that reads: its relay takes bytes from its
// socket whenever they arrive, well within a second even on a loaded
// machine (a paused inbox resumes as soon as a worker takes a message), and
// answers the end of this side's stream with its own at once. A peer that
// takes nothing (frozen, or stuck with its inbox full) holds finalize this
// long, once for both steps. The cap is the closing state's at the default
// limit: a peer that reads steadily, however slowly, is given as long as a
// closing connection is, in both steps together.
constexpr double c_finalize_quiet_limit = 1.0;
constexpr double c_finalize_cap = c_closing_cap_in_limits * c_default_closing_limit;

// What finalize's waits have spent of their budget: the time finalize
// began, and the last progress of a peer.
class Finalize_budget {
public:
    explicit Finalize_budget(qs_clock_t start) : start_(start), progress_(start) {}

    // A peer took bytes, or ended its stream, at `when`.
    void note_progress(qs_clock_t when) {
        if (progress_ < when) progress_ = when;
    }
    // No peer has progressed for the quiet limit, or the cap has passed.
    bool spent(qs_clock_t now) const {
        return closing_expired(start_, progress_, now, c_finalize_quiet_limit, c_finalize_cap);
    }

private:
    qs_clock_t start_;
    qs_clock_t progress_;
};

}  // namespace Ovra35
