// Blocks for a stub's answer to a request (a call's reply, a link's confirm
// or refusal).
//
// Memory that is short now is often free again soon, so the answer waits for
// it rather than fail at once. The wait keeps its worker but not the
// processor lock (a limit may be infinite): the stub can be stopped
// meanwhile, and a request whose stub or interface has gone is dropped like
// one out of time.
#pragma once

#include <chrono>
#include <thread>

#include "../../Ovra_processor/processor_adapter.h"
#include "../../struct.h"

namespace Ovra35 {

// On a worker inside the stub's dispatch (read lock held through `lock`).
// Calls `alloc` until it returns 0; between tries charges the request's age
// and sleeps 100 ms without the processor lock. False when the request is dropped: its
// limit is used up, or `still_serving` (asked with the lock held again)
// answers false.
template <class Alloc, class StillServing>
bool alloc_while_limit_lasts(Packet* request, Dispatch_lock& lock, Alloc alloc, StillServing still_serving) {
    while (alloc() != OVRA_ERR_NONE_) {
        if (request->update_packet_time_and_return_timeout()) return false;
        lock.unlocked([] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
        if (!still_serving()) return false;
    }
    return true;
}

}  // namespace Ovra35
