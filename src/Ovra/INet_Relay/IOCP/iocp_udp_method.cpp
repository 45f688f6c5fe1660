#include "iocp_udp_method.h"

#include <cfloat>
#include <cstring>
#include <new>

#include "../core_mail.h"
#include "../inet_relay.h"

namespace Ovra35 {

std::atomic<long> g_udp_records_alive{0};

namespace {

// A receive step that fails is repeated (a peek takes nothing off the
// socket); after this many failed steps in a row the socket is taken to be
// broken and its cycle ends. A post that fails at once is tried again this
// many times.
constexpr int c_max_failed_receives = 64;
constexpr int c_max_post_attempts = 3;

void destroy_udp_record(struct_overlapped_udp* record) {
    record->recv_token.free();
    delete record;
    --g_udp_records_alive;
}

struct_overlapped_udp* find_udp_record(port_t port) {
    auto it = g_udp_map.find(port);
    return it == g_udp_map.end() ? nullptr : it->second;
}

int set_int_option(Socket s, int level, int name, int value) {
    return setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof(value));
}

int set_byte_option(Socket s, int level, int name, unsigned char value) {
    return setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof(value));
}

void set_multicast_if_of(Socket s, ip_t interface_ip) {
    in_addr addr{};
    addr.s_addr = interface_ip;
    setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&addr), sizeof(addr));
}

// An ICMP "port unreachable" for an earlier datagram would otherwise fail
// the socket's next receive.
void turn_connection_reset_off(Socket s) {
    BOOL report = FALSE;
    DWORD returned = 0;
    WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof(report), nullptr, 0, &returned, nullptr, nullptr);
}

// The envelope of a datagram before its header is known.
void prepare_recv_envelope(Packet* pkt, port_t port) {
    std::memset(static_cast<void*>(pkt), 0, sizeof(Packet));
    pkt->arrival_cpu_clock_counter = qs_clock_t{};
    pkt->packet_limit_time = DBL_MAX;
    pkt->dst_ip = OVRA_LOCAL_HOST_;
    pkt->dst_port = port;
}

// Closes the socket of a retired record and frees the record, when nothing
// is posted on it any more; the caller's lock on it (its socket_lock) is
// given up first.
void close_when_idle(struct_overlapped_udp* record, std::unique_lock<std::mutex>& lock) {
    if (record->posted || record->sends_posted != 0) return;
    const Socket s = record->socket;
    record->socket = INVALID_SOCKET;
    lock.unlock();
    closesocket(s);
    destroy_udp_record(record);
}

// The receive cycle of a record that udp_finalize has retired ends: the
// record is freed, unless a datagram's send still holds it (its completion
// frees it then). False when it is not retired.
bool free_if_retired(struct_overlapped_udp* record, std::unique_lock<std::mutex>& lock) {
    if (!record->retired) return false;
    record->posted = false;
    close_when_idle(record, lock);
    return true;
}

// Ends the receive cycle: the record keeps its socket with nothing posted,
// and udp_finalize frees it. A record retired meanwhile is freed here.
void end_cycle(struct_overlapped_udp* record) {
    std::unique_lock<std::mutex> lock(record->socket_lock);
    if (!free_if_retired(record, lock)) record->posted = false;
}

// Posts the step that the record's type and wsabuf describe, unless the
// record was retired meanwhile (it is then freed).
void post_udp_step(struct_overlapped_udp* record) {
    std::unique_lock<std::mutex> lock(record->socket_lock);
    if (free_if_retired(record, lock)) return;
    for (int attempt = 0; attempt < c_max_post_attempts; ++attempt) {
        record->clear_overlapped();
        record->from = sockaddr_in();
        record->from_len = sizeof(record->from);
        record->recv_flags = record->type == c_overlapped_udp_peek ? MSG_PEEK : 0;
        ++g_outstanding_ops;
        const int rc = WSARecvFrom(record->socket, &record->wsabuf, 1, nullptr, &record->recv_flags,
                                   reinterpret_cast<sockaddr*>(&record->from), &record->from_len,
                                   &record->overlapped, nullptr);
        // A datagram longer than the buffer, already waiting, completes at
        // once with "message too long"; its completion is queued all the same.
        const int error = rc == 0 ? 0 : get_socket_error();
        if (error == 0 || error == WSA_IO_PENDING || is_more_data(error)) {
            record->posted = true;
            return;
        }
        --g_outstanding_ops;  // failed at once: no completion will come
    }
    record->posted = false;
}

