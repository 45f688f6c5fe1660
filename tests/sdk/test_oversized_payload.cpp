// Payloads larger than any message may carry, through every operation that
// sends one, stub and proxy in this process over the real relay: each is
// refused at once with OVRA_ERR_TOO_BIG_SIZE_, nothing of it is delivered or
// recorded, and the same objects go on sending normal payloads over the same
// connection. Most rows lower the bound so that "too big" is small; the rows
// at the real bound hand the library a small buffer with a size one past
// 1 GiB, which it must refuse without reading (a read past the buffer is
// what the sanitizers see).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <Ovra35/ovra_history.h>
#include <Ovra35/ovra_object_broadcast.h>
#include <Ovra35/ovra_object_call.h>
#include <Ovra35/ovra_object_command.h>
#include <Ovra35/ovra_object_event.h>
#include <Ovra35/ovra_object_information.h>
#include <Ovra35/ovra_object_signal.h>
#include <Ovra35/ovra_proxy_object_broadcast.h>
#include <Ovra35/ovra_proxy_object_call.h>
#include <Ovra35/ovra_proxy_object_command.h>
#include <Ovra35/ovra_proxy_object_event.h>
#include <Ovra35/ovra_proxy_object_information.h>
#include <Ovra35/ovra_proxy_object_signal.h>
#include <Ovra35/ovra_utility.h>

#include "Ovra/message_size.h"
#include "sdk_test_wait.h"

