// The state machine every stub and proxy runs on, on its own: which stop
// each state leads to, which work is admitted, and what stop, destruction
// and the removal of a kind wait for.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "Ovra/SDK/Common/object_lifecycle.h"

namespace {

using Ovra35::object_lifecycle;
using state = object_lifecycle::state;
using step = object_lifecycle::stop_step;

// Holds a running entry on a thread of its own until released.
class Worker {
public:
    Worker(object_lifecycle& life, const void* kind) {
        thread_ = std::thread([this, &life, kind] {
            object_lifecycle::running entry(life, kind);
            std::unique_lock<std::mutex> l(m_);
            admitted_ = entry.admitted();
            entered_ = true;
            cv_.notify_all();
            cv_.wait_for(l, std::chrono::seconds(20), [this] { return released_; });
        });
        std::unique_lock<std::mutex> l(m_);
        cv_.wait_for(l, std::chrono::seconds(20), [this] { return entered_; });
    }
    ~Worker() {
        release();
        thread_.join();
    }
    bool admitted() {
        std::lock_guard<std::mutex> l(m_);
        return admitted_;
    }
    void release() {
        std::lock_guard<std::mutex> l(m_);
        released_ = true;
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool entered_ = false;
    bool admitted_ = false;
    bool released_ = false;
    std::thread thread_;
};

// Puts `life` into `s` as the object's own operations would.
void enter_state(object_lifecycle& life, state s) {
    if (s == state::stopped) return;
    life.set_started();
    if (s == state::stopping) {
        object_lifecycle::running inside(life);  // a callback of the object
        ASSERT_EQ(life.begin_stop(), step::defer);
        EXPECT_TRUE(life.owns_deferred_stop());
    }
    if (s == state::destroyed) life.set_destroyed();
    ASSERT_EQ(life.current(), s);
}

struct Stop_case {
    const char* what;
    state from;
    bool inside;  // asked from inside a callback of the object
    step expected;
    state after;
};

TEST(Object_lifecycle, WhatAStopDoesInEachState) {
    const Stop_case cases[] = {
        {"started, from outside: torn down at once", state::started, false, step::tear_down, state::started},
        {"started, inside a callback: deferred", state::started, true, step::defer, state::stopping},
        {"pending, from outside: completed now", state::stopping, false, step::complete, state::stopping},
        {"pending, from another callback: left to its owner", state::stopping, true, step::none, state::stopping},
        {"stopped", state::stopped, false, step::none, state::stopped},
        {"destroyed", state::destroyed, false, step::none, state::destroyed},
    };
    for (const Stop_case& c : cases) {
        SCOPED_TRACE(c.what);
        object_lifecycle life;
        life.set_started();
        // A callback of the object on this thread, entered while started.
        std::unique_ptr<object_lifecycle::running> callback;
        if (c.inside) callback = std::make_unique<object_lifecycle::running>(life);
        switch (c.from) {
            case state::stopping:
                // Deferred by a callback on another thread.
                std::async(std::launch::async, [&] {
                    object_lifecycle::running other(life);
                    EXPECT_EQ(life.begin_stop(), step::defer);
                }).get();
                break;
            case state::stopped: life.set_stopped(); break;
            case state::destroyed: life.set_destroyed(); break;
            default: break;
        }
        ASSERT_EQ(life.current(), c.from);
        EXPECT_EQ(life.begin_stop(), c.expected);
        EXPECT_EQ(life.current(), c.after);
        EXPECT_EQ(life.owns_deferred_stop(), c.expected == step::defer);
    }
}

TEST(Object_lifecycle, WorkIsAdmittedOnlyWhileStarted) {
    for (state s : {state::stopped, state::started, state::stopping, state::destroyed}) {
        SCOPED_TRACE(static_cast<int>(s));
        object_lifecycle life;
        enter_state(life, s);
        object_lifecycle::running entry(life);
        EXPECT_EQ(entry.admitted(), s == state::started);
        EXPECT_EQ(life.runs_on_this_thread(), s == state::started);
    }
}

// Only the thread that deferred the stop carries it out.
TEST(Object_lifecycle, ADeferredStopBelongsToItsThread) {
    object_lifecycle life;
    life.set_started();
    {
        object_lifecycle::running inside(life);
        ASSERT_EQ(life.begin_stop(), step::defer);
        EXPECT_TRUE(life.owns_deferred_stop());
        auto elsewhere = std::async(std::launch::async, [&] { return life.owns_deferred_stop(); });
        EXPECT_FALSE(elsewhere.get());
    }
    life.set_stopped();
    EXPECT_FALSE(life.owns_deferred_stop());
    life.set_started();  // a restart forgets it
    EXPECT_EQ(life.current(), state::started);
}

// wait_idle waits for other threads' work, never for the caller's own;
// wait_kind_idle only for work inside that kind.
TEST(Object_lifecycle, WaitsForOtherThreadsWorkAndOnlyThatKind) {
    object_lifecycle life;
    life.set_started();
    int kind_a = 0, kind_b = 0;
    auto a = std::make_unique<Worker>(life, &kind_a);
    auto b = std::make_unique<Worker>(life, &kind_b);
    ASSERT_TRUE(a->admitted() && b->admitted());

    // Kind A's waiter waits for A, not for B.
    auto wait_a = std::async(std::launch::async, [&] { life.wait_kind_idle(&kind_a); });
    EXPECT_EQ(wait_a.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    a.reset();
    EXPECT_EQ(wait_a.wait_for(std::chrono::seconds(20)), std::future_status::ready);

    std::future<void> all;  // ends after `own` below: it waits for it
    {
        // This thread, inside kind A itself, does not wait for itself.
        object_lifecycle::running own(life, &kind_a);
        life.wait_kind_idle(&kind_a);
        // The whole object: another thread waits for B and for this one.
        all = std::async(std::launch::async, [&] { life.wait_idle(); });
        EXPECT_EQ(all.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
        b.reset();
        life.wait_idle();  // only this thread's own work is left
        EXPECT_EQ(all.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    }
    EXPECT_EQ(all.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

// An entry that changes kind wakes the one waiting for the kind it leaves.
TEST(Object_lifecycle, LeavingAKindWakesItsWaiter) {
    object_lifecycle life;
    life.set_started();
    int kind = 0;
    std::mutex m;
    std::condition_variable cv;
    bool inside = false, leave = false, left = false;
    std::thread t([&] {
        object_lifecycle::running entry(life);
        {
            object_lifecycle::inside_kind in(entry, &kind);
            std::unique_lock<std::mutex> l(m);
            inside = true;
            cv.notify_all();
            cv.wait_for(l, std::chrono::seconds(20), [&] { return leave; });
        }
        // Still running, in no kind, until the waiter has returned.
        std::unique_lock<std::mutex> l(m);
        cv.wait_for(l, std::chrono::seconds(20), [&] { return left; });
    });
    {
        std::unique_lock<std::mutex> l(m);
        cv.wait_for(l, std::chrono::seconds(20), [&] { return inside; });
    }
    auto waiter = std::async(std::launch::async, [&] { life.wait_kind_idle(&kind); });
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    {
        std::lock_guard<std::mutex> l(m);
        leave = true;
        cv.notify_all();
    }
    EXPECT_EQ(waiter.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    {
        std::lock_guard<std::mutex> l(m);
        left = true;
        cv.notify_all();
    }
    t.join();
}

}  // namespace
