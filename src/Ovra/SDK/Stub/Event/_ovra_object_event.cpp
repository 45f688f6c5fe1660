#include "_ovra_object_event.h"

#include <cstring>

#include "../../Link/header_blocks.h"
#include "../../Link/publish_result.h"

namespace Ovra35 {

_ovra_object_event::_ovra_object_event(_ovra_object* op, ovra_object_event* mp_, msg_code_t code_,
                                       const interface_kind_t& kind)
    : _ovra_method(op, code_, kind), mp(mp_) {
    _op->add_event(code, this);
}

_ovra_object_event::~_ovra_object_event() { _op->del_event(code, this); }

// ---------------------------------------------------------------- emission

// One data block for every linked proxy, each message a header block of its
// own holding one reference of it; the block is freed with the last message
// the relay has sent. Memory is taken only once the stub is found started
// (header_blocks.h).
ovra_err_t _ovra_object_event::event(const void* buffer, pksize_t size) {
    if (!buffer) size = 0;
    const qs_clock_t clock = qs_clock();
    Processor_read_lock lock;
    if (!lock.holds() || !_op->is_created()) return OVRA_ERR_IS_NOT_CREATED_;
    // The payload's block never waits for memory; without it nothing is sent.
    Token_guard data(Token{});
    if (size > 0) {
        if (data.get().alloc_data(size) != OVRA_ERR_NONE_) return OVRA_ERR_EMPTY_OVRA_MEMORY_;
        std::memcpy(data.get().get_data(), buffer, size);
    }

    header_blocks headers;
    auto held = headers.lock_with_enough(connections_mutex, [this] { return connections.size(); });
    ovra_err_t result = OVRA_ERR_NONE_;
    for (const ovra_addr_t& proxy : connections) {
        Token_guard message(headers.take());
        if (size > 0) {
            data.get().ref_data();
            message.get().data_mm = data.get().data_mm;
        }
        // A refused send drops this one message; the loss notice of that
        // connection ends the link. The other proxies still get the event.
        const ovra_err_t sent = _op->send_to_proxy(message.get(), proxy, msg_t::event, code, size, clock);
        if (sent == OVRA_ERR_NONE_) message.release();
        result = publish_result(result, sent);
    }
    return result;
}

// ---------------------------------------------------------------- unlink by the stub

void _ovra_object_event::disconnect_one_client_object(ovra_addr_t proxy) {
    Processor_read_lock lock;
    if (!lock.holds() || !_op->is_created()) return;
    header_blocks headers;
    auto held = headers.lock_with_enough(connections_mutex, [] { return std::size_t{1}; });
    if (connections.erase(proxy) == 0) return;
    Token_guard notice(headers.take());
    if (_op->send_to_proxy(notice.get(), proxy, msg_t::event_disconnect, code, 0, qs_clock()) == OVRA_ERR_NONE_)
        notice.release();
}

void _ovra_object_event::disconnect_all_client_object(bool _send) {
    if (!_send) {
        // The stub's stop: write lock held, nothing sent.
        std::lock_guard<std::mutex> held(connections_mutex);
        connections.clear();
        return;
    }
    Processor_read_lock lock;
    if (!lock.holds() || !_op->is_created()) return;
    header_blocks headers;
    auto held = headers.lock_with_enough(connections_mutex, [this] { return connections.size(); });
    const qs_clock_t clock = qs_clock();
    for (const ovra_addr_t& proxy : connections) {
        Token_guard notice(headers.take());
        if (_op->send_to_proxy(notice.get(), proxy, msg_t::event_disconnect, code, 0, clock) == OVRA_ERR_NONE_)
            notice.release();
    }
    connections.clear();
}

// ---------------------------------------------------------------- link

void _ovra_object_event::adapter_connect(Token token, Dispatch_lock& lock) { handle_link_request(*this, token, lock); }

bool _ovra_object_event::is_serving() const { return _op->is_created() && _op->events.is_entered(code, this); }

ovra_err_t _ovra_object_event::ask_on_link(ovra_addr_t proxy, const Packet& request) {
    return mp->on_link(proxy, request.packet_live_time, request.packet_limit_time);
}

bool _ovra_object_event::forget_link(ovra_addr_t proxy) {
    std::lock_guard<std::mutex> lock(connections_mutex);
    return connections.erase(proxy) > 0;
}

void _ovra_object_event::tell_unlink(ovra_addr_t proxy, ovra_err_t err, Dispatch_lock& lock) {
    call_on_unlink(lock, err, [&] { mp->on_unlink(proxy, err); });
}

// ---------------------------------------------------------------- unlink by the proxy

// The proxy's unlink, or the withdrawal of a confirm that came too late
// there: on_unlink runs whether or not the proxy was linked.
void _ovra_object_event::adapter_shutdown(Token token, Dispatch_lock& lock) {
    const Packet* in = token.get_header_packet();
    const ovra_addr_t proxy = in->get_src_addr();
    forget_link(proxy);
    tell_unlink(proxy, in->header.error, lock);
}

// Only a proxy that was linked hears of the loss.
void _ovra_object_event::adapter_shutdown(ovra_addr_t proxy, Token notice, Dispatch_lock& lock) {
    if (forget_link(proxy)) tell_unlink(proxy, notice.get_header_packet()->header.error, lock);
}

}  // namespace Ovra35
