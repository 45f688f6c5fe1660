/*
 * Hidden proxy side of an event interface: it links through proxy_link with event_connect and
 * event_confirm, hands each event that arrives while linked to on_event with the processor lock
 * released, and ends the link with event_shutdown or on the stub's own disconnect.
 */
#include "_ovra_proxy_object_event.h"

#include "../../message_payload.h"

namespace Ovra35 {

_ovra_proxy_object_event::_ovra_proxy_object_event(_ovra_proxy_object* pp, ovra_proxy_object_event* mp_,
                                                   msg_code_t code_, const interface_kind_t& kind)
    : _ovra_proxy_method(pp, code_, kind), mp(mp_) {
    _pp->add_event(code, this);
}

_ovra_proxy_object_event::~_ovra_proxy_object_event() { _pp->del_event(code, this); }

return_promise_t _ovra_proxy_object_event::async_link(double limit) {
    return link_.issue(_pp, msg_t::event_connect, code, limit);
}

ovra_err_t _ovra_proxy_object_event::async_link_return(return_promise_t promise, double* time) {
    return link_.collect(_pp, promise, time, msg_t::event_confirm);
}

// Events that arrive before the link's confirm is collected are dropped.
void _ovra_proxy_object_event::adapter_event(Token token, Dispatch_lock& lock) {
    if (!link_.is_linked()) return;
    Packet* p = token.get_header_packet();
    // The packet's time is refreshed before its live time is read and passed on as the event's
    // age.
    p->update_packet_time_and_return_timeout();
    const struct_payload payload = payload_of(*p, token);
    const double age = p->packet_live_time;
    // The payload and age are taken while the processor lock is still held, and only on_event runs
    // with it released.
    lock.unlocked([&] { mp->on_event(payload.data, payload.size, age); });
}

void _ovra_proxy_object_event::adapter_disconnect(Token token, Dispatch_lock& lock) {
    // proxy_link handles the end of the link and runs the lambda, which passes the ending error to
    // on_unlink only in the Linux build.
    link_.unlinked_by(token, lock, [this](ovra_err_t err) { OVRA_PROXY_ON_UNLINK(mp, err); });
}

void _ovra_proxy_object_event::disconnect(bool _send) { link_.disconnect(_pp, _send, msg_t::event_shutdown, code); }

}  // namespace Ovra35
