// The interfaces of the signal tests' stub helper process, and the layout of
// its log. Shared by the helper and the tests.
#pragma once

#include <cstdint>

namespace signal_helper {

enum code : std::uint16_t {
    // Signal interfaces.
    c_plain = 1,    // no check; on_signal of a payload "hold" waits for a c_release
    c_checked = 2,  // the check upper-cases the payload and refuses with c_refusal
    c_held = 3,     // the check logs that it holds the signal, waits for a c_release, then
                    // returns the int32 in the payload
    c_absent = 99,  // no interface has this code
    // Call interfaces.
    c_release = 10,  // lets one waiting check or on_signal go on
    c_log = 11,      // waits until the log holds the int32 in the request entries; returns them
};

constexpr std::int32_t c_refusal = 7;

enum entry_kind : std::uint32_t { c_on_signal = 1, c_on_signal_cancel = 2, c_check_holds = 3 };

// One callback the helper's signal interfaces received (c_check_holds: the
// check of c_held began to hold a signal).
struct struct_log_entry {
    std::uint32_t kind;  // entry_kind
    std::uint32_t code;
    std::int32_t error;  // on_signal_cancel
    std::uint32_t proxy_ip;
    std::uint32_t proxy_port;
    std::uint32_t size;
    std::uint32_t null_buffer;
    char data[16];  // the payload's first bytes
};

constexpr std::uint32_t c_log_max = 64;

}  // namespace signal_helper
