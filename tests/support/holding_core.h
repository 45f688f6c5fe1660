// A core for the relay tests of both platforms that holds what a
// connection delivers, charged to the connection's inbox as the processor
// charges it, until the test lets go: so a test sees whether the relay
// stops reading a connection whose messages the core holds past the bound,
// and reads it again once they are taken off.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "Ovra/inbox.h"
#include "relay_sink.h"

namespace relay_test {

class Holding_core {
public:
    static Holding_core& instance() {
        static Holding_core core;
        return core;
    }

    // The relay's callback: a connection's messages are held (connection
    // events go to the sink as usual).
    static ovra_err_t callback(Token token, Packet* packet, Inbox* from) { return instance().take(token, packet, from); }

    // Releases what is held: the connection's inbox gets its bytes back.
    void release_all() {
        std::vector<Inbound> held;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            held.swap(held_);
        }
        for (Inbound& m : held) m.token.free();
        // The credits are settled here, with no lock of this core held.
    }

    // Releases the oldest held messages until `bytes` of their charge are
    // given back (or none is held).
    void release_oldest(std::uint64_t bytes) {
        std::vector<Inbound> oldest;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            std::uint64_t taken = 0;
            while (taken < bytes && !held_.empty()) {
                taken += inbox_cost(held_.front().token);
                oldest.push_back(std::move(held_.front()));
                held_.erase(held_.begin());
            }
        }
        for (Inbound& m : oldest) m.token.free();
    }

    // Numbers of the messages delivered so far, in delivery order.
    std::vector<unsigned> numbers() {
        std::lock_guard<std::mutex> lock(mutex_);
        return numbers_;
    }
    std::size_t delivered() {
        std::lock_guard<std::mutex> lock(mutex_);
        return numbers_.size();
    }
    // The most the connection's inbox held at a delivery.
    std::uint64_t most_held() {
        std::lock_guard<std::mutex> lock(mutex_);
        return most_held_;
    }
    std::uint64_t held_bytes() {
        std::shared_ptr<Inbox> inbox = inbox_of_last();
        return inbox ? inbox->held_bytes() : 0;
    }
    // True once the connection's inbox is past its bound (the relay was
    // told to stop reading).
    bool paused() {
        std::shared_ptr<Inbox> inbox = inbox_of_last();
        return inbox && inbox->reading() == Inbox::Reading::held;
    }
    // Waits until pred() holds or the time passes; returns pred().
    template <class Pred>
    bool wait_for(Pred pred, std::chrono::milliseconds time = std::chrono::milliseconds(c_deadline)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, time, [&] { return pred(); });
    }
    // Under the core's lock, for wait_for's predicates.
    std::size_t delivered_locked() const { return numbers_.size(); }
    std::uint64_t most_held_locked() const { return most_held_; }
    bool paused_locked() const { return inbox_ && inbox_->reading() == Inbox::Reading::held; }

    void clear() {
        release_all();
        std::lock_guard<std::mutex> lock(mutex_);
        numbers_.clear();
        most_held_ = 0;
        inbox_.reset();
    }

private:
    ovra_err_t take(Token token, Packet* packet, Inbox* from) {
        if (from == nullptr || packet->header.type == msg_t::ctrl) return Sink::callback(token, packet, from);
        Inbox_credit credit(*from, inbox_cost(token));
        std::lock_guard<std::mutex> lock(mutex_);
        held_.push_back(Inbound{token, std::move(credit)});
        numbers_.push_back(packet->header.num);
        most_held_ = std::max(most_held_, from->held_bytes());
        inbox_ = from->shared_from_this();
        changed_.notify_all();
        return 0;
    }
    std::shared_ptr<Inbox> inbox_of_last() {
        std::lock_guard<std::mutex> lock(mutex_);
        return inbox_;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Inbound> held_;
    std::vector<unsigned> numbers_;
    std::uint64_t most_held_ = 0;
    std::shared_ptr<Inbox> inbox_;
};

// A relay fixture (Base) with the holding core as its callback, and a small
// bound.
template <class Base>
class Holding : public Base {
protected:
    static constexpr std::uint64_t c_limit = 256 << 10;

    void SetUp() override {
        Holding_core::instance().clear();
        set_inbox_limit(c_limit);
        Base::SetUp();
    }
    void TearDown() override {
        Holding_core::instance().clear();
        Base::TearDown();
        set_inbox_limit(c_default_inbox_limit);
    }
    send_sdk_t receive_callback() override { return &Holding_core::callback; }
};

// The core's side of a peer that sends `messages` numbered messages (1, 2,
// ... modulo 65536) as fast as it can over one connection: the core holds
// what the relay delivers until the connection is paused, checks for a
// while that the relay reads no further than read_ahead past the bound,
// then lets go, until every message has come. Every message arrives, in
// order, and the relay was paused more than once.
inline void expect_reading_held_at_the_bound(unsigned messages, std::uint64_t limit, std::uint64_t read_ahead) {
    Holding_core& core = Holding_core::instance();
    unsigned pauses = 0;
    while (core.delivered() < messages) {
        ASSERT_TRUE(core.wait_for([&] { return core.delivered_locked() >= messages || core.paused_locked(); }))
            << "delivered " << core.delivered() << " of " << messages << " and not paused";
        if (core.paused() && ++pauses <= 4) {
            // Stopped: nothing more is read while the core holds it all,
            // though the peer goes on sending.
            EXPECT_FALSE(core.wait_for([&] { return core.most_held_locked() > limit + read_ahead; },
                                       std::chrono::milliseconds(100)))
                << "the relay read on past the bound";
        }
        core.release_all();
    }
    EXPECT_GE(pauses, 2u);
    EXPECT_LE(core.most_held(), limit + read_ahead);
    const std::vector<unsigned> nums = core.numbers();
    ASSERT_EQ(nums.size(), messages);
    for (unsigned i = 0; i < messages; ++i) ASSERT_EQ(nums[i], (i + 1) & 0xFFFF) << "at " << i;
}

}  // namespace relay_test
