// The call kind and the request machinery against the test relay: every
// message the library sends is recorded, and replies, notices and calls are
// handed in as the relay's threads would.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <memory>
#include <thread>

#include <Ovra35/ovra_object.h>
#include <Ovra35/ovra_object_call.h>
#include <Ovra35/ovra_proxy_object.h>
#include <Ovra35/ovra_proxy_object_call.h>
#include <Ovra35/ovra_utility.h>

#include "Ovra/Memory/ovra_memory.h"
#include "Ovra/Ovra_processor/Ovra_processor.h"
#include "sdk_local_support.h"
#include "test_relay.h"

namespace {

using namespace Ovra35;
using sdk_local::eventually;
using sdk_local::relay;
using sdk_local::settled_memory;
using test::Sent_message;
using test::Sent_via;

constexpr msg_code_t c_code = 3;

// A proxy with one call interface (kind_), started on c_stub and connected.
class Call_local : public sdk_local::Proxy_kind_test<ovra_proxy_object_call, c_code> {};

const ovra_addr_t c_stub = Call_local::c_stub;

void deliver_from_stub(msg_t type, Msg_num num, ovra_err_t error, std::vector<unsigned char> payload = {}) {
    Call_local::from_stub(type, c_code, num, error, std::move(payload));
}

void deliver_notice(msg_code_t code, ovra_err_t error) { Call_local::from_stub(msg_t::ctrl, code, 0, error); }

TEST_F(Call_local, RequestOnTheWireAndItsReply) {
    return_promise_t p = kind_->async_call("abc", 3, 2.5);
    const Sent_message m = sent(0);
    EXPECT_EQ(m.via, Sent_via::tcp_client);
    EXPECT_EQ(m.to, c_stub);
    const Header& h = m.envelope.header;
    EXPECT_EQ(h.ver, c_version);
    EXPECT_EQ(h.type, msg_t::call);
    EXPECT_EQ(h.code, c_code);
    EXPECT_EQ(h.error, 0);
    EXPECT_EQ(h.size, 3u);
    EXPECT_EQ(h.limit.word, Packet_time(2.5).word);
    EXPECT_EQ(h.time.word, 0);
    EXPECT_NE(h.num, 0);
    ASSERT_EQ(m.wire.size(), 23u);
    EXPECT_EQ(std::memcmp(m.wire.data() + 20, "abc", 3), 0);

    deliver_from_stub(msg_t::call_return, h.num, 0, {'o', 'k', '!'});
    char buf[8] = {};
    pksize_t size = sizeof buf;
    double time = -1;
    EXPECT_EQ(kind_->async_return(p, buf, &size, &time), 0);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(std::memcmp(buf, "ok!", 3), 0);
    EXPECT_GE(time, 0.0);
    EXPECT_LT(time, 2.5);

    // The next request carries the next number.
    p = kind_->async_call(nullptr, 5, 1);
    const Sent_message m2 = sent(1);
    EXPECT_EQ(m2.envelope.header.num, static_cast<Msg_num>(h.num + 1));
    EXPECT_EQ(m2.envelope.header.size, 0u) << "a size without a buffer sends no payload";
    EXPECT_EQ(m2.wire.size(), 20u);
    deliver_from_stub(msg_t::call_error_return, m2.envelope.header.num, 42);
    size = 5;
    EXPECT_EQ(kind_->async_return(p, buf, &size, nullptr), 42);
    EXPECT_EQ(size, 5u) << "an error reply leaves the size alone";
}

// Refusals at issue leave nothing registered and nothing sent.
TEST_F(Call_local, RefusedRequests) {
    {
        SCOPED_TRACE("relay does not take the request");
        relay().set_send_result(-1);
        return_promise_t p = kind_->async_call("abc", 3, 5);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->value_, nullptr);
        EXPECT_EQ(gp_processor->pending_return_count(), 0u);
        double time = -7;
        EXPECT_EQ(kind_->async_return(p, nullptr, nullptr, &time), OVRA_ERR_BUSY_LOCALHOST_);
        EXPECT_EQ(time, -7);
        relay().set_send_result(0);
    }
    const std::size_t sent_before = sent_since_start();
    const std::size_t total = settled_memory();
    struct Row {
        const char* what;
        std::size_t room;  // bytes that may still be allocated
        pksize_t size;
    } rows[] = {{"no memory for the header", 0, 3}, {"no memory for the payload", 64, 1000}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        gp_memory->set_alloc_limit(total + row.room);
        std::vector<unsigned char> payload(row.size, 1);
        return_promise_t p = kind_->async_call(payload.data(), row.size, 5);
        EXPECT_EQ(kind_->async_return(p, nullptr, nullptr, nullptr), OVRA_ERR_EMPTY_OVRA_MEMORY_);
        EXPECT_EQ(gp_processor->pending_return_count(), 0u);
        EXPECT_TRUE(eventually([total] { return gp_memory->get_alloc_total() == total; }));
    }
    gp_memory->set_alloc_limit(static_cast<std::size_t>(-1));
    EXPECT_EQ(sent_since_start(), sent_before);
    // Refusals for memory drew no number; the relay's refusal used one up.
    return_promise_t p = kind_->async_call(nullptr, 0, 0);
    const Msg_num first = sent(0).envelope.header.num;
    EXPECT_EQ(sent(1).envelope.header.num, static_cast<Msg_num>(first + 1));
    EXPECT_EQ(kind_->async_return(p, nullptr, nullptr, nullptr), OVRA_ERR_LOCAL_TIMEOUT_);
}

