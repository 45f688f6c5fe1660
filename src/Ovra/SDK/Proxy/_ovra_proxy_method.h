// The common part of every hidden proxy kind object: the proxy whose kind
// table holds it, its interface code and how it belongs to the proxy.
//
// A hidden kind class derives from it, adds `mp` (its public kind object) and
// its own fields, enters itself in its table in its constructor
// (_pp->add_<kind>(code, this)) and leaves it in its destructor
// (_pp->del_<kind>(code, this)). An attached kind is counted on the proxy's
// lifecycle while it exists, as on the stub side (_ovra_method.h).
#pragma once

#include "../Common/ovra_interface_kind.h"
#include "../Common/ovra_sdk_lock.h"
#include "_ovra_proxy_object.h"

namespace Ovra35 {

class _ovra_proxy_method {
public:
    _ovra_proxy_method(_ovra_proxy_object* pp, msg_code_t code_, const interface_kind_t& kind)
        : _pp(pp), code(code_), b_interface(kind) {
        if (b_interface == c_each_interface) _pp->life().attach_kind();
    }
    ~_ovra_proxy_method() {
        if (b_interface == c_each_interface) _pp->life().detach_kind();
    }

    _ovra_proxy_object* const _pp;
    const msg_code_t code;
    const interface_kind_t b_interface;
};

}  // namespace Ovra35
