/*
 * Keeps reply tokens in kept_ under lock_. held_ tracks the sum of their held sizes: each change
 * to the list goes with count_in_locked or count_out_locked under the same lock, and take_all
 * resets the sum to zero. Tokens leaving the list are gathered into a local list and freed only
 * after the lock is released.
 */
#include "kept_replies.h"

#include <unordered_set>

#include "../struct.h"

namespace Ovra35 {

namespace {

void release(Kept_replies::list_t& list) {
    for (Token& t : list) t.free();
}

}  // namespace

void Kept_replies::count_in_locked(const Token& t) {
    // The load and the store are separate steps, but both run under lock_, so no update is lost.
    // held_bytes, which reads without the lock, may see a value from before a change.
    held_.store(held_.load(std::memory_order_relaxed) + get_held_size(t.header_mm), std::memory_order_relaxed);
}

void Kept_replies::count_out_locked(const Token& t) {
    held_.store(held_.load(std::memory_order_relaxed) - get_held_size(t.header_mm), std::memory_order_relaxed);
}

bool Kept_replies::is_kept_kind(const Packet* p) { return p->is_signal_return() || p->is_call_return(); }

void Kept_replies::keep(const Token& reply) {
    Token kept;
    // The kept token holds only the reply's header block.
    kept.set_header(reply);
    std::lock_guard<std::mutex> lock(lock_);
    kept_.push_back(kept);
    count_in_locked(kept);
}

void Kept_replies::forget_newest(std::size_t count) {
    list_t back;
    {
        std::lock_guard<std::mutex> lock(lock_);
        // This stops early when fewer are kept: forgetting 3 of 2 forgets both.
        for (; count > 0 && !kept_.empty(); --count) {
            back.push_back(kept_.back());
            count_out_locked(kept_.back());
            kept_.pop_back();
        }
    }
    release(back);
}

void Kept_replies::release_oldest() {
    Token oldest;
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (kept_.empty()) return;
        oldest = kept_.front();
        count_out_locked(oldest);
        kept_.pop_front();
    }
    oldest.free();
}

Kept_replies::list_t Kept_replies::take_all() {
    list_t all;
    std::lock_guard<std::mutex> lock(lock_);
    all.swap(kept_);
    held_.store(0, std::memory_order_relaxed);
    return all;
}

Kept_replies::list_t Kept_replies::take_not_in(const std::deque<Token>& queued) {
    return split(queued, false);
}

void Kept_replies::release_queued(const std::deque<Token>& queued) {
    list_t in_queue = split(queued, true);
    release(in_queue);
}

Kept_replies::list_t Kept_replies::split(const std::deque<Token>& queued, bool take_queued) {
    std::unordered_set<const Packet*> in_queue;
    // Replies are matched by their header block's address, and queued tokens without a header are
    // skipped.
    for (const Token& t : queued)
        if (t.has_header()) in_queue.insert(t.get_header_packet());
    list_t taken;
    list_t stay;
    std::lock_guard<std::mutex> lock(lock_);
    // Each kept token goes to taken or to stay, and both lists keep the old order.
    for (Token& t : kept_) ((in_queue.count(t.get_header_packet()) != 0) == take_queued ? taken : stay).push_back(t);
    for (const Token& t : taken) count_out_locked(t);
    kept_.swap(stay);
    return taken;
}

void Kept_replies::release_all() {
    list_t all = take_all();
    release(all);
}

std::size_t Kept_replies::size() {
    std::lock_guard<std::mutex> lock(lock_);
    return kept_.size();
}

}  // namespace Ovra35
