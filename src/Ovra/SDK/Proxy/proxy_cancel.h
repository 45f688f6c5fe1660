// The cancel notice a proxy kind sends toward its stub interface (call and
// signal): header only, number 0, infinite limit, carrying the caller's code.
#pragma once

#include "../../typedef.h"

namespace Ovra35 {

class _ovra_proxy_object;

// Sends nothing on a proxy that is not started, or without a running
// library; a notice the relay does not take is released. Nothing is reported.
void send_cancel(_ovra_proxy_object* proxy, msg_t type, msg_code_t code, ovra_err_t error);

}  // namespace Ovra35
