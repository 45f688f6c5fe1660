// Finalize's limits and the budget its waits spend, read by finalize in the
// library entry (while the relay still runs, for the connections' queued
// messages to leave) and by the relays' in-order end of the connections
// (ordered_end.h). Header only: the core's tests link the library entry
// without the relay.
#pragma once

#include <chrono>
#include <cstdint>
#include <unordered_map>

#include "../typedef.h"
#include "connection_time_limits.h"

namespace Ovra35 {

// Finalize's limits (seconds). finalize waits in two steps on one budget
// (Finalize_budget): while the relay still runs, for the connections' queued
// messages to leave; then, with the relay stopped and each sending half
// shut, for the peers to take what the sockets still hold and end their
// streams. Each connection is waited for on its own: progress is what that
// connection's peer does with what this side sends (its queue's sends
// moving bytes, its socket's unsent bytes shrinking, its end of stream),
// never bytes it sends (a live peer whose handlers are stuck still sends a
// heartbeat every second) and never what another peer does. A connection
// whose peer takes nothing for the quiet limit while something waits for it
// is given up; the others are waited for on, up to the cap.
//
// The quiet limit covers a peer that reads steadily, from the steps in
// which this side sees it take bytes. The peer's relay reads again as soon
// as its workers have taken a little off a full inbox (c_inbox_resume_room,
// inbox.h), and its system lets more in once its receive buffer has room
// again; this side sees each such step as the socket's unsent bytes
// shrinking or its queue's sends moving, and the last one as the peer's end
// of stream, which its relay sends once it has read this side's. Measured on
// loopback, eight handlers of 400 ms side by side taking 64 KiB messages
// (1.25 MiB/s) make a step every 0.4 s, now and then 0.8 s. A peer that
// takes no step for a second takes nothing, frozen or with its handlers
// stuck, and holds finalize this long, once for both waits. A peer whose
// steps are further apart is taken for stuck (docs/maintainers.md has what
// the kernels make of a slow reader's steps). Its connection ends, and it
// keeps what its system had received by then: a relay reads what a reset
// connection's socket holds before it reports the loss (not on Windows
// itself, whose system throws it away). The cap is the closing state's at
// the default limit: peers that keep taking steps are given as long as a
// closing connection is, in both waits together. (On Windows this side
// counts sends completing and ends of stream only: the system does not tell
// a socket's unsent bytes.)
constexpr double c_finalize_quiet_limit = 1.0;
constexpr double c_finalize_cap = c_closing_cap_in_limits * c_default_closing_limit;

// What finalize's waits know of each connection, from finalize's start to
// the sockets' close. A connection is known by its socket, which stays open
// (and so is not reused) until the in-order end has closed it.
//
// Its quiet time counts only while something of this side's waits for its
// peer: messages in its queue (the first wait), or the end of its stream
// (the in-order end, which shuts every sending half). A connection that had
// nothing queued at the first wait's last look starts the in-order end with
// a fresh quiet limit; one that had is carried over with its last progress
// and its socket's unsent bytes, so that what its peer took while the relay
// stopped counts, and the time it did not take anything counts too.
class Finalize_budget {
public:
    using Connection = std::uint64_t;  // its socket

    explicit Finalize_budget(qs_clock_t start) : start_(start) {}

    // One look at a connection at `now`: whether something of this side's
    // waits for its peer (`waiting`), when its sends last moved bytes
    // (`moved`: the zero time point when never) and what its socket holds
    // unsent. True while it is still waited for: false once its peer has
    // taken nothing for the quiet limit while something waited for it (it is
    // given up, for good), and once the cap has passed.
    bool look(Connection c, bool waiting, qs_clock_t moved, std::uint64_t unsent, qs_clock_t now) {
        auto found = connections_.try_emplace(c).first;
        Progress& p = found->second;
        if (p.given_up) return false;
        // Nothing waited for the peer until now: its quiet time starts.
        if (!p.waiting) p.progress = now;
        if (p.progress < moved) p.progress = moved;
        if (unsent < p.unsent) p.progress = now;
        p.unsent = unsent;
        p.waiting = waiting;
        p.round = round_;
        if (waiting && quiet_past(p.progress, now)) p.given_up = true;
        return !p.given_up && !capped(now);
    }

    // The first wait's look at every connection: those of `queued` hold
    // messages now, every other one holds none. Each element has the
    // members connection, moved and unsent. True while one of them is still
    // waited for.
    template <class Backlog>
    bool look_at_queues(const Backlog& queued, qs_clock_t now) {
        ++round_;
        bool waited = false;
        for (const auto& q : queued) waited = look(q.connection, true, q.moved, q.unsent, now) || waited;
        for (auto& entry : connections_) {
            if (entry.second.round != round_) entry.second.waiting = false;
        }
        return waited;
    }

    // The cap has passed.
    bool capped(qs_clock_t now) const { return past(start_, c_finalize_cap, now); }

private:
    struct Progress {
        qs_clock_t progress{};
        std::uint64_t unsent = UINT64_MAX;  // none seen yet: the first look is progress
        bool waiting = false;
        bool given_up = false;
        std::uint64_t round = 0;  // the first wait's look that saw it last
    };

    static bool past(qs_clock_t from, double seconds, qs_clock_t now) {
        return from + std::chrono::duration_cast<qs_clock_t::duration>(std::chrono::duration<double>(seconds)) < now;
    }
    static bool quiet_past(qs_clock_t progress, qs_clock_t now) { return past(progress, c_finalize_quiet_limit, now); }

    qs_clock_t start_;
    std::uint64_t round_ = 0;
    std::unordered_map<Connection, Progress> connections_;
};

}  // namespace Ovra35
