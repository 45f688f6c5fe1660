// Interaction kinds of a message address, and the serial or parallel
// processing of the messages of an address.
#pragma once

#include "ovra_typedef.h"

namespace Ovra35 {

constexpr transaction_t OVRA_TRANSACTION_OBJECT_ = 0;
constexpr transaction_t OVRA_TRANSACTION_CALL_ = 1;
constexpr transaction_t OVRA_TRANSACTION_SIGNAL_ = 2;
constexpr transaction_t OVRA_TRANSACTION_EVENT_ = 3;
constexpr transaction_t OVRA_TRANSACTION_COMMAND_ = 4;
constexpr transaction_t OVRA_TRANSACTION_INFORMATION_ = 5;
constexpr transaction_t OVRA_TRANSACTION_BROADCAST_ = 6;

// The address of a received message: its destination port, its interface
// code and the interaction kind of its message kind. The key of serial
// processing.
struct struct_message_address {
    port_t port = 0;
    msg_code_t code = 0;
    transaction_t transaction = OVRA_TRANSACTION_OBJECT_;

    friend bool operator<(const struct_message_address& a, const struct_message_address& b) {
        if (a.port != b.port) return a.port < b.port;
        if (a.code != b.code) return a.code < b.code;
        return a.transaction < b.transaction;
    }
    friend bool operator==(const struct_message_address& a, const struct_message_address& b) {
        return a.port == b.port && a.code == b.code && a.transaction == b.transaction;
    }
    friend bool operator!=(const struct_message_address& a, const struct_message_address& b) { return !(a == b); }
};
using msg_addr_t = struct_message_address;

// A stub, when it starts, makes the address of each of its interfaces (its
// port, the interface's code and kind) serial: the messages of one
// interface are handled one at a time in arrival order, different
// interfaces in parallel; its connection notices share one queue. Its stop
// returns those addresses to parallel processing. Every other address is
// processed in parallel until configured otherwise: an interface attached
// to a stub after its start, and every address of a proxy, whose events,
// information updates and broadcasts may reach its callbacks concurrently
// and out of order (a proxy's address is its own port, as get_address gives
// it while connected, the interface code and the kind; a new connection has
// a new port). Each function takes the processor lock for writing; before
// initialize and after finalize they do nothing.
//
// serial_alone: the messages of `a` are handled one at a time in arrival
// order, on a queue of their own.
OVRA35_API void msg_processing_by_serial_alone(struct_message_address a);
// serial_group: `a` and `b` share one queue, so their messages are handled one
// at a time, in arrival order across both.
OVRA35_API void msg_processing_by_serial_group(struct_message_address a, struct_message_address b);
// parallel: `a` leaves its queue; its messages may be handled concurrently.
OVRA35_API void msg_processing_by_parallel(struct_message_address a);

}  // namespace Ovra35
