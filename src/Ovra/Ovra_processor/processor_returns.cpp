// The return table: pending replies, matched as they arrive.
#include <new>

#include "../connection_event.h"
#include "Ovra_processor.h"

namespace Ovra35 {

ovra_err_t Ovra_processor::add_return(const struct_return_key& key, struct_return_record* record) {
    // An equal key still pending means the sequence numbers have wrapped onto
    // an older request: refuse, so that neither record takes the other's reply.
    return returns.add(key, record) ? OVRA_ERR_NONE_ : OVRA_ERR_ALREADY_USED_ADDR_;
}

void Ovra_processor::del_return(const struct_return_key& key, const struct_return_record* record) {
    returns.remove(key, record);
}

std::size_t Ovra_processor::pending_return_count() { return returns.size(); }

namespace {
// Stores a reply in a record that has none yet; the record's reference is
// the one the caller hands over. Called with the record's shard locked, so
// the record (removed from the table before it is freed) is alive.
bool store_reply(struct_return_record* record, Token token) {
    {
        std::lock_guard<std::mutex> guard(record->event_mutex);
        if (record->returned) return false;
        record->token = token;
        record->returned = true;
        // Release: a caller that sees the mark without the mutex sees the token.
        record->stored.store(true, std::memory_order_release);
    }
    record->event.notify_all();
    return true;
}
}  // namespace

// Marks every waiting record as answered without a reply. Notified under
// the record's mutex: a woken caller frees its record at once when it finds
// no processor, and this thread must be done with it by then. (`stored`
// stays clear: a caller watching it goes on to the mutex and the mark.)
void Ovra_processor::abandon_returns() {
    returns.take_all([](struct_return_record* record) {
        std::lock_guard<std::mutex> wake(record->event_mutex);
        record->returned = true;
        record->event.notify_all();
    });
}

// Each record holds a reference of its own to the notice; the caller keeps
// its reference.
void Ovra_processor::fail_returns_of_stub(ovra_addr_t stub, Token notice) {
    returns.for_each_of_stub(stub.ip, stub.port, [notice](struct_return_record* record) {
        safe_add_ref_token(notice);
        if (!store_reply(record, notice)) {
            Token extra = notice;
            extra.free();
        }
    });
}

// The callers of a removed proxy collect what the end of its connection
// would have given them: the relay's loss notice.
void Ovra_processor::fail_returns_of_removed_proxy(ovra_addr_t stub) {
    Token notice = make_connection_event(OVRA_LOCAL_HOST_, stub, 0, false, c_mccr_tcp_disconnected_from_server,
                                         OVRA_ERR_DISCONNECTED_TCP_);
    fail_returns_of_stub(stub, notice);
    notice.free();
}

ovra_err_t Ovra_processor::return_processor(Token token, Inbox* from) {
    Token_guard caller_reference(token);
    const Packet* packet = token.get_header_packet();
    const Header& header = packet->header;

    if (header.type == msg_t::ctrl) {
        // The connection to a stub is lost: every reply still awaited from it
        // fails with this notice.
        if (header.code == c_mccr_tcp_disconnected_from_server)
            fail_returns_of_stub(ovra_addr_t{packet->src_ip, packet->src_port}, token);
        return OVRA_ERR_NONE_;
    }

    struct_return_key key;
    key.ip = packet->src_ip;
    key.port = packet->src_port;
    key.msg_type = get_return_type(header.type);
    key.msg_code = header.code;
    key.msg_num = header.num;
    // A second reply for the same request is released.
    if (returns.with_record(key, [&](struct_return_record* record) {
            if (store_reply(record, token)) caller_reference.release();
        }))
        return OVRA_ERR_NONE_;

    // Nobody waits: a late success reply is withdrawn at the stub with the
    // matching cancel or shutdown; a late error reply is dropped. The
    // withdrawal leaves from another thread, since this one may hold relay
    // locks; until it has left, it counts against the reply's connection,
    // which its relay stops reading past the bound.
    Packet withdrawal(*packet);
    if (withdrawal.backward_error_switch(OVRA_ERR_REMOTE_TIMEOUT_)) {
        try {
            withdrawals_.post(withdrawal, from);
        } catch (const std::bad_alloc&) {
            // No memory to queue it: the late reply goes unanswered, as when
            // the connection to the stub is gone.
        }
    }
    return OVRA_ERR_NONE_;
}

}  // namespace Ovra35
