// The receive side of the completion-port relay's TCP records: the
// receives posted for the frame reader's parts, the acknowledgements the
// proxy side owes, the pause while the core holds a connection's messages
// and the resume notice, and the completions that bring the preamble and
// the message stream.
#include <cstring>

#include "../read_probe.h"
#include "iocp_tcp.h"

namespace Ovra35 {

int post_recv(struct_overlapped_recv* rec, void* buf, std::uint32_t len) {
    if (Read_probe* probe = read_probe()) probe->read_begins(rec);
    rec->clear_overlapped();
    rec->wsabuf.buf = static_cast<CHAR*>(buf);
    rec->wsabuf.len = len;
    return post_counted(rec, [rec] {
        DWORD flags = 0;
        return WSARecv(rec->socket, &rec->wsabuf, 1, nullptr, &flags, &rec->overlapped, nullptr) == 0;
    });
}

int request_recv_remaining(DWORD bytes, struct_overlapped_recv* rec) {
    rec->recv_remaining -= bytes;
    return post_recv(rec, rec->wsabuf.buf + bytes, rec->recv_remaining);
}

namespace {

// Receives what the frame reader's current part still wants, into place.
int post_recv_part(struct_overlapped_recv* rec) {
    const Tcp_frame_reader& frames = rec->frames;
    if (frames.in_payload())
        rec->type = rec->is_client ? c_overlapped_recv_client_data : c_overlapped_recv_server_data;
    else
        rec->type = rec->is_client ? c_overlapped_recv_client_header : c_overlapped_recv_server_header;
    rec->recv_remaining = static_cast<std::uint32_t>(frames.wanted());
    return post_recv(rec, frames.place(), rec->recv_remaining);
}

// The acknowledgement of a reply (proxy side), queued before the reply's
// payload is read and before the reply is delivered, behind messages past
// the bound too (they count apart, Send_queue_bytes). False when it cannot be
// sent, or finds the acknowledgements queued past their own bound (a stub
// that streams replies and never reads them): the connection is lost.
bool send_ack(struct_overlapped_recv* rec, const Packet* reply) {
    Token ack;
    ack.alloc_header_force();
    Packet* p = ack.get_header_packet();
    std::memcpy(static_cast<void*>(p), reply, sizeof(Packet));
    p->set_swap_address(reply);
    p->set_data_size(0);
    p->set_swap_acktype();
    std::lock_guard<std::mutex> lock(rec->send_queue_lock);
    // A closing connection takes nothing behind what was queued before its
    // end (its proxy is gone), and one whose send failed sends nothing more:
    // the reply is delivered unacknowledged, as when the connection is lost
    // after it.
    if (rec->send.end_queued || rec->send.failed) {
        ack.free();
        return true;
    }
    if (rec->retired || rec->socket == INVALID_SOCKET || enqueue_locked(rec, ack) != 0) {
        ack.free();
        return false;
    }
    return true;
}

class Ack_sender final : public Tcp_frame_reader::Acks {
public:
    explicit Ack_sender(struct_overlapped_recv* rec) : rec_(rec) {}
    bool queue_ack(const Packet* reply) override { return send_ack(rec_, reply); }

private:
    struct_overlapped_recv* const rec_;
};

// After a message went to the core, or when the core resumes a held
// connection: awaits the next header, unless the core holds as much of
// this connection's messages as it may. A proxy side's connection carries
// the replies of its stub: it is read on past the bound while one is
// awaited, up to the inbox's cap, and ended past it (inbox.h). -1 when the
// connection is to end.
int read_on(struct_overlapped_recv* rec) {
    switch (rec->inbox->reading(rec->is_client ? &rec->remote_addr : nullptr)) {
        case Inbox::Reading::on:
            break;
        case Inbox::Reading::held:
            rec->recv_paused = true;
            return 0;
        case Inbox::Reading::ended:
            return -1;
    }
    return request_recv_header(rec);
}

}  // namespace

void prepare_recv_header(struct_overlapped_recv* rec) {
    rec->frames.expect_header(Frame_envelope{rec->local_addr.ip, rec->remote_addr, rec->gate_port_of_local});
}

int post_recv_header(struct_overlapped_recv* rec) { return post_recv_part(rec); }

int request_recv_header(struct_overlapped_recv* rec) {
    prepare_recv_header(rec);
    return post_recv_header(rec);
}

int completed_recv_part(struct_overlapped_recv* rec) {
    Ack_sender acks(rec);
    switch (rec->frames.complete(acks)) {
        case Tcp_frame_reader::Step::more:
            return post_recv_part(rec);
        case Tcp_frame_reader::Step::delivered:
            return read_on(rec);
        case Tcp_frame_reader::Step::lost:
            break;
    }
    return -1;
}

bool nothing_left_to_read(struct_overlapped_recv* rec) {
    // A paused connection has no receive posted; otherwise the one posted
    // must still be waiting for bytes (a completed one has taken some).
    if (!rec->recv_paused && HasOverlappedIoCompleted(&rec->overlapped)) return false;
    u_long unread = 0;
    // A socket that cannot tell is broken: nothing more comes from it.
    if (ioctlsocket(rec->socket, FIONREAD, &unread) != 0) return true;
    return unread == 0;
}

void struct_overlapped_recv::resume_reading() {
    std::lock_guard<std::mutex> lock(send_queue_lock);
    // One notice in the port at a time: the senders of many requests over
    // a held connection each ask for it.
    if (retired || g_iocp == nullptr || resume_posted) return;
    resume_notice.clear_overlapped();
    ++posted;
    ++g_outstanding_ops;
    resume_posted = true;
    if (!PostQueuedCompletionStatus(g_iocp, 0, 0, &resume_notice.overlapped)) {
        // The port takes no more (no memory): the connection stays paused
        // until the core takes another of its messages off.
        --posted;
        --g_outstanding_ops;
        resume_posted = false;
    }
}

void completed_resume_notice(struct_resume_notice* notice) {
    struct_overlapped_recv* rec = notice->owner;
    {
        // A resumption asked for from here on posts a notice of its own.
        std::lock_guard<std::mutex> lock(rec->send_queue_lock);
        rec->resume_posted = false;
    }
    if (completion_ends_here(rec)) return;
    // A notice that finds the connection read on already (the core or a
    // sender resumed it before the receive step paused it, or while it was
    // read on past the bound) has nothing to do.
    if (!rec->recv_paused) return;
    rec->recv_paused = false;
    if (read_on(rec) != 0) end_connection(rec, true);
}

void on_connection_receive(bool ok, int, DWORD bytes, struct_overlapped_recv* rec) {
    if (completion_ends_here(rec)) return;
    if (Read_probe* probe = read_probe()) probe->read_returned(rec);
    if (!ok || bytes == 0 || bytes > rec->recv_remaining) {
        end_connection(rec, true);  // a connection still exchanging preambles reports nothing
        return;
    }
    rec->recv_clk.store(qs_clock());
    if (bytes < rec->recv_remaining) {
        if (request_recv_remaining(bytes, rec) != 0) end_connection(rec, true);
        return;
    }
    switch (rec->type) {
        case c_overlapped_recv_client_init:
            completed_client_init(rec);
            return;
        case c_overlapped_recv_server_init:
            completed_server_init(rec);
            return;
        default:
            // The rest of the part the frame reader wanted is in place.
            rec->frames.advance(rec->frames.wanted());
            if (completed_recv_part(rec) != 0) end_connection(rec, true);
            return;
    }
}

}  // namespace Ovra35
