// Resource bounds that both relays hold against peers that are broken or
// hostile, and the helpers that apply them to messages. They are not read
// from the configuration file, whose keys stay as they are; each has a
// default here and a setter for tests and embedding programs. A setter
// takes effect for the checks made after it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "../Memory/ovra_memory.h"
#include "../message_size.h"
#include "../send_queue_limit.h"
#include "../typedef.h"

namespace Ovra35 {

// The largest payload a message may carry: get_max_message_size
// (message_size.h).

// The message memory a connection's send queue may hold:
// get_send_queue_limit (send_queue_limit.h).

// How long a connection this side is ending waits for its peer to take
// what is queued and close (seconds), counted from the moment its end was
// queued behind its messages or from the last send since that moved bytes:
// a peer still taking a large transfer, however slowly, is not cut while it
// moves.
constexpr double c_default_closing_limit = 10.0;
double get_closing_limit();
void set_closing_limit(double seconds);

// Silence after which the tick counts a connection as idle (dropped when
// the configuration asks for it) and a connect attempt or a send as stuck
// (seconds). Both relays hold the same limit, so that neither drops a peer
// of the other platform sooner than that peer would drop it.
constexpr double c_default_session_limit = 8888.0;
double get_session_limit();
void set_session_limit(double seconds);

// However steadily its peer reads, a closing connection ends this many
// closing limits after its end was queued (60 s by default): a peer that
// takes a few bytes now and then must not hold the record, its queued
// messages (up to the send queue's bound) and its socket for ever. At the
// default a 64 MiB reply read at 1.1 MiB/s or more still leaves within it.
constexpr int c_closing_cap_in_limits = 6;

// A closing connection whose end was queued at `ending` and whose sends
// last moved bytes at `moved` has waited too long at `now`: its peer has
// taken nothing for the closing limit, or the cap has passed.
bool closing_expired(qs_clock_t ending, qs_clock_t moved, qs_clock_t now);

// The same rule with its two limits given (seconds): nothing moved for
// `quiet`, or `cap` has passed since `ending`. (Inline: finalize applies it
// with limits of its own in the library entry, which the core's tests link
// without the relay.)
inline bool closing_expired(qs_clock_t ending, qs_clock_t moved, qs_clock_t now, double quiet, double cap) {
    using std::chrono::duration;
    using std::chrono::duration_cast;
    return moved + duration_cast<qs_clock_t::duration>(duration<double>(quiet)) < now ||
           ending + duration_cast<qs_clock_t::duration>(duration<double>(cap)) < now;
}

// Finalize's limits (seconds). finalize waits in two steps on one budget
// (Finalize_budget): while the relay still runs, for the connections' queued
// messages to leave; then, with the relay stopped and each sending half
// shut, for the peers to take what the sockets still hold and end their
// streams. Progress is what a peer does with what this side sends (a queue
// or a socket's unsent bytes shrinking) and its end of stream, never bytes
// it sends: a live peer whose handlers are stuck still sends a heartbeat
// every second (the relay tick) and must not hold the program's end.
//
// The quiet limit covers a peer that reads: its relay takes bytes from its
// socket whenever they arrive, well within a second even on a loaded
// machine (a paused inbox resumes as soon as a worker takes a message), and
// answers the end of this side's stream with its own at once. A peer that
// takes nothing (frozen, or stuck with its inbox full) holds finalize this
// long, once for both steps. The cap is the closing state's at the default
// limit: a peer that reads steadily, however slowly, is given as long as a
// closing connection is, in both steps together.
constexpr double c_finalize_quiet_limit = 1.0;
constexpr double c_finalize_cap = c_closing_cap_in_limits * c_default_closing_limit;

// What finalize's waits have spent of their budget: the time finalize
// began, and the last progress of a peer.
class Finalize_budget {
public:
    explicit Finalize_budget(qs_clock_t start) : start_(start), progress_(start) {}

    // A peer took bytes, or ended its stream, at `when`.
    void note_progress(qs_clock_t when) {
        if (progress_ < when) progress_ = when;
    }
    // No peer has progressed for the quiet limit, or the cap has passed.
    bool spent(qs_clock_t now) const {
        return closing_expired(start_, progress_, now, c_finalize_quiet_limit, c_finalize_cap);
    }

private:
    qs_clock_t start_;
    qs_clock_t progress_;
};

// A payload of up to this many bytes gets its whole block when its header
// is in. A larger one starts with a block of this size that doubles as the
// bytes arrive, so that a header alone reserves little.
constexpr std::size_t c_payload_first_block = std::size_t{1} << 20;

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
//
// Control messages (heartbeats and the acknowledgements of replies, a header
// block each) count apart from the others and against a bound of their own
// size: a queue takes one message larger than the bound when it finds
// itself within it, and the acknowledgements the peer is owed meanwhile
// must not end the connection; a peer that streams replies and never reads
// their acknowledgements still passes their bound. The end marker counts
// nothing and is never refused.
class Send_queue_bytes {
public:
    // True when the token finds its kind's count past the bound. `kept`:
    // the memory of the connection's kept replies (Kept_replies::held_bytes),
    // which counts with the messages.
    bool refuses(const Token& token, std::uint64_t kept) const;
    void add(const Token& token) {
        count_of(token) += held_bytes(token);
        note_messages();
    }
    void remove(const Token& token) {
        count_of(token) -= held_bytes(token);
        note_messages();
    }
    void clear() {
        messages_ = control_ = 0;
        note_messages();
    }

    // The queue holds messages other than control messages (queued or being
    // sent). Read without the queue's lock: finalize asks it of every
    // connection (get_tcp_send_backlog) without taking their locks.
    bool holds_messages() const { return holds_messages_.load(std::memory_order_relaxed); }

private:
    static std::uint64_t held_bytes(const Token& token);
    std::uint64_t& count_of(const Token& token);
    void note_messages() { holds_messages_.store(messages_ != 0, std::memory_order_relaxed); }

    std::uint64_t messages_ = 0;
    std::uint64_t control_ = 0;
    std::atomic<bool> holds_messages_{false};
};

// The first block of a payload of size bytes: all of it when it is small,
// else c_payload_first_block. False when no block can be had.
bool begin_payload(Token& t, pksize_t size);

// The payload block is full but the payload is not: a block twice the size
// (at most the payload's) takes over what has arrived. False when it
// cannot be had.
bool grow_payload(Token& t, pksize_t size);

}  // namespace Ovra35
