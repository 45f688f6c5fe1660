// The relay tick: the time-driven TCP work of the epoll relay, run by
// inet_interval_event (declared in inet_relay.h) once a second on the core's
// timer thread: stuck connects are cancelled, every live connection gets a
// heartbeat, silent connections are disconnected (when AUTO_DISCONNECT is
// on), and failed connects are tried again. Connections this side is
// ending are ended once their peer has taken nothing for the closing limit
// (or the cap has passed since their end marker), and
// accepted ones whose preamble never comes once they have waited longer than
// the session limit.
#pragma once

#include <quistel/_chrono.h>

namespace Ovra35 {

// The tick at a given time; inet_interval_event passes the current time.
// Tests pass times of their choosing to reach the limits without waiting.
void inet_interval_event_at(qs_clock_t now);

void timer_cancel_connect(qs_clock_t now);
void timer_shutdown_server(qs_clock_t now);
void timer_shutdown_client(qs_clock_t now);
void timer_reconnect_client();
// Ends records this side is ending whose peer has taken nothing for longer
// than the closing limit, or whose end marker is older than the cap.
void timer_end_closing(qs_clock_t now);
// Ends accepted connections whose preamble has not come within the limit.
void timer_end_silent_accepts(qs_clock_t now);

}  // namespace Ovra35
