// What a connection's send queue takes, on either relay: a message the send
// functions can frame (is_sendable), counted against the send queue's bound
// (Send_queue_bytes; the bound is get_send_queue_limit, send_queue_limit.h).
#pragma once

#include <atomic>
#include <cstdint>

#include "../Memory/ovra_memory.h"
#include "../send_queue_limit.h"
#include "largest_queued.h"

namespace Ovra35 {

// A message the send functions can frame: it has a header, and a payload
// that its data block holds (one announced larger than the block would be
// read past its end) and that is not above the maximum message size (the
// peer would end the connection).
bool is_sendable(const Token& token);

// What a connection's send queue holds against the bound (kept under the
// queue's lock): the memory of its messages' blocks, header block and data
// block each (get_held_size), whatever part of them goes onto the wire. A
// message's count is taken when it is queued and given back when it leaves;
// a block's size never changes meanwhile. A block shared with other queues
// (an event's payload, the heartbeat's header) counts in each of them: each
// holds it for as long as it is queued there. The replies a stub side keeps
// for their acknowledgements count with the messages (refuses' `kept`): a
// peer that reads nothing acknowledges nothing. (A reply being written is
// both queued and kept for that while.) Senders put a message in blocks
// close to its size, so that the bound holds about as many messages as
// their bytes would fill: a call reply leaves in a block of its own size
// (the call stub), an acknowledgement or a cancel in a header block alone.
// The bound leaves the largest message queued out (send_queue_limit.h says
// why), whether it is being written, waits behind another, or is in a send
// posted to the system: each stays queued, and counted, until its last byte
// has gone.
//
// Control messages (heartbeats and the acknowledgements of replies, a header
// block each) count apart from the others and against a bound of their own
// size: a queue takes one message larger than the bound when it finds
// itself within it, and the acknowledgements the peer is owed meanwhile
// must not end the connection; a peer that streams replies and never reads
// their acknowledgements still passes their bound. The end marker counts
// nothing and is never refused.
//
// Messages join the queue at its back and leave from its front, in order
// (add and remove follow them): the largest is kept as they come and go
// (Largest_queued).
class Send_queue_bytes {
public:
    // True when the token finds its kind's count past the bound: the control
    // messages queued, or the others besides the largest of them. `kept`:
    // the memory of the connection's kept replies (Kept_replies::held_bytes),
    // which counts with the messages.
    bool refuses(const Token& token, std::uint64_t kept) const;
    void add(const Token& token);
    void remove(const Token& token);
    void clear() {
        messages_ = control_ = 0;
        largest_.clear();
        note_messages();
    }

    // The queue holds messages other than control messages (queued or being
    // sent). Read without the queue's lock: finalize asks it of every
    // connection (get_tcp_send_backlog) without taking their locks.
    bool holds_messages() const { return holds_messages_.load(std::memory_order_relaxed); }

private:
    static std::uint64_t held_bytes(const Token& token);
    void note_messages() { holds_messages_.store(messages_ != 0, std::memory_order_relaxed); }

    std::uint64_t messages_ = 0;
    Largest_queued largest_;  // of the messages counted in messages_
    std::uint64_t control_ = 0;
    std::atomic<bool> holds_messages_{false};
};

}  // namespace Ovra35
