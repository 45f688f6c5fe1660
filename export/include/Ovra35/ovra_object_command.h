// Stub command interface. Built integrated (the class is a base of the
// application's stub class) or attached to an existing stub object.
#pragma once

#include "ovra_object.h"
#include "ovra_sync_model.h"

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
