// Messages the relays of both platforms hand to the core: connection events,
// the error copies of messages that could not be sent, and the collecting of
// such messages under relay locks for delivery once the locks are released.
#pragma once

#include <memory>
#include <vector>

#include "../Memory/ovra_memory.h"
#include "../connection_event.h"
#include "../inbox.h"
#include "../struct.h"
#include "../typedef.h"

namespace Ovra35 {

// The core's receive function, given to initialize_inet (each relay
// defines it).
extern send_sdk_t send_sdk__;

// Messages collected under relay locks and handed to the core afterwards, in
// the order they were added. What the core refuses is released.
class Core_mail {
public:
    Core_mail() = default;
    Core_mail(const Core_mail&) = delete;
    Core_mail& operator=(const Core_mail&) = delete;
    ~Core_mail() { deliver(); }
    void add(Token token) { items_.push_back(Item{token, 0, false, nullptr, 0}); }
    // A message about a connection (its loss notice): it reaches the core
    // behind the messages of that connection that wait there.
    void add(Token token, std::shared_ptr<Inbox> from) { items_.push_back(Item{token, 0, false, std::move(from), 0}); }
    // A message that could not be sent or was not acknowledged: at delivery
    // its error copy (make_error_copy) goes to the core, if its kind has
    // one, and the original is released. The copy is made outside the locks.
    // gate_port: see make_error_copy. from: the inbox of the connection it
    // was to leave by; the copy goes with it, so that a full pipe makes it
    // wait there rather than turns it away (a stub hears of every reply its
    // relay gave up on), behind what that connection handed in before.
    void add_failed(Token original, ovra_err_t error, port_t gate_port = 0, std::shared_ptr<Inbox> from = nullptr);
    void deliver();
    // Releases everything collected (finalize: the core is gone).
    void discard();

private:
    struct Item {
        Token token;
        ovra_err_t error;
        bool failed;
        std::shared_ptr<Inbox> from;
        port_t gate_port;
    };
    std::vector<Item> items_;
};

// Hands one message to the core, with the inbox of the connection it came
// over (if any); releases it when the core refuses it (or when there is no
// core).
void deliver_to_core(Token token, Inbox* from = nullptr);

// A header-only copy of a message's envelope after the backward error switch
// with error; empty when the switch does not apply to its kind. A stub
// side's reply that failed comes back as its cancel for the local stub: it
// carries the connection's gate port as the stub side's connection events
// do (the proxy's TCP port, gate_port), so that the core routes it to the
// stub rather than look for a proxy; 0 leaves the copy's own.
Token make_error_copy(const Packet* original, ovra_err_t error, port_t gate_port = 0);

}  // namespace Ovra35
