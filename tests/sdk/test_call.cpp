// Calls between two processes: this one runs the proxy, a helper process the
// stub (test_call_stub_helper.cpp).
#include <cmath>
#include <cstring>
#include <limits>

#include <Ovra35/ovra_proxy_object_broadcast.h>

#include "test_call_fixture.h"

namespace call_test {

using namespace call_helper;

Stub_helper* Call_suite::helper_ = nullptr;
int Call_suite::blocked_total_ = 0;
std::size_t Call_suite::idle_memory_ = 0;

namespace {

std::vector<unsigned char> pattern(std::size_t n) {
    std::vector<unsigned char> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i * 7 + 3);
    return v;
}

// A broadcast interface attached to a proxy, keeping what it hears.
class Heard_broadcasts : public ovra_proxy_object_broadcast {
public:
    struct Heard {
        ovra_addr_t stub;
        std::vector<unsigned char> payload;
    };

    Heard_broadcasts(msg_code_t code, const ovra_proxy_object& proxy)
        : ovra_proxy_object(proxy), ovra_proxy_object_broadcast(code, proxy) {}

    std::vector<Heard> heard() {
        std::lock_guard<std::mutex> lock(mtx_);
        return heard_;
    }

private:
    void on_broadcast(ovra_addr_t stub, const void* buf, pksize_t size, double) override {
        Heard h{stub, {}};
        if (buf) h.payload.assign(static_cast<const unsigned char*>(buf), static_cast<const unsigned char*>(buf) + size);
        std::lock_guard<std::mutex> lock(mtx_);
        heard_.push_back(std::move(h));
    }

    std::mutex mtx_;
    std::vector<Heard> heard_;
};

}  // namespace

using Call = Call_suite;

// What on_call makes of a request: the reply payload, its size and the
// stub's code, as the caller collects them.
TEST_F(Call, ReplyPayloadSizeAndStubCode) {
    const std::vector<unsigned char> hello{'h', 'e', 'l', 'l', 'o'};
    const std::vector<unsigned char> big = pattern(c_echo_max);
    const std::int32_t stub_code = 1234;
    const std::int32_t negative_code = static_cast<std::int32_t>(0x80001234u);
    const std::vector<unsigned char> none;
    struct Row {
        const char* what;
        msg_code_t code;
        const void* data;
        pksize_t size;
        ovra_err_t err;
        bool size_written;  // else the caller's capacity stays
        std::vector<unsigned char> reply;
    } rows[] = {
        {"echo lowers the reply size to the request's", c_echo, hello.data(), 5, 0, true, hello},
        {"64 KiB both ways", c_echo, big.data(), c_echo_max, 0, true, big},
        {"no payload: null buffer and size 0 reach on_call", c_echo, nullptr, 0, 0, true, none},
        {"a size without a buffer sends no payload", c_echo, nullptr, 7, 0, true, none},
        {"a buffer with size 0 sends no payload", c_echo, hello.data(), 0, 0, true, none},
        {"size left as it was sends max_return_size bytes", c_fixed, nullptr, 0, 0, true, {'A', 'B', 'C', 'D'}},
        {"the stub's code reaches the caller", c_error, &stub_code, 4, stub_code, false, none},
        {"a negative code too", c_error, &negative_code, 4, negative_code, false, none},
        {"max_return_size 0: null buffer, size 0, empty reply", c_zero_max, nullptr, 0, 0, true, none},
        {"on_call raising the size fails the call", c_oversize, nullptr, 0, OVRA_ERR_BOUNDOUT_BUFFER_, false, none},
        {"no interface of that code", c_absent, hello.data(), 5, OVRA_ERR_NOT_SUPPORT_CODE_, false, none},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const double limit = 20;
        const Call_outcome out = call_once(proxy()[row.code], row.data, row.size, limit);
        EXPECT_EQ(out.err, row.err) << get_err_str(out.err);
        if (row.size_written) {
            ASSERT_EQ(out.size, row.reply.size());
            EXPECT_TRUE(std::equal(row.reply.begin(), row.reply.end(), out.data.begin()));
        } else {
            EXPECT_EQ(out.size, 70000u);
        }
        if (out.size < 70000) {
            EXPECT_EQ(out.data[out.size], 0xEE) << "wrote past the reply";
        }
        EXPECT_GT(out.time, 0.0);
        EXPECT_LT(out.time, limit);
    }
}

