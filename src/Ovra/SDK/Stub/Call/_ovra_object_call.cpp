#include "_ovra_object_call.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "../../../Memory/Block_pool.h"
#include "../../../message_size.h"
#include "../../Common/ovra_sdk_lock.h"
#include "../../message_payload.h"
#include "../_ovra_object.h"
#include "../answer_block_wait.h"

namespace Ovra35 {

namespace {

// A worker's buffer for the replies of interfaces whose largest reply is
// above the blocks the message memory keeps for reuse (Block_pool). A block
// of that size would cost every call a mapping of its whole size from the
// system, the fault of its first page and its return after the send, however
// short the reply (16 callers of a 256 MiB interface waited about ten times
// as long as those of a 64 KiB one); this buffer is had once, on_call writes
// into it, and only the reply's bytes go into a block of their size.
class Reply_scratch {
public:
    // The buffer, of exactly size bytes (the sanitizers then see an overrun
    // as they would in a block); null while a call on this thread already
    // uses it (an on_call whose own call is served on the same thread) or
    // when the C library has none.
    void* take(std::size_t size) {
        if (in_use_) return nullptr;
        if (size_ != size) {
            buffer_.reset(static_cast<unsigned char*>(std::malloc(size)));
            size_ = buffer_ ? size : 0;
        }
        in_use_ = buffer_ != nullptr;
        return buffer_.get();
    }
    // A buffer that carried a large reply keeps the pages it touched: it goes
    // back to the C library, so that a worker holds only small replies' pages.
    void give_back(std::size_t reply_size) {
        in_use_ = false;
        if (reply_size > Block_pool::c_max_bytes) {
            buffer_.reset();
            size_ = 0;
        }
    }

private:
    struct Free {
        void operator()(unsigned char* p) const { std::free(p); }
    };
    std::unique_ptr<unsigned char, Free> buffer_;
    std::size_t size_ = 0;
    bool in_use_ = false;
};

thread_local Reply_scratch t_reply_scratch;

// A reply that fills less than half of its block moves to a block of its own
// size. The block has the interface's largest reply size, and the reply may
// wait in its connection's send queue, whose bound counts the memory that
// queued blocks hold, for as long as its peer does not read: a short reply
// in a 64 KiB block would hold a thousand times its size there. The copy is
// of less than half the block. When no smaller block can be had now, the
// reply stays where it is.
void fit_reply_block(Token& reply, pksize_t reply_size, pksize_t block_size) {
    if (reply_size == 0 || reply_size >= block_size / 2) return;
    mm_t fitted = 0;
    if (eproc_alloc_data(&fitted, reply_size) != OVRA_ERR_NONE_) return;
    std::memcpy(get_data(fitted), reply.get_data(), reply_size);
    reply.free_data();
    reply.data_mm = fitted;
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
    const auto present = [this] { return _op->is_created() && _op->calls.is_entered(code, this); };
    if (!alloc_while_limit_lasts(in, lock, [&r] { return r.alloc_header(); }, present)) return;
    Packet* out = r.get_header_packet();
    *out = *in;
    void* scratch = max_return_size > Block_pool::c_max_bytes ? t_reply_scratch.take(max_return_size) : nullptr;
    if (max_return_size > 0 && !scratch) {
        if (!alloc_while_limit_lasts(in, lock, [&r, this] { return r.alloc_data(max_return_size); }, present)) return;
        // A small buffer is handed over cleared, as on_call's contract says.
        // A large one is not: clearing 64 KiB for a reply of a few bytes
        // cost more than the rest of the call's work at the stub.
        if (max_return_size <= c_cleared_reply_size) std::memset(r.get_data(), 0, max_return_size);
    }

    const ovra_addr_t proxy = in->get_src_addr();
    const struct_payload in_payload = payload_of(*in, request);
    void* out_buf = scratch ? scratch : r.get_data();
    pksize_t out_size = max_return_size;
    ovra_err_t result = lock.unlocked([&] {
        return mp->on_call(proxy, in_payload.data, in_payload.size, out_buf, &out_size, in->packet_live_time,
                           in->packet_limit_time);
    });

    // A reply larger than its buffer would send bytes from beyond the block.
    if (result == OVRA_ERR_NONE_ && out_size > max_return_size) result = OVRA_ERR_BOUNDOUT_BUFFER_;
    // One that no message carries (an interface whose largest reply is above
    // the bound) would be refused by the relay and leave its caller waiting
    // out the limit: the caller gets the error at once instead.
    if (result == OVRA_ERR_NONE_ && is_too_big_to_send(out_size)) result = OVRA_ERR_TOO_BIG_SIZE_;
    if (scratch) {
        // Only the reply's bytes leave the worker's buffer, in a block of their size.
        const bool placed = result != OVRA_ERR_NONE_ || out_size == 0 ||
                            alloc_while_limit_lasts(in, lock, [&r, out_size] { return r.alloc_data(out_size); }, present);
        if (placed && r.has_data()) std::memcpy(r.get_data(), scratch, out_size);
        t_reply_scratch.give_back(result == OVRA_ERR_NONE_ ? out_size : 0);
        if (!placed) return;
    }
    if (result != OVRA_ERR_NONE_) {
        r.free_data();
        out->backward_error_switch(result);
    } else {
        out->backward_return_switch();
        out->header.size = out_size;
        if (out_size == 0)
            r.free_data();
        else if (!scratch)
            fit_reply_block(r, out_size, max_return_size);
    }
    const ovra_err_t sent = _op->send(r);
    if (sent == OVRA_ERR_NONE_) {
        reply.release();
        return;
    }
    // Not taken (the proxy's connection is gone, or past its bound): the
    // relay knows nothing of this reply, so a success reply that never left
    // is reported here, as the relay reports one it gives up on. An error
    // reply has no cancel.
    r.free();
    if (result == OVRA_ERR_NONE_ && present())
        lock.unlocked([&] { mp->on_call_cancel(proxy, _ovra_object::refused_reply_error(sent)); });
}

void _ovra_object_call::adapter_call_cancel(Token cancel, Dispatch_lock& lock) {
    const Packet* in = cancel.get_header_packet();
    const ovra_addr_t proxy = in->get_src_addr();
    const ovra_err_t error = in->header.error;
    lock.unlocked([&] { mp->on_call_cancel(proxy, error); });
}

}  // namespace Ovra35
