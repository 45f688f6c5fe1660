// What one TCP connection has handed the processor: the count of its
// messages that the processor still holds, and the messages that wait for
// room in the input pipe.
//
// A connection's messages are never refused for want of room: a message
// that finds the pipe full waits in its connection's inbox, in arrival
// order, until the workers make room (Admission). What a connection may
// have the processor hold (waiting, in the pipe, or in a serial queue) is
// bounded in bytes; past the bound the relay stops reading the connection,
// so that TCP pushes back on the sender, and the inbox asks the relay to
// read again as soon as the workers have taken a little off
// (c_inbox_resume_room): a peer whose messages are handled steadily sees
// its bytes taken steadily too, not in bursts seconds apart.
//
// Replies never wait here (they go to the return table on the relay's
// thread), but on the wire they come behind the messages that do. The
// workers that would take those messages off may themselves be waiting,
// in a callback, for such a reply. So a connection that carries replies to
// this process (a proxy side's) is read on past the bound while a caller
// awaits a reply from its stub, up to a hard cap: everything read is still
// charged here, so the cap (plus two messages) bounds what it holds. Past
// the cap a connection over which a reply is awaited is ended (its callers
// learn of the loss at once) rather than held with the reply behind what
// it holds; one over which none is awaited is held. A request sent over a
// held connection has it read again (resume_for_reply), so that its reply
// is read when it comes, or the connection ends if it is past the cap.
//
// Ownership: the relay's connection record holds the inbox for as long as
// the connection lives (a proxy's connection made again holds the inbox of
// the one it replaces), and every message counted against it holds it too
// (Inbox_credit), so an inbox outlives its record while its messages are
// still on their way.
//
// Lock order: the admission's lock (waiting_, in_ring_), then an inbox's
// lock_, then what the relay's resume_reading takes (a connection's send
// lock). The relay detaches an inbox with no lock of its own held but its
// table locks, and a sender resumes one with at most a table lock held.
// Whether a reply is awaited is asked with no lock held (neither the
// inbox's nor the relay's): the core answers under its return table's
// locks, under which it calls nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "Memory/ovra_memory.h"

namespace Ovra35 {

// The bytes a connection's messages may hold in the processor before its
// relay stops reading it. Large enough that only a pathological backlog
// reaches it.
constexpr std::uint64_t c_default_inbox_limit = std::uint64_t{16} << 20;  // 16 MiB
std::uint64_t get_inbox_limit();
void set_inbox_limit(std::uint64_t bytes);

// What the workers take off a paused connection before its relay reads it
// again (half the bound, for a bound below twice this). A peer that ends
// its process waits for this side while it takes bytes, and tells it from
// one that takes nothing only by the steps in which it does
// (finalize_budget.h): a step comes as soon as the workers have taken a
// message or so off, not once they have taken half the bound (8 MiB, 6 s
// of 64 KiB messages for handlers of 400 ms on eight workers). A step costs
// a resume (a system call, a wake-up and a receive step of the relay),
// nothing next to the 64 KiB it lets in; without the room a connection held
// at the bound would be resumed for each small message the workers take
// (the completion-port relay reads a message at a time; the epoll relay's
// receive step reads 32 KiB ahead anyway). A smaller room would show the
// peer nothing sooner: its system lets more in only once a segment of its
// receive buffer is free (64 KiB on loopback), and at least 1/16 of it
// (Linux).
constexpr std::uint64_t c_inbox_resume_room = std::uint64_t{64} << 10;  // 64 KiB

// What both sockets of a connection may hold, ours to receive and the
// peer's to send: Linux grows a receive buffer up to the maximum of
// net.ipv4.tcp_rmem, 32 MiB on current kernels (6 MiB on older ones), and a
// send buffer up to that of net.ipv4.tcp_wmem, 4 MiB.
constexpr std::uint64_t c_socket_buffers = std::uint64_t{36} << 20;  // 36 MiB

// The cap: the bytes past which a connection is not read on for an awaited
// reply. It is what may stand in front of the reply when its request goes
// out over a connection held at the bound: what this side holds (the
// bound), the peer's send queue up to its bound beside its largest message
// (get_send_queue_limit, send_queue_limit.h: peers run this library, with
// its bounds; a peer whose queue passes it ends the connection) and that
// message, as large as a message may be (get_max_message_size), counted as
// the inbox counts (the same blocks, plus the inbox's entry of each
// message, and a message holds a header block at least), and both sockets'
// bytes. So a connection that passes the cap while a reply is awaited over
// it has brought this side what the peer would have had to queue past its
// bound had this side not read on, and it is ended, as the peer would have
// ended it. (Sockets full of messages of a few bytes hold more than their
// bytes here, and end sooner.) Derived from the bound, the send queue's
// bound, the message size and the sockets whenever it is asked, so that
// lowered bounds lower it too.
std::uint64_t get_inbox_cap();
// Tests of the read-on alone: a cap of their own; 0 derives it again (the
// default).
void set_inbox_cap(std::uint64_t bytes);

// Whether a caller of this process awaits a reply from the stub at `stub`
// (a request to it waits in the return table with no reply yet). The core
// answers; the library entry installs its answer while the library runs,
// and without one nothing is awaited. Asked only of a connection past its
// bound, so the call path pays nothing for it.
using awaits_reply_t = bool (*)(ovra_addr_t stub);
void set_awaits_reply(awaits_reply_t answer);

// What a message counts against its connection: the memory of its blocks
// as allocated (get_held_size; the send queue counts them alike), and its
// entry in the inbox (a message of a few bytes holds more in its blocks and
// its entry than in its payload).
std::uint64_t inbox_cost(const Token& token);

struct Inbound;

class Inbox : public std::enable_shared_from_this<Inbox> {
public:
    // How the relay reads a connection again that it stopped reading.
    // Called on a worker thread, a relay thread or a sender's thread with
    // the inbox's lock held: it may take the connection's own locks, but
    // must not block or call the processor. Called for a connection that
    // is being read, it must do no harm.
    class Reader {
    public:
        virtual void resume_reading() = 0;

