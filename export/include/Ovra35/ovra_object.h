// Base class of every stub: the server side of a remote object. An
// application class derives from it, and virtually through the stub kind
// classes (ovra_object_call, ovra_object_event, ...), which all share one
// ovra_object base and so one stub.
#pragma once

#include "ovra_error.h"
#include "ovra_typedef.h"

namespace Ovra35 {

class _ovra_object;

class OVRA35_API ovra_object {
public:
    ovra_object();
    // Stops the stub when it is started (waiting for callbacks of it that
    // run on other threads) and frees its implementation. Must not run inside
    // one of the stub's own callbacks.
    virtual ~ovra_object();
    ovra_object& operator=(const ovra_object&) = delete;

    // Registers the stub under `name` (null: unnamed, not announced) and the
    // port *port; with *port 0 the system chooses it and it is written back.
    // The name is announced with its first 21 characters only: other
    // processes find a longer name by those 21 characters (get_address), not
    // by the whole, and names that agree in them cannot be told apart.
    // OVRA_ERR_ALREADY_USED_NAME_ when a stub of this process has the name,
    // OVRA_ERR_ALREADY_USED_ADDR_ when one has the port, the system's error
    // number when the port cannot be opened.
    ovra_err_t start(const char* name, port_t* port);
#if !defined(_WIN32)
    // As start, with the port's low 16 bits passed by value; the chosen port
    // is not reported.
    ovra_err_t start_for_python(const char* name, int port);
#endif
    // Stops the stub. Inside a callback the stop takes effect for is_started
    // at once and is completed after the current message.
    ovra_err_t stop();
    bool is_started();

protected:
    // A copy shares the implementation of `other`. Only the attached kind
    // constructors use it (the kind gives its share up before destruction),
    // so it is not offered to applications in general.
    ovra_object(const ovra_object& other);

    // The implementation an attached kind joins.
    static _ovra_object* implementation_of(const ovra_object& object) { return object._op; }
    // Called by the destructor of an attached kind: stops the stub of `owner`
    // and, when this copy shares it, gives the share up, so that the base's
    // own destructor neither stops nor frees it.
    void release_attached_kind(_ovra_object* owner);

    // A proxy's TCP connection to this stub was established / lost. Called on
    // a worker thread without the processor lock. on_disconnect comes after
    // the callbacks of every event, command and information message that
    // connection delivered and after every on_unlink of it; calls and
    // signals of that proxy may still be running or queued (a call's reply
    // then goes nowhere, and on_call_cancel tells of it).
    virtual void on_connect(ovra_addr_t proxy_addr);
    virtual void on_disconnect(ovra_addr_t proxy_addr);

    _ovra_object* _op;

    friend class _ovra_object;
};

}  // namespace Ovra35