TEST_F(Call_local, ReplyStoredBeforeTheWait) {
    return_promise_t p = kind_->async_call(nullptr, 0, 0.2);
    deliver_from_stub(msg_t::call_return, sent(0).envelope.header.num, 0, {1, 2});
    // The limit has run out before collecting; the reply came in time.
    ASSERT_TRUE(eventually([&] { return qs_seconds_between(p->value_->clock, qs_clock()) > 0.2; }));
    unsigned char buf[2];
    pksize_t size = 2;
    double time = 0;
    EXPECT_EQ(kind_->async_return(p, buf, &size, &time), 0);
    EXPECT_EQ(buf[1], 2);
    EXPECT_GT(time, 0.2);
}

// A time-out, then the late replies: a success reply is withdrawn at the
// stub with call_cancel and OVRA_ERR_REMOTE_TIMEOUT_, an error reply is dropped.
TEST_F(Call_local, TimeOutAndLateReplies) {
    return_promise_t p = kind_->async_call(nullptr, 0, 0.05);
    const Msg_num num = sent(0).envelope.header.num;
    pksize_t size = 3;
    double time = 0;
    EXPECT_EQ(kind_->async_return(p, nullptr, &size, &time), OVRA_ERR_LOCAL_TIMEOUT_);
    EXPECT_GE(time, 0.05);
    EXPECT_EQ(size, 3u);

    deliver_from_stub(msg_t::call_error_return, num, 9);
    deliver_from_stub(msg_t::call_return, num, 0, {7, 7, 7});
    const Sent_message w = sent(1);
    EXPECT_EQ(w.via, Sent_via::tcp_client);
    EXPECT_EQ(w.to, c_stub);
    EXPECT_EQ(w.envelope.header.type, msg_t::call_cancel);
    EXPECT_EQ(w.envelope.header.error, OVRA_ERR_REMOTE_TIMEOUT_);
    EXPECT_EQ(w.envelope.header.num, num);
    EXPECT_EQ(w.envelope.header.size, 0u);
    EXPECT_TRUE(w.envelope.header.limit.is_infinite());
    EXPECT_EQ(sent_since_start(), 2u) << "the late error reply is answered by nothing";
}

