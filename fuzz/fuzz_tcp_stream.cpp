// Fuzzes the TCP stream as a peer sends it: the 1024-byte preamble, then
// messages (headers, payloads, heartbeats, acknowledgements), cut into
// arbitrary chunks and fed through the relay's own receive steps in place of
// the socket.
//
// Input: byte 0 chooses the side (bit 0: stub side, else proxy side) and how
// far a receive step reads (bit 1: until a read returns less than asked,
// else until a read would block), byte 1 seeds the chunk sizes; the rest is
// the stream. After the stream the
// peer closes; the connection is then ended and every block it held must be
// released.
#include <cerrno>
#include <cstring>

#include "Ovra/INet_Relay/EPoll/epoll_tcp_method.h"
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
    unsigned seed = data[1] * 2654435761u + 1;
    data += 2;
    size -= 2;

    const ovra_addr_t local{OVRA_LOCAL_HOST_, 7000};
    const ovra_addr_t remote{OVRA_LOCAL_HOST_, 50000};
    struct_epoll_overlapped_tcp* rec =
        new_overlapped_tcp(-1, stub_side ? c_socket_init_server : c_socket_init_client, local, remote);
    rec->gate_port_of_local = local.port;
    Tcp_header* peer_preamble = stub_side ? &rec->tcp_client_header : &rec->tcp_server_header;

    bool in_preamble = true;
    bool alive = true;
    std::size_t at = 0;
    while (alive) {
        seed = seed * 1103515245u + 12345u;
        // Mostly small chunks, now and then a large one.
        const std::size_t want = (seed >> 16) % 8 == 0 ? (seed >> 8) % 4096 + 1 : (seed >> 16) % 48 + 1;
        const std::size_t n = at + want < size ? want : size - at;
        const bool close = at + n == size;
        alive = feed(data + at, n, close, [&] {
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
        at += n;
        if (close) break;
    }
    Core_mail mail;
    delete_overlapped(rec, mail);
    mail.deliver();
    if (gp_memory->get_alloc_total() != 0) std::abort();  // a block the connection held is left
    return 0;
}
