// Scalar types, the address of a stub or proxy, the synchronisation model
// of the command and information kinds, and the handle of a pending reply.
#pragma once

#include <cstdint>

#include "ovra_pre_define.h"

namespace Ovra35 {

using ip_t = std::uint32_t;        // IPv4 address as inet_addr gives it (network order in memory)
using port_t = std::uint16_t;      // port, host order
using pksize_t = std::uint32_t;    // payload size in bytes
using msg_code_t = std::uint16_t;  // interface code
using Msg_num = std::uint16_t;     // sequence number
using ovra_err_t = std::int32_t;   // result code, 0 = success
using transaction_t = std::uint8_t;
using ovra_clock_t = std::uint64_t;  // nanoseconds of the monotonic clock

struct ovra_addr_t {
    ip_t ip = 0;
    port_t port = 0;

    friend bool operator==(const ovra_addr_t& a, const ovra_addr_t& b) {
        return a.ip == b.ip && a.port == b.port;
    }
    friend bool operator!=(const ovra_addr_t& a, const ovra_addr_t& b) { return !(a == b); }
    // Ordered by port, then by the stored address value.
    friend bool operator<(const ovra_addr_t& a, const ovra_addr_t& b) {
        return a.port != b.port ? a.port < b.port : a.ip < b.ip;
    }
};

// When command and information data are sent. on_post: once, when the data
// is posted; on_timer: again every interval. A receiver reports on_post for
// an update whose limit is infinite and on_timer otherwise.
enum Sync_model : std::uint8_t { on_post = 0, on_timer = 1 };

// The caller's handle of a pending reply: returned by the asynchronous proxy
// operations (async_call, async_signal, async_link) and freed by the one
// collecting operation it is handed to.
struct struct_return_promise;
using return_promise_t = struct_return_promise*;

}  // namespace Ovra35
