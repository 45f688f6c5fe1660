// The send side of the completion-port relay's TCP records: the gather
// send posted from the queue's front, its completion, the send queue with
// its bound and overflow notice, the end of a closing connection's sending
// half, the keeping of replies for their acknowledgements, the failing of
// what a connection leaves queued, the heartbeat, the preamble's send, and
// the relay interface's sends.
#include <algorithm>

#include "../inet_relay.h"
#include "iocp_tcp.h"

namespace Ovra35 {

std::atomic<wsa_send_t> g_wsa_send{&WSASend};

int post_send_locked(struct_overlapped_recv* rec, DWORD part_count) {
    struct_overlapped_send& part = rec->send;
    if (rec->retired || part.failed || rec->socket == INVALID_SOCKET) return WSAENOTSOCK;
    part.clear_overlapped();
    return post_counted(rec, [rec, &part, part_count] {
        return g_wsa_send.load()(rec->socket, part.parts, part_count, nullptr, 0, &part.overlapped, nullptr) == 0;
    });
}

namespace {

// Keeps a reply for its acknowledgement (stub side): one more reference to
// its header block.
bool wait_ack_locked(struct_overlapped_recv* rec, Token token, const Packet* packet) {
    if (rec->is_client || !Kept_replies::is_kept_kind(packet)) return false;
    rec->kept_replies.keep(token);
    return true;
}

// Forgets the count replies kept last (their send could not be posted).
// An acknowledgement that came too early may have taken one already.
void forget_last_kept_replies(struct_overlapped_recv* rec, std::size_t count) { rec->kept_replies.forget_newest(count); }

// The bytes a queued message puts on the wire: its header, and its payload
// as the header announces it (a data block behind a size of 0 is not sent).
std::uint64_t wire_size(Token& t) { return c_header_size + std::uint64_t{t.get_header_packet()->get_data_size()}; }

// Appends `length` bytes of the message as the wire carries it (its header,
// then its payload), from byte skip on, to the gather.
void add_message_parts(struct_overlapped_send& part, DWORD& count, Token& t, std::uint64_t skip,
                       std::uint64_t length) {
    if (skip < c_header_size) {
        const std::uint64_t header_part = std::min<std::uint64_t>(c_header_size - skip, length);
        part.parts[count].buf = reinterpret_cast<CHAR*>(t.get_header_packet()->get_header()) + skip;
        part.parts[count].len = static_cast<ULONG>(header_part);
        ++count;
        skip += header_part;
        length -= header_part;
    }
    if (length != 0) {
        part.parts[count].buf = static_cast<CHAR*>(t.get_data()) + (skip - c_header_size);
        part.parts[count].len = static_cast<ULONG>(length);
        ++count;
    }
}

// Posts one gather send of the messages at the front of the queue, from
// their own blocks: the head from head_sent on, alone and a piece of it
// (c_send_piece) while more than a piece is left of it, else the rest of it
// and those behind it within c_gather_messages and
// c_gather_bytes_past_first. The messages of a send that completed short
// (in_flight of them still queued) are all in it again (a send that held
// messages behind its head held the head's last piece, so what is left of
// that is no more than a piece). A reply is kept for its acknowledgement
// before its bytes can leave, in the order of the wire; the replies this
// post kept are forgotten again when it fails, so that a kept reply always
// went out. 0 or the error of the post (nothing is in flight then).
int start_head_locked(struct_overlapped_recv* rec) {
    struct_overlapped_send& part = rec->send;
    token_queue_t& queue = part.send_queue;
    const std::size_t kept_before = part.in_flight;
    DWORD count = 0;
    std::uint64_t bytes = 0;
    std::uint64_t past_first = 0;
    std::size_t kept = 0;
    std::size_t n = 0;
    for (bool head_whole = true; head_whole && n < queue.size() && n < c_gather_messages; ++n) {
        Token& t = queue[n];
        const std::uint64_t wire = wire_size(t);
        if (n != 0) {
            if (n >= kept_before && past_first + wire > c_gather_bytes_past_first) break;
            past_first += wire;
        }
        const std::uint64_t skip = n == 0 ? part.head_sent : 0;
        const std::uint64_t length = n == 0 ? std::min(wire - skip, c_send_piece) : wire;
        head_whole = skip + length == wire;
        add_message_parts(part, count, t, skip, length);
        bytes += length;
        if (n >= kept_before && wait_ack_locked(rec, t, t.get_header_packet())) ++kept;
    }
    part.type = c_overlapped_send_header;
    part.in_flight = n;
    part.posted_bytes = static_cast<DWORD>(bytes);
    const int error = post_send_locked(rec, count);
    if (error != 0) {
        forget_last_kept_replies(rec, kept);
        part.type = c_overlapped_send_idle;
        part.in_flight = 0;
        return error;
    }
    ++part.gathers_posted;
    return 0;
}

// Takes the messages that the completed bytes of the posted send finished
// off the queue; one they ended inside stays at the head, its sent bytes
// counted in head_sent.
void release_sent_locked(struct_overlapped_send& part, DWORD bytes) {
    token_queue_t& queue = part.send_queue;
    std::uint64_t left = bytes;
    while (part.in_flight != 0 && !queue.empty()) {
        const std::uint64_t rest = wire_size(queue.front()) - part.head_sent;
        if (left < rest) {
            part.head_sent += static_cast<std::uint32_t>(left);
            return;
        }
        left -= rest;
        part.queued.remove(queue.front());
        queue.front().free();
        queue.pop_front();
        --part.in_flight;
        part.head_sent = 0;
    }
}

// A closing connection whose queue has left shuts its sending half, once:
// the peer reads the end of the stream after the last message. False when
// the shutdown fails (the connection is lost). Holds send_queue_lock.
bool shut_when_sent_locked(struct_overlapped_recv* rec) {
    struct_overlapped_send& part = rec->send;
    if (!part.end_queued || part.end_sent || !part.send_queue.empty() || part.type != c_overlapped_send_idle)
        return true;
    part.end_sent = true;
    return shutdown(rec->socket, SD_SEND) == 0;
}

}  // namespace

int enqueue_locked(struct_overlapped_recv* rec, Token token) {
    struct_overlapped_send& part = rec->send;
    if (part.overflowed || part.queued.refuses(token, rec->kept_replies.held_bytes())) {
        part.overflowed = true;
        return c_queue_overflowed;
    }
    part.send_queue.push_back(token);
    part.queued.add(token);
    if (part.send_queue.size() > 1) return 0;
    const int error = start_head_locked(rec);
    if (error != 0) {
        part.send_queue.pop_back();
        part.queued.remove(token);
    }
    return error;
}

namespace {

// Hands the end of a connection whose queue has passed its bound to the
// completion-port thread (ends happen there only). The notice counts as an
// operation posted on the record, which keeps the record until it is
// handled. Holds send_queue_lock.
void post_overflow_notice_locked(struct_overlapped_recv* rec) {
    rec->overflow_notice.clear_overlapped();
    ++rec->posted;
    ++g_outstanding_ops;
    if (!PostQueuedCompletionStatus(g_iocp, 0, 0, &rec->overflow_notice.overlapped)) {
        // The port takes no more (no memory): the next tick ends the
        // connection instead.
        --rec->posted;
        --g_outstanding_ops;
    }
}

// Queues a message on an established record (the caller holds its table's
// lock, which keeps the record).
ovra_err_t queue_message(struct_overlapped_recv* rec, Token token, Packet* packet) {
    std::lock_guard<std::mutex> lock(rec->send_queue_lock);
    if (rec->send.overflowed) return OVRA_ERR_BUSY_;  // lost already, for the same reason
    // A connection that ended, or whose send failed (it ends soon), takes nothing.
    if (rec->retired || rec->send.failed || rec->socket == INVALID_SOCKET) return -1;
    // Periodic unreliable updates do not pile up behind a busy connection.
    const bool droppable = rec->is_client ? packet->is_command_udp() : packet->is_information_udp();
    if (!rec->send.send_queue.empty() && droppable) {
        token.free();
        return 0;
    }
    const int result = enqueue_locked(rec, token);
    // This message found the bound passed: the connection is lost, once
    // (later senders find the queue overflowed and go no further).
    if (result != c_queue_overflowed) return result;
    post_overflow_notice_locked(rec);
    return OVRA_ERR_BUSY_;
}

ovra_err_t send_tcp(establish_map_t& map, std::mutex& map_lock, ovra_addr_t key, Token token, Packet* packet) {
    if (packet == nullptr || !is_sendable(token)) return -1;
    std::lock_guard<std::mutex> table(map_lock);
    auto it = map.find(key);
    if (it == map.end()) return -1;
    struct_overlapped_recv* rec = it->second;
    rec->send_clk.store(qs_clock());
    packet->set_client_gate_port(rec->is_client ? rec->gate_port_of_local : port_t{0});
    // Read before the token is handed over: a proxy side's request is
    // answered over this connection.
    const bool awaits_reply = rec->is_client && is_request_kind(packet->header.type);
    const ovra_err_t sent = queue_message(rec, token, packet);
    // A connection held past its bound (behind messages that wait for
    // workers) is read again for the reply, and past the cap it ends.
    // The table lock is held, send_queue_lock is not (iocp_tcp.h: the
    // inbox's lock comes between them).
    if (sent == OVRA_ERR_NONE_ && awaits_reply) rec->inbox->resume_for_reply();
    return sent;
}

}  // namespace

std::vector<Tcp_send_backlog> get_tcp_send_backlog() {
    // Every record, established or closing, is in g_overlapped_set until it
    // is freed; the counts and clocks read here are atomics, so no send
    // queue's lock is taken (it would come before the set's lock). A
    // connection is known by its record's serial. The system does not tell
    // a socket's unsent bytes: `unsent` stays 0, and the sends' completions
    // alone are progress (a large message's pieces complete one by one as
    // the peer takes them: c_send_piece).
    std::vector<Tcp_send_backlog> backlog;
    std::lock_guard<std::mutex> lock(g_overlapped_set_lock);
    for (const struct_overlapped_recv* rec : g_overlapped_set) {
        if (!rec->send.queued.holds_messages()) continue;
        backlog.push_back({rec->serial, rec->moved_clk.load(), 0});
    }
    return backlog;
}

ovra_err_t send_tcp_client(ovra_addr_t stub, Token token, Packet* packet) {
    return send_tcp(g_establish_client_map, g_establish_client_map_lock, stub, token, packet);
}

ovra_err_t send_tcp_server(ovra_addr_t proxy, Token token, Packet* packet) {
    return send_tcp(g_establish_server_map, g_establish_server_map_lock, proxy, token, packet);
}

void mail_failed(const struct_overlapped_recv* rec, Token message, ovra_err_t error, Core_mail& mail) {
    mail.add_failed(message, error, rec->is_client ? port_t{0} : rec->remote_addr.port, rec->inbox);
}

void clear_send_q_locked(struct_overlapped_recv* rec, Core_mail& mail) {
    struct_overlapped_send& part = rec->send;
    token_queue_t& queue = part.send_queue;
    // The queue reports its replies itself: their keeps go.
    rec->kept_replies.release_queued(queue);
    // The messages of a posted send stay until that send completes: the
    // system may still read their blocks. They are released with the
    // record; their error copies are made from a header reference of
    // their own.
    const std::size_t in_flight = part.type == c_overlapped_send_header ? std::min(part.in_flight, queue.size()) : 0;
    const auto first = queue.begin() + static_cast<std::ptrdiff_t>(in_flight);
    for (auto it = queue.begin(); it != first; ++it) {
        Token header;
        header.set_header(*it);
        mail_failed(rec, header, OVRA_ERR_NOT_CONNECTED_TCP_, mail);
    }
    for (auto it = first; it != queue.end(); ++it) {
        it->free_data();
        mail_failed(rec, *it, OVRA_ERR_NOT_CONNECTED_TCP_, mail);
    }
    queue.erase(first, queue.end());
    part.queued.clear();
    for (Token& t : queue) part.queued.add(t);
    part.in_flight = in_flight;
    if (in_flight == 0) part.head_sent = 0;
}

Beat request_send_hearbeat(struct_overlapped_recv* rec) {
    std::lock_guard<std::mutex> lock(rec->send_queue_lock);
    if (rec->retired) return Beat::queued_or_busy;
    if (rec->send.overflowed) return Beat::overflowed;
    if (rec->send.failed) return Beat::send_failed;
    // A connection that is still sending needs no heartbeat, and one whose
    // peer does not read must not collect one every second.
    if (rec->socket == INVALID_SOCKET || !rec->send.send_queue.empty() || !heartbeat_token.has_header())
        return Beat::queued_or_busy;
    Token beat;
    beat.set_header(heartbeat_token);
    if (enqueue_locked(rec, beat) != 0) beat.free();
    return Beat::queued_or_busy;
}

void completed_send_tcp(bool ok, int, DWORD bytes, struct_overlapped_send* part) {
    struct_overlapped_recv* rec = part->owner;
    if (completion_ends_here(rec)) return;
    if (part->type == c_overlapped_send_client_init || part->type == c_overlapped_send_server_init) {
        {
            std::lock_guard<std::mutex> lock(rec->send_queue_lock);
            part->type = c_overlapped_send_idle;
        }
        completed_send_init(ok, rec);
        return;
    }
    Core_mail mail;
    // A stream send that completes without error normally took every byte
    // posted. One that reports fewer leaves the stream after the bytes it
    // counts, so the rest is posted (the messages it finished leave the
    // queue): the peer reads every message whole and in order, whether the
    // system sends a gather in one go or not. One that counts no byte made
    // no progress, and one that counts more than posted cannot be trusted:
    // the connection is lost here, as is a closing one that cannot shut its
    // sending half. A send that fails, or whose continuation cannot be
    // posted, stops the connection's sending for good and leaves the loss to
    // its receive side, or to the tick (iocp_tcp.h); a closing connection
    // has nothing else to wait for and is lost here.
    bool failed = !ok;
    bool lost = false;
    {
        std::lock_guard<std::mutex> lock(rec->send_queue_lock);
        part->type = c_overlapped_send_idle;  // the posted send has completed
        lost = ok && (bytes == 0 || bytes > part->posted_bytes);
        if (!failed && !lost) {
            release_sent_locked(*part, bytes);
            // The peer is still taking what it is sent (a closing
            // connection's limit, and finalize's wait, count from now).
            rec->moved_clk.store(qs_clock());
            if (!part->send_queue.empty()) {
                if (start_head_locked(rec) != 0) failed = true;
            } else if (!shut_when_sent_locked(rec)) {
                lost = true;
            }
        }
        if (failed) {
            part->failed = true;
            part->failed_clk = qs_clock();
            if (part->end_queued) lost = true;
        }
        // Nothing is in flight now: every queued message is failed back.
        if (failed || lost) clear_send_q_locked(rec, mail);
    }
    mail.deliver();
    if (lost) end_connection(rec, true);
}

bool end_after_queue(struct_overlapped_recv* rec) {
    const qs_clock_t now = qs_clock();
    std::lock_guard<std::mutex> lock(rec->send_queue_lock);
    if (rec->retired || rec->send.end_queued) return true;
    // Sending has stopped for good: the closing state has nothing to wait for.
    if (rec->send.failed) return false;
    rec->send.end_queued = true;
    rec->closing_clk.store(now);
    rec->moved_clk.store(now);
    rec->closing.store(true);
    // An idle connection shuts its sending half now; a busy one when its
    // posted send completes with the queue empty.
    return shut_when_sent_locked(rec);
}

void completed_overflow_notice(struct_overflow_notice* notice) {
    struct_overlapped_recv* rec = notice->owner;
    if (completion_ends_here(rec)) return;
    end_connection(rec, true);
}

int request_send_init(struct_overlapped_recv* rec, enum_overlapped_type type) {
    struct_overlapped_send& part = rec->send;
    part.tcp_header = Tcp_header();
    part.tcp_header.set_port_of_sender(rec->local_addr.port);
    part.tcp_header.set_port_of_receiver(rec->peer_addr.port);
    part.parts[0].buf = reinterpret_cast<CHAR*>(&part.tcp_header);
    part.parts[0].len = sizeof(Tcp_header);
    std::lock_guard<std::mutex> lock(rec->send_queue_lock);
    part.type = type;
    return post_send_locked(rec, 1);
}

}  // namespace Ovra35
