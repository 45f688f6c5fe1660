// Pending replies: the key a request is registered under and the record its
// caller waits on.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <quistel/_chrono.h>

#include "../Memory/ovra_memory.h"

namespace Ovra35 {

// Stub address, request kind, interface code and sequence number. `err` is
// not part of the identity: an error promise carries its result there.
struct struct_return_key {
    ip_t ip = 0;
    port_t port = 0;
    msg_t msg_type = msg_t::null;
    msg_code_t msg_code = 0;
    Msg_num msg_num = 0;
    ovra_err_t err = 0;

    friend bool operator<(const struct_return_key& a, const struct_return_key& b) {
        if (a.ip != b.ip) return a.ip < b.ip;
        if (a.port != b.port) return a.port < b.port;
        if (a.msg_type != b.msg_type) return a.msg_type < b.msg_type;
        if (a.msg_code != b.msg_code) return a.msg_code < b.msg_code;
        return a.msg_num < b.msg_num;
    }
    friend bool operator==(const struct_return_key& a, const struct_return_key& b) {
        return a.ip == b.ip && a.port == b.port && a.msg_type == b.msg_type && a.msg_code == b.msg_code &&
               a.msg_num == b.msg_num;
    }
};

// What a caller waits on. `token` and `returned` are written only under
// `event_mutex`, by the relay thread that matched the reply (or the
// connection-loss notice), the token first, or by the processor's
// destruction, which marks it returned without a token (no reply will come);
// the caller tests them under the same mutex, e.g.
//   qs_wait_condition_for(r.event, r.event_mutex, left, [&] { return r.returned; });
// Before it blocks it may watch `stored` without the mutex: set together
// with `returned`, after the token, so that an acquiring load that finds it
// set also shows the token. Once `returned` is set the record takes no other
// token; the stored token belongs to the record and is released by its owner.
struct struct_return_record {
    std::condition_variable event;
    std::mutex event_mutex;
    Token token;
    qs_clock_t clock{};
    double limit = 0;
    bool returned = false;
    std::atomic<bool> stored{false};
};

// The caller's handle of a pending reply; value_ is null for an error promise.
struct struct_return_promise {
    struct_return_key key;
    struct_return_record* value_ = nullptr;
};

// The request kind a reply kind answers.
constexpr msg_t get_return_type(msg_t reply) {
    switch (reply) {
        case msg_t::signal_return:
        case msg_t::signal_error_return:
            return msg_t::signal;
        case msg_t::event_confirm:
        case msg_t::event_reject:
            return msg_t::event_connect;
        case msg_t::command_confirm:
        case msg_t::command_reject:
            return msg_t::command_connect;
        case msg_t::information_tcp_confirm:
        case msg_t::information_tcp_reject:
            return msg_t::information_tcp_connect;
        case msg_t::information_udp_confirm:
        case msg_t::information_udp_reject:
            return msg_t::information_udp_connect;
        default:
            return msg_t::call;
    }
}

}  // namespace Ovra35