// The connection to the stub drops with several calls outstanding: each
// wakes with the loss; one whose request the relay still held gets its own
// error reply first.
TEST_F(Call_local, ConnectionLostWithCallsPending) {
    std::vector<return_promise_t> promises;
    for (int i = 0; i < 4; ++i) promises.push_back(kind_->async_call("x", 1, 30));
    deliver_from_stub(msg_t::call_error_return, sent(3).envelope.header.num, OVRA_ERR_NOT_CONNECTED_TCP_);
    std::vector<std::thread> waiters;
    std::vector<ovra_err_t> results(4, 0);
    std::vector<pksize_t> sizes(4, 9);
    for (std::size_t i = 0; i < 3; ++i)
        waiters.emplace_back([&, i] {
            unsigned char b[9];
            results[i] = kind_->async_return(promises[i], b, &sizes[i], nullptr);
        });
    deliver_notice(c_mccr_tcp_disconnected_from_server, OVRA_ERR_DISCONNECTED_TCP_);
    for (auto& t : waiters) t.join();
    results[3] = kind_->async_return(promises[3], nullptr, &sizes[3], nullptr);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(results[i], OVRA_ERR_DISCONNECTED_TCP_) << i;
        EXPECT_EQ(sizes[i], 0u) << "the loss reports an empty reply";
    }
    EXPECT_EQ(results[3], OVRA_ERR_NOT_CONNECTED_TCP_);
    EXPECT_EQ(sizes[3], 9u);
    EXPECT_TRUE(eventually([this] { return !proxy_->is_connected(); }));
}

// Stopping the proxy between issue and collect frees the record and the
// reply it already holds.
TEST_F(Call_local, StopBetweenIssueAndCollect) {
    return_promise_t p = kind_->async_call("abc", 3, 30);
    deliver_from_stub(msg_t::call_return, sent(0).envelope.header.num, 0, std::vector<unsigned char>(500, 1));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(p->value_->event_mutex);
        return p->value_->returned;
    }));
    EXPECT_EQ(proxy_->stop(), 0);
    double time = -7;
    EXPECT_EQ(kind_->async_return(p, nullptr, nullptr, &time), OVRA_ERR_IS_NOT_CREATED_);
    EXPECT_EQ(time, -7);
    // An error promise of a stopped proxy.
    p = kind_->async_call("abc", 3, 30);
    EXPECT_EQ(kind_->async_return(p, nullptr, nullptr, nullptr), OVRA_ERR_IS_NOT_CREATED_);
}

// Two identical replies: the first is collected, the second is released.
TEST_F(Call_local, SecondReplyForOneCall) {
    return_promise_t p = kind_->async_call(nullptr, 0, 30);
    const Msg_num num = sent(0).envelope.header.num;
    deliver_from_stub(msg_t::call_return, num, 0, {1});
    deliver_from_stub(msg_t::call_return, num, 0, {2});
    unsigned char b = 0;
    pksize_t size = 1;
    EXPECT_EQ(kind_->async_return(p, &b, &size, nullptr), 0);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(sent_since_start(), 1u);
}

// After 65536 numbers the counter comes back to one still pending: that
// number is skipped, and each reply finds its own caller.
TEST_F(Call_local, WrappedNumberStillPending) {
    return_promise_t old = kind_->async_call(nullptr, 0, 60);
    const Msg_num pending = sent(0).envelope.header.num;
    for (int i = 0; i < 65535; ++i) kind_->async_return(kind_->async_call(nullptr, 0, 0), nullptr, nullptr, nullptr);
    return_promise_t next = kind_->async_call(nullptr, 0, 60);
    const Msg_num drawn = relay().sent().back().envelope.header.num;
    EXPECT_EQ(drawn, static_cast<Msg_num>(pending + 1));
    deliver_from_stub(msg_t::call_return, pending, 0, {1});
    deliver_from_stub(msg_t::call_return, drawn, 0, {2});
    unsigned char b = 0;
    pksize_t size = 1;
    EXPECT_EQ(kind_->async_return(next, &b, &size, nullptr), 0);
    EXPECT_EQ(b, 2);
    EXPECT_EQ(kind_->async_return(old, &b, &size, nullptr), 0);
    EXPECT_EQ(b, 1);
}

