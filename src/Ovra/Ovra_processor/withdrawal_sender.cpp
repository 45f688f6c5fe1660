#include "withdrawal_sender.h"

#include <new>

#include "../INet_Relay/inet_relay.h"
#include "../Memory/ovra_memory.h"
#include "send_or_release.h"

namespace Ovra35 {

void Withdrawal_sender::start() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (thread_.joinable()) return;
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
}

void Withdrawal_sender::stop() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
    }
    event_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Withdrawal_sender::post(const Packet& envelope, Inbox* from) {
    // Charged before the queue's lock is taken (the inbox takes its own);
    // refunded with the entry if it cannot be queued.
    Withdrawal withdrawal{envelope, from ? Inbox_credit(*from, c_cost) : Inbox_credit()};
    {
        std::lock_guard<std::mutex> guard(mutex_);
        queue_.push_back(std::move(withdrawal));
    }
    event_.notify_one();
}

std::size_t Withdrawal_sender::queued() {
    std::lock_guard<std::mutex> guard(mutex_);
    return queue_.size();
}

void Withdrawal_sender::run() {
    std::unique_lock<std::mutex> guard(mutex_);
    for (;;) {
        event_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, nothing left to send
        Withdrawal withdrawal = std::move(queue_.front());
        queue_.pop_front();
        guard.unlock();
        try {
            send_one(withdrawal.envelope);
        } catch (...) {
            // A relay failure loses this withdrawal only; the thread goes on.
        }
        // Sent (or lost): its connection may be read again (the inbox calls
        // the relay back, with none of this sender's locks held).
        withdrawal.credit.settle();
        guard.lock();
    }
}

// A new header-only token (forced allocation: a withdrawal is not lost for
// want of memory) to the stub the switched envelope is addressed to; released
// when the relay does not take it (no connection for it, or a failed send).
void Withdrawal_sender::send_one(const Packet& envelope) {
    Token token;
    token.alloc_header_force();
    Packet* packet = new (static_cast<void*>(token.get_header_packet())) Packet(envelope);
    send_or_release(token, [&] { return send_tcp_client(packet->get_dst_addr(), token, packet); });
}

}  // namespace Ovra35
