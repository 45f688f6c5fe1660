// Stub information interface. Built integrated (the class is a base of the
// application's stub class) or attached to an existing stub object.
#pragma once

#include "ovra_history.h"
#include "ovra_object.h"
#include "ovra_typedef.h"

namespace Ovra35 {

class _ovra_object_information;

class OVRA35_API ovra_object_information : public virtual ovra_object {
public:
    explicit ovra_object_information(msg_code_t code);
    ovra_object_information(msg_code_t code, const ovra_object& object);
    // An attached interface stops the stub it was attached to.
    ~ovra_object_information() override;
    ovra_object_information(const ovra_object_information&) = delete;
    ovra_object_information& operator=(const ovra_object_information&) = delete;

    // Ends one proxy's link and tells it; no on_unlink here.
    void unlink(ovra_addr_t _proxy_addr);
    // Ends every link and tells each proxy; no on_unlink here.
    void unlink_all_proxy();
    // Publishes each post at once (on_post), or the current data every
    // `_interval` seconds by a timer thread (on_timer). Intervals of 0 or
    // less (and NaN) run at the shortest period, 1 ms; intervals beyond
    // about 31 years (and infinity) never come due. Returns at once, also
    // while a timer thread waits out a long period.
    void set_sync_model(Sync_model _sync_model, double _interval);
    // Reserves a block of `_size` payload bytes for the calling thread until
    // it posts or cancels it. The reservation is exclusive: while another
    // thread holds it, get waits until that thread posts or cancels, then
    // reserves (threads waiting take it in the order they came). Its
    // payload, or null when this thread holds the reservation already (at
    // once: it would wait for itself), no memory is free, the stub is not
    // started, or `_size` is above 1 GiB, the most one message carries
    // (nothing is allocated). A stop of the stub, or the destruction of the
    // interface, ends every wait with null; neither waits for the holder.
    void* get(pksize_t _size);
    // Releases the block the calling thread reserved and ends its
    // reservation (a get waiting in another thread then reserves); nothing
    // when this thread holds none, also while another thread holds the
    // reservation: only its holder gives it back.
    void cancel();
    // Makes the first `_size` bytes of the reserved block the current data
    // and under on_post publishes it to every linked proxy (with none, it is
    // only recorded in the history); then the reservation ends, so that
    // posts of threads writing in turn are published in their order. In
    // this order: OVRA_ERR_IS_NOT_CREATED_ (not started, or stopped since
    // get: the block is released), OVRA_ERR_DONT_GET_ (the calling thread
    // holds no reservation, also while another thread holds one: nothing
    // changes),
    // OVRA_ERR_TOO_BIG_SIZE_ (`_size` above what get reserved) and
    // OVRA_ERR_DURTY_MEMORY_ (the block stays reserved: post less, or
    // cancel); then, under on_post, what the
    // publishing gives: 0, or OVRA_ERR_BUSY_ when a proxy's connection
    // refused the update for having passed its send-queue bound, as an
    // event's does (ovra_object_event.h): updates are queued, not waited
    // for; that connection is lost and the proxy's link ends, the other
    // proxies got the update, and the data is current all the same.
    // Multicast updates report nothing, nor does the timer thread's
    // publishing under on_timer, where post gives 0 once the data is
    // current.
    ovra_err_t post(pksize_t _size);
    // get, copy, post: waits as get does while another thread holds the
    // reservation. OVRA_ERR_BOUNDOUT_BUFFER_ for a null buffer with a size
    // above 0, OVRA_ERR_IS_NOT_CREATED_ when not started (or stopped while
    // it waited), OVRA_ERR_TOO_BIG_SIZE_ above 1 GiB, the most one message
    // carries (nothing is read or allocated), OVRA_ERR_EMPTY_OVRA_MEMORY_
    // when no block can be reserved (also when this thread holds the
    // reservation already); then what post gives.
    ovra_err_t write(const void* _data_, pksize_t _size);
    // Most updates kept in the history (default 1).
    void set_history_size(size_t _history_size);
    // The `_size` newest updates published, newest first; null when the stub
    // is not started.
    letter_case_t see_history(size_t _size);
    // Copies the newest update published: `*_size_` is the capacity on entry
    // and the size copied when the update is smaller. OVRA_ERR_IS_NOT_CREATED_,
    // OVRA_ERR_EMPTY_HISTORY_, or OVRA_ERR_BOUNDOUT_BUFFER_ for a null
    // buffer with a capacity above 0.
    ovra_err_t read(void* _data_, pksize_t* _size_);

private:
    // A proxy asks to link, reliably (TCP) or not (multicast).
    virtual ovra_err_t on_link(ovra_addr_t _proxy_addr, bool _reliability, double _packet_live_time,
                               double _packet_limit_time);
    virtual void on_unlink(ovra_addr_t _proxy_addr, ovra_err_t _err);

    _ovra_object_information* _mp;
    friend class _ovra_object_information;
};

}  // namespace Ovra35