// async_return's buffer and size pointer against a reply of 4 bytes.
TEST_F(Call, ReturnBufferTable) {
    struct Row {
        const char* what;
        bool buffer;
        bool size_pointer;
        pksize_t capacity;
        ovra_err_t err;
        pksize_t size_after;
        bool copied;
    } rows[] = {
        {"exactly large enough", true, true, 4, 0, 4, true},
        {"larger", true, true, 100, 0, 4, true},
        {"too small: the needed size is written", true, true, 2, OVRA_ERR_BOUNDOUT_BUFFER_, 4, false},
        {"capacity 0", true, true, 0, OVRA_ERR_BOUNDOUT_BUFFER_, 4, false},
        {"null buffer: the size stays", false, true, 10, OVRA_ERR_BOUNDOUT_BUFFER_, 10, false},
        {"null size pointer", true, false, 0, OVRA_ERR_BOUNDOUT_BUFFER_, 0, false},
        {"both null", false, false, 0, OVRA_ERR_BOUNDOUT_BUFFER_, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        unsigned char buf[100];
        std::memset(buf, 0xEE, sizeof buf);
        pksize_t size = row.capacity;
        double time = -1;
        return_promise_t p = proxy()[c_fixed].async_call(nullptr, 0, 20);
        const ovra_err_t err = proxy()[c_fixed].async_return(p, row.buffer ? buf : nullptr,
                                                             row.size_pointer ? &size : nullptr, &time);
        EXPECT_EQ(err, row.err) << get_err_str(err);
        if (row.size_pointer) {
            EXPECT_EQ(size, row.size_after);
        }
        if (row.copied) {
            EXPECT_EQ(std::memcmp(buf, "ABCD", 4), 0);
        } else {
            EXPECT_EQ(buf[0], 0xEE);
        }
        EXPECT_EQ(buf[4], 0xEE);
        EXPECT_GT(time, 0.0);
    }
    // An empty reply needs no place at all.
    return_promise_t p = proxy()[c_zero_max].async_call(nullptr, 0, 20);
    EXPECT_EQ(proxy()[c_zero_max].async_return(p, nullptr, nullptr, nullptr), 0);
}

// on_call sees the caller's address, the request's age and what is left of its limit.
TEST_F(Call, OnCallArguments) {
    ovra_addr_t me{};
    ovra_addr_t stub{};
    ASSERT_EQ(proxy().base().get_address(&me, &stub), 0);
    const double limit = 20;
    const Call_outcome out = call_once(proxy()[c_info], nullptr, 0, limit);
    ASSERT_EQ(out.err, 0);
    ASSERT_EQ(out.size, sizeof(struct_call_info));
    struct_call_info info;
    std::memcpy(&info, out.data.data(), sizeof info);
    EXPECT_EQ(info.proxy_port, me.port);
    EXPECT_EQ(info.proxy_ip, Ovra35::inet_addr("127.0.0.1"));
    EXPECT_GE(info.elapsed, 0.0);
    EXPECT_LT(info.elapsed, limit);
    EXPECT_GT(info.limit, 0.0);
    EXPECT_LE(info.limit, limit);
    EXPECT_EQ(stub.port, helper().port());
}

TEST_F(Call, NullPromiseChangesNothing) {
    unsigned char buf[4] = {1, 2, 3, 4};
    pksize_t size = 4;
    double time = -7;
    EXPECT_EQ(proxy()[c_echo].async_return(nullptr, buf, &size, &time), OVRA_ERR_NULL_RETURN_OBJECT_);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(time, -7);
    EXPECT_EQ(buf[0], 1);
}

// Refusals come back as error promises: no record, nothing registered, no time written.
TEST_F(Call, ErrorPromises) {
    {
        SCOPED_TRACE("proxy never started");
        ovra_proxy_object base;
        ovra_proxy_object_call kind(c_echo, base);
        double time = -7;
        pksize_t size = 3;
        return_promise_t p = kind.async_call("abc", 3, 5);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(kind.async_return(p, nullptr, &size, &time), OVRA_ERR_IS_NOT_CREATED_);
        EXPECT_EQ(time, -7);
        EXPECT_EQ(size, 3u);
    }
    {
        SCOPED_TRACE("started, connection not up");
        ovra_proxy_object base;
        ovra_proxy_object_call kind(c_echo, base);
        // Port 1 of this namespace has no listener: the connection never comes up.
        ASSERT_EQ(base.start(ovra_addr_t{Ovra35::inet_addr("127.0.0.1"), 1}), 0);
        double time = -7;
        return_promise_t p = kind.async_call("abc", 3, 5);
        EXPECT_EQ(kind.async_return(p, nullptr, nullptr, &time), OVRA_ERR_OBJECT_IS_NOT_EXIST_);
        EXPECT_EQ(time, -7);
    }
    EXPECT_EQ(gp_processor->pending_return_count(), 0u);
}

// Limits of any value: those that allow no wait end at once, those too large
// for a deadline wait without one.
TEST_F(Call, AnyLimit) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        const char* what;
        double limit;
        bool answered;
    } rows[] = {
        {"zero", 0, false},        {"negative", -1, false},      {"NaN", nan, false},
        {"-infinity", -inf, false}, {"infinity", inf, true},     {"1e300", 1e300, true},
        {"1e10 s", 1e10, true},    {"max double", std::numeric_limits<double>::max(), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const auto t0 = std::chrono::steady_clock::now();
        const Call_outcome out = call_once(proxy()[c_echo], "xyz", 3, row.limit);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (row.answered) {
            EXPECT_EQ(out.err, 0) << get_err_str(out.err);
            EXPECT_EQ(out.size, 3u);
        } else {
            EXPECT_EQ(out.err, OVRA_ERR_LOCAL_TIMEOUT_) << get_err_str(out.err);
            EXPECT_EQ(out.size, 70000u);
            EXPECT_LT(took, 5.0);
            EXPECT_GE(out.time, 0.0);
        }
    }
}

