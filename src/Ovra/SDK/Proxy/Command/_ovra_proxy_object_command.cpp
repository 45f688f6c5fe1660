#include "_ovra_proxy_object_command.h"

#include <algorithm>


namespace Ovra35 {

_ovra_proxy_object_command::_ovra_proxy_object_command(_ovra_proxy_object* pp, ovra_proxy_object_command* mp_,
                                                       msg_code_t code_, const interface_kind_t& kind)
    : _ovra_proxy_method(pp, code_, kind),
      mp(mp_),
      publisher_(msg_t::command_tcp, code_, {[this] { return _pp->is_created(); }, [this] { return sync(); }, {}}) {
    _pp->add_command(code, this);
}

_ovra_proxy_object_command::~_ovra_proxy_object_command() {
    publisher_.stop_timer();
    _pp->del_command(code, this);
}

// ---------------------------------------------------------------- link

return_promise_t _ovra_proxy_object_command::async_link(double limit) {
    return link_.issue(_pp, msg_t::command_connect, code, limit);
}

ovra_err_t _ovra_proxy_object_command::async_link_return(return_promise_t promise, double* time) {
    return link_.collect(_pp, promise, time, msg_t::command_confirm);
}

void _ovra_proxy_object_command::adapter_disconnect(Token token) {
    link_.unlinked_by(token, [this](ovra_err_t err) { OVRA_PROXY_ON_UNLINK(mp, err); });
}

void _ovra_proxy_object_command::disconnect(bool _send) { link_.disconnect(_pp, _send, msg_t::command_shutdown, code); }

void _ovra_proxy_object_command::discard_sync_data() { publisher_.discard(); }

// ---------------------------------------------------------------- model and posting

void _ovra_proxy_object_command::set_sync_model(bool reliable, Sync_model model, double interval) {
    using_udp_ = !reliable;
    publisher_.set_sync_model(model, interval);
}

// What the update gave is not the post's result.
ovra_err_t _ovra_proxy_object_command::post(pksize_t size) {
    ovra_err_t synced;
    return publisher_.post(size, &synced);
}

ovra_err_t _ovra_proxy_object_command::write(const void* data, pksize_t size) {
    return publisher_.write(data, size, [this](pksize_t n) { return post(n); });
}

// ---------------------------------------------------------------- updates

// The update's header block is allocated before the data's mutex is taken:
// reliable updates wait for memory, and must not do so holding it. An
// unreliable update is dropped instead when memory is short.
ovra_err_t _ovra_proxy_object_command::sync() {
    if (!_pp->is_created()) return OVRA_ERR_NOT_EXIST_SYNC_DATA_;
    const bool udp = using_udp_;
    Token_guard update(Token{});
    if (udp) {
        if (update.get().alloc_header() != OVRA_ERR_NONE_) {
            // Counted and recorded as sent, as a dropped datagram would be.
            return publisher_.data().sync([this] { return link_.is_linked(); },
                              [](mm_t) { return OVRA_ERR_EMPTY_OVRA_MEMORY_; });
        }
    } else {
        update.get().alloc_header_force();
    }
    const double interval = publisher_.interval();
    return publisher_.data().sync([this] { return link_.is_linked(); },
                      [&](mm_t block) {
                          Packet* p = update.get().get_header_packet();
                          *p = *get_header(block);
                          // One microsecond per byte on top of the period.
                          p->initialize_packet(OVRA_LOCAL_HOST_, qs_clock(), p->header.size / 1e6 + interval);
                          p->header.type = udp ? msg_t::command_udp : msg_t::command_tcp;
                          safe_add_ref_mm(block);
                          update.get().data_mm = block;
                          const ovra_err_t sent = _pp->send(update.get());
                          if (sent == OVRA_ERR_NONE_) update.release();
                          return sent;
                      });
}

}  // namespace Ovra35
