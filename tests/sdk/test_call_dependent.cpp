// Calls whose callbacks depend on one another, as an application may write
// them: the first call's on_call waits until a second call's on_call has
// run. A relay thread may leave a request to a worker still busy with an
// earlier one instead of waking an idle worker; the second request must
// reach a worker all the same, or the two calls would wait for each other.
// Public headers only, the shared library, the real relay (inside the test
// namespace).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <Ovra35/ovra_object.h>
#include <Ovra35/ovra_object_call.h>
#include <Ovra35/ovra_proxy_object.h>
#include <Ovra35/ovra_proxy_object_call.h>
#include <Ovra35/ovra_serial_parallel.h>
#include <Ovra35/ovra_utility.h>

#include "watchdog.h"

namespace {

using namespace Ovra35;

constexpr msg_code_t c_code = 1;
constexpr unsigned char c_wait = 'w';
constexpr unsigned char c_release = 'r';
// Far longer than any hand-over of a request to a worker.
constexpr auto c_patience = std::chrono::seconds(10);

// A call of c_wait returns once a call of c_release has run (1), or after
// c_patience (0).
class Pair_stub : public ovra_object_call {
public:
    explicit Pair_stub(ovra_object& stub) : ovra_object_call(c_code, 8, stub) {}

    // Calls of c_wait that have begun to wait.
    int waits_begun() {
        std::lock_guard<std::mutex> guard(mutex_);
        return waits_begun_;
    }

private:
    ovra_err_t on_call(ovra_addr_t, const void* in, pksize_t in_size, void* out, pksize_t* out_size, double,
                       double) override {
        if (in_size != 1 || !out || *out_size < 1) return OVRA_ERR_BOUNDOUT_BUFFER_;
        unsigned char result = 1;
        std::unique_lock<std::mutex> guard(mutex_);
        if (*static_cast<const unsigned char*>(in) == c_wait) {
            ++waits_begun_;
            result = changed_.wait_for(guard, c_patience, [this] { return released_; }) ? 1 : 0;
            released_ = false;
        } else {
            released_ = true;
            changed_.notify_all();
        }
        *static_cast<unsigned char*>(out) = result;
        *out_size = 1;
        return OVRA_ERR_NONE_;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
    int waits_begun_ = 0;
};

unsigned char collect(ovra_proxy_object_call& call, return_promise_t promise) {
    unsigned char reply = 0xEE;
    pksize_t size = 1;
    if (call.async_return(promise, &reply, &size, nullptr) != OVRA_ERR_NONE_ || size != 1) return 0xEE;
    return reply;
}

TEST(Call_dependent, RequestForAnIdleWorkerArrivesWhileAnotherWorkerIsBusy) {
    test::Watchdog watchdog(170, "the dependent calls test");
    initialize();
    {
        ovra_object stub;
        Pair_stub pair(stub);
        port_t port = 0;
        ASSERT_EQ(stub.start(nullptr, &port), 0);
        msg_processing_by_parallel(struct_message_address{port, c_code, OVRA_TRANSACTION_CALL_});
        ovra_proxy_object proxy;
        ovra_proxy_object_call call(c_code, proxy);
        ASSERT_EQ(proxy.start(ovra_addr_t{Ovra35::inet_addr("127.0.0.1"), port}), 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!proxy.is_connected() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_TRUE(proxy.is_connected());

        // Each round: a worker takes the waiting call, then the releasing
        // one arrives while that worker is out with it.
        std::vector<std::chrono::steady_clock::duration> rounds;
        for (int round = 0; round < 200; ++round) {
            return_promise_t waiting = call.async_call(&c_wait, 1, 30.0);
            const auto begun = std::chrono::steady_clock::now() + c_patience;
            while (pair.waits_begun() <= round && std::chrono::steady_clock::now() < begun) std::this_thread::yield();
            ASSERT_GT(pair.waits_begun(), round) << "round " << round;
            return_promise_t releasing = call.async_call(&c_release, 1, 30.0);
            const auto started = std::chrono::steady_clock::now();
            ASSERT_EQ(collect(call, releasing), 1) << "round " << round;
            ASSERT_EQ(collect(call, waiting), 1) << "round " << round << ": the releasing call never ran";
            rounds.push_back(std::chrono::steady_clock::now() - started);
        }
        // The releasing call is not merely rescued by the next message that
        // happens to wake a worker (the announcements, once a second).
        std::nth_element(rounds.begin(), rounds.begin() + rounds.size() / 2, rounds.end());
        EXPECT_LT(rounds[rounds.size() / 2], std::chrono::milliseconds(100)) << "median round";
        proxy.stop();
        stub.stop();
    }
    finalize();
}

}  // namespace
