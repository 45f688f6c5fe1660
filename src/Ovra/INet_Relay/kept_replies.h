// The replies a stub side keeps until the proxy side acknowledges them,
// shared by both relays.
//
// A stub side keeps each call reply and signal reply it sends (one more
// reference to its header block) from the moment its bytes may start to
// leave; the proxy side acknowledges every such reply as soon as its header
// is in, in wire order, so each acknowledgement releases the oldest kept
// reply. A connection that ends, however it ends, gives its kept replies
// back to the core as their cancels: none of them is known to have reached
// its proxy. A reply still in the send queue is the queue's to report: it
// is reported once, by the queue or as kept, never by both.
//
// Ordering: replies are kept in the order their bytes go out, so a send
// path keeps a reply before its first byte can leave and, when that byte
// did not go out after all, forgets it again (the newest keeps) before it
// keeps anything else.
//
// Memory: the kept replies' header blocks are held for a peer as long as
// it does not acknowledge them, and a peer that never reads acknowledges
// none: every reply its system took stays kept. held_bytes gives their
// memory, which the send queue's bound counts with the queued messages
// (Send_queue_bytes::refuses).
//
// Lock: the object's own, taken for the list operation only; it comes after
// the connection's send queue lock and before the message memory's lock.
// Nothing is released under it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "../Memory/ovra_memory.h"
#include "../typedef.h"

namespace Ovra35 {

class Kept_replies {
public:
    using list_t = std::deque<Token>;

    Kept_replies() = default;
    Kept_replies(const Kept_replies&) = delete;
    Kept_replies& operator=(const Kept_replies&) = delete;
    // Releases whatever is still kept.
    ~Kept_replies() { release_all(); }

    // The kinds a stub side keeps: call and signal replies.
    static bool is_kept_kind(const Packet* p);

    // Keeps one more reference to the reply's header block, as the newest.
    void keep(const Token& reply);

    // Forgets the count newest keeps: their sends did not start.
    void forget_newest(std::size_t count);

    // An acknowledgement arrived: the oldest kept reply is released.
    // Nothing when none is kept (a peer that acknowledges too much).
    void release_oldest();

    // Takes out every kept reply, oldest first.
    list_t take_all();

    // Takes out the kept replies whose header block is not among those of
    // queued (a send queue; empty tokens are skipped); the others stay, in
    // their order.
    list_t take_not_in(const std::deque<Token>& queued);

    // Releases the keeps of the replies that are still in queued (a send
    // queue that reports them itself); the others stay, in their order.
    void release_queued(const std::deque<Token>& queued);

    void release_all();

    std::size_t size();

    // The memory the kept header blocks hold (get_held_size). Read without
    // the lock: exact once the changes under way are done.
    std::uint64_t held_bytes() const { return held_.load(std::memory_order_relaxed); }

    // Shows f the header of every kept reply, oldest first, under the lock:
    // f only looks (it takes no lock and releases nothing).
    template <class F>
    void visit(F f) {
        std::lock_guard<std::mutex> lock(lock_);
        for (const Token& t : kept_) f(static_cast<const Packet*>(t.get_header_packet()));
    }

private:
    // The list's sum changed with it, under the lock.
    void count_in_locked(const Token& t);
    void count_out_locked(const Token& t);
    // Takes out the keeps of the replies in queued (take_queued) or of those
    // not in it; the others stay, in their order.
    list_t split(const std::deque<Token>& queued, bool take_queued);

    std::mutex lock_;
    list_t kept_;
    std::atomic<std::uint64_t> held_{0};
};

}  // namespace Ovra35
