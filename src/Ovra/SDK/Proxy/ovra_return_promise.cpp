#include "ovra_return_promise.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include <quistel/_spin.h>
#include <quistel/_thread.h>

#include "../../INet_Relay/inet_relay.h"
#include "../../message_size.h"
#include "../Common/ovra_sdk_lock.h"
#include "_ovra_proxy_object.h"

namespace Ovra35 {

namespace {

// Every sequence number pending at once: give up rather than loop.
constexpr int c_max_number_draws = 65536;

// How long a collecting caller watches for its reply before it blocks (when
// a spin slot is free): about one round trip over loopback.
constexpr std::chrono::nanoseconds c_reply_spin{100000};

// Whether the reply is likely to come within the watch: the proxy's recent
// round trips, less the time since this request went out. Many callers on
// one connection make the round trip longer than the watch; a watch that
// ends in the blocking wait all the same only takes a CPU from the threads
// that bring the replies.
bool reply_expected_soon(const _ovra_proxy_object* proxy, const struct_return_record* record) {
    const auto since_issue = qs_clock() - record->clock;
    return proxy->round_trip() - since_issue <= c_reply_spin;
}

// The caller's wait for its record's mark, `remaining` seconds at most: a
// short watch of `stored` when the reply is expected soon, then the
// blocking wait. True when marked. A mark seen by the watch may come while
// the storing thread is still waking the record's condition; it does so
// holding the record's return table shard, which the caller's del_return
// takes before the record is freed.
bool wait_for_reply(struct_return_record* record, double remaining, bool watch) {
    if (remaining > 0 && watch) {
        const double bound = std::chrono::duration<double>(c_reply_spin).count();
        const double spin = remaining < bound ? remaining : bound;
        if (qs_spin_until([record] { return record->stored.load(std::memory_order_acquire); },
                          std::chrono::nanoseconds(static_cast<std::int64_t>(spin * 1e9))))
            return true;
    }
    // NaN, zero and negative limits do not wait; huge ones wait without a
    // deadline (the wait never computes an overflowing time point).
    return qs_wait_condition_for(record->event, record->event_mutex, remaining,
                                 [record] { return record->returned; }) == std::cv_status::no_timeout;
}

// The reply record, together with the reply it may hold.
void free_record(struct_return_record* record) {
    if (!record) return;
    record->token.free();
    delete record;
}

// A reply stored between the end of the wait and the removal of the record
// reached nobody. It is withdrawn as a reply that finds no record at all is:
// a late success reply gets the matching cancel or shutdown, so that the stub
// does not keep a link the proxy never saw. The caller holds no relay lock,
// so it sends the withdrawal itself.
void withdraw_late_reply(struct_return_record* record) {
    Token reply;
    {
        std::lock_guard<std::mutex> lock(record->event_mutex);
        if (!record->returned || !record->token.has_header()) return;
        reply = record->token;
    }
    const Packet* late = get_header(reply);
    if (!late) return;
    Packet withdrawal(*late);
    if (!withdrawal.backward_error_switch(OVRA_ERR_REMOTE_TIMEOUT_)) return;  // an error reply, or a notice
    Token_guard message(Token{});
    message.get().alloc_header_force();
    Packet* packet = new (static_cast<void*>(message.get().get_header_packet())) Packet(withdrawal);
    if (send_tcp_client(packet->get_dst_addr(), message.get(), packet) == OVRA_ERR_NONE_) message.release();
}

}  // namespace

return_promise_t make_error_promise(ovra_err_t err) {
    auto* p = new struct_return_promise{};
    p->key.err = err;
    return p;
}

return_promise_t issue_request(_ovra_proxy_object* proxy, const struct_request_args& args,
                               request_refusal_t refusal, void* refusal_context) {
    Processor_read_lock lock;
    const qs_clock_t clock = qs_clock();

    if (!lock.holds() || !proxy->is_created()) return make_error_promise(OVRA_ERR_IS_NOT_CREATED_);
    if (!proxy->is_live()) return make_error_promise(OVRA_ERR_OBJECT_IS_NOT_EXIST_);
    if (refusal) {
        const ovra_err_t e = refusal(refusal_context);
        if (e != OVRA_ERR_NONE_) return make_error_promise(e);
    }

    const bool has_payload = args.data != nullptr && args.size > 0;
    const pksize_t size = has_payload ? args.size : 0;
    if (is_too_big_to_send(size)) return make_error_promise(OVRA_ERR_TOO_BIG_SIZE_);
    Token_guard request(Token{});
    if (request.get().alloc_header() != OVRA_ERR_NONE_) return make_error_promise(OVRA_ERR_EMPTY_OVRA_MEMORY_);
    if (has_payload && request.get().alloc_data(size) != OVRA_ERR_NONE_)
        return make_error_promise(OVRA_ERR_EMPTY_OVRA_MEMORY_);

    // The promise and its record exist before anything is registered, so a
    // failed allocation leaves nothing behind in the return table.
    auto promise = std::make_unique<struct_return_promise>();
    auto record = std::make_unique<struct_return_record>();
    record->clock = clock;
    record->limit = args.limit;
    record->returned = false;

    struct_return_key& key = promise->key;
    key.ip = proxy->stub_addr.ip;
    key.port = proxy->stub_addr.port;
    key.msg_type = args.type;
    key.msg_code = args.code;
    key.err = OVRA_ERR_NONE_;

    // Registered before the request exists on the wire: a reply can never
    // arrive ahead of its record. A number still pending from an older
    // request (the 16-bit counter wrapped) is skipped for the next one.
    bool registered = false;
    for (int tries = 0; tries < c_max_number_draws && !registered; ++tries) {
        key.msg_num = proxy->get_msg_num();
        registered = lock.processor()->add_return(key, record.get()) == OVRA_ERR_NONE_;
    }
    if (!registered) return make_error_promise(OVRA_ERR_BUSY_LOCALHOST_);

    Packet* packet = request.get().get_header_packet();
    packet->initialize_packet(OVRA_LOCAL_HOST_, clock, args.limit);
    packet->initialize_header(size, key.msg_num, args.type, args.code, OVRA_ERR_NONE_);
    if (has_payload) std::memcpy(request.get().get_data(), args.data, size);

    if (proxy->send(request.get()) != 0) {
        // The relay did not take it: nothing is outstanding any more.
        lock.processor()->del_return(key, record.get());
        return make_error_promise(OVRA_ERR_BUSY_LOCALHOST_);
    }
    request.release();  // the relay owns it now
    promise->value_ = record.release();
    return promise.release();
}

ovra_err_t collect_request(_ovra_proxy_object* proxy, return_promise_t promise, double* time,
                           reply_reader_t reader, void* reader_context) {
    if (!promise) return OVRA_ERR_NULL_RETURN_OBJECT_;
    std::unique_ptr<struct_return_promise> owned(promise);
    if (!owned->value_) return owned->key.err;
    struct_return_record* record = owned->value_;

    double remaining = 0;
    {
        Processor_read_lock lock;
        if (!lock.holds() || !proxy->is_created()) {
            if (lock.holds()) lock.processor()->del_return(owned->key, record);
            free_record(record);
            return OVRA_ERR_IS_NOT_CREATED_;
        }
        remaining = record->limit - qs_seconds_between(record->clock, qs_clock());
    }

    const bool marked = wait_for_reply(record, remaining, reply_expected_soon(proxy, record));

    Processor_read_lock lock;
    if (!lock.holds()) {
        // finalize ran meanwhile: it emptied the return table (waking this
        // wait) before it retired the processor, and nothing reaches the
        // record any more.
        free_record(record);
        return OVRA_ERR_IS_NOT_CREATED_;
    }
    lock.processor()->del_return(owned->key, record);
    // From here no relay thread can reach the record.
    ovra_err_t result = OVRA_ERR_LOCAL_TIMEOUT_;
    const qs_clock_t clock = record->clock;
    if (marked && record->token.has_header()) {
        const Token reply = record->token;
        proxy->note_round_trip(get_header(reply)->arrival_cpu_clock_counter - clock, 4 * c_reply_spin);
        result = get_header(reply)->header.error;
        if (reader) result = reader(reader_context, reply, result);
    } else {
        withdraw_late_reply(record);
    }
    free_record(record);
    if (time) *time = qs_seconds_between(clock, qs_clock());
    return result;
}

}  // namespace Ovra35
