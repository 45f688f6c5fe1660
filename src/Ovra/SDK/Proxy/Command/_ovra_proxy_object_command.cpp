#include "_ovra_proxy_object_command.h"

#include <algorithm>

#include "../../History/read_newest.h"
#include "oversized_post_notice.h"

namespace Ovra35 {

_ovra_proxy_object_command::_ovra_proxy_object_command(_ovra_proxy_object* pp, ovra_proxy_object_command* mp_,
                                                       msg_code_t code_, const interface_kind_t& kind)
    : _ovra_proxy_method(pp, code_, kind), mp(mp_) {
    _pp->add_command(code, this);
}

_ovra_proxy_object_command::~_ovra_proxy_object_command() {
    reservation_.close();
    {
        std::lock_guard<std::mutex> lock(timer_mutex_);
        timer_.stop();
    }
    _pp->del_command(code, this);
}

// ---------------------------------------------------------------- link

return_promise_t _ovra_proxy_object_command::async_link(double limit) {
    return link_.issue(_pp, msg_t::command_connect, code, limit);
}

ovra_err_t _ovra_proxy_object_command::async_link_return(return_promise_t promise, double* time) {
    return link_.collect(_pp, promise, time, msg_t::command_confirm);
}

void _ovra_proxy_object_command::adapter_disconnect(Token token, Dispatch_lock& lock) {
    link_.unlinked_by(token, lock, [this](ovra_err_t err) { OVRA_PROXY_ON_UNLINK(mp, err); });
}

void _ovra_proxy_object_command::disconnect(bool _send) { link_.disconnect(_pp, _send, msg_t::command_shutdown, code); }

void _ovra_proxy_object_command::discard_sync_data() {
    data_.discard();
    reservation_.revoke();
}

// ---------------------------------------------------------------- model

// The timer is stopped and joined holding no processor lock: its sync takes
// that lock itself.
void _ovra_proxy_object_command::set_sync_model(bool reliable, Sync_model model, double interval) {
    std::lock_guard<std::mutex> lock(timer_mutex_);
    using_udp_ = !reliable;
    sync_model_ = model;
    // The limit an update carries follows the period the timer really runs
    // at (sync_timer::period_of); a period that never comes due is infinite.
    interval_ = model == on_timer ? std::min(sync_timer::period_of(interval), c_post_interval) : c_post_interval;
    timer_.stop();
    // Each sync holds a running entry of the proxy, inside this kind, so that
    // a stop or a destruction of the proxy waits for it like for a callback;
    // a proxy that outlived the library finds nothing to do.
    if (model == on_timer)
        timer_.start(interval, [this] {
            Processor_read_lock held;
            if (!held.holds()) return;
            object_lifecycle::running entry(_pp->life(), this);
            if (entry.admitted()) sync();
        });
}

// ---------------------------------------------------------------- reservation and posting

void* _ovra_proxy_object_command::get(pksize_t size) { return reservation_.get(size, serving_); }

void _ovra_proxy_object_command::cancel() { reservation_.cancel(); }

// A post larger than the block is shown (Windows) once the processor lock is
// let go: the box waits for the user.
ovra_err_t _ovra_proxy_object_command::post(pksize_t size) {
    ovra_err_t r;
    {
        Processor_read_lock lock;
        r = reservation_.post(lock.holds() && _pp->is_created(), size, [&](mm_t block) {
            data_.make_current(block, size, msg_t::command_tcp, code, interval_);
            if (sync_model_ == on_post) sync();  // its result is not the post's
        });
    }
    if (r == OVRA_ERR_TOO_BIG_SIZE_) show_oversized_post();
    return r;
}

ovra_err_t _ovra_proxy_object_command::write(const void* data, pksize_t size) {
    return reservation_.write(data, size, serving_, [this](pksize_t n) { return post(n); });
}

ovra_err_t _ovra_proxy_object_command::read(void* data, pksize_t* size) {
    {
        Processor_read_lock lock;
        if (!lock.holds() || !_pp->is_created()) return OVRA_ERR_IS_NOT_CREATED_;
    }
    return read_newest(data_.see_history(1), data, size);
}

// ---------------------------------------------------------------- updates

// The header block of the next update, taken under the processor lock once
// the proxy is found started: one that outlived the library has no memory
// left. A reliable update waits for memory, before the data's mutex is
// taken; an unreliable one does not: without memory it is dropped (the block
// stays empty). The block's kind tells which it is for.
Token _ovra_proxy_object_command::take_update_header() {
    Token header;
    if (using_udp_)
        header.alloc_header();
    else
        header.alloc_header_force();
    return header;
}

ovra_err_t _ovra_proxy_object_command::sync() {
    if (!_pp->is_created()) return OVRA_ERR_NOT_EXIST_SYNC_DATA_;
    Token_guard header(take_update_header());
    if (!header.get().has_header()) {
        // Counted and recorded as sent, as a dropped datagram would be.
        return data_.sync([this] { return link_.is_linked(); }, [](mm_t) { return OVRA_ERR_EMPTY_OVRA_MEMORY_; });
    }
    const bool udp = using_udp_;
    const double interval = interval_;
    return data_.sync([this] { return link_.is_linked(); },
                      [&](mm_t block) {
                          Packet* p = header.get().get_header_packet();
                          *p = *get_header(block);
                          // One microsecond per byte on top of the period.
                          p->initialize_packet(OVRA_LOCAL_HOST_, qs_clock(), p->header.size / 1e6 + interval);
                          p->header.type = udp ? msg_t::command_udp : msg_t::command_tcp;
                          safe_add_ref_mm(block);
                          header.get().data_mm = block;
                          const ovra_err_t sent = _pp->send(header.get());
                          if (sent == OVRA_ERR_NONE_) header.release();
                          return sent;
                      });
}

}  // namespace Ovra35
