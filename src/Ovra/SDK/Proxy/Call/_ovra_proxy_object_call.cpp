#include "_ovra_proxy_object_call.h"

#include <cstring>

#include "../_ovra_proxy_object.h"
#include "../ovra_return_promise.h"
#include "../proxy_cancel.h"

namespace Ovra35 {

namespace {

// Where async_return puts a reply payload: `size` is the capacity on entry.
struct struct_reply_place {
    void* data;
    pksize_t* size;
};

ovra_err_t read_call_reply(void* context, Token reply, ovra_err_t error) {
    const auto* place = static_cast<struct_reply_place*>(context);
    const Packet* packet = get_header(reply);
    // An error reply carries no payload, and the caller's size stays as it was.
    if (packet->header.type == msg_t::call_error_return) return error;
    pksize_t n = packet->header.size;
    // Never read past the block the relay filled, whatever the header says.
    if (n > 0 && (!reply.has_data() || get_data_size(reply.data_mm) < n)) n = 0;
    if (n == 0) {
        if (place->size) *place->size = 0;
        return error;
    }
    if (!place->size || !place->data) return OVRA_ERR_BOUNDOUT_BUFFER_;
    if (*place->size < n) {
        *place->size = n;  // tells the caller how much it needs
        return OVRA_ERR_BOUNDOUT_BUFFER_;
    }
    std::memcpy(place->data, get_data(reply), n);
    *place->size = n;
    return error;
}

}  // namespace

_ovra_proxy_object_call::_ovra_proxy_object_call(_ovra_proxy_object* pp, ovra_proxy_object_call* mp_,
                                                 msg_code_t code_, const interface_kind_t& kind)
    : _ovra_proxy_method(pp, code_, kind), mp(mp_) {
    _pp->add_call(code, this);
}

_ovra_proxy_object_call::~_ovra_proxy_object_call() { _pp->del_call(code, this); }

return_promise_t _ovra_proxy_object_call::async_call(const void* data, pksize_t size, double limit) {
    return issue_request(_pp, struct_request_args{msg_t::call, code, data, size, limit});
}

ovra_err_t _ovra_proxy_object_call::async_return(return_promise_t promise, void* data, pksize_t* size,
                                                 double* time) {
    struct_reply_place place{data, size};
    return collect_request(_pp, promise, time, read_call_reply, &place);
}

void _ovra_proxy_object_call::cancel(ovra_err_t error) { send_cancel(_pp, msg_t::call_cancel, code, error); }

}  // namespace Ovra35
