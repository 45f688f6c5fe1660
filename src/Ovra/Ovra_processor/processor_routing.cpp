// Workers: taking messages out of the pipe, routing them to their stub or
// proxy, and the serial queues.
#include <new>
#include <optional>

#include <quistel/_debug.h>

#include "../INet_Relay/inet_relay.h"
#include "Ovra_processor.h"
#include "send_or_release.h"

namespace Ovra35 {

namespace {
// The processor whose worker the calling thread is, if any, and the
// worker's slot among the parallel dispatches.
thread_local const Ovra_processor* t_worker_of = nullptr;
thread_local std::size_t t_worker_slot = 0;
// The serial queue the calling worker drains, if any.
thread_local const class_thread_qbuffer* t_draining = nullptr;

// Messages that end a link (a connection's loss notice; an unlink notice
// of either side): they wait for their turn in the pipe order, parallel or
// not, so that every earlier message has its place (queued, or marked among
// the parallel dispatches) before they are handed over.
bool ends_links(const Header& h) {
    switch (h.type) {
        case msg_t::ctrl:
            // A proxy's connect notice may report the unreported loss of
            // the connection before.
            return h.code == c_mccr_tcp_disconnected_from_client || h.code == c_mccr_tcp_disconnected_from_server ||
                   h.code == c_mccr_tcp_connected_to_server;
        case msg_t::event_shutdown:
        case msg_t::event_disconnect:
        case msg_t::command_shutdown:
        case msg_t::command_disconnect:
        case msg_t::information_tcp_shutdown:
        case msg_t::information_tcp_disconnect:
        case msg_t::information_udp_shutdown:
        case msg_t::information_udp_disconnect:
            return true;
        default:
            return false;
    }
}

// How long an idle worker watches the pipe before it blocks (when a spin
// slot is free): about the time a relay thread takes to read the next
// message of a busy connection.
constexpr std::chrono::microseconds c_idle_worker_spin{50};
}  // namespace

bool Ovra_processor::is_listen_thread() const { return t_worker_of == this; }

void Ovra_processor::thread_listener(std::size_t slot) {
    t_worker_of = this;
    t_worker_slot = slot;
    for (;;) {
        try {
            if (listener() == 1) break;
        } catch (...) {
            // A failed lock or allocation drops the message it was routing;
            // the guards have released what it held. The worker goes on.
            qs_nop();
        }
    }
    t_worker_of = nullptr;
}

ovra_err_t Ovra_processor::listener() {
    // Idle workers wait in the pipe side by side; the ticket restores the
    // pipe's order for the messages that must keep it.
    Inbound message;
    std::uint64_t ordinal = 0;
    if (eproc_receive_ordered(&message, &ordinal, c_idle_worker_spin) != Error::success) return 1;
    // The room just made goes to a message waiting in a connection's inbox.
    admission_.pump();
    // The pipe counts this worker as out with the message until it is back
    // for the next one: a relay thread may leave the next messages to it,
    // for as long as it keeps coming back, instead of waking a blocked
    // worker for each (quistel/_wake_debt.h).
    struct Back {
        Ovra_processor& processor;
        ~Back() { processor.proc_returned(); }
    } back{*this};
    Pipe_order::Ticket ticket(pipe_order_, ordinal);
    return listener_processor(message, ticket, ordinal);
}

transaction_t Ovra_processor::trans_listen_type_to_transaction(msg_t type) {
    switch (type) {
        case msg_t::call:
        case msg_t::call_cancel:
            return OVRA_TRANSACTION_CALL_;
        case msg_t::signal:
        case msg_t::signal_cancel:
            return OVRA_TRANSACTION_SIGNAL_;
        case msg_t::event_connect:
        case msg_t::event_shutdown:
        case msg_t::event_disconnect:
        case msg_t::event:
            return OVRA_TRANSACTION_EVENT_;
        case msg_t::command_connect:
        case msg_t::command_shutdown:
        case msg_t::command_disconnect:
        case msg_t::command_tcp:
        case msg_t::command_udp:
            return OVRA_TRANSACTION_COMMAND_;
        case msg_t::information_tcp_connect:
        case msg_t::information_tcp_disconnect:
        case msg_t::information_tcp_shutdown:
        case msg_t::information_tcp:
        case msg_t::information_udp_connect:
        case msg_t::information_udp_disconnect:
        case msg_t::information_udp_shutdown:
        case msg_t::information_udp:
            return OVRA_TRANSACTION_INFORMATION_;
        case msg_t::broadcast:
            return OVRA_TRANSACTION_BROADCAST_;
        default:
            return OVRA_TRANSACTION_OBJECT_;
    }
}

ovra_err_t Ovra_processor::listener_processor(Inbound& message, Pipe_order::Ticket& ticket, std::uint64_t ordinal) {
    const Token token = message.token;
    Token_guard pipe_reference(token);
    Packet* packet = token.get_header_packet();
    bool announcement = false;
    bool unknown_target = false;
    bool refused = false;
    {
        Dispatch_lock read(mutex_01);

        // An expired message is neither delivered nor answered.
        if (packet->update_packet_time_and_return_timeout()) return OVRA_ERR_NONE_;

        const msg_addr_t addr{packet->dst_port, packet->header.code,
                              trans_listen_type_to_transaction(packet->header.type)};
        announcement = packet->header.type == msg_t::ctrl_broadcast && packet->header.code == c_mccr_named_stubes;

        Route route = find_route(*packet);
        if (route.object && (qbuffer_map.count(addr) != 0 || ends_links(packet->header))) {
            // The message joins a serial queue behind every message taken
            // out of the pipe before it. Its turn is waited for without the
            // processor lock (the workers before it may need the lock to
            // find their places), so the target is looked up again after.
            // A turn not yet begun means that the worker of the message
            // before is still placing it: the pipe learns that one more
            // worker would not have helped.
            read.unlocked([&] {
                if (!ticket.wait_turn()) proc_contended();
            });
            route = find_route(*packet);
        }
        if (route.object) {
            class_thread_qbuffer* q = qbuffering(addr, message, route, refused);
            // A link's data handed over in parallel is marked before its
            // place is fixed: the end of its link, later in the pipe, then
            // finds it (queue_behind).
            std::optional<Parallel_dispatches::Mark> mark;
            if (!q && !refused && is_stream_kind(packet->header.type))
                mark.emplace(parallel_, t_worker_slot, ordinal + 1, addr, packet->get_src_addr(), route.object);
            ticket.end();  // the message's place is fixed
            // Out of the processor's hold: its connection may send more.
            message.credit.settle();
            if (q)
                drain(q, read);
            else if (!refused)
                unknown_target = !call_adapter(route, token, read);
        } else {
            unknown_target = true;
            ticket.end();
        }
    }
    // Nothing waits on this message's place. Its error reply is made outside
    // both locks: it waits for memory when there is none, and meanwhile the
    // other workers and the writers go on. So is the answer to a message a
    // full serial queue refused, which is answered as a full pipe would be.
    if (unknown_target) reply_error(*packet, OVRA_ERR_OBJECT_IS_NOT_EXIST_);
    if (refused) reply_error(*packet, OVRA_ERR_BUSY_);
    if (announcement) recv_broadcast_stubes_info(token, packet);
    return OVRA_ERR_NONE_;
}

Ovra_processor::Route Ovra_processor::find_route(const Packet& packet) {
    Route route;
    if (packet.header.gport != 0) {
        route.to_stub = true;
        route.port = packet.dst_port;
        auto it = local_stubes.find(route.port);
        if (it != local_stubes.end()) route.object = it->second;
    } else {
        route.addr = packet.get_src_addr();
        auto it = remote_stubes.find(route.addr);
        if (it != remote_stubes.end()) route.object = it->second;
    }
    return route;
}

bool Ovra_processor::route_still_valid(const Route& route) {
    if (route.to_stub) {
        auto it = local_stubes.find(route.port);
        return it != local_stubes.end() && it->second == route.object;
    }
    auto it = remote_stubes.find(route.addr);
    return it != remote_stubes.end() && it->second == route.object;
}

void Ovra_processor::run_work(Queued_work& work, Dispatch_lock& read) {
    try {
        work.run(read);
    } catch (...) {
        // As an adapter's failure: the queue goes on.
        qs_nop();
    }
}

bool Ovra_processor::call_adapter(const Route& route, Token token, Dispatch_lock& read) {
    try {
        if (route.to_stub) return static_cast<Stub_adapter*>(route.object)->adapter_stub(token, read);
        return static_cast<Proxy_adapter*>(route.object)->adapter_proxy(token, read);
    } catch (...) {
        // An adapter's failure drops its message; the worker and the other
        // messages of a serial queue go on.
        qs_nop();
        return true;
    }
}

class_thread_qbuffer* Ovra_processor::qbuffering(const msg_addr_t& addr, Inbound& message, const Route& route,
                                                 bool& refused) {
    auto it = qbuffer_map.find(addr);
    if (it == qbuffer_map.end()) return nullptr;
    class_thread_qbuffer* q = it->second;
    const Token token = message.token;
    const Packet* packet = token.get_header_packet();
    struct_qtoken entry;
    entry.object_ = route.object;
    entry.to_stub = route.to_stub;
    entry.port = route.port;
    entry.addr = route.addr;
    entry.source = packet->get_src_addr();
    entry.token = token;
    // Only what can be answered (a request, with OVRA_ERR_BUSY_) or may be
    // lost (an unreliable kind) is refused at the queue's limits. The rest
    // (notices, events, reliable updates, cancels) is taken whatever the
    // queue holds: its connection's credit moves along, so a sender that
    // outruns the queue is held back by its inbox's bound instead.
    const bool exempt = !is_refusable_at_serial_limit(packet->header.type);
    std::lock_guard<std::mutex> guard(q->m_lock);
    // may throw; the queue's reference is added once it holds the entry
    if (!q->admit(std::move(entry), serial_limits_, exempt, message.credit)) {
        refused = true;
        return nullptr;
    }
    safe_add_ref_token(token);
    return q;
}

// Called with the read lock held. Adapters may release it around callbacks,
// so the configuration can change while this runs: a queue whose last
// address left meanwhile is deleted here, once it is empty.
void Ovra_processor::drain(class_thread_qbuffer* q, Dispatch_lock& read) {
    std::unique_lock<std::mutex> guard(q->m_lock);
    if (q->m_run) return;  // its drainer delivers the entry
    q->m_run = true;
    // An entry's adapter may end a link, and its work queued here would wait
    // for itself: queue_behind tells by this.
    struct Draining {
        const class_thread_qbuffer* outer = t_draining;
        explicit Draining(const class_thread_qbuffer* q) { t_draining = q; }
        ~Draining() { t_draining = outer; }
    } draining(q);
    while (!q->empty()) {
        struct_qtoken entry = q->take();
        guard.unlock();
        // Out of the processor's hold: its connection may send more.
        entry.credit.settle();
        {
            Token_guard queue_reference(entry.token);
            Route route;
            route.to_stub = entry.to_stub;
            route.port = entry.port;
            route.addr = entry.addr;
            route.object = entry.object_;
            // The target may have been stopped while the entry waited. The
            // error reply may wait for memory: not under the lock. Work of a
            // stopped target is dropped: the stop has ended its links.
            if (entry.work) {
                if (route_still_valid(route)) run_work(*entry.work, read);
            } else if (!route_still_valid(route) || !call_adapter(route, entry.token, read)) {
                read.unlocked([&] { reply_error(*entry.token.get_header_packet(), OVRA_ERR_OBJECT_IS_NOT_EXIST_); });
            }
        }
        guard.lock();
    }
    q->m_run = false;
    const bool orphan = q->m_ref == 0;
    guard.unlock();
    if (orphan) delete q;
}

bool Ovra_processor::queue_behind(const Packet& message, msg_code_t code, transaction_t kind,
                                  std::unique_ptr<Queued_work>& work, Dispatch_lock& read) {
    const msg_addr_t addr{message.dst_port, code, kind};
    const Route route = find_route(message);
    auto it = qbuffer_map.find(addr);
    if (it == qbuffer_map.end()) {
        const auto earlier = parallel_.find(addr, message.get_src_addr(), route.object);
        if (!earlier.empty()) read.unlocked([&] { parallel_.wait(earlier); });
        return false;
    }
    class_thread_qbuffer* q = it->second;
    if (q == t_draining) return false;  // the caller's own turn: what came before is done
    std::lock_guard<std::mutex> guard(q->m_lock);
    // Nothing waits and nothing is in hand: the messages before the caller's
    // were placed before its turn, so none of them can come any more.
    if (!q->m_run && q->empty()) return false;
    struct_qtoken entry;
    entry.object_ = route.object;
    entry.to_stub = route.to_stub;
    entry.port = route.port;
    entry.addr = route.addr;
    entry.source = message.get_src_addr();
    entry.work = std::move(work);
    // Never refused: whoever drains the queue (or is about to, having
    // placed a message in it) runs the work in its turn.
    try {
        q->push(std::move(entry));
    } catch (...) {
        // Not queued (the entry is as it was): the caller ends the link now
        // rather than never.
        work = std::move(entry.work);
        return false;
    }
    return true;
}

// The error reply to a message whose target is not registered
// (OVRA_ERR_OBJECT_IS_NOT_EXIST_) or whose serial queue is full
// (OVRA_ERR_BUSY_): requests and success replies go back switched; every
// other kind is dropped.
void Ovra_processor::reply_error(const Packet& packet, ovra_err_t error) {
    Packet reply(packet);
    if (!reply.backward_error_switch(error)) return;
    Token token;
    token.alloc_header_force();
    Packet* envelope = new (static_cast<void*>(token.get_header_packet())) Packet(reply);
    const bool from_proxy = packet.header.gport != 0;
    send_or_release(token, [&] {
        return from_proxy ? send_tcp_server(envelope->get_dst_addr(), token, envelope)
                          : send_tcp_client(envelope->get_dst_addr(), token, envelope);
    });
}

// --- serial settings ---

void Ovra_processor::release_queue_ref(class_thread_qbuffer* q, int count) {
    bool idle;
    {
        std::lock_guard<std::mutex> guard(q->m_lock);
        q->m_ref -= count;
        if (q->m_ref > 0) return;
        q->m_ref = 0;
        // A worker that queued an entry drains it before it lets go of the
        // read lock, so an idle queue is an empty one.
        idle = !q->m_run;
    }
    if (idle) {
        while (!q->empty()) {
            q->front().token.free();
            q->pop();
        }
        delete q;
    }
}

void Ovra_processor::msg_processing_by_serial_alone(msg_addr_t a) {
    auto it = qbuffer_map.find(a);
    if (it != qbuffer_map.end()) {
        class_thread_qbuffer* q = it->second;
        int ref;
        {
            std::lock_guard<std::mutex> guard(q->m_lock);
            ref = q->m_ref;
        }
        if (ref <= 1) return;  // already private
        // Entries already waiting for a stay on the shared queue.
        release_queue_ref(q, 1);
    }
    auto* q = new class_thread_qbuffer();
    q->m_ref = 1;
    qbuffer_map[a] = q;
}

void Ovra_processor::msg_processing_by_serial_group(msg_addr_t a, msg_addr_t b) {
    auto ia = qbuffer_map.find(a);
    auto ib = qbuffer_map.find(b);
    if (ia == qbuffer_map.end() && ib == qbuffer_map.end()) {
        auto* q = new class_thread_qbuffer();
        q->m_ref = a == b ? 1 : 2;
        qbuffer_map[a] = q;
        qbuffer_map[b] = q;
        return;
    }
    if (ib == qbuffer_map.end() || ia == qbuffer_map.end()) {
        class_thread_qbuffer* q = ia != qbuffer_map.end() ? ia->second : ib->second;
        {
            std::lock_guard<std::mutex> guard(q->m_lock);
            q->m_ref += 1;
        }
        qbuffer_map[ia != qbuffer_map.end() ? b : a] = q;
        return;
    }
    class_thread_qbuffer* qa = ia->second;
    class_thread_qbuffer* qb = ib->second;
    if (qa == qb) return;
    int moved = 0;
    for (auto& entry : qbuffer_map) {
        if (entry.second == qb) {
            entry.second = qa;
            ++moved;
        }
    }
    {
        std::lock_guard<std::mutex> guard(qa->m_lock);
        qa->m_ref += moved;
    }
    release_queue_ref(qb, moved);
}

void Ovra_processor::msg_processing_by_parallel(msg_addr_t a) {
    auto it = qbuffer_map.find(a);
    if (it == qbuffer_map.end()) return;
    class_thread_qbuffer* q = it->second;
    qbuffer_map.erase(it);
    release_queue_ref(q, 1);
}

int Ovra_processor::serial_queue_ref(msg_addr_t a) {
    std::shared_lock<std::shared_mutex> read(mutex_01);
    auto it = qbuffer_map.find(a);
    if (it == qbuffer_map.end()) return 0;
    std::lock_guard<std::mutex> guard(it->second->m_lock);
    return it->second->m_ref;
}

bool Ovra_processor::share_serial_queue(msg_addr_t a, msg_addr_t b) {
    std::shared_lock<std::shared_mutex> read(mutex_01);
    auto ia = qbuffer_map.find(a);
    auto ib = qbuffer_map.find(b);
    return ia != qbuffer_map.end() && ib != qbuffer_map.end() && ia->second == ib->second;
}

std::size_t Ovra_processor::serial_queue_count() {
    std::shared_lock<std::shared_mutex> read(mutex_01);
    std::vector<class_thread_qbuffer*> seen;
    for (auto& entry : qbuffer_map) {
        bool known = false;
        for (auto* q : seen) known = known || q == entry.second;
        if (!known) seen.push_back(entry.second);
    }
    return seen.size();
}

// --- public settings ---
// The lock first, then the processor: finalize retires it under that lock.

void msg_processing_by_serial_alone(struct_message_address a) {
    std::unique_lock<std::shared_mutex> write(Ovra_processor::mutex_01);
    if (Ovra_processor* p = gp_processor) p->msg_processing_by_serial_alone(a);
}

void msg_processing_by_serial_group(struct_message_address a, struct_message_address b) {
    std::unique_lock<std::shared_mutex> write(Ovra_processor::mutex_01);
    if (Ovra_processor* p = gp_processor) p->msg_processing_by_serial_group(a, b);
}

void msg_processing_by_parallel(struct_message_address a) {
    std::unique_lock<std::shared_mutex> write(Ovra_processor::mutex_01);
    if (Ovra_processor* p = gp_processor) p->msg_processing_by_parallel(a);
}

}  // namespace Ovra35
