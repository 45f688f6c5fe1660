// Stopping, restarting and destroying stubs while they are called, as an
// application does it: public headers only, the shared library, the real
// relay (inside the test namespace). Stubs stop themselves inside on_call
// while 16 callers call them and other threads stop, restart and destroy
// them. Every reply that arrives must be the stub's own (never the default
// reply of a half-destroyed stub); the sanitizer builds report any use of a
// freed stub or race; a watchdog prints every thread's stack and fails the
// test if anything hangs.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <Ovra35/ovra_object.h>
#include <Ovra35/ovra_object_call.h>
#include <Ovra35/ovra_proxy_object.h>
#include <Ovra35/ovra_proxy_object_call.h>
#include <Ovra35/ovra_utility.h>

#include "watchdog.h"

namespace {

using namespace Ovra35;

constexpr msg_code_t c_code = 1;
constexpr pksize_t c_reply_capacity = 64;
constexpr int c_slots = 4;
constexpr int c_callers = 16;
constexpr int c_controllers = 3;
constexpr auto c_stress_time = std::chrono::seconds(3);

// A request: who calls, and its own sequence number.
struct Request {
    std::uint32_t caller;
    std::uint32_t seq;
};

// The stub's answer to a request, computed from a key the stub keeps on the
// heap: a callback that ran after the stub's members were freed would read
// freed memory, which the address sanitizer reports.
std::array<std::uint32_t, 2> answer(const Request& r, std::uint32_t key) { return {r.caller ^ key, r.seq + key}; }

constexpr std::uint32_t c_key = 0x5A5A1234u;

class Echo_stub : public ovra_object_call {
public:
    Echo_stub() : ovra_object_call(c_code, c_reply_capacity), key_(new std::uint32_t(c_key)) {}
    // The stub stops before its members go: stop waits for callbacks that
    // still run.
    ~Echo_stub() override { stop(); }

private:
    ovra_err_t on_call(ovra_addr_t, const void* in, pksize_t in_size, void* out, pksize_t* out_size, double,
                       double) override {
        if (in_size != sizeof(Request) || !out || *out_size < 8) return OVRA_ERR_BOUNDOUT_BUFFER_;
        Request r;
        std::memcpy(&r, in, sizeof r);
        // Now and then a stub stops itself from inside a call; the call is
        // still answered, later ones find the stub gone.
        if (++calls_ % 23 == 0) stop();
        const auto a = answer(r, *key_);
        std::memcpy(out, a.data(), sizeof a);
        *out_size = sizeof a;
        return OVRA_ERR_NONE_;
    }

    std::unique_ptr<std::uint32_t> key_;
    std::atomic<unsigned> calls_{0};
};

class Caller_proxy : public ovra_proxy_object_call {
public:
    Caller_proxy() : ovra_proxy_object_call(c_code) {}
    ~Caller_proxy() override { stop(); }
};

// One stub address: its stub object (replaced by the controllers) and the
// proxy the callers share.
struct Slot {
    std::mutex mutex;  // the stub object and the proxy's restarts, for the controllers
    std::unique_ptr<Echo_stub> stub;
    port_t port = 0;
    Caller_proxy proxy;
};

struct Tally {
    std::atomic<long> replies{0};
    std::atomic<long> wrong{0};
    std::atomic<long> errors{0};
};

void caller(Slot* slots, std::uint32_t id, const std::atomic<bool>& running, Tally& tally) {
    std::minstd_rand random(id + 1);
    std::uint32_t seq = 0;
    while (running) {
        Slot& slot = slots[random() % c_slots];
        const Request r{id, ++seq};
        return_promise_t p = slot.proxy.async_call(&r, sizeof r, 2.0);
        unsigned char reply[c_reply_capacity];
        std::memset(reply, 0xEE, sizeof reply);
        pksize_t size = sizeof reply;
        const ovra_err_t e = slot.proxy.async_return(p, reply, &size, nullptr);
        if (e != OVRA_ERR_NONE_) {
            ++tally.errors;
            // A proxy that is not connected fails at once: pace, not wait.
            if (!slot.proxy.is_connected()) std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        const auto expected = answer(r, c_key);
        if (size != sizeof expected || std::memcmp(reply, expected.data(), sizeof expected) != 0) {
            ++tally.wrong;
            ADD_FAILURE() << "caller " << id << " call " << seq << ": reply of " << size << " bytes is not the stub's";
        } else {
            ++tally.replies;
        }
    }
}

// Stops, restarts and replaces the stubs at random, and now and then
// restarts a proxy while the callers use it.
void controller(Slot* slots, unsigned seed, const std::atomic<bool>& running) {
    std::minstd_rand random(seed);
    while (running) {
        Slot& slot = slots[random() % c_slots];
        {
            std::lock_guard<std::mutex> lock(slot.mutex);
            if (random() % 1000 == 0) {
                slot.proxy.stop();
                slot.proxy.start(ovra_addr_t{Ovra35::inet_addr("127.0.0.1"), slot.port});
            }
            switch (random() % 4) {
                case 0:
                    slot.stub->stop();
                    break;
                case 1:
                    // A new object on the same port, destroyed as calls come.
                    slot.stub = std::make_unique<Echo_stub>();
                    [[fallthrough]];
                default: {
                    port_t port = slot.port;
                    slot.stub->start(nullptr, &port);  // may fail while the old listener closes
                    break;
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));  // pacing, not a wait
    }
}

TEST(Lifecycle_stress, StubsStoppedRestartedAndDestroyedWhileCalled) {
    test::Watchdog watchdog(120, "the lifecycle stress test");
    initialize();
    {
        std::unique_ptr<Slot[]> slots(new Slot[c_slots]);
        for (int i = 0; i < c_slots; ++i) {
            Slot& s = slots[i];
            s.stub = std::make_unique<Echo_stub>();
            ASSERT_EQ(s.stub->start(nullptr, &s.port), 0);
            ASSERT_EQ(s.proxy.start(ovra_addr_t{Ovra35::inet_addr("127.0.0.1"), s.port}), 0);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (int i = 0; i < c_slots; ++i)
            while (!slots[i].proxy.is_connected() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        for (int i = 0; i < c_slots; ++i) ASSERT_TRUE(slots[i].proxy.is_connected()) << "slot " << i;

        std::atomic<bool> running{true};
        Tally tally;
        std::vector<std::thread> threads;
        for (int i = 0; i < c_callers; ++i)
            threads.emplace_back(caller, slots.get(), static_cast<std::uint32_t>(i), std::cref(running),
                                 std::ref(tally));
        for (int i = 0; i < c_controllers; ++i)
            threads.emplace_back(controller, slots.get(), static_cast<unsigned>(100 + i), std::cref(running));
        std::this_thread::sleep_for(c_stress_time);  // the length of the run, not a wait for a condition
        running = false;
        for (auto& t : threads) t.join();

        EXPECT_EQ(tally.wrong.load(), 0);
        EXPECT_GT(tally.replies.load(), 0);
        std::printf("replies %ld, errors %ld\n", tally.replies.load(), tally.errors.load());
        // Stubs and proxies are destroyed here, some started, some not.
    }
    finalize();
}

}  // namespace
