// The largest of the sizes in a queue whose entries join at its back and
// leave from its front, in order: a send queue's messages (Send_queue_bytes),
// whose bound counts what stands behind the largest message.
//
// Kept as the sizes that may still become the largest: each entry that has
// joined since the largest did, and is not outdone by one that joined after
// it. A size that joins drops those before it that are not larger; the
// largest leaves when its entry does. So each joins and leaves the list
// once, and a queue of sizes alike (a burst of one kind's messages) keeps
// one. Not thread-safe: its owner's lock guards it.
#pragma once

#include <cstdint>
#include <deque>
#include <utility>

namespace Ovra35 {

class Largest_queued {
public:
    // An entry of `size` joins the queue's back.
    void push(std::uint64_t size) {
        while (!candidates_.empty() && candidates_.back().second <= size) candidates_.pop_back();
        candidates_.emplace_back(joined_++, size);
    }
    // The queue's front entry leaves.
    void pop() {
        if (!candidates_.empty() && candidates_.front().first == left_) candidates_.pop_front();
        ++left_;
    }
    // The largest size queued; 0 when the queue is empty.
    std::uint64_t largest() const { return candidates_.empty() ? 0 : candidates_.front().second; }
    void clear() {
        candidates_.clear();
        joined_ = left_ = 0;
    }

private:
    // (the entry's place in the order of joining, its size), largest first.
    std::deque<std::pair<std::uint64_t, std::uint64_t>> candidates_;
    std::uint64_t joined_ = 0;
    std::uint64_t left_ = 0;
};

}  // namespace Ovra35
