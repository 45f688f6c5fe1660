// Proxy information interface. Built integrated (the class is a base of the
// application's proxy class) or attached to an existing proxy object.
#pragma once

#include "ovra_history.h"
#include "ovra_proxy_object.h"
#include "ovra_typedef.h"

namespace Ovra35 {

class _ovra_proxy_object_information;

class OVRA35_API ovra_proxy_object_information : public virtual ovra_proxy_object {
public:
    explicit ovra_proxy_object_information(msg_code_t code);
    ovra_proxy_object_information(msg_code_t code, const ovra_proxy_object& object);
    // An attached interface stops the proxy it was attached to.
    ~ovra_proxy_object_information() override;
    ovra_proxy_object_information(const ovra_proxy_object_information&) = delete;
    ovra_proxy_object_information& operator=(const ovra_proxy_object_information&) = delete;

    // Asks the stub to link: `_reliability` true over the TCP connection,
    // false by source-specific multicast (updates above 60000 bytes still
    // come over the connection). Collect the answer with async_link_return.
    return_promise_t async_link(bool _reliability, double _limit_time);
    // 0 when the stub confirmed (linked from now on; over UDP the group is
    // joined on the local address of the connection), its on_link code when
    // it refused, or the request's failure.
    ovra_err_t async_link_return(return_promise_t ret_promise, double* _time_);
    // Leaves the group, ends the link and tells the stub; no on_unlink here.
    void unlink();
    // True from the stub's confirmation until the link ends (unlink, the
    // stub's end of it, the loss of the connection). A loss ends it only once
    // the messages the connection delivered before it have been handled,
    // which after a cut at the cap of a held connection can take long.
    bool is_linked();
    // Whether on_sync runs for each update; updates are recorded either way.
    void set_sync(bool _use_on_sync);
    // Most updates kept in the history (default 1); the history exists only
    // while linked.
    void set_history_size(size_t _history_size);
    // The `_size` newest updates received, newest first; null when the
    // proxy is not started or not linked.
    letter_case_t see_history(size_t _size);
    // Copies the newest update received: `*_size_` is the capacity on entry
    // and the size copied when the update is smaller. OVRA_ERR_IS_NOT_CREATED_,
    // OVRA_ERR_EMPTY_HISTORY_ (also while unlinked), or
    // OVRA_ERR_BOUNDOUT_BUFFER_ for a null buffer with a capacity above 0.
    ovra_err_t read(void* _data_, pksize_t* _size_);

private:
    // The link ended from the stub's side or by the loss of the connection.
#if defined(_WIN32)
    virtual void on_unlink();
#else
    // _err: 0 when the stub ended the link, OVRA_ERR_DISCONNECTED_TCP_ when
    // the connection was lost.
    virtual void on_unlink(ovra_err_t _err);
#endif
    // One update (model derived from its limit, age, limit, payload, size).
    virtual void on_sync(Sync_model _sync_model, double _elapsed_time, double _limit, const void* _buffer_,
                         pksize_t _size);

    _ovra_proxy_object_information* _mp;
    friend class _ovra_proxy_object_information;
};

}  // namespace Ovra35
