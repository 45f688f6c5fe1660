// Proxy command interface. Built integrated (the class is a base of the
// application's proxy class) or attached to an existing proxy object.
#pragma once

#include "ovra_proxy_object.h"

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
