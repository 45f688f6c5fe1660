// Fuzzes the TCP stream as a peer sends it: the 1024-byte preamble, then
// messages (headers, payloads, heartbeats, acknowledgements), cut into
// arbitrary chunks and fed to the frame reader that both relays parse the
// stream with, in the way each relay feeds it.
//
// Input: byte 0 chooses the side (bit 0: stub side, else proxy side), how
// the bytes arrive (bit 2: as the completion-port relay receives them, one
// receive of at most the bytes the current part wants, into place; else
// through the epoll relay's own receive steps in place of the socket, read
// ahead into the thread's buffer) and, for the epoll steps, how far a step
// reads (bit 1: until a read returns less than asked, else until a read
// would block); byte 1 seeds the chunk sizes; the rest is the stream. After
// the stream the peer closes; the connection is then ended and every block
// it held must be released.
#include <cerrno>
#include <cstring>

#include "Ovra/INet_Relay/EPoll/epoll_tcp_method.h"
#include "Ovra/INet_Relay/kept_replies.h"
#include "Ovra/INet_Relay/tcp_frame_reader.h"
#include "fuzz_support.h"

namespace {

using namespace Ovra35;

// The bytes the "socket" holds now, and whether the peer has closed.
const unsigned char* g_next = nullptr;
std::size_t g_left = 0;
bool g_closed = false;

long read_chunk(Socket, void* buf, std::uint64_t len) {
    if (g_left == 0) {
        if (g_closed) return 0;
        errno = EAGAIN;
        return -1;
    }
    const std::size_t n = len < g_left ? static_cast<std::size_t>(len) : g_left;
    std::memcpy(buf, g_next, n);
    g_next += n;
    g_left -= n;
    return static_cast<long>(n);
}

// Feeds one chunk (or the close) until the step has taken all of it.
// False once the connection is lost or the preamble has failed.
template <class Step>
bool feed(const unsigned char* data, std::size_t size, bool close, Step step) {
    g_next = data;
    g_left = size;
    g_closed = close;
    for (;;) {
        if (!step()) return false;
        if (g_left == 0 && !g_closed) return true;
    }
}

// Cuts the stream into chunks, mostly small, now and then a large one, and
// feeds each (the last one with the close) until the step fails.
template <class Step>
void feed_stream(const unsigned char* data, std::size_t size, unsigned seed, Step step) {
    std::size_t at = 0;
    for (;;) {
        seed = seed * 1103515245u + 12345u;
        const std::size_t want = (seed >> 16) % 8 == 0 ? (seed >> 8) % 4096 + 1 : (seed >> 16) % 48 + 1;
        const std::size_t n = at + want < size ? want : size - at;
        const bool close = at + n == size;
        if (!feed(data + at, n, close, step) || close) return;
        at += n;
    }
}

const ovra_addr_t c_local{OVRA_LOCAL_HOST_, 7000};
const ovra_addr_t c_remote{OVRA_LOCAL_HOST_, 50000};

// The epoll relay's receive steps on a record of its own.
void run_epoll_steps(bool stub_side, Read_until until, const unsigned char* data, std::size_t size, unsigned seed) {
    struct_epoll_overlapped_tcp* rec =
        new_overlapped_tcp(-1, stub_side ? c_socket_init_server : c_socket_init_client, c_local, c_remote);
    rec->gate_port_of_local = c_local.port;
    Tcp_header* peer_preamble = stub_side ? &rec->tcp_client_header : &rec->tcp_server_header;
    bool in_preamble = true;
    feed_stream(data, size, seed, [&] {
        if (in_preamble) {
            const Io_result r = read_preamble(rec, peer_preamble, read_chunk);
            if (r == Io_result::failed) return false;
            if (r == Io_result::again) return true;  // the chunk is used up
            in_preamble = false;
            rec->type.store(stub_side ? c_socket_server : c_socket_client);
            rec->gate_port_of_local = peer_preamble->get_port_of_receiver();
            prepare_recv_header(rec);
            return true;
        }
        return recv_messages(rec, read_chunk, until) != Recv_result::lost;
    });
    Core_mail mail;
    delete_overlapped(rec, mail);
    mail.deliver();
}

// The proxy side's acknowledgements as the completion-port relay queues
// them: counted, and refused now and then (the connection is then lost).
class Counted_acks final : public Tcp_frame_reader::Acks {
public:
    explicit Counted_acks(unsigned refuse_every) : refuse_every_(refuse_every) {}
    bool queue_ack(const Packet*) override { return refuse_every_ == 0 || ++queued_ % refuse_every_ != 0; }

private:
    unsigned refuse_every_;
    unsigned queued_ = 0;
};

// The completion-port relay's receives: the preamble whole, then one
// receive of at most what the frame reader's part wants, into place; a
// delivery is followed by the next header.
void run_completions(bool stub_side, const unsigned char* data, std::size_t size, unsigned seed) {
    Kept_replies kept;
    if (stub_side) {
        // Replies this side has sent, some of which the stream acknowledges.
        for (unsigned i = 0; i < seed % 5; ++i) {
            Token reply;
            reply.alloc_header_force();
            kept.keep(reply);
            reply.free();
        }
    }
    Tcp_frame_reader frames(stub_side, kept, nullptr);
    Counted_acks acks(seed % 7);
    std::uint64_t preamble_left = Tcp_header::get_size();
    feed_stream(data, size, seed, [&] {
        if (g_left == 0) return !g_closed;  // a receive that completes with nothing: lost
        if (preamble_left != 0) {
            const std::uint64_t n = g_left < preamble_left ? g_left : preamble_left;
            g_next += n;
            g_left -= static_cast<std::size_t>(n);
            preamble_left -= n;
            if (preamble_left == 0) frames.expect_header(Frame_envelope{c_local.ip, c_remote, c_local.port});
            return true;
        }
        const long n = read_chunk(-1, frames.place(), frames.wanted());
        if (n <= 0) return false;
        if (!frames.advance(static_cast<std::uint64_t>(n))) return true;
        switch (frames.complete(acks)) {
            case Tcp_frame_reader::Step::more:
                return true;
            case Tcp_frame_reader::Step::delivered:
                frames.expect_header();
                return true;
            case Tcp_frame_reader::Step::lost:
                break;
        }
        return false;
    });
    frames.clear();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    initialize_memory();
    send_sdk__ = &fuzz::take_and_release;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size < 2) return 0;
    const bool stub_side = (data[0] & 1) != 0;
    const Read_until until = (data[0] & 2) != 0 ? Read_until::short_read : Read_until::would_block;
    const bool completions = (data[0] & 4) != 0;
    const unsigned seed = data[1] * 2654435761u + 1;
    data += 2;
    size -= 2;
    if (completions) {
        run_completions(stub_side, data, size, seed);
    } else {
        run_epoll_steps(stub_side, until, data, size, seed);
    }
    if (gp_memory->get_alloc_total() != 0) std::abort();  // a block the connection held is left
    return 0;
}
