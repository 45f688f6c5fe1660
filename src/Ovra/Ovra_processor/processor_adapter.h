// The processor's entry points into the objects it routes to.
//
// The registries of the processor hold plain pointers to these interfaces;
// the SDK's hidden stub and proxy objects implement them (tests register
// objects of their own). The processor never deletes a registered object.
//
// Calls the processor makes:
//   adapter_stub / adapter_proxy (Token token)
//       from a worker thread, holding the processor lock (mutex_01) for
//       reading. The token is borrowed: the processor releases its reference
//       after the call; whoever keeps the token longer adds a reference
//       first. The envelope has just been charged with its waiting time:
//       packet_limit_time holds the time left, packet_live_time the age, both
//       also written into the header. The adapter may release the read lock
//       around application callbacks (Processor_read_release) and must hold
//       it again when it returns. Exceptions that leave it are caught and the
//       message is dropped.
//   destroy_force ()
//       completes a stop that was deferred with Ovra_processor::defer_stop,
//       on the worker that routed the message during which the stop was asked
//       for, after that message, holding the processor lock for writing.
//
// The processor calls an object only while it is registered (create_stub /
// create_proxy to destroy_stub / destroy_proxy) or while its deferred stop is
// pending; messages that wait in a serial queue are routed again through the
// registry when their turn comes, so an object that has left the registry
// meanwhile is never called.
#pragma once

#include "../Memory/ovra_memory.h"

namespace Ovra35 {

class Stub_adapter {
public:
    virtual void adapter_stub(Token token) = 0;
    virtual void destroy_force() = 0;

protected:
    virtual ~Stub_adapter() = default;
};

class Proxy_adapter {
public:
    virtual void adapter_proxy(Token token) = 0;
    virtual void destroy_force() = 0;

protected:
    virtual ~Proxy_adapter() = default;
};

}  // namespace Ovra35
