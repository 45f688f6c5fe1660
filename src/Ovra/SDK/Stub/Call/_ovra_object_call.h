// Hidden stub side of a call interface: runs the application's on_call for
// each call of its code and sends the reply; passes cancels to on_call_cancel.
#pragma once

#include <Ovra35/ovra_object_call.h>

#include "../_ovra_method.h"
#include "../../../Memory/ovra_memory.h"

namespace Ovra35 {

class _ovra_object_call : public _ovra_method {
public:
    // Reply buffers up to this size reach on_call cleared (see its contract
    // in ovra_object_call.h).
    static constexpr pksize_t c_cleared_reply_size = 4096;

    _ovra_object_call(_ovra_object* op, ovra_object_call* mp_, msg_code_t code_, pksize_t max_return_size_,
                      const interface_kind_t& kind);
    ~_ovra_object_call();
    _ovra_object_call(const _ovra_object_call&) = delete;
    _ovra_object_call& operator=(const _ovra_object_call&) = delete;

    // Called by the stub's dispatch with the processor lock held for reading
    // through `lock`; the token is borrowed.
    void adapter_call(Token request, Dispatch_lock& lock);
    void adapter_call_cancel(Token cancel, Dispatch_lock& lock);

    const pksize_t max_return_size;  // size of the reply buffer handed to on_call
    ovra_object_call* const mp;
};

}  // namespace Ovra35
