// A serial queue: the messages of the addresses that use it are delivered
// one at a time, in the order they left the input pipe.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <queue>

#include "../Memory/ovra_memory.h"
#include "../inbox.h"
#include "processor_adapter.h"

namespace Ovra35 {

// One waiting message. The target is kept as its registry key and the object
// seen when the message was queued; it is looked up again when the message's
// turn comes, so an object that left the registry meanwhile is not called.
struct struct_qtoken {
    void* object_ = nullptr;
    bool to_stub = false;
    port_t port = 0;        // stub registry key
    ovra_addr_t addr;       // proxy registry key
    ovra_addr_t source;     // the sender (its entries are counted against the source limit)
    Token token;            // the queue's own reference
    Inbox_credit credit;    // the message's charge on its connection, while it waits here
    // In place of a message (token and credit empty): work its target queued
    // behind the messages before it (the end of a link).
    std::unique_ptr<Queued_work> work;
};

// The kinds a serial queue refuses at its limits: requests, which are
// answered with OVRA_ERR_BUSY_, and the unreliable kinds, which may be
// lost. Every other kind (connection notices, unlink notices, events,
// reliable updates, cancels) has no answer that would tell its sender, so
// it is never refused.
constexpr bool is_refusable_at_serial_limit(msg_t type) {
    return is_request_kind(type) || type == msg_t::broadcast || type == msg_t::command_udp ||
           type == msg_t::information_udp;
}

// How many messages a serial queue holds: in all, and from any one sender.
// One sender that floods an address cannot push the other senders' requests
// behind more than source_limit of its own; a request that passes a limit
// is answered with OVRA_ERR_BUSY_ (see is_refusable_at_serial_limit for
// the kinds that are never refused).
struct Serial_queue_limits {
    std::size_t total = 256;
    std::size_t source = 32;
};

// m_lock guards the queue, m_run and m_ref. m_ref counts the
// addresses in the processor's map that use the queue; a queue whose m_ref
// falls to 0 is deleted at once when no worker drains it, else by its
// drainer when it is done.
class class_thread_qbuffer : public std::queue<struct_qtoken, std::deque<struct_qtoken>> {
public:
    std::mutex m_lock;
    bool m_run = false;
    int m_ref = 0;

    // Appends the entry, with the message's credit, unless a limit is
    // reached (the caller holds m_lock); a refused entry leaves the credit
    // with the caller.
    bool admit(struct_qtoken&& entry, const Serial_queue_limits& limits, bool exempt, Inbox_credit& credit) {
        if (!exempt && (size() >= limits.total || waiting_from(entry.source, limits.source) >= limits.source))
            return false;
        entry.credit = std::move(credit);
        push(std::move(entry));
        return true;
    }
    // Takes the front entry out (the caller holds m_lock).
    struct_qtoken take() {
        struct_qtoken entry = std::move(front());
        pop();
        return entry;
    }

private:
    // The entries of `source` waiting, counted up to `limit`. A sender can
    // only have `limit` of them in a queue at least that long, so the usual
    // short queue is not walked, and nothing is allocated per message.
    std::size_t waiting_from(ovra_addr_t source, std::size_t limit) const {
        if (size() < limit) return 0;
        std::size_t n = 0;
        for (auto it = c.begin(); it != c.end() && n < limit; ++it) n += it->source == source ? 1 : 0;
        return n;
    }
};

}  // namespace Ovra35
