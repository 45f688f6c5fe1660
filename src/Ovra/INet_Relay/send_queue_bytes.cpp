/*
 * Counts a send queue's held memory in two totals, control messages and the rest, and tracks the
 * largest of the rest so that refuses can leave it out of the bound. Remove must see messages in
 * the order add saw them, since largest_ gives them up from its front.
 */
#include "send_queue_bytes.h"

#include "../message_size.h"
#include "../struct.h"

namespace Ovra35 {

namespace {

// A heartbeat, or the acknowledgement of a reply.
bool is_control(const Token& token) {
    const Packet* p = token.get_header_packet();
    return p->is_heartbeat() || p->is_signal_return_ack() || p->is_call_return_ack();
}

}  // namespace

bool is_sendable(const Token& token) {
    if (!token.has_header()) return false;
    const pksize_t size = token.get_header_packet()->get_data_size();
    if (size == 0) return true;
    return !is_too_big_to_send(size) && token.has_data() && get_data_size(token.data_mm) >= size;
}

bool Send_queue_bytes::refuses(const Token& token, std::uint64_t kept) const {
    if (!token.has_header()) return false;
    // The largest queued message is left out: with 3 MiB queued, a largest of 2 MiB and 1 MiB
    // kept, 2 MiB is weighed against the limit.
    const std::uint64_t counted = is_control(token) ? control_ : messages_ - largest_.largest() + kept;
    return counted > get_send_queue_limit();
}

// The end marker (no header) counts nothing, and it leaves the queue
// without remove.
void Send_queue_bytes::add(const Token& token) {
    if (!token.has_header()) return;
    const std::uint64_t bytes = held_bytes(token);
    // Control messages stay out of largest_ and holds_messages_, so a queue holding only
    // heartbeats reads as empty to finalize.
    if (is_control(token)) {
        control_ += bytes;
        return;
    }
    messages_ += bytes;
    largest_.push(bytes);
    note_messages();
}

void Send_queue_bytes::remove(const Token& token) {
    if (!token.has_header()) return;
    const std::uint64_t bytes = held_bytes(token);
    if (is_control(token)) {
        control_ -= bytes;
        return;
    }
    messages_ -= bytes;
    largest_.pop();
    note_messages();
}

std::uint64_t Send_queue_bytes::held_bytes(const Token& token) {
    return std::uint64_t{get_held_size(token.header_mm)} + get_held_size(token.data_mm);
}

}  // namespace Ovra35
