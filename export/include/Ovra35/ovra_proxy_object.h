// Base class of every proxy: the client side of a remote object, started on
// the address of one stub. An application class derives from it, and
// virtually through the proxy kind classes, which share one proxy.
#pragma once

#include "ovra_error.h"
#include "ovra_typedef.h"

namespace Ovra35 {

class _ovra_proxy_object;

class OVRA35_API ovra_proxy_object {
public:
    ovra_proxy_object();
    // Stops the proxy when it is started (waiting for callbacks of it that
    // run on other threads) and frees its implementation.
    virtual ~ovra_proxy_object();
    ovra_proxy_object& operator=(const ovra_proxy_object&) = delete;

    // Registers the proxy for `stub_addr` and starts connecting to it.
    // One proxy per stub address in a process: while one is started on it,
    // another proxy object, whatever its kinds, fails with
    // OVRA_ERR_ALREADY_USED_ADDR_. To reach several interfaces of a stub,
    // give the one proxy several kinds: a class derived from several kind
    // classes, or kinds attached to the started proxy (their constructors
    // that take it).
    ovra_err_t start(ovra_addr_t stub_addr);
    ovra_err_t stop();
    bool is_started();
    // True while the TCP connection to the stub is established.
    bool is_connected();
    // While connected: the proxy's own address (as the stub sees it) and the
    // stub's; otherwise OVRA_ERR_OBJECT_IS_NOT_EXIST_ and nothing written.
    ovra_err_t get_address(ovra_addr_t* proxy_addr, ovra_addr_t* stub_addr);

protected:
    // Shares the implementation of `other` (attached kinds only).
    ovra_proxy_object(const ovra_proxy_object& other);

    // The implementation an attached kind joins.
    static _ovra_proxy_object* implementation_of(const ovra_proxy_object& object) { return object._pp; }
    // Called by the destructor of an attached kind: stops the proxy of `owner`
    // and, when this copy shares it, gives the share up, so that the base's
    // own destructor neither stops nor frees it.
    void release_attached_kind(_ovra_proxy_object* owner);

    // The connection to the stub was established (again) / lost. Called on a
    // worker thread without the processor lock.
    virtual void on_connect();
    virtual void on_disconnect();

    _ovra_proxy_object* _pp;

    friend class _ovra_proxy_object;
};

}  // namespace Ovra35
