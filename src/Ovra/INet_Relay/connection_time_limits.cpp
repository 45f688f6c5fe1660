/*
 * Keeps the two limits as atomics, so any thread may read or replace them, and applies the closing
 * rule with the closing limit read at the moment of the check.
 */
#include "connection_time_limits.h"

#include <atomic>

namespace Ovra35 {

namespace {

std::atomic<double> s_closing_limit{c_default_closing_limit};
std::atomic<double> s_session_limit{c_default_session_limit};

}  // namespace

double get_closing_limit() { return s_closing_limit.load(); }
void set_closing_limit(double seconds) { s_closing_limit.store(seconds); }
double get_session_limit() { return s_session_limit.load(); }
void set_session_limit(double seconds) { s_session_limit.store(seconds); }

bool closing_expired(qs_clock_t ending, qs_clock_t moved, qs_clock_t now) {
    const double limit = get_closing_limit();
    // The cap grows with the limit. At the default 10 s it is 6 × 10 = 60 s after ending.
    return closing_expired(ending, moved, now, limit, c_closing_cap_in_limits * limit);
}

}  // namespace Ovra35
