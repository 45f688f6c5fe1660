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
// read again once the processor has taken half of it off.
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
// table locks.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "Memory/ovra_memory.h"

namespace Ovra35 {

// The bytes a connection's messages may hold in the processor before its
// relay stops reading it. Large enough that only a pathological backlog
// reaches it: a paused connection also holds back the replies behind the
// messages that wait.
constexpr std::uint64_t c_default_inbox_limit = std::uint64_t{16} << 20;  // 16 MiB
std::uint64_t get_inbox_limit();
void set_inbox_limit(std::uint64_t bytes);

// What a message counts against its connection: its payload and the two
// blocks' envelopes.
std::uint64_t inbox_cost(const Token& token);

struct Inbound;

class Inbox : public std::enable_shared_from_this<Inbox> {
public:
    // How the relay reads a connection again that it stopped reading.
    // Called on a worker thread (or a relay thread) with the inbox's lock
    // held: it may take the connection's own locks, but must not block or
    // call the processor.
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

    // Relay side, after a delivery: true while the connection's messages in
    // the processor are past the bound. The relay then stops reading the
    // connection until its reader's resume_reading is called.
    bool paused();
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
    // Takes them off again; resumes reading once half the bound is free.
    void refund(std::uint64_t cost);

    std::uint64_t held_bytes();

private:
    friend class Admission;

    std::mutex lock_;
    Reader* reader_;
    std::uint64_t bytes_ = 0;
    bool paused_ = false;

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
