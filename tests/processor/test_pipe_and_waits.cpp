// The thread utilities under the processor (the input pipe and its pipe
// order, the spin budget, the adaptive mutex, the timed wait and thread
// disposal) and the small public utilities that need no running library.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <Ovra35/ovra_utility.h>
#include <quistel/Nonshared_pipe.h>
#include <quistel/_adaptive_mutex.h>
#include <quistel/_chrono.h>
#include <quistel/_spin.h>
#include <quistel/_thread.h>
#include <quistel/_wake_debt.h>

#include "Ovra/Ovra_processor/Ovra_processor.h"
#include "Ovra/SDK/ovra.h"
#include "../support/test_wait.h"

namespace {

using Pipe = Quistel::Nonshared_pipe<int>;
using Err = Pipe::Error;
using Ovra35::test::eventually;

TEST(NonsharedPipe, PushRefusesOnlyWhenMoreThanLimitAreQueued) {
    struct Case {
        std::size_t queued, limit, max_size;
        Err expected;
    };
    const Case cases[] = {
        {0, 16, 16, Err::success},  {16, 16, 16, Err::success}, {17, 16, 16, Err::busy},
        {1, 1, 16, Err::success},   {2, 1, 16, Err::busy},      {3, 0, 3, Err::success},
        {4, 0, 3, Err::busy},       {0, 0, 0, Err::success},    {1, 0, 0, Err::busy},
    };
    for (const Case& c : cases) {
        Pipe pipe(c.max_size);
        for (std::size_t i = 0; i < c.queued; ++i) ASSERT_EQ(pipe.eproc_send_unlimited(static_cast<int>(i)), Err::success);
        EXPECT_EQ(pipe.eproc_send(99, c.limit), c.expected) << c.queued << " queued, limit " << c.limit;
        EXPECT_EQ(pipe.get_count(), c.queued + (c.expected == Err::success ? 1 : 0));
    }
}

TEST(NonsharedPipe, ReceivesInOrderAndNothingAfterShutdown) {
    Pipe pipe;
    for (int i = 1; i <= 3; ++i) ASSERT_EQ(pipe.eproc_send(i, 16), Err::success);
    int v = 0;
    ASSERT_EQ(pipe.eproc_receive(&v), Err::success);
    EXPECT_EQ(v, 1);
    pipe.proc_shutdown();
    EXPECT_EQ(pipe.eproc_receive(&v), Err::shutdown) << "queued elements are not handed out after shutdown";
    EXPECT_EQ(pipe.eproc_send(4, 16), Err::shutdown);
    EXPECT_EQ(pipe.eproc_send_unlimited(4), Err::shutdown);
    std::vector<int> rest;
    while (pipe.proc_take_rest(&v)) rest.push_back(v);
    EXPECT_EQ(rest, (std::vector<int>{2, 3}));
}

TEST(NonsharedPipe, ShutdownWakesEveryBlockedReceiver) {
    Pipe pipe;
    std::atomic<int> ended{0};
    std::vector<std::thread> receivers;
    for (int i = 0; i < 4; ++i)
        receivers.emplace_back([&] {
            int v;
            if (pipe.eproc_receive(&v) == Err::shutdown) ++ended;
        });
    pipe.proc_shutdown();
    for (auto& t : receivers) t.join();
    EXPECT_EQ(ended.load(), 4);
}

TEST(NonsharedPipe, EveryElementReachesExactlyOneReceiver) {
    Pipe pipe(100000);
    std::mutex m;
    std::multiset<int> got;
    std::vector<std::thread> receivers;
    for (int i = 0; i < 3; ++i)
        receivers.emplace_back([&] {
            int v;
            while (pipe.eproc_receive(&v) == Err::success) {
                std::lock_guard<std::mutex> g(m);
                got.insert(v);
                if (got.size() == 3000) pipe.proc_shutdown();
            }
        });
    for (int i = 0; i < 3000; ++i) ASSERT_EQ(pipe.eproc_send(i, 100000), Err::success);
    for (auto& t : receivers) t.join();
    ASSERT_EQ(got.size(), 3000u);
    int expect = 0;
    for (int v : got) EXPECT_EQ(v, expect++);
}

// Receivers that wait side by side (and spin first, where CPUs allow) and
// then take turns by the order the pipe handed their elements out restore
// that order exactly, as the workers do for the serial queues.
TEST(NonsharedPipe, OrderedReceiversRestorePipeOrder) {
    Pipe pipe(100000);
    Ovra35::Pipe_order order;
    std::vector<int> seen;  // appended only inside a turn
    std::vector<std::thread> receivers;
    for (int r = 0; r < 6; ++r)
        receivers.emplace_back([&] {
            int v = 0;
            std::uint64_t ordinal = 0;
            while (pipe.eproc_receive_ordered(&v, &ordinal, std::chrono::microseconds(50)) == Err::success) {
                Ovra35::Pipe_order::Turn turn(order, ordinal);
                seen.push_back(v);
                turn.unlock();
                std::this_thread::yield();  // the rest of the work, out of turn
            }
        });
    for (int i = 0; i < 3000; ++i) ASSERT_EQ(pipe.eproc_send(i, 100000), Err::success);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pipe.get_count() != 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The last element may still be in its turn: take a turn after it.
    {
        Ovra35::Pipe_order::Turn last(order, 3000);
    }
    pipe.proc_shutdown();
    for (auto& t : receivers) t.join();
    ASSERT_EQ(seen.size(), 3000u);
    for (int i = 0; i < 3000; ++i) ASSERT_EQ(seen[static_cast<std::size_t>(i)], i);
}

// A sender does not wake a blocked receiver when enough receivers watch the
// pipe; one of those must take the element, also when its watch is just
// ending. Each element is sent alone and must be taken before the next is
// sent (a missed wake-up leaves it in the pipe, and the test fails); the
// pauses between elements let the receivers be found watching, on their way
// to block, and blocked.
TEST(NonsharedPipe, ElementLeftToWatchingReceiversIsTaken) {
    Pipe pipe(100000);
    std::atomic<int> taken{0};
    std::vector<std::thread> receivers;
    for (int r = 0; r < 4; ++r)
        receivers.emplace_back([&] {
            int v = 0;
            std::uint64_t ordinal = 0;
            while (pipe.eproc_receive_ordered(&v, &ordinal, std::chrono::microseconds(50)) == Err::success) ++taken;
        });
    std::mt19937 random(7);
    const int pauses_us[] = {0, 1, 5, 20, 45, 50, 55, 80, 200};
    constexpr int c_elements = 2000;
    int stuck = -1;
    for (int i = 0; i < c_elements && stuck < 0; ++i) {
        const auto pause = std::chrono::microseconds(pauses_us[random() % (sizeof pauses_us / sizeof *pauses_us)]);
        const auto until = std::chrono::steady_clock::now() + pause;
        while (std::chrono::steady_clock::now() < until) {
        }
        EXPECT_EQ(pipe.eproc_send(i, 100000), Err::success);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (taken.load() <= i && std::chrono::steady_clock::now() < end) std::this_thread::yield();
        if (taken.load() <= i) stuck = i;
    }
    pipe.proc_shutdown();
    for (auto& t : receivers) t.join();
    EXPECT_EQ(stuck, -1) << "an element stayed in the pipe";
    EXPECT_EQ(taken.load(), stuck < 0 ? c_elements : stuck);
}

// A sender that keeps a wake debt leaves an element to a receiver out with
// an earlier one. Whichever way the debt ends (settled, the receiver back,
// the debt's scope left), the element reaches a receiver; without a debt,
// or with no receiver out, the sender wakes one at once.
TEST(NonsharedPipe, DeferredWakeUpsAreAlwaysPaid) {
    enum class End { settled, receiver_back, scope_left, no_debt };
    for (End end : {End::settled, End::receiver_back, End::scope_left, End::no_debt}) {
        SCOPED_TRACE(static_cast<int>(end));
        Pipe pipe(100);
        const auto no_spin = std::chrono::nanoseconds(0);
        std::atomic<int> second_taken_by{0};  // 1: the receiver out, 2: the other one
        std::atomic<bool> come_back{false};
        std::atomic<bool> other_started{false};
        std::thread out([&] {
            int v = 0;
            std::uint64_t ordinal = 0;
            if (pipe.eproc_receive_ordered(&v, &ordinal, no_spin) != Err::success) return;
            while (!come_back.load()) std::this_thread::yield();
            pipe.proc_returned();
            if (pipe.eproc_receive_ordered(&v, &ordinal, no_spin) != Err::success) return;
            if (v == 2) second_taken_by = 1;
            pipe.proc_returned();
        });
        {
            // With no receiver out, nothing is owed.
            Quistel::Qs_wake_debt debt;
            ASSERT_EQ(pipe.eproc_send_deferrable(1, 100), Err::success);
            EXPECT_FALSE(debt.owes());
        }
        ASSERT_TRUE(eventually([&] { return pipe.get_count() == 0; }));
        std::thread other([&] {
            int v = 0;
            std::uint64_t ordinal = 0;
            other_started = true;
            if (pipe.eproc_receive_ordered(&v, &ordinal, no_spin) != Err::success) return;
            if (v == 2) second_taken_by = 2;
            pipe.proc_returned();
        });
        ASSERT_TRUE(eventually([&] { return other_started.load(); }));
        {
            std::unique_ptr<Quistel::Qs_wake_debt> debt;
            if (end != End::no_debt) debt.reset(new Quistel::Qs_wake_debt);
            ASSERT_EQ(pipe.eproc_send_deferrable(2, 100), Err::success);
            if (debt) {
                EXPECT_TRUE(debt->owes());
            }
            switch (end) {
                case End::settled:
                    debt->settle_all();
                    EXPECT_FALSE(debt->owes());
                    break;
                case End::receiver_back:
                    come_back = true;
                    // Taken without any wake-up, unless the other receiver
                    // reached the pipe after the element.
                    EXPECT_TRUE(eventually([&] { return second_taken_by.load() != 0; }));
                    break;
                case End::scope_left:
                case End::no_debt:
                    break;
            }
        }
        EXPECT_TRUE(eventually([&] { return second_taken_by.load() != 0; }));
        if (end != End::receiver_back) {
            EXPECT_EQ(second_taken_by.load(), 2);
        }
        come_back = true;
        pipe.proc_shutdown();
        out.join();
        other.join();
    }
}

// More wake-ups can be owed than a burst of a few: every element left to
// the receivers out is owed one. With 12 receivers out for good (callbacks
// that wait on something else) and 12 blocked, settling a debt of 12
// elements wakes all 12 blocked receivers.
TEST(NonsharedPipe, SettlingWakesABlockedReceiverForEveryElementOwed) {
    constexpr int c_out = 12;
    constexpr int c_owed = 12;
    Pipe pipe(100);
    const auto no_spin = std::chrono::nanoseconds(0);
    std::atomic<bool> release_out{false};
    std::atomic<int> holding{0};
    std::vector<std::thread> out;
    for (int i = 0; i < c_out; ++i) {
        out.emplace_back([&] {
            int v = 0;
            std::uint64_t ordinal = 0;
            if (pipe.eproc_receive_ordered(&v, &ordinal, no_spin) != Err::success) return;
            ++holding;
            while (!release_out.load()) std::this_thread::yield();
            pipe.proc_returned();
        });
    }
    for (int i = 0; i < c_out; ++i) ASSERT_EQ(pipe.eproc_send(i, 100), Err::success);
    ASSERT_TRUE(eventually([&] { return holding.load() == c_out; }));

    std::atomic<int> blocked_started{0};
    std::atomic<int> taken{0};
    std::vector<std::thread> blocked;
    for (int i = 0; i < c_owed; ++i) {
        blocked.emplace_back([&] {
            int v = 0;
            std::uint64_t ordinal = 0;
            ++blocked_started;
            if (pipe.eproc_receive_ordered(&v, &ordinal, no_spin) != Err::success) return;
            ++taken;
            pipe.proc_returned();
        });
    }
    ASSERT_TRUE(eventually([&] { return blocked_started.load() == c_owed; }));
    {
        Quistel::Qs_wake_debt debt;
        for (int i = 0; i < c_owed; ++i) ASSERT_EQ(pipe.eproc_send_deferrable(100 + i, 100), Err::success);
        EXPECT_TRUE(debt.owes());
        debt.settle_all();
        EXPECT_TRUE(eventually([&] { return taken.load() == c_owed; }))
            << c_owed - taken.load() << " elements stayed queued with receivers blocked";
    }
    release_out = true;
    pipe.proc_shutdown();
    for (auto& t : out) t.join();
    for (auto& t : blocked) t.join();
}

// A receiver that takes an element (with an ordinal, as a worker does) each
// time it is told to, and holds it until the next: a worker whose callback
// runs until the test lets it go.
class Held_receiver {
public:
    explicit Held_receiver(Pipe& pipe) : pipe_(pipe), thread_([this] { run(); }) {}
    Held_receiver(const Held_receiver&) = delete;
    Held_receiver& operator=(const Held_receiver&) = delete;
    // The pipe is shut first.
    ~Held_receiver() {
        ended_ = true;
        thread_.join();
    }
    // Returns the element held, if any, and takes the next.
    void take_next() { ++asked_; }
    int taken() const { return taken_.load(); }
    int held() const { return held_.load(); }

private:
    void run() {
        int done = 0;
        bool holding = false;
        for (;;) {
            while (asked_.load() == done) {
                if (ended_.load()) return;
                std::this_thread::yield();
            }
            if (holding) pipe_.proc_returned();
            holding = false;
            int v = 0;
            std::uint64_t ordinal = 0;
            if (pipe_.eproc_receive_ordered(&v, &ordinal, std::chrono::nanoseconds(0)) != Err::success) return;
            holding = true;
            held_ = v;
            ++taken_;
            ++done;
        }
    }

