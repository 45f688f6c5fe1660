// The call interfaces that the stub helper process offers to the call
// tests, and the layout of what they answer. Shared by the helper and the
// tests, so both sides agree on codes and records.
#pragma once

#include <cstdint>

namespace call_helper {

enum code : std::uint16_t {
    c_echo = 1,         // reply = request (size lowered to it); no payload -> empty reply
    c_fixed = 2,        // max 4: writes "ABCD", leaves the size as it is
    c_error = 3,        // returns the int32 in the request
    c_zero_max = 4,     // max 0: returns 0 when it got a null buffer and size 0
    c_block = 5,        // waits until released (c_release); returns the int32 in the request, reply "late"
    c_wait_entered = 6, // waits until the int32 in the request calls have entered c_block
    c_release = 7,      // lets one blocked c_block call end
    c_cancel_log = 8,   // waits until the log holds the int32 in the request entries; returns them
    c_oversize = 9,     // max 8: raises the reply size to 9
    c_info = 10,        // replies struct_call_info
    c_broadcast = 11,   // broadcasts the request to 255.255.255.255 (code c_news); returns broadcast()'s result
    c_absent = 99,      // no interface has this code
};

constexpr std::uint32_t c_echo_max = 65536;

// The code of the helper stub's broadcast interface.
constexpr std::uint16_t c_news = 31;

// The arguments on_call saw.
struct struct_call_info {
    double elapsed;
    double limit;
    std::uint32_t proxy_ip;
    std::uint32_t proxy_port;
};

// One on_call_cancel the helper received.
struct struct_cancel_entry {
    std::uint32_t code;
    std::int32_t error;
    std::uint32_t proxy_ip;
    std::uint32_t proxy_port;
};

constexpr std::uint32_t c_cancel_log_max = 64;

// Windows tests run against Linux helpers that the Linux side of the test
// (interop_call_driver) starts and ends on their request: one TCP
// connection to 127.0.0.1 on the port in c_control_env per helper, one line
// of text each way:
//   "START <port>" -> the helper's first line ("PORT <n>"; port 0: the system chooses)
//   "KILL"         -> "KILLED" once the process has been killed and reaped
//   "FINISH"       -> "EXIT <code>" once it has ended (Child_process::finish)
// Closing the connection ends the helper.
constexpr const char* c_control_env = "OVRA_CALL_HELPER_CONTROL";

}  // namespace call_helper