// The peek: the header of the next datagram, into a header block's envelope.
void request_recv_udp(struct_overlapped_udp* record) {
    Token& token = record->recv_token;
    if (!token.has_header()) token.alloc_header_force();
    Packet* pkt = token.get_header_packet();
    prepare_recv_envelope(pkt, record->local_addr.port);
    record->wsabuf.buf = reinterpret_cast<CHAR*>(pkt->get_header());
    record->wsabuf.len = c_header_size;
    record->type = c_overlapped_udp_peek;
    post_udp_step(record);
}

// Takes the datagram off the socket into the header area; whatever does
// not fit is lost.
void request_discard_udp(struct_overlapped_udp* record) {
    Packet* pkt = record->recv_token.get_header_packet();
    record->wsabuf.buf = reinterpret_cast<CHAR*>(pkt->get_header());
    record->wsabuf.len = c_header_size;
    record->type = c_overlapped_udp_discard;
    post_udp_step(record);
}

// A failed step: tried again from the peek, unless it has failed too often.
void retry_after_failure(struct_overlapped_udp* record) {
    if (++record->failures >= c_max_failed_receives) {
        end_cycle(record);
        return;
    }
    request_recv_udp(record);
}

void completed_udp_peek(bool ok, int error, DWORD bytes, struct_overlapped_udp* record) {
    // A header peeked out of a longer datagram reports "more data".
    if (!ok && !is_more_data(error)) {
        retry_after_failure(record);  // nothing was taken off the socket
        return;
    }
    Packet* pkt = record->recv_token.get_header_packet();
    const Header* h = pkt->get_header();
    // Only the kinds that ever travel as datagrams are accepted; anything
    // else (a request, a reply, a connection event) could be forged by any
    // host that reaches the port. A size no datagram can carry is refused
    // before anything is allocated for it.
    if (bytes < c_header_size || !pkt->is_right_version() || !is_datagram_kind(h->type) ||
        h->size > c_udp_max_payload) {
        request_discard_udp(record);
        return;
    }
    pkt->determine_arrival_clock(qs_clock());
    pkt->set_src_ip(record->from.sin_addr.s_addr);
    pkt->set_src_port(ntohs(record->from.sin_port));
    pkt->set_mct_if(OVRA_LOCAL_HOST_);
    const pksize_t size = h->size;
    if (size != 0) {
        mm_t data_mm = 0;
        if (eproc_alloc_data(&data_mm, size) != OVRA_ERR_NONE_) {
            request_discard_udp(record);  // no memory for it
            return;
        }
        Packet* data_pkt = get_header(data_mm);
        std::memcpy(static_cast<void*>(data_pkt), pkt, sizeof(Packet));
        record->recv_token.data_mm = data_mm;
        record->wsabuf.buf = reinterpret_cast<CHAR*>(data_pkt->get_header());
        record->wsabuf.len = c_header_size + size;
    }
    record->type = c_overlapped_udp_recv;
    post_udp_step(record);
}

void completed_udp_recv(bool ok, int error, DWORD bytes, struct_overlapped_udp* record) {
    Token& token = record->recv_token;
    const pksize_t size = token.get_header_packet()->get_data_size();
    // A datagram longer than announced fills the buffer and reports "more
    // data": it is delivered cut to the announced length. One shorter than
    // announced, or a failed read, is dropped.
    const bool read = ok || is_more_data(error);
    if (!read || bytes != c_header_size + size) {
        token.free_data();
        if (!read) {
            retry_after_failure(record);
            return;
        }
        record->failures = 0;
        request_recv_udp(record);
        return;
    }
    record->failures = 0;
    Token message = token;
    token.reset();
    deliver_to_core(message);
    request_recv_udp(record);
}

