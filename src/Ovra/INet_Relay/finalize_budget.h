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
// The quiet limit covers a peer that reads steadily, from the steps in
// which this side sees it take bytes. The peer's relay reads again as soon
// as its workers have taken a little off a full inbox (c_inbox_resume_room,
// inbox.h), and its system lets more in once its receive buffer has a
// segment free, and at least 1/16 of it (Linux); this side sees each such
// step as its sockets' unsent bytes shrinking (a queue's writes come only
// once a third of a full socket is free: a second apart and more at that
// pace), and the last one as the peer's end of stream, which its relay
// sends once it has read this side's. Measured on loopback, eight handlers
// of 400 ms side by side taking 64 KiB messages (1.25 MiB/s) make a step
// every 0.4 s, now and then 0.8 s; writes came 1.2 to 1.6 s apart. A peer
// that takes no step for a second takes nothing, frozen or with its
// handlers stuck (its heartbeat every second is no step), and holds
// finalize this long, once for both waits. A peer whose steps are further
// apart is taken for stuck: one that reads slower, or one whose receive
// buffer has grown so large that 1/16 of it takes it longer to free (2 MiB
// where Linux lets it grow to 32 MiB), and one that has taken everything
// into its system and is still reading it (its end of stream comes only
// then). Its connection ends, and it keeps what its system had received by
// then: a relay reads what a reset connection's socket holds before it
// reports the loss (not on Windows itself, whose system throws it away).
// The cap is the closing state's at the default limit: a peer that keeps
// taking steps is given as long as a closing connection is, in both waits
// together. (On Windows this side counts sends completing and ends of
// stream only: the system does not tell a socket's unsent bytes.)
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