    Pipe& pipe_;
    std::atomic<int> asked_{0};
    std::atomic<int> taken_{0};
    std::atomic<int> held_{-1};
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

// A receiver that takes every element at once, records it and comes back.
class Quick_receiver {
public:
    explicit Quick_receiver(Pipe& pipe) : thread_([this, &pipe] {
        int v = 0;
        std::uint64_t ordinal = 0;
        while (pipe.eproc_receive_ordered(&v, &ordinal, std::chrono::nanoseconds(0)) == Err::success) {
            {
                std::lock_guard<std::mutex> guard(mutex_);
                taken_.push_back(v);
            }
            pipe.proc_returned();
        }
    }) {}
    Quick_receiver(const Quick_receiver&) = delete;
    Quick_receiver& operator=(const Quick_receiver&) = delete;
    ~Quick_receiver() { thread_.join(); }  // the pipe is shut first
    std::vector<int> taken() {
        std::lock_guard<std::mutex> guard(mutex_);
        return taken_;
    }

private:
    std::mutex mutex_;
    std::vector<int> taken_;
    std::thread thread_;
};

// A burst's start: one receiver out, holding element 0 (a worker in its
// callback), and one asleep in the pipe, no debt owed yet.
class OneReceiverOutOneAsleep : public ::testing::Test {
protected:
    void SetUp() override {
        out.take_next();
        ASSERT_EQ(pipe.eproc_send(0, 100), Err::success);
        ASSERT_TRUE(eventually([&] { return out.taken() == 1; }));
        other = std::make_unique<Quick_receiver>(pipe);
        ASSERT_TRUE(eventually([&] { return pipe.get_blocked() == 1; }));
    }
    ~OneReceiverOutOneAsleep() override { pipe.proc_shutdown(); }  // before the receivers end

