// Every on_unlink of a linked kind, stub or proxy side, goes through here.
#pragma once

#include "../Stub/ovra_sdk_lock.h"
#include "../ovra.h"

namespace Ovra35 {

// On a worker holding the processor read lock: sets the thread's last error
// to the code that ended the link (get_last_error reads it inside the
// callback) and runs `callback` without the processor lock.
template <class Callback>
void call_on_unlink(ovra_err_t err, Callback callback) {
    g_last_error = err;
    Processor_read_unlock unlock;
    callback();
}

// The proxy kinds' on_unlink takes the error in the Linux build only. Used
// inside the hidden kind, which is the public kind's friend.
#if defined(_WIN32)
#define OVRA_PROXY_ON_UNLINK(mp, err) ((void)(err), (mp)->on_unlink())
#else
#define OVRA_PROXY_ON_UNLINK(mp, err) (mp)->on_unlink(err)
#endif

}  // namespace Ovra35
