// A serial queue: the messages of the addresses that use it are delivered
// one at a time, in the order they left the input pipe.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <queue>

#include "../Memory/ovra_memory.h"

namespace Ovra35 {

// One waiting message. The target is kept as its registry key and the object
// seen when the message was queued; it is looked up again when the message's
// turn comes, so an object that left the registry meanwhile is not called.
struct struct_qtoken {
    void* object_ = nullptr;
    bool to_stub = false;
    port_t port = 0;        // stub registry key
    ovra_addr_t addr;       // proxy registry key
    ovra_addr_t source;     // the sender (its entries are counted in m_sources)
    Token token;            // the queue's own reference
};

// How many messages a serial queue holds: in all, and from any one sender.
// One sender that floods an address cannot push the other senders' messages
// behind more than source_limit of its own; what passes a limit is refused
// with OVRA_ERR_BUSY_, as the input pipe refuses.
struct Serial_queue_limits {
    std::size_t total = 256;
    std::size_t source = 32;
};

// m_lock guards the queue, m_run, m_ref and m_sources. m_ref counts the
// addresses in the processor's map that use the queue; a queue whose m_ref
// falls to 0 is deleted at once when no worker drains it, else by its
// drainer when it is done.
class class_thread_qbuffer : public std::queue<struct_qtoken, std::deque<struct_qtoken>> {
public:
    std::mutex m_lock;
    bool m_run = false;
    int m_ref = 0;
    std::map<ovra_addr_t, std::size_t> m_sources;  // entries waiting, by sender

    // Appends the entry unless a limit is reached (the caller holds m_lock).
    bool admit(const struct_qtoken& entry, const Serial_queue_limits& limits, bool exempt) {
        std::size_t& from_source = m_sources[entry.source];
        if (!exempt && (size() >= limits.total || from_source >= limits.source)) {
            if (from_source == 0) m_sources.erase(entry.source);
            return false;
        }
        push(entry);
        ++from_source;
        return true;
    }
    // Takes the front entry out (the caller holds m_lock).
    struct_qtoken take() {
        struct_qtoken entry = front();
        pop();
        auto it = m_sources.find(entry.source);
        if (it != m_sources.end() && --it->second == 0) m_sources.erase(it);
        return entry;
    }
};

}  // namespace Ovra35
