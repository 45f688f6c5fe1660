// Requests that a proxy sends and whose single reply it collects later: the
// promise handed to the application, the error promise, the issuing and the
// collecting steps shared by the call, signal and link operations.
//
// Ownership: the promise owns its return record, and the record owns any
// reply stored in it. While a request is outstanding the processor's return
// table holds a plain pointer to the record; the collecting operation removes
// that entry before it frees the record, so a reply matched on a relay thread
// never finds a freed record.
//
// Locks: the processor lock (read) is held while issuing, and while
// collecting except during the wait; the record's event_mutex is held only
// for the wait and never together with the return table's mutex.
#pragma once

#include "../../Memory/ovra_memory.h"
#include "../../Ovra_processor/return_record.h"

namespace Ovra35 {

class _ovra_proxy_object;

// What the issuing step sends.
struct struct_request_args {
    msg_t type;
    msg_code_t code;
    const void* data;  // payload, or null
    pksize_t size;     // payload size; ignored when data is null
    double limit;      // seconds
};

// Optional extra refusal of a kind (a link kind already linked), tested under
// the processor lock after the live state: 0 to go on, else the error code.
using request_refusal_t = ovra_err_t (*)(void* context);

// Reads what the kind needs from a stored reply, under the processor lock
// (read). Gets the reply header's error and returns the operation's result.
using reply_reader_t = ovra_err_t (*)(void* context, Token reply, ovra_err_t error);

// An error promise: carries only `err`.
return_promise_t make_error_promise(ovra_err_t err);

// Builds, registers and sends a request; every failure is an error promise.
return_promise_t issue_request(_ovra_proxy_object* proxy, const struct_request_args& args,
                               request_refusal_t refusal = nullptr, void* refusal_context = nullptr);

// Waits for the reply of `promise` within its limit and frees the promise.
// `reader` (may be null) sees a stored reply before it is released. `time`
// (may be null) receives the round-trip time on a reply and on a time-out.
ovra_err_t collect_request(_ovra_proxy_object* proxy, return_promise_t promise, double* time,
                           reply_reader_t reader = nullptr, void* reader_context = nullptr);

}  // namespace Ovra35
