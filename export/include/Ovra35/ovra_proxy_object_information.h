// Proxy information interface. Built integrated (the class is a base of the
// application's proxy class) or attached to an existing proxy object.
#pragma once

#include "ovra_proxy_object.h"
#include "ovra_sync_model.h"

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