namespace {

using namespace Ovra35;
using sdk_test::eventually;

constexpr msg_code_t c_call = 1;
constexpr msg_code_t c_signal = 2;
constexpr msg_code_t c_event = 3;
constexpr msg_code_t c_command = 4;
constexpr msg_code_t c_information = 5;
constexpr msg_code_t c_broadcast = 6;

// The lowered bound of most rows, and the payload every operation sends
// afterwards to show that its object still sends.
constexpr pksize_t c_lowered_bound = 4096;
constexpr pksize_t c_normal_size = 64;
// The largest broadcast: one datagram, whatever the bound of a message.
constexpr pksize_t c_broadcast_bound = 65000;
// Requests wait this long for their replies: a refusal that came only with
// the end of the limit is far beyond the second a refusal may take.
constexpr double c_limit = 30;
constexpr auto c_at_once = std::chrono::seconds(1);

// What one kind received: how many messages, and the largest payload.
struct Receipts {
    std::atomic<int> count{0};
    std::atomic<pksize_t> largest{0};
    void add(pksize_t size) {
        pksize_t seen = largest.load();
        while (size > seen && !largest.compare_exchange_weak(seen, size)) {
        }
        ++count;
    }
};

// A call request of exactly four bytes asks for a reply of that many bytes;
// any other request is answered with none.
class Stub : public ovra_object_call,
             public ovra_object_signal,
             public ovra_object_event,
             public ovra_object_command,
             public ovra_object_information,
             public ovra_object_broadcast {
public:
    Stub()
        : ovra_object_call(c_call, 2 * c_lowered_bound),
          ovra_object_signal(c_signal),
          ovra_object_event(c_event),
          ovra_object_command(c_command),
          ovra_object_information(c_information),
          ovra_object_broadcast(c_broadcast) {}
    ~Stub() override { stop(); }

    Receipts calls, signals, commands;
    std::atomic<int> call_cancels{0};

private:
    ovra_err_t on_call(ovra_addr_t, const void* in, pksize_t in_size, void* out, pksize_t* out_size, double,
                       double) override {
        calls.add(in_size);
        std::uint32_t wanted = 0;
        if (in_size == sizeof wanted) std::memcpy(&wanted, in, sizeof wanted);
        *out_size = std::min<pksize_t>(wanted, *out_size);
        if (*out_size > 0) std::memset(out, 0x5a, *out_size);
        return OVRA_ERR_NONE_;
    }
    void on_call_cancel(ovra_addr_t, ovra_err_t) override { ++call_cancels; }
    void on_signal(ovra_addr_t, const void*, pksize_t size, double) override { signals.add(size); }
    void on_sync(ovra_addr_t, Sync_model, double, double, const void*, pksize_t size) override { commands.add(size); }
};

class Proxy : public ovra_proxy_object_call,
              public ovra_proxy_object_signal,
              public ovra_proxy_object_event,
              public ovra_proxy_object_command,
              public ovra_proxy_object_information,
              public ovra_proxy_object_broadcast {
public:
    Proxy()
        : ovra_proxy_object_call(c_call),
          ovra_proxy_object_signal(c_signal),
          ovra_proxy_object_event(c_event),
          ovra_proxy_object_command(c_command),
          ovra_proxy_object_information(c_information),
          ovra_proxy_object_broadcast(c_broadcast) {}
    ~Proxy() override { stop(); }

    Receipts events, informations, broadcasts;

    // A call whose reply (at most `reply->size()` bytes) is left in `reply`.
    ovra_err_t call(const void* data, pksize_t size, std::vector<unsigned char>* reply) {
        pksize_t capacity = static_cast<pksize_t>(reply->size());
        const ovra_err_t r =
            ovra_proxy_object_call::async_return(async_call(data, size, c_limit), reply->data(), &capacity, nullptr);
        if (r == OVRA_ERR_NONE_) reply->resize(capacity);
        return r;
    }

private:
    void on_event(const void*, pksize_t size, double) override { events.add(size); }
    void on_sync(Sync_model, double, double, const void*, pksize_t size) override { informations.add(size); }
    void on_broadcast(ovra_addr_t, const void*, pksize_t size, double) override { broadcasts.add(size); }
};

struct Objects {
    Stub stub;
    Proxy proxy;
    const ip_t loopback = Ovra35::inet_addr("127.0.0.1");
};

std::size_t entries(letter_case_t snapshot) { return ovra_history(snapshot).size(); }

// One sending operation: how it sends, where its messages arrive, the
// history it records what it sends into (null: none), and a bound of its
// own (0: the message's).
struct Sending_row {
    const char* name;
    ovra_err_t (*send)(Objects&, const void* data, pksize_t size);
    Receipts& (*arrivals)(Objects&);
    std::size_t (*history)(Objects&);
    pksize_t own_bound;
};

const Sending_row c_rows[] = {
    {"call",
     [](Objects& o, const void* d, pksize_t s) {
         std::vector<unsigned char> reply(16);
         return o.proxy.call(d, s, &reply);
     },
     [](Objects& o) -> Receipts& { return o.stub.calls; }, nullptr, 0},
    {"signal",
     [](Objects& o, const void* d, pksize_t s) { return o.proxy.signal(d, s, c_limit, nullptr); },
     [](Objects& o) -> Receipts& { return o.stub.signals; }, nullptr, 0},
    {"async_signal",
     [](Objects& o, const void* d, pksize_t s) {
         return o.proxy.ovra_proxy_object_signal::async_return(o.proxy.async_signal(d, s, c_limit), nullptr);
     },
     [](Objects& o) -> Receipts& { return o.stub.signals; }, nullptr, 0},
    {"event", [](Objects& o, const void* d, pksize_t s) { return o.stub.event(d, s); },
     [](Objects& o) -> Receipts& { return o.proxy.events; }, nullptr, 0},
    {"command write", [](Objects& o, const void* d, pksize_t s) { return o.proxy.write(d, s); },
     [](Objects& o) -> Receipts& { return o.stub.commands; },
     [](Objects& o) { return entries(o.proxy.ovra_proxy_object_command::see_history(1000)); }, 0},
    {"information write", [](Objects& o, const void* d, pksize_t s) { return o.stub.write(d, s); },
     [](Objects& o) -> Receipts& { return o.proxy.informations; },
     [](Objects& o) { return entries(o.stub.ovra_object_information::see_history(1000)); }, 0},
    {"broadcast", [](Objects& o, const void* d, pksize_t s) { return o.stub.broadcast(o.loopback, d, s); },
     [](Objects& o) -> Receipts& { return o.proxy.broadcasts; }, nullptr, c_broadcast_bound},
};

// A stub and a proxy in this process, linked on every kind.
class Oversized_payload : public ::testing::Test {
protected:
    void SetUp() override {
        initialize(4, 16, 1);
        port_t port = 0;
        ASSERT_EQ(o.stub.start(nullptr, &port), OVRA_ERR_NONE_);
        ASSERT_EQ(o.proxy.start(ovra_addr_t{o.loopback, port}), OVRA_ERR_NONE_);
        ASSERT_TRUE(eventually([&] { return o.proxy.is_connected(); }, 30));
        Proxy& p = o.proxy;
        ASSERT_EQ(p.ovra_proxy_object_event::async_link_return(p.ovra_proxy_object_event::async_link(c_limit), nullptr),
                  OVRA_ERR_NONE_);
        ASSERT_EQ(
            p.ovra_proxy_object_command::async_link_return(p.ovra_proxy_object_command::async_link(c_limit), nullptr),
            OVRA_ERR_NONE_);
        ASSERT_EQ(p.ovra_proxy_object_information::async_link_return(
                      p.ovra_proxy_object_information::async_link(true, c_limit), nullptr),
                  OVRA_ERR_NONE_);
        p.ovra_proxy_object_command::set_history_size(1000);
        o.stub.ovra_object_information::set_history_size(1000);
    }
    void TearDown() override {
        set_max_message_size(c_default_max_message_size);
        o.proxy.stop();
        o.stub.stop();
        finalize();
    }