TEST_F(Call_local, CancelMessage) {
    kind_->cancel(5);
    sdk_local::expect_cancel(sent(0), c_stub, msg_t::call_cancel, c_code, 5);
    // A refused cancel is released; a stopped proxy sends none.
    relay().set_send_result(-1);
    kind_->cancel(6);
    relay().set_send_result(0);
    proxy_->stop();
    const std::size_t n = sent_since_start();
    kind_->cancel(7);
    EXPECT_EQ(sent_since_start(), n);
}

// A proxy with a call interface, started on c_stub and connected, in a
// library that each test finalizes while the proxy is still started.
class Call_finalized : public Call_local {
protected:
    void TearDown() override {
        kind_.reset();
        proxy_.reset();
        finalize();  // nothing left to do when the test finalized already
    }
};

// A proxy left started when the library is finalized refuses its requests
// and sends nothing: there is no processor, relay or message memory left.
TEST_F(Call_finalized, ProxyLeftStartedRefusesEverything) {
    finalize();
    EXPECT_FALSE(proxy_->is_started());
    EXPECT_FALSE(proxy_->is_connected());
    kind_->cancel(5);
    return_promise_t p = kind_->async_call("abc", 3, 1.0);
    pksize_t size = 8;
    unsigned char buf[8];
    EXPECT_EQ(kind_->async_return(p, buf, &size, nullptr), OVRA_ERR_IS_NOT_CREATED_);
    EXPECT_EQ(size, 8u);
}

// finalize while another thread waits for a reply: the wait ends at once,
// with the error of a proxy that is not started.
TEST_F(Call_finalized, FinalizeWhileACallerWaits) {
    return_promise_t p = kind_->async_call("abc", 3, 600);
    ASSERT_NE(p->value_, nullptr);
    auto waiter = std::async(std::launch::async, [&] { return kind_->async_return(p, nullptr, nullptr, nullptr); });
    // Most often the waiter is inside its wait by now; the result is the
    // same when it is not.
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    finalize();
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(waiter.get(), OVRA_ERR_IS_NOT_CREATED_);
}

// --- the stub side ---

// A stub whose on_call does what the request's first byte asks.
class Local_stub : public ovra_object_call {
public:
    Local_stub(msg_code_t code, pksize_t max) : ovra_object_call(code, max) {}

    std::mutex mtx;
    std::vector<std::pair<ovra_addr_t, ovra_err_t>> cancels;
    const void* seen_in = reinterpret_cast<const void*>(1);
    pksize_t seen_in_size = 99;
    void* seen_out = reinterpret_cast<void*>(1);
    pksize_t seen_out_size = 99;
    int calls = 0;

private:
    ovra_err_t on_call(ovra_addr_t, const void* in, pksize_t in_size, void* out, pksize_t* out_size, double,
                       double) override {
        std::lock_guard<std::mutex> lock(mtx);
        ++calls;
        seen_in = in;
        seen_in_size = in_size;
        seen_out = out;
        seen_out_size = *out_size;
        const unsigned char op = in_size ? static_cast<const unsigned char*>(in)[0] : 0;
        switch (op) {
            case 'e':  // echo
                std::memcpy(out, in, in_size);
                *out_size = in_size;
                return 0;
            case 'f':  // error
                return 321;
            case 'r':  // raise the size
                *out_size += 1;
                return 0;
            case 'w':  // write two bytes, leave the size
                std::memcpy(out, "hi", 2);
                return 0;
            default:
                return 0;
        }
    }
    void on_call_cancel(ovra_addr_t proxy, ovra_err_t error) override {
        std::lock_guard<std::mutex> lock(mtx);
        cancels.emplace_back(proxy, error);
    }
};

