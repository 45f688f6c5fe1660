// Memory for a reply that a stub kind makes to a request (a call's reply, a
// signal's confirmation).
//
// Memory that is short now is often free again soon, so the request waits
// for it rather than fail at once, while its limit lasts, in 100 ms steps.
// The wait keeps its worker but not the processor lock (a limit may be
// infinite): the stub can be stopped meanwhile, and a request whose stub or
// interface has gone (`present` turns false) is dropped like one out of time.
#pragma once

#include <chrono>
#include <thread>

#include "../../Ovra_processor/processor_adapter.h"
#include "../../struct.h"

namespace Ovra35 {

// Called inside the dispatch, the read lock held through `lock`. Allocates
// with `alloc` (0 on success) until it succeeds; false when the request is
// dropped.
template <class Alloc, class Present>
bool alloc_while_limit_lasts(Packet* request, Dispatch_lock& lock, Alloc alloc, Present present) {
    while (alloc() != OVRA_ERR_NONE_) {
        if (request->update_packet_time_and_return_timeout()) return false;
        lock.unlocked([] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
        if (!present()) return false;
    }
    return true;
}

}  // namespace Ovra35
