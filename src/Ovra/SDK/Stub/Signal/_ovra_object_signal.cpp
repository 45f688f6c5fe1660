#include "_ovra_object_signal.h"

#include "../../message_payload.h"
#include "../_ovra_object.h"
#include "../answer_block_wait.h"

namespace Ovra35 {

_ovra_object_signal::_ovra_object_signal(_ovra_object* op, ovra_object_signal* mp_, msg_code_t code_,
                                         const interface_kind_t& kind, on_signal_sync_t* on_signal_sync)
    : _ovra_method(op, code_, kind), on_signal_sync__(on_signal_sync), mp(mp_) {
    _op->add_signal(code, this);
}

_ovra_object_signal::~_ovra_object_signal() { _op->del_signal(code, this); }

// Check, confirmation, then on_signal. The check is application code like
// any callback and runs without the processor lock: it may start or stop
// objects or call into the library. on_signal sees the payload as the check
// left it, also when the check refused the signal.
void _ovra_object_signal::adapter_signal(Token signal, Dispatch_lock& lock) {
    const Packet* in = signal.get_header_packet();
    const ovra_addr_t proxy = in->get_src_addr();
    const struct_payload payload = payload_of(*in, signal);
    ovra_err_t verdict = OVRA_ERR_NONE_;
    if (on_signal_sync__) {
        verdict = lock.unlocked([&] {
            return on_signal_sync__(mp, proxy, payload.data, payload.size, in->packet_live_time,
                                    in->packet_limit_time);
        });
    }
    ovra_err_t refused = OVRA_ERR_NONE_;
    if (signal_return(signal, verdict, lock, &refused) != OVRA_ERR_NONE_) return;
    lock.unlocked([&] { mp->on_signal(proxy, payload.data, payload.size, in->packet_live_time); });
    // A confirmation the relay did not take never left, and the relay knows
    // nothing of it: it is reported here, after on_signal as a cancel from
    // the relay comes after it, once. A refusal has no cancel.
    if (refused != OVRA_ERR_NONE_ && verdict == OVRA_ERR_NONE_ && is_present())
        lock.unlocked([&] { mp->on_signal_cancel(proxy, _ovra_object::refused_reply_error(refused)); });
}

bool _ovra_object_signal::is_present() const { return _op->is_created() && _op->signals.is_entered(code, this); }

ovra_err_t _ovra_object_signal::signal_return(Token signal, ovra_err_t reply_code, Dispatch_lock& lock,
                                              ovra_err_t* refused) {
    Packet* in = signal.get_header_packet();
    Token_guard reply(Token{});
    Token& r = reply.get();
    if (!alloc_while_limit_lasts(in, lock, [&r] { return r.alloc_header(); }, [this] { return is_present(); }))
        return OVRA_ERR_EMPTY_OVRA_MEMORY_;
    Packet* out = r.get_header_packet();
    *out = *in;
    // Header only: both switches set the size to 0.
    if (reply_code == OVRA_ERR_NONE_)
        out->backward_return_switch();
    else
        out->backward_error_switch(reply_code);
    const ovra_err_t sent = _op->send(r);
    if (sent == OVRA_ERR_NONE_) reply.release();
    *refused = sent;
    return OVRA_ERR_NONE_;
}

void _ovra_object_signal::adapter_signal_cancel(Token cancel, Dispatch_lock& lock) {
    const Packet* in = cancel.get_header_packet();
    const ovra_addr_t proxy = in->get_src_addr();
    const ovra_err_t error = in->header.error;
    lock.unlocked([&] { mp->on_signal_cancel(proxy, error); });
}

}  // namespace Ovra35
