// What a relay thread keeps to take part in the input pipe's wake-up policy.
//
// A relay thread that hands the processor message after message may keep a
// Relay_wake_debt for as long as its loop runs. While it does, a message it
// queues wakes no blocked worker when a worker already out with a message
// will come back to the pipe anyway: the wake-up is recorded as owed, and
// the thread reviews what it owes between its steps (review_due) and
// instead of sleeping for longer (review, with the time left()), and
// settles it all before it blocks for good and when it ends (settle_all, or
// the destructor). Owing is optional: a relay that keeps no debt (the
// completion-port relay, whose timed waits are milliseconds, too coarse for
// the 20 us grace) has every message wake a worker at once, as before.
// The mechanism is the pipe's (quistel/_wake_debt.h, Nonshared_pipe.h);
// this is the part of it the relay sees.
#pragma once

#include <quistel/_wake_debt.h>

namespace Ovra35 {

using Relay_wake_debt = Quistel::Qs_wake_debt;

}  // namespace Ovra35
