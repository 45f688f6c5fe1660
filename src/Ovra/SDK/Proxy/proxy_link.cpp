/*
 * Link operations of one proxy kind over the shared request path. issue sends the connect request,
 * refused while state_ is nonzero. collect waits through collect_request with read_link_reply,
 * which sets state_ only when the confirm's gate port is still the proxy's current connection.
 * disconnect, end and end_by clear state_ atomically, so only one caller ends a link.
 */
#include "proxy_link.h"

#include "_ovra_proxy_object.h"
#include "ovra_return_promise.h"

namespace Ovra35 {

namespace {

// Lives on collect's stack and reaches read_link_reply through the void* context, so its pointers
// need only last for that call.
struct struct_link_context {
    std::atomic<std::uint32_t>* state;
    std::uint32_t (*linked_on)(port_t);
    _ovra_proxy_object* proxy;
    msg_t confirm;
    msg_t other_confirm;  // msg_t::null when the kind has one
    const std::function<void(const Packet&)>* linking;
};

// The context here is &state_, as passed by issue.
ovra_err_t refuse_when_linked(void* context) {
    const auto* state = static_cast<std::atomic<std::uint32_t>*>(context);
    return state->load() != 0 ? OVRA_ERR_ALREADY_CONNECTED_ : OVRA_ERR_NONE_;
}

// Under the processor read lock, after the record has left the return table.
ovra_err_t read_link_reply(void* context, Token reply, ovra_err_t error) {
    const auto* c = static_cast<struct_link_context*>(context);
    const Packet* p = get_header(reply);
    const msg_t type = p->header.type;
    // Anything else is a refusal, or the loss of the connection.
    if (type != c->confirm && (c->other_confirm == msg_t::null || type != c->other_confirm)) return error;
    // Received messages carry the gate port of their connection as their
    // destination port.
    const port_t gate = p->get_dst_port();
    // A true result means the lambda ran, so linking runs before the store and is in place when
    // state_ turns nonzero.
    if (c->proxy->with_current_connection(gate, [c, p, gate] {
            if (c->linking && *c->linking) (*c->linking)(*p);
            // linked_on sets bit 0x10000, so gate 0 still differs from unlinked: gate 5000 stores
            // 0x11388.
            c->state->store(c->linked_on(gate));
        }))
        return OVRA_ERR_NONE_;
    // The connection was not current: a stop and a lost connection get different errors.
    return c->proxy->is_created() ? OVRA_ERR_DISCONNECTED_TCP_ : OVRA_ERR_IS_NOT_CREATED_;
}

}  // namespace

return_promise_t proxy_link::issue(_ovra_proxy_object* proxy, msg_t connect, msg_code_t code, double limit) {
    return issue_request(proxy, struct_request_args{connect, code, nullptr, 0, limit}, refuse_when_linked, &state_);
}

ovra_err_t proxy_link::collect(_ovra_proxy_object* proxy, return_promise_t promise, double* time, msg_t confirm) {
    struct_link_context context{&state_, &proxy_link::linked_on, proxy, confirm, msg_t::null, nullptr};
    return collect_request(proxy, promise, time, read_link_reply, &context);
}

ovra_err_t proxy_link::collect(_ovra_proxy_object* proxy, return_promise_t promise, double* time, msg_t confirm,
                               msg_t other_confirm, const std::function<void(const Packet&)>& linking) {
    struct_link_context context{&state_, &proxy_link::linked_on, proxy, confirm, other_confirm, &linking};
    return collect_request(proxy, promise, time, read_link_reply, &context);
}

bool proxy_link::disconnect(_ovra_proxy_object* proxy, bool _send, msg_t shutdown, msg_code_t code) {
    if (!_send) return end();
    Processor_read_lock lock;
    if (!lock.holds() || !proxy->is_created()) return false;
    // Ending first means a second disconnect finds state_ already 0, returns false and sends no
    // second shutdown.
    if (!end()) return false;
    proxy->send_notice(shutdown, proxy->get_msg_num(), code, OVRA_ERR_NONE_);
    return true;
}

bool proxy_link::end_by(const Packet& notice) {
    // A ctrl notice ends the link whatever connection it names.
    if (notice.header.type == msg_t::ctrl) return end();
    std::uint32_t expected = linked_on(notice.get_dst_port());
    // Clears only when state_ still names this gate: a notice from gate 4000 leaves a link stored
    // as 0x11388 in place.
    return state_.compare_exchange_strong(expected, 0);
}

}  // namespace Ovra35
