#include "_ovra_object_call.h"

#include <cstring>

#include "../../message_payload.h"
#include "../_ovra_object.h"
#include "../answer_block_wait.h"
#include "../ovra_sdk_lock.h"

namespace Ovra35 {

_ovra_object_call::_ovra_object_call(_ovra_object* op, ovra_object_call* mp_, msg_code_t code_,
                                     pksize_t max_return_size_, const interface_kind_t& kind)
    : _ovra_method(op, code_, kind), max_return_size(max_return_size_), mp(mp_) {
    _op->add_call(code, this);
}

_ovra_object_call::~_ovra_object_call() { _op->del_call(code, this); }

void _ovra_object_call::adapter_call(Token request, Dispatch_lock& lock) {
    Packet* in = request.get_header_packet();
    Token_guard reply(Token{});
    Token& r = reply.get();
    const auto present = [this] { return _op->is_created() && _op->calls.is_entered(code, this); };
    if (!alloc_while_limit_lasts(in, lock, [&r] { return r.alloc_header(); }, present)) return;
    Packet* out = r.get_header_packet();
    *out = *in;
    if (max_return_size > 0) {
        if (!alloc_while_limit_lasts(in, lock, [&r, this] { return r.alloc_data(max_return_size); }, present)) return;
        // A small buffer is handed over cleared, as on_call's contract says.
        // A large one is not: clearing 64 KiB for a reply of a few bytes
        // cost more than the rest of the call's work at the stub.
        if (max_return_size <= c_cleared_reply_size) std::memset(r.get_data(), 0, max_return_size);
    }

    const ovra_addr_t proxy = in->get_src_addr();
    const struct_payload in_payload = payload_of(*in, request);
    void* out_buf = max_return_size > 0 ? r.get_data() : nullptr;
    pksize_t out_size = max_return_size;
    ovra_err_t result = lock.unlocked([&] {
        return mp->on_call(proxy, in_payload.data, in_payload.size, out_buf, &out_size, in->packet_live_time,
                           in->packet_limit_time);
    });

    // A reply larger than its buffer would send bytes from beyond the block.
    if (result == OVRA_ERR_NONE_ && out_size > max_return_size) result = OVRA_ERR_BOUNDOUT_BUFFER_;
    if (result != OVRA_ERR_NONE_) {
        r.free_data();
        out->backward_error_switch(result);
    } else {
        out->backward_return_switch();
        out->header.size = out_size;
        if (out_size == 0) r.free_data();
    }
    if (_op->send(r) == 0) reply.release();
}

void _ovra_object_call::adapter_call_cancel(Token cancel, Dispatch_lock& lock) {
    const Packet* in = cancel.get_header_packet();
    const ovra_addr_t proxy = in->get_src_addr();
    const ovra_err_t error = in->header.error;
    lock.unlocked([&] { mp->on_call_cancel(proxy, error); });
}

}  // namespace Ovra35