// A reply stored before the collecting operation begins is returned at once,
// also when the limit has run out by then.
TEST_F(Call, ReplyBeforeTheWait) {
    const double limit = 0.5;
    return_promise_t p = proxy()[c_echo].async_call("early", 5, limit);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(p->value_, nullptr);
    struct_return_record* record = p->value_;
    ASSERT_TRUE(eventually([record] {
        std::lock_guard<std::mutex> lock(record->event_mutex);
        return record->returned;
    }));
    // Let the limit run out before collecting.
    ASSERT_TRUE(eventually([record, limit] { return qs_seconds_between(record->clock, qs_clock()) > limit; }));
    char buf[8] = {};
    pksize_t size = sizeof buf;
    double time = 0;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(proxy()[c_echo].async_return(p, buf, &size, &time), 0);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.0);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(std::memcmp(buf, "early", 5), 0);
    EXPECT_GT(time, limit);
}

// Several calls outstanding at once, collected in any order, each with its own reply.
TEST_F(Call, OutstandingCallsCollectedInAnyOrder) {
    std::vector<return_promise_t> promises;
    for (int i = 0; i < 8; ++i) {
        const std::int32_t v = 100 + i;
        promises.push_back(proxy()[c_echo].async_call(&v, sizeof v, 20));
    }
    for (int i = 7; i >= 0; --i) {
        std::int32_t v = 0;
        pksize_t size = sizeof v;
        EXPECT_EQ(proxy()[c_echo].async_return(promises[static_cast<std::size_t>(i)], &v, &size, nullptr), 0);
        EXPECT_EQ(v, 100 + i);
    }
}