    // The row refuses `oversized` bytes from `data` at once, delivers and
    // records nothing of them, and then sends a normal payload as before.
    void refuses_then_sends(const Sending_row& row, const void* data, pksize_t oversized) {
        SCOPED_TRACE(std::string(row.name) + " of " + std::to_string(oversized) + " bytes");
        Receipts& arrivals = row.arrivals(o);
        const int before = arrivals.count.load();
        const std::size_t recorded = row.history ? row.history(o) : 0;

        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(row.send(o, data, oversized), OVRA_ERR_TOO_BIG_SIZE_);
        EXPECT_LT(std::chrono::steady_clock::now() - start, c_at_once);
        if (row.history) {
            EXPECT_EQ(row.history(o), recorded) << "a refused payload was recorded";
        }

        // The same object sends a normal payload over the same connection.
        // A broadcast is a datagram that a busy receiver may drop: it is
        // sent again until one arrives.
        const std::vector<unsigned char> normal(c_normal_size, 0x11);
        const int sends = row.own_bound ? 20 : 1;
        bool arrived = false;
        for (int i = 0; i < sends && !arrived; ++i) {
            ASSERT_EQ(row.send(o, normal.data(), c_normal_size), OVRA_ERR_NONE_);
            arrived = eventually([&] { return arrivals.count.load() > before; }, row.own_bound ? 1 : 20);
        }
        ASSERT_TRUE(arrived) << "a normal payload no longer goes through";
        EXPECT_LE(arrivals.largest.load(), c_normal_size) << "the refused payload was delivered";
        if (!row.own_bound) {
            EXPECT_EQ(arrivals.count.load(), before + 1);
        }
        if (row.history) {
            EXPECT_EQ(row.history(o), recorded + 1);
        }
        EXPECT_TRUE(o.proxy.is_connected());
    }

    Objects o;
};

// Every operation refuses one byte more than its bound: the lowered bound
// of a message, or a broadcast's own.
TEST_F(Oversized_payload, EveryOperationRefusesOneByteAboveTheBound) {
    set_max_message_size(c_lowered_bound);
    for (const Sending_row& row : c_rows) {
        const pksize_t oversized = (row.own_bound ? row.own_bound : c_lowered_bound) + 1;
        const std::vector<unsigned char> data(oversized, 0x22);
        refuses_then_sends(row, data.data(), oversized);
    }
}

// At the real bound, 1 GiB: the size alone refuses, and the buffer, far
// smaller than the size given, is never read.
TEST_F(Oversized_payload, EveryOperationRefusesOneByteAboveOneGibWithoutReadingIt) {
    ASSERT_EQ(c_default_max_message_size, pksize_t{1} << 30);
    const std::vector<unsigned char> small(c_normal_size, 0x33);
    for (const Sending_row& row : c_rows)
        if (!row.own_bound) refuses_then_sends(row, small.data(), c_default_max_message_size + 1);
}

// A reservation of more than a message carries is refused before anything
// is allocated, and leaves nothing reserved: the next get of a normal size
// is granted.
TEST_F(Oversized_payload, ReservationAboveTheBoundIsRefused) {
    for (const pksize_t bound : {c_lowered_bound, c_default_max_message_size}) {
        SCOPED_TRACE(bound);
        set_max_message_size(bound);
        EXPECT_EQ(o.proxy.get(bound + 1), nullptr);
        EXPECT_EQ(o.stub.get(bound + 1), nullptr);
        void* command = o.proxy.get(c_normal_size);
        EXPECT_NE(command, nullptr);
        if (command) {
            EXPECT_EQ(o.proxy.post(c_normal_size), OVRA_ERR_NONE_);
        }
        void* information = o.stub.get(c_normal_size);
        EXPECT_NE(information, nullptr);
        if (information) {
            EXPECT_EQ(o.stub.post(c_normal_size), OVRA_ERR_NONE_);
        }
    }
}

// A stub's reply of more than a message carries reaches its caller at once
// as the error, not as a wait to the end of the limit; no cancel is
// reported at the stub (nothing was sent that the proxy did not get), and
// the next call gets its reply.
TEST_F(Oversized_payload, ReplyAboveTheBoundIsTheCallersErrorAtOnce) {
    set_max_message_size(c_lowered_bound);
    const auto call_for = [this](std::uint32_t reply_size, std::vector<unsigned char>* reply) {
        return o.proxy.call(&reply_size, sizeof reply_size, reply);
    };
    std::vector<unsigned char> reply(2 * c_lowered_bound);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(call_for(c_lowered_bound + 1, &reply), OVRA_ERR_TOO_BIG_SIZE_);
    EXPECT_LT(std::chrono::steady_clock::now() - start, c_at_once);

    reply.assign(2 * c_lowered_bound, 0);
    ASSERT_EQ(call_for(c_lowered_bound, &reply), OVRA_ERR_NONE_);
    EXPECT_EQ(reply.size(), c_lowered_bound);
    EXPECT_EQ(o.stub.call_cancels.load(), 0);
    EXPECT_TRUE(o.proxy.is_connected());
}

}  // namespace
