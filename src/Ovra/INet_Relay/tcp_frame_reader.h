// The message stream of an established TCP connection, parsed the same way
// by both relays: each feeds the bytes it received, however it received
// them, and the reader turns them into messages.
//
// The stream is a sequence of messages, each a 20-byte header followed by
// the payload the header announces. A message is received in parts: its
// header, then its payload into a block that holds at most
// c_payload_first_block at first and grows in place, doubling, as the
// bytes arrive.
// The reader always says where the next bytes of the current part go
// (place) and how many it still needs (wanted); a backend puts up to that
// many there, in one or several pieces, and calls advance for each. When
// the part is whole it calls complete, which takes the next step:
//
//  - a header announcing more than the maximum message size loses the
//    connection: the stream cannot be trusted;
//  - proxy side: a call or signal reply is acknowledged as soon as its
//    header is in (Acks::queue_ack), before its payload is read and
//    before it is delivered;
//  - a header-only heartbeat is consumed; a header-only acknowledgement, on
//    the stub side, releases the oldest kept reply (Kept_replies);
//  - connection events come only from a relay to its own core: one that a
//    peer sends is dropped;
//  - any other complete message goes to the core with the connection's
//    inbox (deliver_to_core), and the reader is idle until the backend asks for the next header
//    (expect_header): a connection that the core holds as much of as it may
//    pauses there;
//  - a proxy side whose proxy was removed (withdraw) hands the core nothing
//    more and acknowledges no reply: while it closes, the stub address may
//    already belong to a newer proxy of this process, and the core, which
//    knows a proxy and its pending replies by that address alone, would
//    take what still arrives for the newer one's. The removed proxy's
//    callers were failed when it was removed, and the stub, finding its
//    replies unacknowledged when the connection ends, hears that they did
//    not arrive. So does a stub side displaced by a new connection from
//    the same peer port (its loss reported already).
//
// How the relays feed it: the epoll relay reads into its thread's buffer
// and copies from there (take), many messages a read, except that a part
// which would fill the buffer anyway is read straight into place; the
// completion-port relay posts one receive of wanted bytes into place at a
// time. Either way the part's bytes land in the message's own blocks.
//
// Threads: a connection's reader is used by one thread at a time (the
// thread that receives for the connection); it takes no lock of its own,
// and calls queue_ack, the kept replies and the core on that thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <quistel/typedef.h>

#include "../Memory/ovra_memory.h"
#include "../typedef.h"
#include "kept_replies.h"

namespace Ovra35 {

// A payload of up to this many bytes gets its whole block when its header
// is in. A larger one gets a block reserved for all of it (address space
// only) that holds this many bytes at first and doubles in place as the
// bytes arrive, so that a header alone makes this side hold little, and
// the bytes that arrived are never copied to make room for more
// (Memory/Reserved_block.h).
constexpr std::size_t c_payload_first_block = std::size_t{1} << 20;

// The local envelope of every received message: the local interface, the
// peer as the connection names it (source) and the gate port (destination
// 127.0.0.1 and this port).
struct Frame_envelope {
    ip_t local_ip = 0;
    ovra_addr_t peer{};
    port_t gate_port = 0;
};

class Tcp_frame_reader {
public:
    // How the connection acknowledges a reply (proxy side).
    class Acks {
    public:
        // Queues the acknowledgement of the reply whose header is in.
        // False: the connection is lost.
        virtual bool queue_ack(const Packet* reply) = 0;

    protected:
        ~Acks() = default;
    };

    enum class Step {
        more,       // the next part is expected (place / wanted)
        delivered,  // a message went to the core; idle until expect_header
        lost,       // the stream cannot be trusted, or a block cannot be had
    };

    // kept: the connection's kept replies (the stub side's acknowledgements
    // release them); inbox: what delivered messages count against (none in
    // a harness). Both outlive the reader.
    Tcp_frame_reader(bool stub_side, Kept_replies& kept, Inbox* inbox)
        : stub_side_(stub_side), kept_(kept), inbox_(inbox) {}
    Tcp_frame_reader(const Tcp_frame_reader&) = delete;
    Tcp_frame_reader& operator=(const Tcp_frame_reader&) = delete;
    // Releases the message being received.
    ~Tcp_frame_reader() { token_.free(); }

    // Expects the next header into a fresh envelope: keeps (or makes,
    // waiting for memory) the header block and drops any data block. The
    // first call gives the envelope; later calls use it again.
    void expect_header(const Frame_envelope& envelope);
    void expect_header() { expect_header(envelope_); }

    // Something is expected: false before the first expect_header, and
    // after a delivery until the next.
    bool expecting() const { return left_ != 0; }
    // Where the next bytes of the current part go, and how many it still
    // needs (never more than a block holds: it fits 32 bits).
    Quistel::byte_t* place() const { return at_; }
    std::uint64_t wanted() const { return left_; }
    // The current part is a payload (the bytes go into its data block).
    bool in_payload() const { return in_payload_; }

    // n bytes (at most wanted) were put at place. True when the part is
    // whole: the caller then calls complete.
    bool advance(std::uint64_t n) {
        at_ += n;
        left_ -= n;
        return left_ == 0;
    }

    // Copies what the part wants of [from, from + have) into place and
    // advances: the bytes it took.
    std::uint64_t take(const Quistel::byte_t* from, std::uint64_t have) {
        const std::uint64_t n = left_ < have ? left_ : have;
        std::memcpy(at_, from, static_cast<std::size_t>(n));
        at_ += n;
        left_ -= n;
        return n;
    }

    // The current part is whole: the next step (see the top of this file).
    Step complete(Acks& acks);

    // Releases the message being received; nothing is expected until the
    // next expect_header.
    void clear();

    // The proxy this connection served was removed, or the connection was
    // displaced: from now on every message read is released (see the top
    // of this file). Any thread.
    void withdraw() { withdrawn_.store(true, std::memory_order_relaxed); }

private:
    Step header_complete(Acks& acks);
    Step payload_complete();
    Step whole_message();
    void expect(Quistel::byte_t* at, std::uint64_t len, bool payload);
    bool withdrawn() const { return withdrawn_.load(std::memory_order_relaxed); }

    const bool stub_side_;
    Kept_replies& kept_;
    Inbox* const inbox_;
    Token token_;
    Frame_envelope envelope_;
    Quistel::byte_t* at_ = nullptr;
    std::uint64_t left_ = 0;
    bool in_payload_ = false;
    std::atomic<bool> withdrawn_{false};
};

}  // namespace Ovra35