// Cancels what is posted on the socket of a record that has left
// g_udp_map; closes the socket and frees the record when nothing is posted
// on it, else its last completion does. Holds g_udp_refs_mutex (caller).
void retire_udp_record(struct_overlapped_udp* record) {
    std::unique_lock<std::mutex> lock(record->socket_lock);
    record->retired = true;
    CancelIoEx(reinterpret_cast<HANDLE>(record->socket), nullptr);
    close_when_idle(record, lock);
}

// Counts a datagram posted on the record's socket (1), or one that could
// not be posted (-1). The caller holds g_udp_refs_mutex: the record is not
// retired meanwhile.
void count_send(struct_overlapped_udp* record, int posted) {
    std::lock_guard<std::mutex> lock(record->socket_lock);
    record->sends_posted += posted;
}

}  // namespace

ovra_err_t udp_initialize(port_t port) {
    if (g_iocp == nullptr) return WSANOTINITIALISED;
    const Socket s =
        WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return get_socket_error();
    if (CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), g_iocp, static_cast<ULONG_PTR>(s), 0) == nullptr) {
        const int err = static_cast<int>(GetLastError());
        closesocket(s);
        return err;
    }
    set_int_option(s, SOL_SOCKET, SO_BROADCAST, 1);
    set_int_option(s, SOL_SOCKET, SO_REUSEADDR, 1);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    if (bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        const int err = get_socket_error();
        closesocket(s);
        return err;
    }
    set_byte_option(s, IPPROTO_IP, IP_MULTICAST_TTL, 128);
    set_byte_option(s, IPPROTO_IP, IP_MULTICAST_LOOP, 1);
    turn_connection_reset_off(s);

    auto* record = new struct_overlapped_udp(s, port);
    ++g_udp_records_alive;
    g_udp_map[port] = record;
    // Should even the first post fail, the port stays open without a
    // receive; del_udp still closes it.
    request_recv_udp(record);
    return 0;
}

void udp_finalize(port_t port) {
    auto it = g_udp_map.find(port);
    if (it == g_udp_map.end()) return;
    struct_overlapped_udp* record = it->second;
    g_udp_map.erase(it);
    retire_udp_record(record);
}

void udp_finalize() {
    std::lock_guard<std::mutex> lock(g_udp_refs_mutex);
    while (!g_udp_map.empty()) udp_finalize(g_udp_map.begin()->first);
}

void on_udp_receive(bool ok, int error, DWORD bytes, struct_overlapped_udp* record) {
    {
        std::unique_lock<std::mutex> lock(record->socket_lock);
        if (free_if_retired(record, lock)) return;
    }
    // Until its next post the record's receive state is this thread's alone;
    // `posted` stays set, so udp_finalize leaves the freeing to this cycle.
    switch (record->type) {
        case c_overlapped_udp_peek:
            completed_udp_peek(ok, error, bytes, record);
            break;
        case c_overlapped_udp_discard:
            // Whatever its result, the datagram has left (or the next peek
            // finds it again); a failing discard counts as a failed step.
            if (!ok && !is_more_data(error))
                retry_after_failure(record);
            else
                request_recv_udp(record);
            break;
        default:
            completed_udp_recv(ok, error, bytes, record);
            break;
    }
}

