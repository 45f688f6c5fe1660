#include "admission.h"

#include <vector>

namespace Ovra35 {

Admission::Error Admission::admit(Inbound&& message, Inbox& inbox) {
    if (waiting_.load(std::memory_order_seq_cst) == 0) {
        // A relay thread that keeps a wake debt may leave the message to a
        // worker about to come back (quistel/_wake_debt.h).
        const Error result = pipe_.eproc_send_deferrable(std::move(message), limit_);
        if (result != Error::busy) return result;
    }
    std::lock_guard<std::mutex> guard(lock_);
    if (closed_) return Error::shutdown;
    wait_locked(std::move(message), inbox);
    // The workers may have emptied the pipe since it was found full, and
    // none may come back to pump.
    pump_locked();
    return Error::success;
}

Admission::Error Admission::admit_notice(Inbound&& message, Inbox& inbox) {
    std::lock_guard<std::mutex> guard(lock_);
    if (closed_) return Error::shutdown;
    if (inbox.waiting_.empty()) return pipe_.eproc_send_unlimited(std::move(message));
    wait_locked(std::move(message), inbox);
    return Error::success;
}

void Admission::wait_locked(Inbound&& message, Inbox& inbox) {
    inbox.waiting_.push_back(std::move(message));
    waiting_.fetch_add(1, std::memory_order_seq_cst);
    if (!inbox.in_ring_) {
        inbox.in_ring_ = true;
        ring_.push_back(inbox.shared_from_this());
    }
}

void Admission::pump_now() {
    std::lock_guard<std::mutex> guard(lock_);
    pump_locked();
}

void Admission::pump_locked() {
    while (!ring_.empty()) {
        std::shared_ptr<Inbox> inbox = std::move(ring_.front());
        ring_.pop_front();
        Inbound& next = inbox->waiting_.front();
        // A notice that waited behind its connection's messages passes a
        // full pipe, as it would have had none waited.
        const bool notice = next.token.get_header_packet()->header.type == msg_t::ctrl;
        const Error result =
            notice ? pipe_.eproc_send_unlimited(std::move(next)) : pipe_.eproc_send_deferrable(std::move(next), limit_);
        if (result != Error::success) {
            // Full (or shut): the connection keeps its turn.
            ring_.push_front(std::move(inbox));
            return;
        }
        inbox->waiting_.pop_front();
        waiting_.fetch_sub(1, std::memory_order_seq_cst);
        if (inbox->waiting_.empty())
            inbox->in_ring_ = false;
        else
            ring_.push_back(std::move(inbox));
    }
}

void Admission::close() {
    std::vector<Inbound> released;
    {
        std::lock_guard<std::mutex> guard(lock_);
        closed_ = true;
        for (auto& inbox : ring_) {
            for (Inbound& m : inbox->waiting_) released.push_back(std::move(m));
            inbox->waiting_.clear();
            inbox->in_ring_ = false;
        }
        ring_.clear();
        waiting_.store(0);
    }
    // Released, and their credits settled, with the lock released: a
    // settled credit may call into the relay.
    for (Inbound& m : released) m.token.free();
}

}  // namespace Ovra35
