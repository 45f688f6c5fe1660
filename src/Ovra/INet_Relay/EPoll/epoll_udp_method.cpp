#include "epoll_udp_method.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <cstring>

#include "../core_mail.h"
#include "../inet_relay.h"

namespace Ovra35 {

namespace {

// Which UDP records exist and whether a relay thread is in a step for them.
// An event that a thread took from epoll may name a record that del_udp has
// retired (and, without this table, freed) in the meantime: each step first
// checks the record here and marks it busy, and a retired record is freed by
// whoever ends its last step. Guarded by g_udp_refs_mutex.
struct Udp_record_use {
    struct_epoll_overlapped_ex* record = nullptr;
    int busy = 0;
    bool retired = false;
};
std::map<const struct_epoll_overlapped*, Udp_record_use> s_udp_records;

// Closes the socket and frees the record and every token it still holds.
// Only when no relay thread can be in a step for it.
void destroy_udp_record(struct_epoll_overlapped_ex* record) {
    for (Token& t : record->send_queue) t.free();
    record->send_queue.clear();
    record->recv_token.free();
    if (record->socket >= 0) close(record->socket);
    delete record;
}

// Holds a record busy for one step of a relay thread.
class Udp_step_guard {
public:
    explicit Udp_step_guard(const struct_epoll_overlapped* event_record) {
        std::lock_guard<std::mutex> lock(g_udp_refs_mutex);
        auto it = s_udp_records.find(event_record);
        if (it == s_udp_records.end() || it->second.retired) return;
        ++it->second.busy;
        record_ = it->second.record;
    }
    Udp_step_guard(const Udp_step_guard&) = delete;
    Udp_step_guard& operator=(const Udp_step_guard&) = delete;
    ~Udp_step_guard() {
        if (record_ == nullptr) return;
        std::lock_guard<std::mutex> lock(g_udp_refs_mutex);
        auto it = s_udp_records.find(record_);
        if (--it->second.busy == 0 && it->second.retired) {
            s_udp_records.erase(it);
            destroy_udp_record(record_);
        }
    }
    // Null when the record was retired: the event is stale.
    struct_epoll_overlapped_ex* record() const { return record_; }

private:
    struct_epoll_overlapped_ex* record_ = nullptr;
};

int set_int_option(Socket s, int level, int name, int value) {
    return setsockopt(s, level, name, &value, sizeof(value));
}

int set_byte_option(Socket s, int level, int name, unsigned char value) {
    return setsockopt(s, level, name, &value, sizeof(value));
}

void set_multicast_if_of(Socket s, ip_t interface_ip) {
    in_addr addr{};
    addr.s_addr = interface_ip;
    setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &addr, sizeof(addr));
}

// Removes a socket from a set; nothing when the set is closed.
void epoll_forget(int epoll_fd, Socket s) {
    if (epoll_fd >= 0) epoll_ctl(epoll_fd, EPOLL_CTL_DEL, s, nullptr);
}

constexpr std::uint32_t c_udp_recv_events = EPOLLIN | EPOLLET;
constexpr std::uint32_t c_udp_send_idle_events = EPOLLERR | EPOLLET;
constexpr std::uint32_t c_udp_send_armed_events = EPOLLOUT | EPOLLONESHOT | EPOLLET;

struct_epoll_overlapped_ex* find_udp_record(port_t port) {
    auto it = g_udp_map.find(port);
    return it == g_udp_map.end() ? nullptr : it->second;
}

// The envelope of a datagram before its header is known.
void prepare_recv_envelope(Packet* pkt, port_t port) {
    std::memset(static_cast<void*>(pkt), 0, sizeof(Packet));
    pkt->mct_if = 0;
    pkt->arrival_cpu_clock_counter = qs_clock_t{};
    pkt->packet_limit_time = DBL_MAX;
    pkt->packet_live_time = 0;
    pkt->src_ip = 0;
    pkt->src_port = 0;
    pkt->dst_ip = OVRA_LOCAL_HOST_;
    pkt->dst_port = port;
}

// Reads the waiting datagram and throws it away, whatever its length.
void discard_datagram(Socket s) {
    unsigned char byte;
    recv(s, &byte, sizeof(byte), MSG_DONTWAIT);
}

void membership(int option, ip_t group, ip_t interface_ip, ip_t source, port_t port) {
    std::lock_guard<std::mutex> lock(g_udp_refs_mutex);
    struct_epoll_overlapped_ex* record = find_udp_record(port);
    if (record == nullptr) return;
    ip_mreq_source mreq{};
    mreq.imr_multiaddr.s_addr = group;
    mreq.imr_interface.s_addr = interface_ip;
    mreq.imr_sourceaddr.s_addr = source;
    setsockopt(record->socket, IPPROTO_IP, option, &mreq, sizeof(mreq));
}

}  // namespace

