// Proxy event interface. Built integrated (the class is a base of the
// application's proxy class) or attached to an existing proxy object.
#pragma once

#include "ovra_proxy_object.h"

namespace Ovra35 {

class _ovra_proxy_object_event;

class OVRA35_API ovra_proxy_object_event : public virtual ovra_proxy_object {
public:
    explicit ovra_proxy_object_event(msg_code_t code);
    ovra_proxy_object_event(msg_code_t code, const ovra_proxy_object& object);
    // An attached interface stops the proxy it was attached to.
    ~ovra_proxy_object_event() override;
    ovra_proxy_object_event(const ovra_proxy_object_event&) = delete;
    ovra_proxy_object_event& operator=(const ovra_proxy_object_event&) = delete;

    // Asks the stub to link; collect the answer with async_link_return.
    // Error promises: OVRA_ERR_IS_NOT_CREATED_, OVRA_ERR_OBJECT_IS_NOT_EXIST_
    // (not connected), OVRA_ERR_ALREADY_CONNECTED_ (linked),
    // OVRA_ERR_EMPTY_OVRA_MEMORY_, OVRA_ERR_BUSY_LOCALHOST_.
    return_promise_t async_link(double _limit_time);
    // 0 when the stub confirmed (the interface is linked from now on), the
    // stub's on_link code when it refused, or the request's failure.
    ovra_err_t async_link_return(return_promise_t ret_promise, double* _time_);
    // Ends the link and tells the stub; no on_unlink here.
    void unlink();
    // True from the stub's confirmation until the link ends (unlink, the
    // stub's end of it, the loss of the connection). A loss ends it only once
    // the messages the connection delivered before it have been handled,
    // which after a cut at the cap of a held connection can take long.
    bool is_linked();

private:
    // The link ended from the stub's side or by the loss of the connection.
#if defined(_WIN32)
    virtual void on_unlink();
#else
    // _err: 0 when the stub ended the link, OVRA_ERR_DISCONNECTED_TCP_ when
    // the connection was lost.
    virtual void on_unlink(ovra_err_t _err);
#endif
    // One event (payload or null, its size, its age in seconds).
    virtual void on_event(const void* _event_data_, pksize_t _event_size, double _elapsed_time);

private:
    _ovra_proxy_object_event* _mp;
    friend class _ovra_proxy_object_event;
};

}  // namespace Ovra35
