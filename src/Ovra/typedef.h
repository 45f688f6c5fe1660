// Internal scalar types of the library.
#pragma once

#include <cstdint>

#include <Ovra35/ovra_error.h>
#include <Ovra35/ovra_serial_parallel.h>
#include <Ovra35/ovra_typedef.h>
#include <quistel/_chrono.h>

namespace Ovra35 {

using Version = std::uint8_t;   // 3 bits on the wire
using Priority = std::uint8_t;  // 5 bits on the wire
using mm_t = std::uintptr_t;    // handle of a message memory block, 0 = none
using ref_count_t = std::uint64_t;

// Message kinds.
enum class msg_t : std::uint8_t {
    null = 0,  // heartbeat
    ctrl = 1,  // connection event, relay to its own core only
    ctrl_ret = 2,
    broadcast = 16,
    signal = 32,
    signal_return = 33,
    signal_error_return = 34,
    signal_cancel = 35,
    signal_return_ack = 36,
    call = 48,
    call_return = 49,
    call_error_return = 50,
    call_cancel = 51,
    call_return_ack = 52,
    event_connect = 64,
    event_confirm = 65,
    event_reject = 66,
    event_shutdown = 67,
    event_disconnect = 68,
    event = 69,
    command_connect = 80,
    command_confirm = 82,
    command_reject = 83,
    command_shutdown = 84,
    command_disconnect = 85,
    command_tcp = 86,
    command_udp = 87,
    information_tcp_connect = 96,
    information_tcp_confirm = 97,
    information_tcp_reject = 98,
    information_tcp_disconnect = 99,
    information_tcp_shutdown = 100,
    information_tcp = 101,
    information_udp_connect = 113,
    information_udp_confirm = 114,
    information_udp_reject = 115,
    information_udp_disconnect = 116,
    information_udp_shutdown = 117,
    information_udp = 118,
    ctrl_broadcast = 255,
    max = 255,
};

// True for the twelve reply kinds, which go to the return table.
constexpr bool is_reply_kind(msg_t t) {
    switch (t) {
        case msg_t::signal_return:
        case msg_t::signal_error_return:
        case msg_t::call_return:
        case msg_t::call_error_return:
        case msg_t::event_confirm:
        case msg_t::event_reject:
        case msg_t::command_confirm:
        case msg_t::command_reject:
        case msg_t::information_tcp_confirm:
        case msg_t::information_tcp_reject:
        case msg_t::information_udp_confirm:
        case msg_t::information_udp_reject:
            return true;
        default:
            return false;
    }
}

// True for the six request kinds, whose senders await a reply (their
// return records wait in the return table until it comes).
constexpr bool is_request_kind(msg_t t) {
    switch (t) {
        case msg_t::signal:
        case msg_t::call:
        case msg_t::event_connect:
        case msg_t::command_connect:
        case msg_t::information_tcp_connect:
        case msg_t::information_udp_connect:
            return true;
        default:
            return false;
    }
}

// True for the kinds that stream to their peers with no answer awaited: a
// stub's events and information updates, which go out to every linked
// proxy, and a proxy's command updates.
constexpr bool is_stream_kind(msg_t t) {
    switch (t) {
        case msg_t::event:
        case msg_t::command_tcp:
        case msg_t::command_udp:
        case msg_t::information_tcp:
        case msg_t::information_udp:
            return true;
        default:
            return false;
    }
}

struct Packet;
struct Token;
class Inbox;

// The relay's receive callback: 0 when it took the token. A message read
// from a TCP connection comes with that connection's inbox (see
// inbox.h), which the relay asks afterwards whether to go
// on reading; every other message (datagrams, the relay's own notices of
// connections it no longer reads) comes with none.
using send_sdk_t = ovra_err_t (*)(Token token, Packet* packet, Inbox* from);

}  // namespace Ovra35
