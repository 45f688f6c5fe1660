#include "inbox.h"

#include <algorithm>
#include <atomic>

#include "message_size.h"
#include "send_queue_limit.h"

namespace Ovra35 {

namespace {
std::atomic<std::uint64_t> s_inbox_limit{c_default_inbox_limit};
std::atomic<std::uint64_t> s_inbox_cap{0};  // 0: derived
std::atomic<awaits_reply_t> s_awaits_reply{nullptr};

bool reply_awaited_from(ovra_addr_t stub) {
    const awaits_reply_t answer = s_awaits_reply.load(std::memory_order_acquire);
    return answer != nullptr && answer(stub);
}
}  // namespace

std::uint64_t get_inbox_limit() { return s_inbox_limit.load(std::memory_order_relaxed); }
void set_inbox_limit(std::uint64_t bytes) { s_inbox_limit.store(bytes, std::memory_order_relaxed); }
void set_inbox_cap(std::uint64_t bytes) { s_inbox_cap.store(bytes, std::memory_order_relaxed); }
void set_awaits_reply(awaits_reply_t answer) { s_awaits_reply.store(answer, std::memory_order_release); }

std::uint64_t get_inbox_cap() {
    const std::uint64_t set = s_inbox_cap.load(std::memory_order_relaxed);
    if (set != 0) return set;
    const std::uint64_t header = Ref_memory::held_size_for(c_packet_size);
    const std::uint64_t peer = get_send_queue_limit();
    const std::uint64_t entries = peer / header * sizeof(Inbound);
    const std::uint64_t largest = header + Ref_memory::held_size_for(get_max_message_size()) + sizeof(Inbound);
    return get_inbox_limit() + peer + entries + largest + c_socket_buffers;
}

std::uint64_t inbox_cost(const Token& token) {
    return std::uint64_t{get_held_size(token.header_mm)} + get_held_size(token.data_mm) + sizeof(Inbound);
}

Inbox::~Inbox() {
    // The admission empties an inbox before it lets go of it; a message
    // left here would be a leak.
    for (Inbound& m : waiting_) m.token.free();
}

Inbox::Reading Inbox::reading(const ovra_addr_t* replies_from) {
    bool past_cap = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!paused_) return Reading::on;
        if (replies_from == nullptr) return Reading::held;
        // The message that passed the cap is let through (the peer's send
        // queue, too, takes one message past its bound): the connection is
        // past the cap once it is without its last message.
        past_cap = bytes_ - std::min(bytes_, last_) > get_inbox_cap();
    }
    // Asked without the lock: the core takes its return table's locks. A
    // request registered after this answer was given finds the connection
    // held when it is sent (paused_ is set before the answer is asked), and
    // has it read again (resume_for_reply), which asks again.
    if (!reply_awaited_from(*replies_from)) return Reading::held;
    return past_cap ? Reading::ended : Reading::on;
}

void Inbox::resume_for_reply() {
    if (!paused_.load()) return;
    std::lock_guard<std::mutex> guard(lock_);
    if (!paused_ || reader_ == nullptr) return;
    reader_->resume_reading();
}

void Inbox::detach(Reader* reader) {
    std::lock_guard<std::mutex> guard(lock_);
    if (reader_ == reader) reader_ = nullptr;
}

void Inbox::attach(Reader* reader) {
    std::lock_guard<std::mutex> guard(lock_);
    reader_ = reader;
}

void Inbox::charge(std::uint64_t cost) {
    std::lock_guard<std::mutex> guard(lock_);
    bytes_ += cost;
    last_ = cost;
    if (bytes_ > get_inbox_limit()) paused_ = true;
}

void Inbox::refund(std::uint64_t cost) {
    std::lock_guard<std::mutex> guard(lock_);
    const std::uint64_t cap = get_inbox_cap();
    const bool was_past_cap = bytes_ > cap;
    bytes_ -= cost;
    if (!paused_) return;
    const std::uint64_t limit = get_inbox_limit();
    if (bytes_ + std::min(c_inbox_resume_room, limit / 2) <= limit) {
        paused_ = false;
        if (reader_) reader_->resume_reading();
    } else if (was_past_cap && bytes_ <= cap && reader_) {
        // Still held, but no longer past the cap: the relay reads on if a
        // reply is awaited over the connection (it asks), and stops again
        // at once if none is.
        reader_->resume_reading();
    }
}

std::uint64_t Inbox::held_bytes() {
    std::lock_guard<std::mutex> guard(lock_);
    return bytes_;
}

Inbox_credit::Inbox_credit(Inbox& inbox, std::uint64_t cost) : inbox_(inbox.shared_from_this()), cost_(cost) {
    inbox.charge(cost);
}

Inbox_credit& Inbox_credit::operator=(Inbox_credit&& other) noexcept {
    if (this != &other) {
        settle();
        inbox_ = std::move(other.inbox_);
        cost_ = other.cost_;
    }
    return *this;
}

void Inbox_credit::settle() {
    if (!inbox_) return;
    std::shared_ptr<Inbox> inbox = std::move(inbox_);
    inbox->refund(cost_);
}

}  // namespace Ovra35