    Pipe pipe{100};
    Held_receiver out{pipe};
    std::unique_ptr<Quick_receiver> other;
};

// A debt's reviews hold the receivers asleep at the active limit while the
// ones out keep coming back and only wait for each other; they let one
// more in when the ones out come back without waiting for each other and
// the queue does not shrink, and wake them all once the ones out stop
// taking. Once the pipe is empty the reviews end and the limit is lifted;
// a final settlement lifts it at once.
TEST_F(OneReceiverOutOneAsleep, ReviewsLeaveElementsToTheReceiversThatKeepComingBack) {
    const std::size_t unlimited = static_cast<std::size_t>(-1);
    EXPECT_EQ(pipe.get_active_limit(), unlimited);
    Quick_receiver& asleep = *other;  // the receiver asleep in the pipe
    {
        Quistel::Qs_wake_debt debt;
        ASSERT_EQ(pipe.eproc_send_deferrable(1, 100), Err::success);
        EXPECT_TRUE(debt.owes());
        EXPECT_EQ(pipe.get_active_limit(), 1u) << "the one receiver out is the active one";

        // It comes back and takes the element, but had to wait for another.
        out.take_next();
        ASSERT_TRUE(eventually([&] { return out.held() == 1; }));
        pipe.proc_contended();
        ASSERT_EQ(pipe.eproc_send_deferrable(2, 100), Err::success);
        debt.review();
        EXPECT_TRUE(debt.owes()) << "reviews go on while elements are queued";
        EXPECT_EQ(pipe.get_active_limit(), 1u);
        EXPECT_EQ(pipe.get_count(), 1u) << "the receiver asleep is held at the limit";

        // It took nothing since: stuck. The one asleep is woken.
        debt.review();
        ASSERT_TRUE(eventually([&] { return asleep.taken().size() == 1; }));
        EXPECT_EQ(asleep.taken()[0], 2);
        EXPECT_GE(pipe.get_active_limit(), 2u);

        // Nothing left: the reviews end, the limit goes.
        ASSERT_TRUE(eventually([&] { return pipe.get_blocked() == 1; }));
        debt.review();
        EXPECT_FALSE(debt.owes());
        EXPECT_EQ(pipe.get_active_limit(), unlimited);

        // Back without waiting for anyone, and the queue does not shrink:
        // one more receiver is let in.
        ASSERT_EQ(pipe.eproc_send_deferrable(3, 100), Err::success);
        EXPECT_EQ(pipe.get_active_limit(), 1u);
        out.take_next();
        ASSERT_TRUE(eventually([&] { return out.held() == 3; }));
        ASSERT_EQ(pipe.eproc_send_deferrable(4, 100), Err::success);
        debt.review();
        EXPECT_EQ(pipe.get_active_limit(), 2u);
        ASSERT_TRUE(eventually([&] { return asleep.taken().size() == 2; }));
        EXPECT_EQ(asleep.taken()[1], 4);
        ASSERT_TRUE(eventually([&] { return pipe.get_blocked() == 1; }));
        debt.review();
        EXPECT_FALSE(debt.owes());

        // A final settlement wakes the receiver held at the limit at once.
        ASSERT_EQ(pipe.eproc_send_deferrable(5, 100), Err::success);
        EXPECT_EQ(pipe.get_active_limit(), 1u);
        debt.settle_all();
        EXPECT_FALSE(debt.owes());
        EXPECT_EQ(pipe.get_active_limit(), unlimited);
        ASSERT_TRUE(eventually([&] { return asleep.taken().size() == 3; }));
        EXPECT_EQ(asleep.taken()[2], 5);
    }
}

// The limit of a send measures the receivers' load. While reviews hold a
// receiver asleep, the element it could take at once is room: with one
// receiver held, a send limited to 1 finds room until the pipe holds 3.
TEST_F(OneReceiverOutOneAsleep, ReceiversHeldAtTheLimitCountAsRoom) {
    Quistel::Qs_wake_debt debt;
    ASSERT_EQ(pipe.eproc_send_deferrable(1, 100), Err::success);
    ASSERT_EQ(pipe.get_active_limit(), 1u);
    EXPECT_EQ(pipe.eproc_send_deferrable(2, 1), Err::success);
    EXPECT_EQ(pipe.eproc_send_deferrable(3, 1), Err::success);
    EXPECT_EQ(pipe.eproc_send_deferrable(4, 1), Err::busy);
    EXPECT_EQ(pipe.get_count(), 3u);
    debt.settle_all();
    EXPECT_TRUE(eventually([&] { return other->taken().size() == 3; }));
}

// While a debt is owed to the pipe, a sender without one (a worker moving a
// waiting message in) leaves its element to the debt's review too. A
// review that finds every receiver out and none back wakes nobody, lets the
// first one back take the next element, and comes again after the longer
// wait; a receiver back in time takes what is queued.
TEST(NonsharedPipe, ReviewsCoverOtherSendersAndSlowDownWhileEveryReceiverIsOut) {
    Pipe pipe(100);
    Held_receiver out(pipe);
    out.take_next();
    ASSERT_EQ(pipe.eproc_send(0, 100), Err::success);
    ASSERT_TRUE(eventually([&] { return out.taken() == 1; }));
    {
        Quistel::Qs_wake_debt debt;
        ASSERT_EQ(pipe.eproc_send_deferrable(1, 100), Err::success);
        std::thread other_sender([&] { EXPECT_EQ(pipe.eproc_send(2, 100), Err::success); });
        other_sender.join();
        EXPECT_EQ(pipe.get_count(), 2u);

        debt.review();
        EXPECT_TRUE(debt.owes());
        EXPECT_GT(debt.left(), std::chrono::nanoseconds(Quistel::Qs_wake_debt::c_grace))
            << "every receiver is out: the next review comes later";
        EXPECT_EQ(pipe.get_active_limit(), 2u) << "the first receiver back may take an element";

        out.take_next();
        ASSERT_TRUE(eventually([&] { return out.held() == 1; }));
        out.take_next();
        ASSERT_TRUE(eventually([&] { return out.held() == 2; }));
        debt.review();
        EXPECT_FALSE(debt.owes());
    }
    pipe.proc_shutdown();
}

// Runs body(o) for o = 0 .. n - 1, each on a thread of its own, the threads
// started in a scrambled order; returns once all have ended.
template <class Body>
void on_scrambled_threads(int n, Body body) {
    std::vector<int> ordinals(static_cast<std::size_t>(n));
    std::iota(ordinals.begin(), ordinals.end(), 0);
    std::shuffle(ordinals.begin(), ordinals.end(), std::mt19937(35));
    std::vector<std::thread> threads;
    for (int o : ordinals) threads.emplace_back([&body, o] { body(o); });
    for (auto& t : threads) t.join();
}

// Turns whose threads arrive in a scrambled order still begin in order:
// nearly all of them block, and far more wait at once than there are wake-up
// slots, so each turn's end must wake the one turn that begins next, also
// among waiters sharing its slot (a missed wake-up hangs the test).
TEST(PipeOrder, TurnsArrivingScrambledBeginInOrder) {
    constexpr int c_turns = 300;
    Ovra35::Pipe_order order;
    std::vector<int> seen;  // appended only inside a turn
    on_scrambled_threads(c_turns, [&order, &seen](int o) {
        Ovra35::Pipe_order::Turn turn(order, static_cast<std::uint64_t>(o));
        seen.push_back(o);
    });
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(c_turns));
    for (int i = 0; i < c_turns; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
}

// Tickets that end early (messages that join no serial queue) neither wait
// for the tickets before them nor let a later turn begin before those have
// ended: the turns, taken by every third ticket, still begin in order while
// the others end as soon as their threads run, in a scrambled order, with a
// window small enough that early ends also wait for room.
TEST(PipeOrder, EarlyEndsKeepTheTurnsInOrder) {
    constexpr int c_tickets = 600;
    for (const std::size_t window : {Ovra35::Pipe_order::c_default_window, std::size_t{8}}) {
        Ovra35::Pipe_order order(window);
        std::vector<int> seen;  // appended only inside a turn
        on_scrambled_threads(c_tickets, [&order, &seen](int o) {
            Ovra35::Pipe_order::Ticket ticket(order, static_cast<std::uint64_t>(o));
            if (o % 3 != 0) return;  // ends early, as it goes out of scope
            ticket.wait_turn();
            seen.push_back(o);
        });
        {
            Ovra35::Pipe_order::Turn after(order, c_tickets);  // every ticket has ended
        }
        ASSERT_EQ(seen.size(), static_cast<std::size_t>(c_tickets / 3)) << "window " << window;
        for (int i = 0; i < c_tickets / 3; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], 3 * i) << "window " << window;
    }
}

// While the oldest ticket stays open, later tickets end early up to the
// window and no further, and no later turn begins; once it ends, everything
// behind it moves on.
TEST(PipeOrder, OpenTicketHoldsTurnsAndAFullWindow) {
    constexpr std::size_t c_window = 4;
    Ovra35::Pipe_order order(c_window);
    auto oldest = std::make_unique<Ovra35::Pipe_order::Ticket>(order, 0);
    std::atomic<int> ended{0};
    std::atomic<bool> turn_began{false};
    std::vector<std::thread> threads;
    for (std::uint64_t o = 1; o <= 6; ++o)
        threads.emplace_back([&, o] {
            Ovra35::Pipe_order::Ticket ticket(order, o);
            ticket.end();
            ++ended;
        });
    threads.emplace_back([&] {
        Ovra35::Pipe_order::Turn turn(order, 7);
        turn_began = true;
    });
    // Tickets 1 to 3 fit in the window beside the open ticket 0.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ended.load() < 3 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    EXPECT_EQ(ended.load(), 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(ended.load(), 3) << "an early end went past the window";
    EXPECT_FALSE(turn_began.load()) << "a turn began before the oldest ticket ended";
    oldest.reset();  // ends ticket 0
    for (auto& t : threads) t.join();
    EXPECT_EQ(ended.load(), 6);
    EXPECT_TRUE(turn_began.load());
}

// Never more threads spin at once than the budget allows, and none at all
// on a machine of two CPUs or fewer (run under taskset -c 0,1 to see it).
TEST(Spin, SpinnersStayWithinTheBudget) {
    if (Quistel::qs_usable_cpus() <= 2) {
        EXPECT_EQ(Quistel::qs_spin_slots(), 0);
    }
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 12; ++t)
        threads.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            for (int r = 0; r < 20; ++r) {
                const bool ready = qs_spin_until(
                    [&] {
                        const int now = ++inside;
                        int seen = most.load();
                        while (now > seen && !most.compare_exchange_weak(seen, now)) {
                        }
                        --inside;
                        return false;
                    },
                    std::chrono::microseconds(200));
                EXPECT_FALSE(ready);
            }
        });
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_LE(most.load(), Quistel::qs_spin_slots());
}