using Call_local_stub = sdk_local::Stub_kind_test;

const ovra_addr_t c_caller{make_ip(127, 0, 0, 1), 6001};

// A call as the stub side's relay hands it in.
void deliver_call(port_t stub_port, std::vector<unsigned char> payload, Msg_num num, double limit = 10,
                  msg_t type = msg_t::call, ovra_err_t error = 0, msg_code_t code = c_code) {
    sdk_local::deliver(type, code, num, error, c_caller, ovra_addr_t{make_ip(127, 0, 0, 1), stub_port}, c_caller.port,
                       std::move(payload), limit);
}

TEST_F(Call_local_stub, RepliesOnTheWire) {
    struct Row {
        const char* what;
        pksize_t max;
        std::vector<unsigned char> request;
        msg_t type;
        ovra_err_t error;
        std::vector<unsigned char> payload;
    } rows[] = {
        {"echo lowers the size", 8, {'e', 1, 2}, msg_t::call_return, 0, {'e', 1, 2}},
        {"size left: max_return_size bytes, the unwritten ones zero", 4, {'w'}, msg_t::call_return, 0,
         {'h', 'i', 0, 0}},
        {"error code", 8, {'f'}, msg_t::call_error_return, 321, {}},
        {"raised size", 8, {'r'}, msg_t::call_error_return, OVRA_ERR_BOUNDOUT_BUFFER_, {}},
        {"raised size with max 0", 0, {'r'}, msg_t::call_error_return, OVRA_ERR_BOUNDOUT_BUFFER_, {}},
        {"max 0", 0, {'x'}, msg_t::call_return, 0, {}},
    };
    Msg_num num = 1;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Local_stub stub(c_code, row.max);
        port_t port = 0;
        ASSERT_EQ(stub.start(nullptr, &port), 0);
        const std::size_t before = relay().sent_count();
        deliver_call(port, row.request, num);
        ASSERT_TRUE(relay().wait_sent(before + 1, 20));
        const Sent_message m = relay().sent().at(before);
        EXPECT_EQ(m.via, Sent_via::tcp_server);
        EXPECT_EQ(m.to, c_caller);
        EXPECT_EQ(m.envelope.get_dst_addr(), c_caller);
        EXPECT_EQ(m.envelope.header.type, row.type);
        EXPECT_EQ(m.envelope.header.error, row.error);
        EXPECT_EQ(m.envelope.header.num, num);
        EXPECT_EQ(m.envelope.header.code, c_code);
        EXPECT_EQ(m.envelope.header.size, row.payload.size());
        ASSERT_EQ(m.wire.size(), 20 + row.payload.size());
        EXPECT_TRUE(std::equal(row.payload.begin(), row.payload.end(), m.wire.begin() + 20));
        {
            std::lock_guard<std::mutex> lock(stub.mtx);
            EXPECT_EQ(stub.seen_out_size, row.max);
            EXPECT_EQ(stub.seen_out == nullptr, row.max == 0);
        }
        stub.stop();
        ++num;
    }
}

// A stub that leaves on_call to the library's default.
class Default_stub : public ovra_object_call {
public:
    Default_stub(msg_code_t code, pksize_t max) : ovra_object_call(code, max) {}
};

