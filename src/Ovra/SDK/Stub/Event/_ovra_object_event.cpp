#include "_ovra_object_event.h"

#include <cstring>

#include "../../../message_size.h"
#include "../header_blocks.h"
#include "../publish_result.h"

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
    if (is_too_big_to_send(size)) return OVRA_ERR_TOO_BIG_SIZE_;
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

// ---------------------------------------------------------------- link and unlink

void _ovra_object_event::adapter_connect(Token token, Dispatch_lock& lock) { handle_link_request(*this, token, lock); }

bool _ovra_object_event::is_serving() const { return _op->is_created() && _op->events.is_entered(code, this); }

ovra_err_t _ovra_object_event::ask_on_link(ovra_addr_t proxy, const Packet& request) {
    return mp->on_link(proxy, request.packet_live_time, request.packet_limit_time);
}

void _ovra_object_event::disconnect_one_client_object(ovra_addr_t proxy) { unlink_proxy(*this, proxy); }

void _ovra_object_event::disconnect_all_client_object(bool _send) { unlink_all_proxies(*this, _send); }

void _ovra_object_event::adapter_shutdown(Token token, Dispatch_lock& lock) { handle_unlink_request(*this, token, lock); }

void _ovra_object_event::adapter_shutdown(ovra_addr_t proxy, Token notice, Dispatch_lock& lock) {
    handle_connection_loss(*this, proxy, notice, lock);
}

std::optional<msg_t> _ovra_object_event::remove_link_locked(ovra_addr_t proxy, removed_links&) {
    if (connections.erase(proxy) == 0) return std::nullopt;
    return msg_t::event_disconnect;
}

}  // namespace Ovra35
