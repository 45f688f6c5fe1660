// The source-specific multicast group of an information interface: updates
// for unreliably linked proxies go to 232.(port mod 256).(code / 256).(code
// mod 256) on the stub's port, sent from the stub's address.
#pragma once

#include "../../const.h"

namespace Ovra35 {

constexpr ip_t information_group(port_t stub_port, msg_code_t code) {
    return make_ip(232, stub_port % 256u, code / 256u, code % 256u);
}

// The largest update that is multicast; larger ones go over each proxy's
// connection.
constexpr pksize_t c_information_multicast_max = 60000;

}  // namespace Ovra35
