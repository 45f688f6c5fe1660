// The common part of every hidden stub kind object: the stub whose kind table
// holds it, its interface code and how it belongs to the stub.
//
// A hidden kind class derives from it, adds `mp` (its public kind object, the
// target of its callbacks) and its own fields, enters itself in its table in
// its constructor (_op->add_<kind>(code, this)) and leaves it in its
// destructor (_op->del_<kind>(code, this)).
//
// The public kind class derives virtually from ovra_object and builds its
// hidden object in both constructors:
//   integrated: _mp(new _ovra_object_K(_op, this, code, c_integrated_interface))
//   attached:   ovra_object(object),
//               _mp(new _ovra_object_K(implementation_of(object), this, code, c_each_interface))
// and its destructor is
//   if (_mp->b_interface == c_each_interface) release_attached_kind(_mp->_op);
//   delete _mp;
// An attached kind is counted on the stub's lifecycle while its hidden
// object exists, so that the stub's destruction before it ends the program
// (object_lifecycle.h) rather than freeing the stub under it.
// The stub's dispatch (_ovra_object_dispatch.cpp) calls the kind's adapter
// operations with the processor read lock held by the worker's
// Dispatch_lock, which it passes on, and with its running entry marked as
// inside the kind (object_lifecycle.h), so that removing the kind, stopping
// or destroying the stub waits for the call. A kind releases the lock around
// each application callback, and around anything that may wait, through it:
//   lock.unlocked([&] { mp->on_call(...); });
// after which whatever it read under the lock may have changed (the stub may
// be stopped, the kind taken out of its table), while the kind and the stub
// themselves stay alive until its adapter operation returns.
#pragma once

#include "../Common/ovra_interface_kind.h"
#include "../Common/ovra_sdk_lock.h"
#include "_ovra_object.h"

namespace Ovra35 {

class _ovra_method {
public:
    _ovra_method(_ovra_object* op, msg_code_t code_, const interface_kind_t& kind)
        : _op(op), code(code_), b_interface(kind) {
        if (b_interface == c_each_interface) _op->life().attach_kind();
    }
    ~_ovra_method() {
        if (b_interface == c_each_interface) _op->life().detach_kind();
    }

    _ovra_object* const _op;
    const msg_code_t code;
    const interface_kind_t b_interface;
};

}  // namespace Ovra35