// Reply bytes that a callback leaves unwritten never go out as what the
// block held before: small buffers arrive cleared, and the default on_call
// clears a large one. Blocks of the reply's size are dirtied first, so that
// a fresh reply block would hold old bytes.
TEST_F(Call_local_stub, UnwrittenReplyBytesAreZero) {
    struct Row {
        const char* what;
        pksize_t max;
        bool by_default;
        std::vector<unsigned char> request;
        std::vector<unsigned char> head;  // the reply's first bytes, zeros after them
    } rows[] = {
        {"written in part, cleared buffer", 4096, false, {'w'}, {'h', 'i'}},
        {"default on_call, cleared buffer", 4096, true, {}, {}},
        {"default on_call, large buffer", 4097, true, {}, {}},
        {"default on_call, 64 KiB", 65536, true, {}, {}},
    };
    Msg_num num = 1;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::unique_ptr<ovra_object_call> stub;
        if (row.by_default)
            stub = std::make_unique<Default_stub>(c_code, row.max);
        else
            stub = std::make_unique<Local_stub>(c_code, row.max);
        port_t port = 0;
        ASSERT_EQ(stub->start(nullptr, &port), 0);
        for (int i = 0; i < 8; ++i) {
            mm_t dirty = 0;
            ASSERT_EQ(eproc_alloc_data(&dirty, row.max), OVRA_ERR_NONE_);
            std::memset(get_data(dirty), 0xEE, row.max);
            safe_free_mm(&dirty);
        }
        const std::size_t before = relay().sent_count();
        deliver_call(port, row.request, num++);
        ASSERT_TRUE(relay().wait_sent(before + 1, 20));
        const Sent_message m = relay().sent().at(before);
        EXPECT_EQ(m.envelope.header.type, msg_t::call_return);
        ASSERT_EQ(m.envelope.header.size, row.max);
        ASSERT_EQ(m.wire.size(), 20 + std::size_t{row.max});
        std::vector<unsigned char> expected(row.max, 0);
        std::copy(row.head.begin(), row.head.end(), expected.begin());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), m.wire.begin() + 20));
        stub->stop();
    }
}

TEST_F(Call_local_stub, NoPayloadAndCancel) {
    Local_stub stub(c_code, 4);
    port_t port = 0;
    ASSERT_EQ(stub.start(nullptr, &port), 0);
    const std::size_t before = relay().sent_count();
    deliver_call(port, {}, 1);
    ASSERT_TRUE(relay().wait_sent(before + 1, 20));
    {
        std::lock_guard<std::mutex> lock(stub.mtx);
        EXPECT_EQ(stub.seen_in, nullptr);
        EXPECT_EQ(stub.seen_in_size, 0u);
    }
    deliver_call(port, {}, 0, 10, msg_t::call_cancel, 5);
    deliver_call(port, {}, 0, 10, msg_t::call_cancel, OVRA_ERR_REMOTE_TIMEOUT_);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(stub.mtx);
        return stub.cancels.size() == 2;
    }));
    std::lock_guard<std::mutex> lock(stub.mtx);
    EXPECT_EQ(stub.cancels[0].first, c_caller);
    EXPECT_EQ(stub.cancels[0].second, 5);
    EXPECT_EQ(stub.cancels[1].second, OVRA_ERR_REMOTE_TIMEOUT_);
    EXPECT_EQ(relay().sent_count(), before + 1) << "a cancel is answered by nothing";
}