ovra_err_t udp_initialize(port_t port) {
    // Blocking: a send step waits for room in the socket's buffer instead of
    // losing the datagram. The receive step never waits (MSG_DONTWAIT), so an
    // event with no datagram behind it cannot stall its thread.
    const Socket s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (s < 0) return errno;
    set_int_option(s, SOL_SOCKET, SO_REUSEADDR, 1);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    if (bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        const int err = errno;
        close(s);
        return err;
    }
    set_int_option(s, SOL_SOCKET, SO_BROADCAST, 1);
    set_byte_option(s, IPPROTO_IP, IP_MULTICAST_TTL, 128);
    set_byte_option(s, IPPROTO_IP, IP_MULTICAST_LOOP, 1);

    auto* record = new struct_epoll_overlapped_ex(s, c_socket_udp, ovra_addr_t{0, port});
    g_udp_map[port] = record;
    s_udp_records[record] = Udp_record_use{record, 0, false};
    if (epoll_ctl_record(epoll_udp_recv, EPOLL_CTL_ADD, s, c_udp_recv_events, record) != 0) {
        g_udp_map.erase(port);
        s_udp_records.erase(record);
        destroy_udp_record(record);
        return -1;
    }
    if (epoll_ctl_record(epoll_udp_send, EPOLL_CTL_ADD, s, c_udp_send_idle_events, record) != 0) {
        epoll_forget(epoll_udp_recv, s);
        g_udp_map.erase(port);
        s_udp_records.erase(record);
        destroy_udp_record(record);
        return -1;
    }
    return 0;
}

void udp_finalize(port_t port) {
    auto it = g_udp_map.find(port);
    if (it == g_udp_map.end()) return;
    struct_epoll_overlapped_ex* record = it->second;
    g_udp_map.erase(it);
    epoll_forget(epoll_udp_recv, record->socket);
    epoll_forget(epoll_udp_send, record->socket);
    {
        // Queued datagrams are not sent.
        std::lock_guard<Relay_mutex> queue_lock(record->send_queue_lock);
        for (Token& t : record->send_queue) t.free();
        record->send_queue.clear();
    }
    auto use = s_udp_records.find(record);
    if (use->second.busy > 0) {
        use->second.retired = true;  // freed by the step that holds it
        return;
    }
    s_udp_records.erase(use);
    destroy_udp_record(record);
}

void udp_finalize() {
    std::lock_guard<std::mutex> lock(g_udp_refs_mutex);
    while (!g_udp_map.empty()) udp_finalize(g_udp_map.begin()->first);
}

ovra_err_t send_udp(Token token, Packet* packet) {
    packet->update_packet_time_and_return_timeout();  // an expired message is sent all the same
    std::lock_guard<std::mutex> lock(g_udp_refs_mutex);
    struct_epoll_overlapped_ex* record = find_udp_record(packet->get_dst_port());
    if (record == nullptr) return -1;
    std::lock_guard<Relay_mutex> queue_lock(record->send_queue_lock);
    const bool was_empty = record->send_queue.empty();
    record->send_queue.push_back(token);
    if (was_empty &&
        epoll_ctl_record(epoll_udp_send, EPOLL_CTL_MOD, record->socket, c_udp_send_armed_events, record) != 0) {
        record->send_queue.pop_back();
        return -1;
    }
    return 0;
}

