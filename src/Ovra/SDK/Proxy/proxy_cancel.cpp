#include "proxy_cancel.h"

#include <limits>

#include "../Stub/ovra_sdk_lock.h"
#include "_ovra_proxy_object.h"

namespace Ovra35 {

void send_cancel(_ovra_proxy_object* proxy, msg_t type, msg_code_t code, ovra_err_t error) {
    Processor_read_lock lock;
    // Without a running library there is nothing to send with.
    if (!lock.holds() || !proxy->is_created()) return;
    Token_guard message(Token{});
    message.get().alloc_header_force();
    Packet* packet = message.get().get_header_packet();
    // The largest limit encodes as the infinite time: a cancel never expires.
    packet->initialize_packet(OVRA_LOCAL_HOST_, qs_clock(), std::numeric_limits<double>::max());
    // Number 0 keeps it clear of the stub's duplicate filter.
    packet->initialize_header(0, 0, type, code, error);
    if (proxy->send(message.get()) == 0) message.release();
}

}  // namespace Ovra35
