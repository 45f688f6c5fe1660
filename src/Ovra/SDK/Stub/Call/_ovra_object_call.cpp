#include "_ovra_object_call.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "../ovra_sdk_lock.h"
#include "../_ovra_object.h"

namespace Ovra35 {

namespace {

// Memory that is short now is often free again soon, so a call waits for it
// rather than fail at once. The wait keeps its worker but not the processor
// lock (a limit may be infinite): the stub can be stopped meanwhile, and a
// call whose stub or interface has gone is dropped like one out of time.
// Allocates with `alloc` until it succeeds; false when the call is dropped.
template <class Alloc>
bool alloc_while_limit_lasts(const _ovra_object_call* kind, Packet* request, Dispatch_lock& lock, Alloc alloc) {
    while (alloc() != OVRA_ERR_NONE_) {
        if (request->update_packet_time_and_return_timeout()) return false;
        lock.unlocked([] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
        if (!kind->_op->is_created() || !kind->_op->calls.is_entered(kind->code, kind)) return false;
    }
    return true;
}

}  // namespace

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
    if (!alloc_while_limit_lasts(this, in, lock, [&r] { return r.alloc_header(); })) return;
    Packet* out = r.get_header_packet();
    *out = *in;
    if (max_return_size > 0) {
        if (!alloc_while_limit_lasts(this, in, lock, [&r, this] { return r.alloc_data(max_return_size); })) return;
        // A small buffer is handed over cleared, as on_call's contract says.
        // A large one is not: clearing 64 KiB for a reply of a few bytes
        // cost more than the rest of the call's work at the stub.
        if (max_return_size <= c_cleared_reply_size) std::memset(r.get_data(), 0, max_return_size);
    }

    const ovra_addr_t proxy = in->get_src_addr();
    const pksize_t in_size = request.has_data() ? in->header.size : 0;
    const void* in_buf = in_size > 0 ? request.get_data() : nullptr;
    void* out_buf = max_return_size > 0 ? r.get_data() : nullptr;
    pksize_t out_size = max_return_size;
    ovra_err_t result = lock.unlocked([&] {
        return mp->on_call(proxy, in_buf, in_size, out_buf, &out_size, in->packet_live_time, in->packet_limit_time);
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