int send_udp(struct_epoll_overlapped* event_record) {
    Udp_step_guard guard(event_record);
    struct_epoll_overlapped_ex* const record = guard.record();
    if (record == nullptr) return 0;
    Token token;
    {
        std::lock_guard<Relay_mutex> queue_lock(record->send_queue_lock);
        if (record->send_queue.empty()) return 0;
        token = record->send_queue.front();
        record->send_queue.pop_front();
    }
    Token_guard owned(token);
    Packet* pkt = token.get_header_packet();
    pkt->update_packet_time_and_return_timeout();
    if (pkt->is_information_udp()) set_multicast_if_of(record->socket, pkt->get_mct_if());

    // The datagram is gathered from the header block's Header and the data
    // block's payload: the data block may be shared with other sends (an
    // information update goes to several interfaces and proxies at once), so
    // nothing is written into it.
    const pksize_t size = pkt->get_data_size();
    iovec parts[2];
    parts[0].iov_base = pkt->get_header();
    parts[0].iov_len = c_header_size;
    std::size_t part_count = 1;
    // A payload the data block does not hold would be read past its end:
    // such a message is not sent.
    bool sendable = true;
    if (size != 0) {
        sendable = token.has_data() && get_data_size(token.data_mm) >= size;
        parts[1].iov_base = token.get_data();
        parts[1].iov_len = size;
        part_count = 2;
    }
    if (sendable) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = pkt->get_dst_ip();
        to.sin_port = htons(record->local_addr.port);
        msghdr msg{};
        msg.msg_name = &to;
        msg.msg_namelen = sizeof(to);
        msg.msg_iov = parts;
        msg.msg_iovlen = part_count;
        ssize_t sent;
        do {
            sent = sendmsg(record->socket, &msg, MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        // A datagram the system does not take is lost.
    }

    std::lock_guard<Relay_mutex> queue_lock(record->send_queue_lock);
    if (!record->send_queue.empty())
        epoll_ctl_record(epoll_udp_send, EPOLL_CTL_MOD, record->socket, c_udp_send_armed_events, record);
    return 0;
}

int recv_udp(struct_epoll_overlapped* event_record) {
    Udp_step_guard guard(event_record);
    struct_epoll_overlapped_ex* const record = guard.record();
    if (record == nullptr) return 0;
    const Socket s = record->socket;
    const port_t port = record->local_addr.port;
    Token& token = record->recv_token;
    if (!token.has_header()) token.alloc_header_force();
    Packet* pkt = token.get_header_packet();
    prepare_recv_envelope(pkt, port);

    sockaddr_in from{};
    socklen_t from_len = sizeof(from);
    const ssize_t peeked = recvfrom(s, pkt->get_header(), c_header_size, MSG_PEEK | MSG_DONTWAIT,
                                    reinterpret_cast<sockaddr*>(&from), &from_len);
    if (peeked >= 0) {
        Header* h = pkt->get_header();
        mm_t data_mm = 0;
        ssize_t got = -1;          // result of the read that consumes the datagram
        std::size_t wanted = 0;    // what that read must return
        // Only the kinds that ever travel as datagrams are accepted; anything
        // else (a request, a reply, a connection event) could be forged by
        // any host that reaches the port.
        if (peeked == static_cast<ssize_t>(c_header_size) && h->ver == c_version && is_datagram_kind(h->type)) {
            pkt->determine_arrival_clock(qs_clock());
            pkt->set_src_ip(from.sin_addr.s_addr);
            pkt->set_src_port(ntohs(from.sin_port));
            pkt->set_mct_if(OVRA_LOCAL_HOST_);
            const pksize_t size = h->size;
            if (size == 0) {
                wanted = c_header_size;
                got = recv(s, pkt->get_header(), wanted, MSG_DONTWAIT);
            } else if (size <= c_udp_max_payload && eproc_alloc_data(&data_mm, size) == OVRA_ERR_NONE_) {
                Packet* data_pkt = get_header(data_mm);
                std::memcpy(static_cast<void*>(data_pkt), pkt, sizeof(Packet));
                // A longer datagram is cut to the announced length; a shorter
                // one returns less and is dropped.
                wanted = std::size_t{c_header_size} + size;
                got = recv(s, data_pkt->get_header(), wanted, MSG_DONTWAIT);
            }
        }
        if (got >= 0 && static_cast<std::size_t>(got) == wanted) {
            if (h->gport != 0) pkt->set_src_port(h->gport);  // the proxy's gate port names it
            Token message{token.header_mm, data_mm};
            token.reset();
            deliver_to_core(message);
        } else {
            // Dropped: the datagram is consumed (unless a read already did),
            // the header block is kept for the next one.
            safe_free_mm(&data_mm);
            if (got < 0) discard_datagram(s);
        }
    }
    epoll_ctl_record(epoll_udp_recv, EPOLL_CTL_MOD, s, c_udp_recv_events, record);
    return 0;
}

void set_multicast_if(ip_t interface_ip, port_t port) {
    std::lock_guard<std::mutex> lock(g_udp_refs_mutex);
    struct_epoll_overlapped_ex* record = find_udp_record(port);
    if (record != nullptr) set_multicast_if_of(record->socket, interface_ip);
}

void add_membership(ip_t group, ip_t interface_ip, ip_t source, port_t port) {
    membership(IP_ADD_SOURCE_MEMBERSHIP, group, interface_ip, source, port);
}

void drop_membership(ip_t group, ip_t interface_ip, ip_t source, port_t port) {
    membership(IP_DROP_SOURCE_MEMBERSHIP, group, interface_ip, source, port);
}

}  // namespace Ovra35
