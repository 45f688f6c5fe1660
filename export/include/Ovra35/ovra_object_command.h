// Stub command interface. Built integrated (the class is a base of the
// application's stub class) or attached to an existing stub object.
#pragma once

#include "ovra_history.h"
#include "ovra_object.h"
#include "ovra_typedef.h"

namespace Ovra35 {

class _ovra_object_command;

class OVRA35_API ovra_object_command : public virtual ovra_object {
public:
    explicit ovra_object_command(msg_code_t code);
    ovra_object_command(msg_code_t code, const ovra_object& object);
    // An attached interface stops the stub it was attached to.
    ~ovra_object_command() override;
    ovra_object_command(const ovra_object_command&) = delete;
    ovra_object_command& operator=(const ovra_object_command&) = delete;

    // Ends one proxy's link (its history goes with it) and tells it; no
    // on_unlink here.
    void unlink(ovra_addr_t _proxy_addr);
    // Ends every link and tells each proxy; no on_unlink here.
    void unlink_all_proxy();
    // Whether on_sync runs for each update; updates are recorded either way.
    void set_sync(bool _use_on_sync);
    // Most updates kept in each proxy's history (default 1).
    void set_history_size(size_t _history_size);
    // The `_size` newest updates of that proxy, newest first: empty when it
    // is not linked, null when the stub is not started.
    letter_case_t see_history(ovra_addr_t _proxy_addr, size_t _size);
    // Copies the newest update of that proxy: `*_size_` is the capacity on
    // entry and the size copied when the update is smaller.
    // OVRA_ERR_IS_NOT_CREATED_, OVRA_ERR_EMPTY_HISTORY_, or
    // OVRA_ERR_BOUNDOUT_BUFFER_ for a null buffer with a capacity above 0.
    ovra_err_t read(ovra_addr_t _proxy_addr, void* _data_, pksize_t* _size_);

private:
    // One update from a linked proxy.
    virtual void on_sync(ovra_addr_t _proxy_addr, Sync_model _sync_model, double _elapsed_time, double _limit,
                         const void* _buffer_, pksize_t _size);
    virtual ovra_err_t on_link(ovra_addr_t _proxy_addr, double _packet_live_time, double _packet_limit_time);
    virtual void on_unlink(ovra_addr_t _proxy_addr, ovra_err_t _err);

    _ovra_object_command* _mp;
    friend class _ovra_object_command;
};

}  // namespace Ovra35
