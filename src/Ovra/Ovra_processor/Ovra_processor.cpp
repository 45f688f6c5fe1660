// Construction and destruction of the processor, and the admission of
// received messages.
#include "Ovra_processor.h"

#include <new>

#include <quistel/_thread.h>

#include "../INet_Relay/inet_relay.h"

namespace Ovra35 {

Processor_publication gp_processor;
std::shared_mutex Ovra_processor::mutex_01;

Ovra_processor* retire_processor() {
    std::unique_lock<std::shared_mutex> write(Ovra_processor::mutex_01);
    Ovra_processor* processor = gp_processor.get();
    if (processor) {
        processor->retire_locked();
        processor->stop_registered_locked();
    }
    return processor;
}

// Under the write lock: callers waiting for a reply are woken here, and take
// the lock only once the processor is out of use, so each finds no processor
// and frees its record while nothing else can reach it.
void Ovra_processor::retire_locked() {
    abandon_returns();
    gp_processor.retire(this);
}

// Stubs and proxies that the application left started are stopped at
// finalize, once the processor is out of use: what they hold goes back now,
// while the library's memory is still the one that gave it, and none of them
// counts as started in a library initialized later (its start would be
// refused, its stop would unregister whatever the new library has on its
// port). They leave the registries as at a stop (their sockets close with the
// relay's finalize_inet): a message a worker still routes finds no object,
// and nothing here refers to an object that the application may destroy from
// now on.
void Ovra_processor::stop_registered_locked() {
    std::map<port_t, Stub_adapter*> stubs;
    stubs.swap(local_stubes);
    named_local_stubes.clear();
    std::map<ovra_addr_t, Proxy_adapter*> proxies;
    proxies.swap(remote_stubes);
    for (auto& stub : stubs) stub.second->stop_at_finalize();
    for (auto& proxy : proxies) proxy.second->stop_at_finalize();
}

Ovra_processor::Ovra_processor(std::size_t thread_count_, std::size_t call_buffer_count)
    : Ovra_processor(Processor_config{thread_count_, call_buffer_count, true, 1.0}) {}

Ovra_processor::Ovra_processor(const Processor_config& config)
    : Nonshared_pipe<Inbound>(config.call_buffer_count),
      serial_limits_(config.serial_limits),
      thread_count(config.thread_count),
      parallel_(config.thread_count),
      admission_(*this, c_reliable_limit) {
    {
        std::unique_lock<std::shared_mutex> write(mutex_01);
        gp_processor.publish(this);
    }
    start_threads(config.timer_period, config.start_timer);
}

void Ovra_processor::start_threads(double timer_period, bool start_timer) {
    withdrawals_.start();
    thread__.reserve(thread_count);
    for (std::size_t i = 0; i < thread_count; ++i)
        thread__.push_back(new std::thread([this, i] { thread_listener(i); }));
    if (start_timer) timer_ = new std::thread([this, timer_period] { timer(timer_period); });
}

Ovra_processor::~Ovra_processor() {
    // 0. Out of use for the SDK (finalize has done this already): from here
    //    its operations find no processor.
    {
        std::unique_lock<std::shared_mutex> write(mutex_01);
        retire_locked();
    }

    // 1. The timer: signalled through its own flag, so that it ends at once
    //    rather than after its current period.
    {
        std::lock_guard<std::mutex> guard(timer_mutex_);
        timer_stop_ = true;
    }
    timer_event_.notify_all();
    qs_delete_join_thread(timer_);

    // 2. and 3. Close the pipe; every worker finishes its message and ends.
    proc_shutdown();
    for (std::thread*& t : thread__) qs_delete_join_thread(t);
    thread__.clear();

    // Late replies matched before this point are still withdrawn.
    withdrawals_.stop();

    // Messages that waited for room, and those the workers never took out.
    admission_.close();
    Inbound rest;
    while (proc_take_rest(&rest)) rest.token.free();

    // 4. Tables. No worker runs, so every queue is idle; a queue shared by
    //    several addresses is deleted once.
    std::vector<class_thread_qbuffer*> queues;
    for (auto& entry : qbuffer_map) {
        bool seen = false;
        for (auto* q : queues) seen = seen || q == entry.second;
        if (!seen) queues.push_back(entry.second);
    }
    qbuffer_map.clear();
    for (auto* q : queues) {
        while (!q->empty()) {
            q->front().token.free();
            q->pop();
        }
        delete q;
    }
    local_stubes.clear();
    remote_stubes.clear();
    named_local_stubes.clear();
    named_remote_stubes.clear();
    returns.clear();
}

namespace {

// The unreliable kinds: admitted only while the pipe holds at most one
// token, else dropped (they are lossy by design).
bool is_unreliable_kind(msg_t type) {
    return type == msg_t::broadcast || type == msg_t::command_udp || type == msg_t::information_udp;
}

bool is_server_loss_notice(const Packet& packet) {
    return packet.header.type == msg_t::ctrl && packet.header.code == c_mccr_tcp_disconnected_from_server;
}

}  // namespace

ovra_err_t Ovra_processor::receive(Token token, Packet* packet, Inbox* from) {
    if (is_server_loss_notice(*packet)) {
        // Both the proxy (through the pipe) and the pending replies of the lost
        // stub (through the return table) must see it. The return table gets
        // an envelope of its own: a worker charges the pipe's envelope while
        // the woken callers read theirs.
        Token for_returns;
        for_returns.alloc_header_force();
        new (static_cast<void*>(for_returns.get_header_packet())) Packet(*packet);
        for_returns.set_data(token);
        if (apply_process(token, from) != OVRA_ERR_NONE_) token.free();
        return awake_process(for_returns);
    }
    if (is_reply_kind(packet->header.type)) return awake_process(token, from);
    return apply_process(token, from);
}

ovra_err_t Ovra_processor::apply_process(Token token, Inbox* from) {
    const Packet* packet = token.get_header_packet();
    const msg_t type = packet->header.type;
    Inbound message{token, Inbox_credit()};
    Error result;
    if (type == msg_t::ctrl) {
        // Connection notices are few (one per connection change) and losing
        // one would leave a link stale for ever: they pass a full pipe, but
        // not the messages of their connection that wait.
        result = from ? admission_.admit_notice(std::move(message), *from) : eproc_send_unlimited(std::move(message));
    } else if (is_unreliable_kind(type)) {
        result = eproc_send_deferrable(std::move(message), c_unreliable_limit);
    } else if (from) {
        // Never refused for want of room: it waits in its connection's inbox.
        message.credit = Inbox_credit(*from, inbox_cost(token));
        result = admission_.admit(std::move(message), *from);
    } else {
        // A datagram (the stub-name announcement) cannot be held back.
        result = eproc_send_deferrable(std::move(message), c_reliable_limit);
    }
    switch (result) {
        case Error::success:
            return OVRA_ERR_NONE_;
        case Error::busy:
            return OVRA_ERR_BUSY_;
        default:
            return OVRA_ERR_SHUTDOWN_;
    }
}

ovra_err_t Ovra_processor::awake_process(Token token, Inbox* from) { return return_processor(token, from); }

// The relay's threads are stopped before finalize retires the processor, so
// the one they load stays alive while they use it.
ovra_err_t send_sdk(Token token, Packet* packet, Inbox* from) {
    Ovra_processor* processor = gp_processor;
    if (!processor) return OVRA_ERR_SHUTDOWN_;
    return processor->receive(token, packet, from);
}

ovra_err_t awake_process(Token token) {
    Ovra_processor* processor = gp_processor;
    if (!processor) {
        token.free();
        return OVRA_ERR_NONE_;
    }
    return processor->return_processor(token);
}

bool awaits_reply(ovra_addr_t stub) {
    Ovra_processor* processor = gp_processor;
    return processor && processor->awaits_reply_from(stub);
}

}  // namespace Ovra35