// The adaptive mutex excludes like a mutex, whether a taker gets it in its
// spin or has to block: the holders here keep it long enough for both.
TEST(AdaptiveMutex, ExcludesUnderContention) {
    Quistel::Adaptive_mutex mutex;
    long counter = 0;  // guarded by mutex only
    int inside = 0;    // likewise: never more than one
    int overlaps = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20000; ++i) {
                std::lock_guard<Quistel::Adaptive_mutex> hold(mutex);
                if (++inside != 1) ++overlaps;
                ++counter;
                if ((i + t) % 500 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
                --inside;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(counter, 6 * 20000);
    EXPECT_EQ(overlaps, 0);
    std::unique_lock<Quistel::Adaptive_mutex> held(mutex);
    EXPECT_FALSE(mutex.try_lock());
}

TEST(TimedWait, ConditionIsTestedBeforeWaiting) {
    std::condition_variable cv;
    std::mutex m;
    bool flag = false;
    {
        // The notification comes before the wait begins: it must not be lost.
        std::lock_guard<std::mutex> g(m);
        flag = true;
    }
    cv.notify_all();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(qs_wait_condition_for(cv, m, 30.0, [&] { return flag; }), std::cv_status::no_timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(TimedWait, LimitsThatDoNotWait) {
    std::condition_variable cv;
    std::mutex m;
    for (double limit : {0.0, -1.0, std::nan("")}) {
        EXPECT_EQ(qs_wait_condition_for(cv, m, limit, [] { return false; }), std::cv_status::timeout) << limit;
        EXPECT_EQ(qs_wait_condition_for(cv, m, limit, [] { return true; }), std::cv_status::no_timeout) << limit;
    }
}

TEST(TimedWait, ShortLimitRunsOutAndLateSignalIsSeen) {
    std::condition_variable cv;
    std::mutex m;
    bool flag = false;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(qs_wait_condition_for(cv, m, 0.05, [&] { return flag; }), std::cv_status::timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));

    // An unbounded limit waits for the condition.
    std::thread setter([&] {
        std::lock_guard<std::mutex> g(m);
        flag = true;
        cv.notify_all();
    });
    EXPECT_EQ(qs_wait_condition_for(cv, m, std::numeric_limits<double>::max(), [&] { return flag; }),
              std::cv_status::no_timeout);
    setter.join();
}

TEST(DeleteJoinThread, NullDoesNothingAndPointerIsClearedBeforeTheJoin) {
    std::thread* none = nullptr;
    qs_delete_join_thread(none);
    EXPECT_EQ(none, nullptr);

    std::atomic<std::thread*> holder{nullptr};
    std::atomic<int> rounds{0};
    std::atomic<bool> go{false};
    holder = new std::thread([&] {
        while (!go) std::this_thread::yield();
        // Runs while the pointer is set: ends once it has been cleared.
        while (holder.load() != nullptr) ++rounds;
    });
    go = true;
    qs_delete_join_thread(holder);
    EXPECT_EQ(holder.load(), nullptr);
}

TEST(Utilities, AddressTextRoundTripsAndIsPerThread) {
    using Ovra35::inet_addr;
    using Ovra35::inet_ntoa;
    EXPECT_EQ(std::string(inet_ntoa(inet_addr("192.168.0.255"))), "192.168.0.255");
    EXPECT_EQ(inet_addr("127.0.0.1"), Ovra35::OVRA_LOCAL_HOST_);
    EXPECT_EQ(inet_addr("not an address"), 0xFFFFFFFFu);
    EXPECT_EQ(std::string(inet_ntoa(Ovra35::make_ip(255, 255, 255, 255))), "255.255.255.255");

    // Several threads converting at once each see their own text.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            const Ovra35::ip_t ip = Ovra35::make_ip(10, t, t, t);
            const std::string expect = "10." + std::to_string(t) + "." + std::to_string(t) + "." + std::to_string(t);
            for (int i = 0; i < 20000; ++i)
                if (expect != inet_ntoa(ip)) ++wrong;
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(Utilities, ClockAndLastError) {
    EXPECT_EQ(Ovra35::get_cpu_hz(), 1000000000u);
    const auto a = Ovra35::get_cpu_clock();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // measuring the clock, not synchronising
    const auto b = Ovra35::get_cpu_clock();
    EXPECT_GE(b - a, 20000000u);
#if !defined(_WIN32)
    EXPECT_EQ(Ovra35::get_last_error(), 0);
    std::thread([] {
        Ovra35::g_last_error = 5;
        EXPECT_EQ(Ovra35::get_last_error(), 5);
    }).join();
    EXPECT_EQ(Ovra35::get_last_error(), 0) << "per thread";
#endif
    EXPECT_EQ(zclk.time_since_epoch().count(), 0);
}

TEST(Utilities, WithoutLibraryTheProcessorFunctionsDoNothing) {
    ASSERT_EQ(Ovra35::gp_processor, nullptr);
    Ovra35::ovra_addr_t addr{1, 2};
    EXPECT_EQ(Ovra35::get_address("x", &addr), 0u);
    EXPECT_EQ(addr.ip, 1u);
    Ovra35::msg_processing_by_serial_alone({1, 2, 3});
    Ovra35::msg_processing_by_serial_group({1, 2, 3}, {1, 2, 4});
    Ovra35::msg_processing_by_parallel({1, 2, 3});
}

TEST(Transaction, KindsMapToTheirInteraction) {
    using Ovra35::msg_t;
    using P = Ovra35::Ovra_processor;
    struct Case {
        Ovra35::transaction_t t;
        std::vector<int> kinds;
    };
    const Case cases[] = {
        {Ovra35::OVRA_TRANSACTION_CALL_, {48, 51}},
        {Ovra35::OVRA_TRANSACTION_SIGNAL_, {32, 35}},
        {Ovra35::OVRA_TRANSACTION_EVENT_, {64, 67, 68, 69}},
        {Ovra35::OVRA_TRANSACTION_COMMAND_, {80, 84, 85, 86, 87}},
        {Ovra35::OVRA_TRANSACTION_INFORMATION_, {96, 99, 100, 101, 113, 116, 117, 118}},
        {Ovra35::OVRA_TRANSACTION_BROADCAST_, {16}},
    };
    std::set<int> listed;
    for (const Case& c : cases)
        for (int k : c.kinds) {
            EXPECT_EQ(P::trans_listen_type_to_transaction(static_cast<msg_t>(k)), c.t) << k;
            listed.insert(k);
        }
    for (int k = 0; k < 256; ++k) {
        if (!listed.count(k)) {
            EXPECT_EQ(P::trans_listen_type_to_transaction(static_cast<msg_t>(k)), Ovra35::OVRA_TRANSACTION_OBJECT_) << k;
        }
    }
}

}  // namespace
