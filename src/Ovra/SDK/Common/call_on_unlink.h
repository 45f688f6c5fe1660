// Every on_unlink of a linked kind, stub or proxy side, goes through here.
#pragma once

#include "../../Ovra_processor/processor_adapter.h"
#include "../ovra.h"

namespace Ovra35 {

// On a worker inside a dispatch (read lock held through `lock`): sets the
// thread's last error to the code that ended the link (get_last_error reads
// it inside the callback) and runs `callback` without the processor lock.
template <class Callback>
void call_on_unlink(Dispatch_lock& lock, ovra_err_t err, Callback callback) {
    g_last_error = err;
    lock.unlocked(callback);
}

// The proxy kinds' on_unlink takes the error in the Linux build only. Used
// inside the hidden kind, which is the public kind's friend.
#if defined(_WIN32)
#define OVRA_PROXY_ON_UNLINK(mp, err) ((void)(err), (mp)->on_unlink())
#else
#define OVRA_PROXY_ON_UNLINK(mp, err) (mp)->on_unlink(err)
#endif

}  // namespace Ovra35
