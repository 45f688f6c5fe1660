// Proxy command interface. Built integrated (the class is a base of the
// application's proxy class) or attached to an existing proxy object.
#pragma once

#include "ovra_history.h"
#include "ovra_proxy_object.h"
#include "ovra_typedef.h"

namespace Ovra35 {

class _ovra_proxy_object_command;

class OVRA35_API ovra_proxy_object_command : public virtual ovra_proxy_object {
public:
    explicit ovra_proxy_object_command(msg_code_t code);
    ovra_proxy_object_command(msg_code_t code, const ovra_proxy_object& object);
    // An attached interface stops the proxy it was attached to.
    ~ovra_proxy_object_command() override;
    ovra_proxy_object_command(const ovra_proxy_object_command&) = delete;
    ovra_proxy_object_command& operator=(const ovra_proxy_object_command&) = delete;

    // Asks the stub to link; collect the answer with async_link_return.
    return_promise_t async_link(double _limit_time);
    // 0 when the stub confirmed (linked from now on), its on_link code when
    // it refused, or the request's failure.
    ovra_err_t async_link_return(return_promise_t ret_promise, double* _time_);
    // Ends the link and tells the stub; no on_unlink here.
    void unlink();
    // True from the stub's confirmation until the link ends (unlink, the
    // stub's end of it, the loss of the connection). A loss ends it only once
    // the messages the connection delivered before it have been handled,
    // which after a cut at the cap of a held connection can take long.
    bool is_linked();

    // Reliable (command_tcp) or unreliable (command_udp) updates, sent once
    // per post (on_post) or every `_interval` seconds by a timer thread
    // (on_timer). Intervals of 0 or less (and NaN) run at the shortest
    // period, 1 ms; intervals beyond about 31 years (and infinity) never come
    // due. Returns at once, also while a timer thread waits out a long period.
    void set_sync_model(bool _reliability, Sync_model _sync_model, double _interval);
    // Reserves a block of `_size` payload bytes for the calling thread until
    // it posts or cancels it. The reservation is exclusive: while another
    // thread holds it, get waits until that thread posts or cancels, then
    // reserves (threads waiting take it in the order they came). Its
    // payload, or null when this thread holds the reservation already (at
    // once: it would wait for itself), no memory is free, the proxy is not
    // started, or `_size` is above 1 GiB, the most one message carries
    // (nothing is allocated). A stop of the proxy, or the destruction of the
    // interface, ends every wait with null; neither waits for the holder.
    void* get(pksize_t _size);
    // Releases the block the calling thread reserved and ends its
    // reservation (a get waiting in another thread then reserves); nothing
    // when this thread holds none, also while another thread holds the
    // reservation: only its holder gives it back.
    void cancel();
    // Makes the first `_size` bytes of the reserved block the current data
    // and, under on_post, sends it to the stub as an update (while linked;
    // unlinked, it is only made current); then the reservation ends, so
    // that posts of threads writing in turn are sent in their order. In
    // this order: OVRA_ERR_IS_NOT_CREATED_ (not started, or stopped since
    // get: the block is released), OVRA_ERR_DONT_GET_ (the calling thread
    // holds no reservation, also while another thread holds one: nothing
    // changes),
    // OVRA_ERR_TOO_BIG_SIZE_ (`_size` above what get reserved; the Windows
    // build first shows a modal message box "Boundout Command Post",
    // caption "Ovra SDK", with one OK button and no owner window, on the
    // calling thread, and returns once it is closed) and
    // OVRA_ERR_DURTY_MEMORY_ (the block stays reserved: post less, or
    // cancel); else 0 once the data is current.
    // The update's send is not reported, not even when it is refused:
    // updates are queued, not waited for. A reliable update that finds the
    // connection's send queue past its bound (the stub had not taken what
    // was queued before) is refused, and that connection is lost: the link
    // ends (on_unlink). An unreliable update is dropped without memory for
    // it or while the connection is busy. A refused or dropped update is in
    // the history all the same. The timer thread's updates under on_timer
    // report nothing either.
    ovra_err_t post(pksize_t _size);
    // get, copy, post: waits as get does while another thread holds the
    // reservation. OVRA_ERR_BOUNDOUT_BUFFER_ for a null buffer with a size
    // above 0, OVRA_ERR_IS_NOT_CREATED_ when not started (or stopped while
    // it waited), OVRA_ERR_TOO_BIG_SIZE_ above 1 GiB, the most one message
    // carries (nothing is read or allocated), OVRA_ERR_EMPTY_OVRA_MEMORY_
    // when no block can be reserved (also when this thread holds the
    // reservation already); then what post gives.
    ovra_err_t write(const void* _data_, pksize_t _size);
    void set_history_size(size_t _history_size);
    // The `_size` newest updates sent, newest first.
    letter_case_t see_history(size_t _size);
    // Copies the newest update sent: `*_size_` is the capacity on entry and
    // the size copied when the update is smaller. OVRA_ERR_EMPTY_HISTORY_
    // without one; OVRA_ERR_BOUNDOUT_BUFFER_ for a null buffer with a
    // capacity above 0.
    ovra_err_t read(void* _data_, pksize_t* _size_);

protected:
    // The link ended from the stub's side or by the loss of the connection.
#if defined(_WIN32)
    virtual void on_unlink();
#else
    // _err: 0 when the stub ended the link, OVRA_ERR_DISCONNECTED_TCP_ when
    // the connection was lost.
    virtual void on_unlink(ovra_err_t _err);
#endif

private:
    _ovra_proxy_object_command* _mp;
    friend class _ovra_proxy_object_command;
};

}  // namespace Ovra35