ovra_err_t send_udp(Token token, Packet* packet) {
    packet->update_packet_time_and_return_timeout();  // an expired message is sent all the same
    std::lock_guard<std::mutex> lock(g_udp_refs_mutex);
    struct_overlapped_udp* record = find_udp_record(packet->get_dst_port());
    if (record == nullptr) return -1;
    Packet* pkt = token.get_header_packet();
    if (pkt != packet) *pkt = *packet;
    const pksize_t size = pkt->get_data_size();
    // A payload that the data block does not hold would be read past its
    // end, and one larger than a datagram cannot leave: such a message is
    // taken and lost, as a datagram the system refuses is.
    if (size > c_udp_max_payload || (size != 0 && (!token.has_data() || get_data_size(token.data_mm) < size))) {
        token.free();
        return 0;
    }
    if (pkt->is_information_udp()) set_multicast_if_of(record->socket, pkt->get_mct_if());

    auto* send = new (std::nothrow) struct_overlapped_udp_send(record);
    if (send == nullptr) return -1;
    send->to.sin_family = AF_INET;
    send->to.sin_port = htons(pkt->get_dst_port());
    send->to.sin_addr.s_addr = pkt->get_dst_ip();
    send->token = token;
    // The datagram is gathered from the header block's Header and the data
    // block's payload: the data block may be shared with other sends (an
    // information update goes to several interfaces and proxies at once),
    // so nothing is written into it.
    send->parts[0].buf = reinterpret_cast<CHAR*>(pkt->get_header());
    send->parts[0].len = c_header_size;
    DWORD part_count = 1;
    if (size != 0) {
        send->parts[1].buf = static_cast<CHAR*>(token.get_data());
        send->parts[1].len = size;
        part_count = 2;
    }
    // The record is not retired meanwhile (that takes g_udp_refs_mutex).
    // Its socket_lock is not held across the post: the completion-port
    // thread takes it for every step of the receive cycle and every send
    // completed, and a sender that posts datagrams back to back would keep
    // it from them.
    count_send(record, 1);
    ++g_outstanding_ops;
    const int rc = WSASendTo(record->socket, send->parts, part_count, nullptr, 0,
                             reinterpret_cast<const sockaddr*>(&send->to), sizeof(send->to), &send->overlapped, nullptr);
    if (rc != 0 && get_socket_error() != WSA_IO_PENDING) {
        // No completion will come: the datagram is lost.
        --g_outstanding_ops;
        count_send(record, -1);
        send->token.free();
        delete send;
    }
    return 0;
}

void on_udp_send(bool, int, DWORD, struct_overlapped_udp_send* send) {
    struct_overlapped_udp* owner = send->owner;
    send->token.free();
    delete send;
    std::unique_lock<std::mutex> lock(owner->socket_lock);
    --owner->sends_posted;
    if (owner->retired) close_when_idle(owner, lock);
}

void set_multicast_if(ip_t interface_ip, port_t port) {
    std::lock_guard<std::mutex> lock(g_udp_refs_mutex);
    struct_overlapped_udp* record = find_udp_record(port);
    if (record != nullptr) set_multicast_if_of(record->socket, interface_ip);
}

int udp_membership(int option, ip_t group, ip_t interface_ip, ip_t source, port_t port) {
    std::lock_guard<std::mutex> lock(g_udp_refs_mutex);
    struct_overlapped_udp* record = find_udp_record(port);
    if (record == nullptr) return -1;
    ip_mreq_source mreq{};
    mreq.imr_multiaddr.s_addr = group;
    mreq.imr_sourceaddr.s_addr = source;
    mreq.imr_interface.s_addr = interface_ip;
    if (setsockopt(record->socket, IPPROTO_IP, option, reinterpret_cast<const char*>(&mreq), sizeof(mreq)) != 0)
        return get_socket_error();
    return 0;
}

void add_membership(ip_t group, ip_t interface_ip, ip_t source, port_t port) {
    udp_membership(IP_ADD_SOURCE_MEMBERSHIP, group, interface_ip, source, port);
}

void drop_membership(ip_t group, ip_t interface_ip, ip_t source, port_t port) {
    udp_membership(IP_DROP_SOURCE_MEMBERSHIP, group, interface_ip, source, port);
}

}  // namespace Ovra35
