// Stub event interface. Built integrated (the class is a base of the
// application's stub class) or attached to an existing stub object.
#pragma once

#include "ovra_object.h"

namespace Ovra35 {

class _ovra_object_event;

class OVRA35_API ovra_object_event : public virtual ovra_object {
public:
    explicit ovra_object_event(msg_code_t code);
    ovra_object_event(msg_code_t code, const ovra_object& object);
    // An attached interface stops the stub it was attached to.
    ~ovra_object_event() override;
    ovra_object_event(const ovra_object_event&) = delete;
    ovra_object_event& operator=(const ovra_object_event&) = delete;

    // Emits a header-only event to every linked proxy: it is queued on each
    // proxy's connection, and the call waits for none of them to take it.
    // 0; OVRA_ERR_IS_NOT_CREATED_ when the stub is not started;
    // OVRA_ERR_BUSY_ when a linked proxy had not taken what was queued for
    // it and its connection's send queue passed its bound: that connection
    // is lost and the proxy's link ends (on_unlink with
    // OVRA_ERR_DISCONNECTED_TCP_), while the other proxies got the event.
    // An event emitted while that connection is being ended may report
    // OVRA_ERR_BUSY_ as well; a proxy whose connection is gone already is
    // left out without a report (the loss ends its link).
    ovra_err_t event();
    // Emits an event carrying `_size` bytes (copied once, shared by every
    // proxy's message); size 0 or a null buffer is event(). Also
    // OVRA_ERR_TOO_BIG_SIZE_ above 1 GiB, the most one message carries, and
    // OVRA_ERR_EMPTY_OVRA_MEMORY_ when no block for the payload can be had
    // (nothing is sent either way).
    ovra_err_t event(const void* _buffer_, pksize_t _size);
    // Ends one proxy's link and tells it; no on_unlink here.
    void unlink(ovra_addr_t _proxy_addr);
    // Ends every link and tells each proxy; no on_unlink here.
    void unlink_all_proxy();

private:
    // A proxy asks to link: 0 accepts, any other value rejects with it.
    virtual ovra_err_t on_link(ovra_addr_t _proxy_addr, double _packet_live_time, double _packet_limit_time);
    // A proxy's link ended: its unlink (its error, 0 for a plain unlink) or
    // the loss of its connection (OVRA_ERR_DISCONNECTED_TCP_); get_last_error
    // gives the same code inside the callback.
    virtual void on_unlink(ovra_addr_t _proxy_addr, ovra_err_t _error);

    _ovra_object_event* _mp;
    friend class _ovra_object_event;
};

}  // namespace Ovra35
