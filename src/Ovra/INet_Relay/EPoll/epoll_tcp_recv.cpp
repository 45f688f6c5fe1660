// The receive side of the epoll relay's TCP records: the receive step that
// reads a stream into the thread's buffer and feeds its frame reader, the
// acknowledgements it owes, and the preambles of both sides.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include <quistel/_spin.h>

#include "../read_probe.h"
#include "epoll_tcp_method.h"

namespace Ovra35 {

void prepare_recv_header(struct_epoll_overlapped_tcp* rec) {
    rec->frames.expect_header(Frame_envelope{rec->local_addr.ip, rec->remote_addr, rec->gate_port_of_local});
}

long tcp_read(Socket s, void* buf, std::uint64_t len) {
    if (len > c_io_chunk) len = c_io_chunk;
    for (;;) {
        const ssize_t n = recv(s, buf, static_cast<std::size_t>(len), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        return static_cast<long>(n);
    }
}

long tcp_write(Socket s, const void* buf, std::uint64_t len) {
    if (len > c_io_chunk) len = c_io_chunk;
    for (;;) {
        const ssize_t n = send(s, buf, static_cast<std::size_t>(len), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        return static_cast<long>(n);
    }
}

namespace {

// Reads one receive step makes before it lets other connections go first.
constexpr int c_recv_budget = 64;
// The receive buffer: what one read takes at most, unless it goes straight
// into a payload's block.
constexpr std::uint32_t c_rx_capacity = std::uint32_t{32} << 10;

// Bytes a receive step has read ahead of the message being parsed. A step
// reads only once the bytes before are used up and returns only then (or
// with its connection lost), so no byte outlives the step and the
// connections of a thread share one buffer: idle connections hold none.
struct Read_ahead {
    Quistel::byte_t* buf;
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
    bool empty() const { return begin == end; }
};

Quistel::byte_t* thread_rx_buffer() {
    thread_local std::unique_ptr<Quistel::byte_t[]> buffer;
    if (!buffer) buffer.reset(new Quistel::byte_t[c_rx_capacity]);
    return buffer.get();
}

// The acknowledgement of a reply: its 20 header bytes with the kind turned
// into the acknowledgement and no payload. It is queued behind messages past
// the bound too (they count apart, Send_queue_bytes); false when the
// acknowledgements have passed their own bound: a peer that streams replies
// and never reads their acknowledgements loses its connection.
bool enqueue_ack(struct_epoll_overlapped_tcp* rec, const Packet* reply) {
    Token ack;
    ack.alloc_header_force();
    Packet* a = ack.get_header_packet();
    std::memcpy(static_cast<void*>(a), reply, sizeof(Packet));
    a->set_swap_acktype();
    a->set_data_size(0);
    // Only queued: it leaves with the next write, at the latest when this
    // receive step ends (flush_send_queue), not with a write of its own.
    std::lock_guard<Relay_mutex> queue(rec->send_queue_lock);
    if (enqueue_locked(rec, ack)) return true;
    ack.free();
    return !rec->overflowed;
}

// The acknowledgements of one receive step (proxy side): queued as the
// replies' headers come in, written when the step ends.
class Step_acks final : public Tcp_frame_reader::Acks {
public:
    explicit Step_acks(struct_epoll_overlapped_tcp* rec) : rec_(rec) {}
    bool queue_ack(const Packet* reply) override {
        if (!enqueue_ack(rec_, reply)) return false;
        queued_ = true;
        return true;
    }
    // The step ends: what it queued leaves now, after the replies it
    // acknowledges have gone to the core.
    void flush() {
        if (queued_) flush_send_queue(rec_);
    }

private:
    struct_epoll_overlapped_tcp* const rec_;
    bool queued_ = false;
};

// A read while a writer is writing sleeps on the socket's
// kernel lock, and the receive thread then waits for a wake-up as well as
// for the write. A write over loopback takes microseconds: watch for its end
// first, within the spin budget (none on two CPUs or fewer, where the read
// simply sleeps as before).
constexpr std::chrono::microseconds c_write_wait{30};

void wait_out_write(const struct_epoll_overlapped_tcp* rec) {
    if (!rec->writing.load(std::memory_order_relaxed)) return;
    qs_spin_until([rec] { return !rec->writing.load(std::memory_order_relaxed); }, c_write_wait);
}

// One read of the stream, told to the probe when one is set (errno as the
// read left it).
long probed_read(struct_epoll_overlapped_tcp* rec, tcp_read_t read, void* buf, std::uint64_t len) {
    Read_probe* probe = read_probe();
    if (probe) probe->read_begins(rec);
    const long n = read(rec->socket, buf, len);
    if (probe) {
        const int err = errno;
        probe->read_returned(rec);
        errno = err;
    }
    return n;
}

// Moves the next bytes of the stream into the frame reader's part: what
// was read ahead, else one read, straight into place when what the part
// wants would fill the buffer anyway, else into the buffer. Bytes moved; 0
// at the end of the stream; -1 with errno set. `reads` counts the reads
// made; `short_read` tells whether the last read returned less than it
// asked for.
long take_bytes(struct_epoll_overlapped_tcp* rec, tcp_read_t read, Read_ahead& ahead, int& reads, bool& short_read) {
    Tcp_frame_reader& frames = rec->frames;
    if (ahead.empty()) {
        ++reads;
        wait_out_write(rec);
        const std::uint64_t wanted = frames.wanted();
        if (wanted >= c_rx_capacity) {
            const long n = probed_read(rec, read, frames.place(), wanted);
            short_read = n > 0 && static_cast<std::uint64_t>(n) < wanted;
            if (n <= 0) return n;
            rec->recv_clk.store(qs_clock());
            frames.advance(static_cast<std::uint64_t>(n));
            return n;
        }
        const long n = probed_read(rec, read, ahead.buf, c_rx_capacity);
        short_read = n > 0 && static_cast<std::uint32_t>(n) < c_rx_capacity;
        if (n <= 0) return n;
        rec->recv_clk.store(qs_clock());
        ahead.begin = 0;
        ahead.end = static_cast<std::uint32_t>(n);
    }
    const auto n = static_cast<std::uint32_t>(frames.take(ahead.buf + ahead.begin, ahead.end - ahead.begin));
    ahead.begin += n;
    return static_cast<long>(n);
}

}  // namespace

Read_until read_until(std::uint32_t events) {
    return (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0 ? Read_until::short_read : Read_until::would_block;
}

Recv_result recv_messages(struct_epoll_overlapped_tcp* rec, tcp_read_t read, Read_until until) {
    Tcp_frame_reader& frames = rec->frames;
    if (!frames.expecting()) prepare_recv_header(rec);
    bool short_read = false;
    Step_acks acks(rec);  // proxy side: acknowledgements to write when the step ends
    // Whether the core's hold must be looked at before the next read: at
    // the start of a step (bytes that came while the connection was paused
    // bring an event of their own) and after each delivery.
    bool delivered = true;
    // A proxy side's stream carries the replies of its stub: it is read on
    // past the bound while one is awaited (inbox.h).
    const ovra_addr_t* replies_from = rec->stub_side ? nullptr : &rec->remote_addr;
    Read_ahead ahead{thread_rx_buffer()};
    for (int reads = 0;;) {
        if (ahead.empty()) {  // the next bytes need a read
            if (delivered) {
                delivered = false;
                switch (rec->inbox->reading(replies_from)) {
                    case Inbox::Reading::on:
                        break;
                    case Inbox::Reading::held:
                        acks.flush();
                        return Recv_result::paused;
                    case Inbox::Reading::ended:
                        return Recv_result::lost;
                }
            }
            if (short_read && until == Read_until::short_read) {
                // The socket had no more; what comes later brings an event.
                acks.flush();
                return Recv_result::drained;
            }
            if (reads == c_recv_budget) {  // let other connections go first
                acks.flush();
                return Recv_result::more;
            }
        }
        const long n = take_bytes(rec, read, ahead, reads, short_read);
        if (n < 0 && is_would_block(errno)) {
            acks.flush();
            return Recv_result::drained;
        }
        if (n <= 0) return Recv_result::lost;
        if (frames.wanted() != 0) continue;
        switch (frames.complete(acks)) {
            case Tcp_frame_reader::Step::more:
                break;
            case Tcp_frame_reader::Step::delivered:
                delivered = true;
                frames.expect_header();
                break;
            case Tcp_frame_reader::Step::lost:
                return Recv_result::lost;
        }
    }
}

Io_result write_preamble_locked(struct_epoll_overlapped_tcp* rec) {
    while (rec->send_len != 0) {
        const long n = tcp_write(rec->socket, rec->send_buf, rec->send_len);
        if (n < 0 && is_would_block(errno)) {
            arm_send_locked(rec);
            return Io_result::again;
        }
        if (n <= 0) return Io_result::failed;
        rec->send_clk.store(qs_clock());
        rec->send_buf += n;
        rec->send_len -= static_cast<std::uint64_t>(n);
    }
    rec->send_buf = nullptr;
    return Io_result::done;
}

Io_result read_preamble(struct_epoll_overlapped_tcp* rec, Tcp_header* into, tcp_read_t read) {
    if (rec->recv_buf == nullptr) {
        rec->recv_buf = reinterpret_cast<Quistel::byte_t*>(into);
        rec->recv_len = Tcp_header::get_size();
    }
    while (rec->recv_len != 0) {
        const long n = read(rec->socket, rec->recv_buf, rec->recv_len);
        if (n < 0 && is_would_block(errno)) {
            arm_recv(rec);
            return Io_result::again;
        }
        if (n <= 0) return Io_result::failed;
        rec->recv_clk.store(qs_clock());
        rec->recv_buf += n;
        rec->recv_len -= static_cast<std::uint64_t>(n);
    }
    rec->recv_buf = nullptr;
    return Io_result::done;
}

}  // namespace Ovra35
