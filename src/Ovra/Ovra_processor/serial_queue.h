// A serial queue: the messages of the addresses that use it are delivered
// one at a time, in the order they left the input pipe.
#pragma once

#include <deque>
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
    Token token;            // the queue's own reference
};

// m_lock guards the queue, m_run and m_ref. m_ref counts the addresses in the
// processor's map that use the queue; a queue whose m_ref falls to 0 is
// deleted at once when no worker drains it, else by its drainer when it is
// done.
class class_thread_qbuffer : public std::queue<struct_qtoken, std::deque<struct_qtoken>> {
public:
    std::mutex m_lock;
    bool m_run = false;
    int m_ref = 0;
};

}  // namespace Ovra35