// A reply the relay does not take is released, and it never left: a
// success reply reaches on_call_cancel from the stub's side, once, with why
// it was refused. An error reply has no cancel, and a reply the relay took
// is the relay's to report.
TEST_F(Call_local_stub, RelayRefusesTheReply) {
    struct Row {
        const char* what;
        ovra_err_t send_result;
        unsigned char op;  // what on_call does: 'e' replies, 'f' fails
        bool cancelled;
        ovra_err_t error;
    } rows[] = {
        {"no connection", -1, 'e', true, OVRA_ERR_NOT_CONNECTED_TCP_},
        {"past the send queue's bound", OVRA_ERR_BUSY_, 'e', true, OVRA_ERR_BUSY_},
        {"a send that could not be posted", 10054, 'e', true, OVRA_ERR_NOT_CONNECTED_TCP_},
        {"an error reply", -1, 'f', false, 0},
        {"taken", 0, 'e', false, 0},
    };
    Local_stub stub(c_code, 8);
    port_t port = 0;
    ASSERT_EQ(stub.start(nullptr, &port), 0);
    const std::size_t memory = settled_memory();
    Msg_num num = 1;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        {
            std::lock_guard<std::mutex> lock(stub.mtx);
            stub.cancels.clear();
        }
        const std::size_t before = relay().sent_count();
        relay().set_send_result(row.send_result);
        deliver_call(port, {row.op}, num++);
        ASSERT_TRUE(relay().wait_sent(before + 1, 20));
        // A call behind it on the same serial queue: once it is answered, the
        // first one's handling, its cancel included, is over.
        relay().set_send_result(0);
        deliver_call(port, {'x'}, num++);
        ASSERT_TRUE(relay().wait_sent(before + 2, 20));
        std::lock_guard<std::mutex> lock(stub.mtx);
        if (!row.cancelled) {
            EXPECT_TRUE(stub.cancels.empty());
            continue;
        }
        ASSERT_EQ(stub.cancels.size(), 1u);
        EXPECT_EQ(stub.cancels[0].first, c_caller);
        EXPECT_EQ(stub.cancels[0].second, row.error);
    }
    EXPECT_EQ(settled_memory(), memory) << "a refused reply was not released";
}

// Without memory for the reply the call waits while its limit lasts, then
// is dropped without a reply or a callback.
TEST_F(Call_local_stub, NoMemoryForTheReply) {
    Local_stub stub(c_code, 4);
    port_t port = 0;
    ASSERT_EQ(stub.start(nullptr, &port), 0);
    const std::size_t before = relay().sent_count();
    // Room for the call itself (a header block and a data block of one
    // byte), not for a reply header block.
    gp_memory->set_alloc_limit(memory_at_start_ + 64 + (64 + 1) + 63);
    deliver_call(port, {'e'}, 1, 0.3);
    // The call is dropped once its limit is used up, and its blocks released.
    ASSERT_TRUE(eventually([&] { return gp_memory->get_alloc_total() == memory_at_start_; }, 20));
    gp_memory->set_alloc_limit(static_cast<std::size_t>(-1));
    std::lock_guard<std::mutex> lock(stub.mtx);
    EXPECT_EQ(stub.calls, 0);
    EXPECT_EQ(relay().sent_count(), before);
}

// A call waiting for memory for its reply keeps its worker, not the
// processor lock: the stub can be stopped meanwhile, and the call is then
// dropped without a callback or a reply.
TEST_F(Call_local_stub, StopWhileTheReplyWaitsForMemory) {
    constexpr pksize_t c_large = 1u << 20;
    Local_stub stub(c_code, c_large);
    port_t port = 0;
    ASSERT_EQ(stub.start(nullptr, &port), 0);
    const std::size_t before = relay().sent_count();
    // Room for the call (a header block and a data block of one byte) and
    // for the reply's header block, not for its data block.
    const std::size_t with_reply_header = memory_at_start_ + 64 + (64 + 1) + 64;
    gp_memory->set_alloc_limit(with_reply_header + 4096);
    deliver_call(port, {'e'}, 1, 1e6);  // a limit that does not run out here
    // The reply's header block is taken: the worker waits for the data block.
    ASSERT_TRUE(eventually([&] { return gp_memory->get_alloc_total() == with_reply_header; }));
    auto stopping = std::async(std::launch::async, [&stub] { return stub.stop(); });
    const bool stopped = stopping.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    gp_memory->set_alloc_limit(static_cast<std::size_t>(-1));  // lets a waiting worker go on
    EXPECT_TRUE(stopped) << "the stop waited for the memory";
    EXPECT_EQ(stopping.get(), 0);
    ASSERT_TRUE(eventually([&] { return gp_memory->get_alloc_total() == memory_at_start_; }));
    std::lock_guard<std::mutex> lock(stub.mtx);
    EXPECT_EQ(stub.calls, 0);
    EXPECT_EQ(relay().sent_count(), before);
}

}  // namespace
