// Handing a message the processor made itself to one of the relay's send
// functions.
#pragma once

#include "../Memory/ovra_memory.h"

namespace Ovra35 {

// Calls `send` (a relay send function bound to `token`). The relay takes the
// token only when it returns 0. When it refuses it, or fails with an
// exception before queuing it (no memory for its queue), the token is
// released here and the message is lost, as when its connection is gone: the
// worker, the timer or the withdrawal thread that sends goes on, and nothing
// it was in the middle of (a serial queue being drained) is left half done.
template <class Send>
void send_or_release(Token token, Send&& send) noexcept {
    ovra_err_t sent = -1;
    try {
        sent = send();
    } catch (...) {
        sent = -1;
    }
    if (sent != OVRA_ERR_NONE_) token.free();
}

}  // namespace Ovra35
