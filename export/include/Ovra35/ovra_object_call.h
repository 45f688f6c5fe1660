// Stub side of a call interface: answers each call of its interface code
// with a reply payload of at most max_return_size bytes, or an error code.
#pragma once

#include "ovra_object.h"

namespace Ovra35 {

class _ovra_object_call;

class OVRA35_API ovra_object_call : public virtual ovra_object {
public:
    // Integrated: the kind is a base of the application's stub class.
    ovra_object_call(msg_code_t code, pksize_t max_return_size);
    // Attached to an existing stub, whose implementation it shares.
    ovra_object_call(msg_code_t code, pksize_t max_return_size, const ovra_object& object);
    ovra_object_call(const ovra_object_call&) = delete;
    ovra_object_call& operator=(const ovra_object_call&) = delete;
    // Attached: stops the stub it was attached to.
    ~ovra_object_call() override;

private:
    // One call from the proxy at `_proxy_addr`. `_in_buf_`/`_in_buf_size`: the
    // request (null and 0 without payload). `_out_buf_`: the reply buffer of
    // max_return_size bytes (null when that is 0); `*_out_buf_size_` holds
    // max_return_size on entry and may be lowered to the bytes written (never
    // raised: a larger size fails the call with OVRA_ERR_BOUNDOUT_BUFFER_).
    // The reply is the first `*_out_buf_size_` bytes of `_out_buf_` as the
    // callback leaves them. A buffer of at most 4096 bytes holds zeros on
    // entry; a larger one is not cleared and holds unspecified bytes, so a
    // callback with a larger max_return_size writes every byte of the size it
    // leaves (or lowers the size to what it wrote). The default on_call
    // replies max_return_size zero bytes.
    // `_elapsed_time`: the request's age; `_packet_limit_time`: its remaining
    // limit, in seconds. 0 sends the reply (a reply above 1 GiB, the most
    // one message carries, is sent as the error OVRA_ERR_TOO_BIG_SIZE_); any
    // other value is sent to the caller as its error instead. Runs on a worker thread without the
    // processor lock.
    virtual ovra_err_t on_call(ovra_addr_t _proxy_addr, const void* _in_buf_, pksize_t _in_buf_size,
                               void* _out_buf_, pksize_t* _out_buf_size_, double _elapsed_time,
                               double _packet_limit_time);
    // A cancel of this interface from that proxy: sent by its cancel (with its
    // error), or by its process when a reply of ours found no waiting caller
    // there (OVRA_ERR_REMOTE_TIMEOUT_). Also this side's own, once for each
    // reply of ours that is not known to have reached that proxy: its
    // connection was gone when the reply was to be sent, or past its send
    // queue's bound (OVRA_ERR_NOT_CONNECTED_TCP_, OVRA_ERR_BUSY_), or it
    // ended while the reply was queued or on its way
    // (OVRA_ERR_NOT_CONNECTED_TCP_) or before the proxy side acknowledged it
    // (OVRA_ERR_DISCONNECTED_TCP_). An error reply is never cancelled, and a
    // stopped stub hears of none.
    virtual void on_call_cancel(ovra_addr_t _proxy_addr, ovra_err_t _error);

    _ovra_object_call* _mp;

    friend class _ovra_object_call;
};

}  // namespace Ovra35