// Callers on several threads share one proxy: every caller gets its own reply.
TEST_F(Call, ConcurrentCallers) {
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([this, t, &wrong] {
            for (int i = 0; i < 40; ++i) {
                const std::int32_t v = t * 1000 + i;
                std::int32_t back = -1;
                pksize_t size = sizeof back;
                return_promise_t p = proxy()[c_echo].async_call(&v, sizeof v, 20);
                if (proxy()[c_echo].async_return(p, &back, &size, nullptr) != 0 || back != v) ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

// cancel reaches on_call_cancel with the proxy's address and the error, every time.
TEST_F(Call, CancelReachesTheStub) {
    const std::size_t before = cancel_log(proxy(), 0).size();
    ovra_addr_t me{};
    ovra_addr_t stub{};
    ASSERT_EQ(proxy().base().get_address(&me, &stub), 0);
    proxy()[c_echo].cancel(5);
    proxy()[c_echo].cancel(6);
    const auto log = cancel_log(proxy(), static_cast<std::int32_t>(before + 2));
    ASSERT_EQ(log.size(), before + 2);
    EXPECT_EQ(log[before].code, c_echo);
    EXPECT_EQ(log[before].error, 5);
    EXPECT_EQ(log[before + 1].error, 6);
    EXPECT_EQ(log[before].proxy_port, me.port);
}

// on_call outlasting the limit: the caller times out, the late reply is
// withdrawn at the stub (on_call_cancel with OVRA_ERR_REMOTE_TIMEOUT_); a
// late error reply is dropped without an answer.
TEST_F(Call, LateReplies) {
    const std::size_t before = cancel_log(proxy(), 0).size();
    struct Row {
        const char* what;
        std::int32_t stub_result;
    } rows[] = {{"late error reply", 55}, {"late success reply", 0}};
    int entered = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const double limit = 0.3;
        const Call_outcome out = call_int(proxy()[c_block], row.stub_result, limit);
        EXPECT_EQ(out.err, OVRA_ERR_LOCAL_TIMEOUT_) << get_err_str(out.err);
        EXPECT_GE(out.time, limit);
        EXPECT_EQ(out.size, 70000u);
        // The stub is inside on_call: let it answer now, too late.
        ++entered;
        EXPECT_EQ(call_int(proxy()[c_wait_entered], blocked_total_ + entered).err, 0);
        EXPECT_EQ(call_int(proxy()[c_release], 0).err, 0);
    }
    blocked_total_ += entered;
    // Both late replies came back over one connection in order and each
    // withdrawal would go through the same interface queue: only the success
    // reply's one arrives.
    const auto log = cancel_log(proxy(), static_cast<std::int32_t>(before + 1));
    ASSERT_EQ(log.size(), before + 1);
    EXPECT_EQ(log[before].code, c_block);
    EXPECT_EQ(log[before].error, OVRA_ERR_REMOTE_TIMEOUT_);
}

// Stopping the proxy between issue and collect.
TEST_F(Call, StopBetweenIssueAndCollect) {
    return_promise_t p = proxy()[c_block].async_call(nullptr, 0, 20);
    ++blocked_total_;
    EXPECT_EQ(call_int(proxy()[c_wait_entered], blocked_total_).err, 0);
    EXPECT_EQ(proxy().base().stop(), 0);
    double time = -7;
    pksize_t size = 9;
    EXPECT_EQ(proxy()[c_block].async_return(p, nullptr, &size, &time), OVRA_ERR_IS_NOT_CREATED_);
    EXPECT_EQ(time, -7);
    EXPECT_EQ(size, 9u);
    // Connect again and let the helper's call end.
    ASSERT_TRUE(proxy().start_and_connect(helper().address()));
    EXPECT_EQ(call_int(proxy()[c_release], 0).err, 0);
}

// Killing the stub's process while calls wait: every caller wakes with the
// loss of the connection, long before its limit.
TEST_F(Call, StubProcessKilledWithCallsPending) {
    Stub_helper victim;
    ASSERT_NE(victim.port(), 0);
    Call_proxy other;
    ASSERT_TRUE(other.start_and_connect(victim.address()));
    std::vector<return_promise_t> promises;
    for (int i = 0; i < 3; ++i) promises.push_back(other[c_block].async_call(nullptr, 0, 60));
    EXPECT_EQ(call_int(other[c_wait_entered], 1).err, 0);
    victim.kill_now();
    if (victim.kept_open_after_its_end()) {
        // Nothing can tell the proxy: the calls end with the proxy.
        EXPECT_EQ(other.base().stop(), 0);
        for (return_promise_t p : promises) {
            pksize_t size = 0;
            double time = 0;
            EXPECT_EQ(other[c_block].async_return(p, nullptr, &size, &time), OVRA_ERR_IS_NOT_CREATED_);
        }
        GTEST_SKIP() << "the killed stub's connection was never closed";
    }
    for (return_promise_t p : promises) {
        double time = 0;
        pksize_t size = 5;
        const ovra_err_t err = other[c_block].async_return(p, nullptr, &size, &time);
        // The loss notice, or the error reply of a request the relay still held.
        EXPECT_TRUE(err == OVRA_ERR_DISCONNECTED_TCP_ || err == OVRA_ERR_NOT_CONNECTED_TCP_) << get_err_str(err);
        if (err == OVRA_ERR_DISCONNECTED_TCP_) {
            EXPECT_EQ(size, 0u) << "the loss notice reports an empty reply";
        } else {
            EXPECT_EQ(size, 5u) << "an error reply leaves the size alone";
        }
        EXPECT_LT(time, 30.0);
    }
    EXPECT_EQ(other.base().stop(), 0);
}

// The helper's stub broadcasts to 255.255.255.255 and a proxy of this
// process started on it hears the bytes, from the stub's address. Between a
// Linux and a Windows process this runs both ways (tests/relay_windows). A
// process admits a broadcast only into an almost empty input pipe (the
// call's own reply and other processes' announcements pass through it too),
// so the helper is asked again until one is heard.
TEST_F(Call, StubBroadcastReachesProxy) {
    // A process holds one proxy per stub address: the suite's makes way.
    ASSERT_EQ(proxy().base().stop(), 0);
    Call_proxy listener;
    Heard_broadcasts news(c_news, listener.base());
    ASSERT_TRUE(listener.start_and_connect(helper().address()));
    const struct {
        const char* what;
        std::vector<unsigned char> data;
    } rows[] = {{"a few bytes", {'n', 'e', 'w', 's'}}, {"1200 bytes", pattern(1200)}};
    const auto heard_now = [&](const std::vector<unsigned char>& data) {
        for (const auto& h : news.heard())
            if (h.payload == data) return true;
        return false;
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        bool heard = false;
        while (!heard && std::chrono::steady_clock::now() < end) {
            const Call_outcome out =
                call_once(listener[c_broadcast], row.data.data(), static_cast<pksize_t>(row.data.size()), 20);
            ASSERT_EQ(out.err, 0) << get_err_str(out.err);
            heard = eventually([&] { return heard_now(row.data); }, 1);
        }
        ASSERT_TRUE(heard) << "no broadcast of the helper's stub was heard";
    }
    // Whatever came, however late, came whole and from the stub.
    for (const auto& h : news.heard()) {
        EXPECT_EQ(h.stub, helper().address());
        EXPECT_TRUE(h.payload == rows[0].data || h.payload == rows[1].data) << h.payload.size() << " bytes";
    }
}

// The stub's process ends and a new one starts a stub on the same port:
// the proxy learns of the loss, connects again on its own, and calls go
// through.
TEST_F(Call, StubRestartedOnItsPortIsConnectedAgain) {
    std::unique_ptr<Stub_helper> victim(new Stub_helper());
    const port_t port = victim->port();
    ASSERT_NE(port, 0);
    Call_proxy other;
    ASSERT_TRUE(other.start_and_connect(victim->address()));
    victim->kill_now();
    if (victim->kept_open_after_its_end()) GTEST_SKIP() << "the killed stub's connection was never closed";
    EXPECT_TRUE(eventually([&] { return !other.base().is_connected(); }, 30)) << "the loss was not reported";
    victim.reset(new Stub_helper(port));
    ASSERT_EQ(victim->port(), port) << "the stub could not start on its port again";
    EXPECT_TRUE(eventually([&] { return other.base().is_connected(); }, 30)) << "no new connection";
    const std::vector<unsigned char> hello{'h', 'i'};
    const Call_outcome out = call_once(other[c_echo], hello.data(), 2, 20);
    EXPECT_EQ(out.err, 0) << get_err_str(out.err);
    EXPECT_EQ(out.size, 2u);
    EXPECT_EQ(other.base().stop(), 0);
    EXPECT_EQ(victim->finish(), 0);
}

}  // namespace call_test