    protected:
        ~Reader() = default;
    };

    explicit Inbox(Reader* reader) : reader_(reader) {}
    Inbox(const Inbox&) = delete;
    Inbox& operator=(const Inbox&) = delete;
    ~Inbox();

    // What the relay is to do with a connection after a delivery: read on;
    // hold it (stop reading it until its reader's resume_reading is
    // called), while the connection's messages in the processor are past
    // the bound; or end it, as lost, when they are past the cap while a
    // reply is awaited over it.
    enum class Reading { on, held, ended };
    // replies_from: for a connection that carries replies to this process
    // (a proxy side's), the stub they come from; it is read on past the
    // bound, up to the cap, while a caller awaits a reply from that stub.
    // Null for one that carries none (a stub side's). The relay calls it
    // with no lock held.
    Reading reading(const ovra_addr_t* replies_from = nullptr);
    // Sender side, once a request that awaits its reply is queued on the
    // connection (a proxy side's): a held connection is read again, so that
    // the reply reaches its caller (or, past the cap, the connection ends).
    // An atomic load when the connection is not held. The caller holds no
    // lock but perhaps its relay's table lock.
    void resume_for_reply();
    // The connection's record goes: its resume_reading is not called any
    // more (nor is it running when this returns). Nothing when another
    // record has attached meanwhile.
    void detach(Reader* reader);
    // A record that takes the place of an ended one (a proxy's connection
    // made again) keeps its inbox: what the old connection left waiting
    // still reaches the core before the new connection's notices, and the
    // new record is the one resumed.
    void attach(Reader* reader);

    // Processor side: counts cost bytes against the connection, and pauses
    // it when they pass the bound.
    void charge(std::uint64_t cost);
    // Takes them off again; resumes reading once they are c_inbox_resume_room
    // within the bound, and (for a reply that may be awaited) once they are
    // back under the cap.
    void refund(std::uint64_t cost);

    std::uint64_t held_bytes();

private:
    friend class Admission;

    std::mutex lock_;
    Reader* reader_;
    std::uint64_t bytes_ = 0;
    // The cost of the message charged last: the message that passes the
    // cap does not end the connection (reading), so that what it holds is
    // bounded by the cap and two messages.
    std::uint64_t last_ = 0;
    // Past the bound. Written under lock_; read without it too, so that a
    // sender on a connection that is not held pays one load.
    std::atomic<bool> paused_{false};

    // Guarded by the admission's lock: messages that wait for room in the
    // pipe, oldest first, and whether the inbox is in the admission's ring.
    std::deque<Inbound> waiting_;
    bool in_ring_ = false;
};

// One message's charge on its connection, refunded when the processor is
// done holding the message (the credit is settled or destroyed). Moves
// with the message: into the pipe, then into a serial queue or out to the
// worker that routes it. Empty for a message that came from no connection.
class Inbox_credit {
public:
    Inbox_credit() = default;
    Inbox_credit(Inbox& inbox, std::uint64_t cost);
    Inbox_credit(Inbox_credit&& other) noexcept : inbox_(std::move(other.inbox_)), cost_(other.cost_) {}
    Inbox_credit& operator=(Inbox_credit&& other) noexcept;
    Inbox_credit(const Inbox_credit&) = delete;
    Inbox_credit& operator=(const Inbox_credit&) = delete;
    ~Inbox_credit() { settle(); }

    void settle();

private:
    std::shared_ptr<Inbox> inbox_;
    std::uint64_t cost_ = 0;
};

// A message on its way through the processor: the pipe's element.
struct Inbound {
    Token token;
    Inbox_credit credit;
};

}  // namespace Ovra35
