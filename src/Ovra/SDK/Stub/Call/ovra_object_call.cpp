#include <Ovra35/ovra_object_call.h>

#include <cstring>

#include "_ovra_object_call.h"

namespace Ovra35 {

ovra_object_call::ovra_object_call(msg_code_t code, pksize_t max_return_size)
    : _mp(new _ovra_object_call(_op, this, code, max_return_size, c_integrated_interface)) {}

ovra_object_call::ovra_object_call(msg_code_t code, pksize_t max_return_size, const ovra_object& object)
    : ovra_object(object),
      _mp(new _ovra_object_call(implementation_of(object), this, code, max_return_size, c_each_interface)) {}

ovra_object_call::~ovra_object_call() {
    if (_mp->b_interface == c_each_interface) release_attached_kind(_mp->_op);
    delete _mp;
}

// Writes nothing of its own; a buffer too large to be cleared on entry is
// cleared here, so that the reply is zeros and never the block's old bytes.
ovra_err_t ovra_object_call::on_call(ovra_addr_t, const void*, pksize_t, void* _out_buf_, pksize_t* _out_buf_size_,
                                     double, double) {
    if (_out_buf_ && *_out_buf_size_ > _ovra_object_call::c_cleared_reply_size)
        std::memset(_out_buf_, 0, *_out_buf_size_);
    return OVRA_ERR_NONE_;
}

void ovra_object_call::on_call_cancel(ovra_addr_t, ovra_err_t) {}

}  // namespace Ovra35
