#include "proxy_cancel.h"

#include "../Common/ovra_sdk_lock.h"
#include "_ovra_proxy_object.h"

namespace Ovra35 {

void send_cancel(_ovra_proxy_object* proxy, msg_t type, msg_code_t code, ovra_err_t error) {
    Processor_read_lock lock;
    // Without a running library there is nothing to send with.
    if (!lock.holds() || !proxy->is_created()) return;
    // Number 0 keeps it clear of the stub's duplicate filter.
    proxy->send_notice(type, 0, code, error);
}

}  // namespace Ovra35
