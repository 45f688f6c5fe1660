// The signal kind against the test relay: every message the library sends
// is recorded, and signals, confirmations and notices are handed in as the
// relay's threads would.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <Ovra35/ovra_object.h>
#include <Ovra35/ovra_object_signal.h>
#include <Ovra35/ovra_proxy_object.h>
#include <Ovra35/ovra_proxy_object_signal.h>
#include <Ovra35/ovra_utility.h>

#include "Ovra/Memory/ovra_memory.h"
#include "Ovra/Ovra_processor/Ovra_processor.h"
#include "sdk_local_support.h"
#include "test_relay.h"

namespace {

using namespace Ovra35;
using sdk_local::eventually;
using sdk_local::relay;
using test::Sent_message;
using test::Sent_via;

constexpr msg_code_t c_code = 6;
const ovra_addr_t c_caller{make_ip(127, 0, 0, 1), 6101};

// --- the proxy side ---

// A proxy with one signal interface (kind_), started on c_stub and connected.
class Signal_local : public sdk_local::Proxy_kind_test<ovra_proxy_object_signal, c_code> {
protected:
    static void confirm(msg_t type, Msg_num num, ovra_err_t error) { from_stub(type, c_code, num, error); }
};

const ovra_addr_t c_stub = Signal_local::c_stub;

// The signal on the wire, and what each confirmation makes of it.
TEST_F(Signal_local, SignalAndItsConfirmations) {
    struct Row {
        const char* what;
        msg_t reply;
        ovra_err_t error;
    } rows[] = {
        {"accepted", msg_t::signal_return, 0},
        {"refused by the check", msg_t::signal_error_return, 7},
        {"no such interface at the stub", msg_t::signal_error_return, OVRA_ERR_NOT_SUPPORT_CODE_},
    };
    std::size_t i = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        return_promise_t p = kind_->async_signal("abc", 3, 2.5);
        const Sent_message m = sent(i++);
        EXPECT_EQ(m.via, Sent_via::tcp_client);
        EXPECT_EQ(m.to, c_stub);
        const Header& h = m.envelope.header;
        EXPECT_EQ(h.type, msg_t::signal);
        EXPECT_EQ(h.code, c_code);
        EXPECT_EQ(h.error, 0);
        EXPECT_EQ(h.size, 3u);
        EXPECT_EQ(h.limit.word, Packet_time(2.5).word);
        ASSERT_EQ(m.wire.size(), 23u);
        EXPECT_EQ(std::memcmp(m.wire.data() + 20, "abc", 3), 0);
        confirm(row.reply, h.num, row.error);
        double time = -1;
        EXPECT_EQ(kind_->async_return(p, &time), row.error);
        EXPECT_GE(time, 0.0);
        EXPECT_LT(time, 2.5);
    }
    // A size without a buffer sends no payload.
    return_promise_t p = kind_->async_signal(nullptr, 5, 1);
    EXPECT_EQ(sent(i).envelope.header.size, 0u);
    EXPECT_EQ(sent(i).wire.size(), 20u);
    confirm(msg_t::signal_return, sent(i).envelope.header.num, 0);
    EXPECT_EQ(kind_->async_return(p, nullptr), 0);
}

// signal waits for the confirmation that comes while it waits.
TEST_F(Signal_local, SignalWaitsForItsConfirmation) {
    std::thread stub_side([this] { confirm(msg_t::signal_error_return, sent(0).envelope.header.num, 9); });
    double time = -1;
    EXPECT_EQ(kind_->signal("x", 1, 20, &time), 9);
    EXPECT_GE(time, 0.0);
    stub_side.join();
}

// A time-out, then the late confirmations: an acceptance is withdrawn at the
// stub with signal_cancel and OVRA_ERR_REMOTE_TIMEOUT_, a refusal is dropped.
TEST_F(Signal_local, TimeOutAndLateConfirmations) {
    double time = 0;
    EXPECT_EQ(kind_->signal(nullptr, 0, 0.05, &time), OVRA_ERR_LOCAL_TIMEOUT_);
    EXPECT_GE(time, 0.05);
    const Msg_num num = sent(0).envelope.header.num;
    confirm(msg_t::signal_error_return, num, 7);
    confirm(msg_t::signal_return, num, 0);
    const Sent_message w = sent(1);
    EXPECT_EQ(w.via, Sent_via::tcp_client);
    EXPECT_EQ(w.to, c_stub);
    EXPECT_EQ(w.envelope.header.type, msg_t::signal_cancel);
    EXPECT_EQ(w.envelope.header.error, OVRA_ERR_REMOTE_TIMEOUT_);
    EXPECT_EQ(w.envelope.header.code, c_code);
    EXPECT_TRUE(w.envelope.header.limit.is_infinite());
    EXPECT_EQ(sent_since_start(), 2u) << "the late refusal is answered by nothing";
}

TEST_F(Signal_local, CancelAndStoppedProxy) {
    kind_->cancel(3);
    sdk_local::expect_cancel(sent(0), c_stub, msg_t::signal_cancel, c_code, 3);
    // A cancel the relay does not take is released.
    relay().set_send_result(-1);
    kind_->cancel(4);
    relay().set_send_result(0);

    // A stopped proxy sends nothing at all.
    ASSERT_EQ(proxy_->stop(), 0);
    const std::size_t n = sent_since_start();
    kind_->cancel(5);
    double time = -7;
    EXPECT_EQ(kind_->signal("abc", 3, 1, &time), OVRA_ERR_IS_NOT_CREATED_);
    EXPECT_EQ(time, -7);
    EXPECT_EQ(sent_since_start(), n);
}

// --- the stub side ---

// What the stub's interface saw.
struct Seen {
    ovra_addr_t proxy;
    bool null = true;
    std::string payload;
    pksize_t size = 0;
    double elapsed = -1;
    double limit = -1;
    std::size_t sent_before = 0;  // messages the relay had been handed at the call
};

// A signal interface attached to a stub; its check (when it has one) runs
// `check`. Everything it sees is recorded.
class Stub_signal : public ovra_object_signal {
public:
    using Check = std::function<ovra_err_t(void* buf, pksize_t size)>;

    Stub_signal(const ovra_object& stub, Check check)
        : ovra_object(stub), ovra_object_signal(c_code, stub, check ? &run_check : nullptr), check_(std::move(check)) {}

    std::mutex mtx;
    std::vector<Seen> checks;
    std::vector<Seen> signals;
    std::vector<std::pair<ovra_addr_t, ovra_err_t>> cancels;

    std::size_t signal_count() {
        std::lock_guard<std::mutex> lock(mtx);
        return signals.size();
    }

private:
    static Seen seen(ovra_addr_t proxy, const void* buf, pksize_t size, double elapsed, double limit) {
        Seen s;
        s.proxy = proxy;
        s.null = buf == nullptr;
        if (buf) s.payload.assign(static_cast<const char*>(buf), size);
        s.size = size;
        s.elapsed = elapsed;
        s.limit = limit;
        s.sent_before = relay().sent_count();
        return s;
    }
    static ovra_err_t run_check(ovra_object_signal* kind, ovra_addr_t proxy, void* buf, pksize_t size,
                                double elapsed, double limit) {
        auto* self = static_cast<Stub_signal*>(kind);
        {
            std::lock_guard<std::mutex> lock(self->mtx);
            self->checks.push_back(seen(proxy, buf, size, elapsed, limit));
        }
        return self->check_(buf, size);
    }
    void on_signal(ovra_addr_t proxy, const void* buf, pksize_t size, double elapsed) override {
        std::lock_guard<std::mutex> lock(mtx);
        signals.push_back(seen(proxy, buf, size, elapsed, -1));
    }
    void on_signal_cancel(ovra_addr_t proxy, ovra_err_t error) override {
        std::lock_guard<std::mutex> lock(mtx);
        cancels.emplace_back(proxy, error);
    }

    Check check_;
};

// A started stub with one signal interface, per test.
class Signal_local_stub : public sdk_local::Stub_kind_test {
protected:
    void release_objects() override {
        kind_.reset();
        stub_.reset();
    }

    void start(Stub_signal::Check check) {
        kind_.reset();
        stub_ = std::make_unique<ovra_object>();
        kind_ = std::make_unique<Stub_signal>(*stub_, std::move(check));
        port_ = 0;
        ASSERT_EQ(stub_->start(nullptr, &port_), 0);
    }

    // A signal (or cancel) from c_caller, as the stub side's relay hands it in.
    void deliver(msg_t type, std::vector<unsigned char> payload, Msg_num num, double limit = 10, ovra_err_t error = 0,
                 bool claim_more = false) {
        test::Message_spec m;
        m.type = type;
        m.code = c_code;
        m.num = num;
        m.error = error;
        m.gport = c_caller.port;
        m.src = c_caller;
        m.dst = ovra_addr_t{make_ip(127, 0, 0, 1), port_};
        m.limit = limit;
        m.payload = std::move(payload);
        if (claim_more) {
            m.size_override = true;
            m.size = 4000;
        }
        relay().deliver(test::make_message(m));
    }

    std::unique_ptr<ovra_object> stub_;
    std::unique_ptr<Stub_signal> kind_;
    port_t port_ = 0;
};

std::vector<unsigned char> bytes(const char* text) { return std::vector<unsigned char>(text, text + std::strlen(text)); }

// The confirmation leaves first, with the check's verdict; on_signal runs
// after it whatever the verdict, and sees the payload as the check left it.
TEST_F(Signal_local_stub, ConfirmationThenOnSignal) {
    const Stub_signal::Check refuse = [](void*, pksize_t) { return 7; };
    const Stub_signal::Check upper = [](void* buf, pksize_t size) {
        for (pksize_t i = 0; i < size; ++i) static_cast<char*>(buf)[i] = static_cast<char>(std::toupper(static_cast<char*>(buf)[i]));
        return 0;
    };
    struct Row {
        const char* what;
        Stub_signal::Check check;
        const char* payload;
        bool claim_more;  // the header claims more bytes than the block holds
        msg_t reply;
        ovra_err_t error;
        const char* seen;  // null: on_signal gets a null buffer
    } rows[] = {
        {"no check", nullptr, "abc", false, msg_t::signal_return, 0, "abc"},
        {"check refuses with 7", refuse, "abc", false, msg_t::signal_error_return, 7, "abc"},
        {"check rewrites the payload", upper, "abc", false, msg_t::signal_return, 0, "ABC"},
        {"no payload", upper, "", false, msg_t::signal_return, 0, nullptr},
        {"header claims more than the block", refuse, "abcd", true, msg_t::signal_error_return, 7, "abcd"},
    };
    Msg_num num = 1;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        start(row.check);
        const std::size_t before = relay().sent_count();
        deliver(msg_t::signal, bytes(row.payload), num, 10, 0, row.claim_more);
        ASSERT_TRUE(eventually([&] { return kind_->signal_count() == 1; }));
        ASSERT_EQ(relay().sent_count(), before + 1);
        const Sent_message m = relay().sent().at(before);
        EXPECT_EQ(m.via, Sent_via::tcp_server);
        EXPECT_EQ(m.to, c_caller);
        EXPECT_EQ(m.envelope.header.type, row.reply);
        EXPECT_EQ(m.envelope.header.error, row.error);
        EXPECT_EQ(m.envelope.header.num, num);
        EXPECT_EQ(m.envelope.header.code, c_code);
        EXPECT_EQ(m.envelope.header.size, 0u);
        EXPECT_EQ(m.wire.size(), 20u);

        std::lock_guard<std::mutex> lock(kind_->mtx);
        const Seen& s = kind_->signals.at(0);
        EXPECT_EQ(s.proxy, c_caller);
        EXPECT_EQ(s.sent_before, before + 1) << "on_signal runs after the confirmation was handed over";
        EXPECT_GE(s.elapsed, 0.0);
        EXPECT_EQ(s.null, row.seen == nullptr);
        EXPECT_EQ(s.payload, row.seen ? row.seen : "");
        EXPECT_EQ(s.size, row.seen ? std::strlen(row.seen) : 0u);
        if (row.check) {
            ASSERT_EQ(kind_->checks.size(), 1u);
            const Seen& c = kind_->checks[0];
            EXPECT_EQ(c.proxy, c_caller);
            EXPECT_EQ(c.null, std::strlen(row.payload) == 0);
            EXPECT_EQ(c.size, std::strlen(row.payload));
            EXPECT_EQ(c.sent_before, before) << "the check runs before the confirmation";
            EXPECT_GT(c.limit, 0.0);
            EXPECT_LE(c.limit, 10.0);
        }
        ++num;
    }
}

// The check is application code and runs without the processor lock: it
// may ask the library about its own stub, and start and stop other objects.
TEST_F(Signal_local_stub, CheckMayUseTheLibrary) {
    std::atomic<int> started{0};
    std::atomic<bool> saw_started{false};
    start([&](void*, pksize_t) {
        saw_started = stub_->is_started();
        ovra_object other;
        port_t p = 0;
        if (other.start(nullptr, &p) == 0 && other.stop() == 0) ++started;
        return 0;
    });
    deliver(msg_t::signal, bytes("x"), 1);
    ASSERT_TRUE(eventually([&] { return kind_->signal_count() == 1; }));
    EXPECT_TRUE(saw_started.load());
    EXPECT_EQ(started.load(), 1);
}

// A confirmation the relay does not take is released, and on_signal runs all
// the same; then the confirmation of an accepted signal, which never left,
// reaches on_signal_cancel from the stub's side, once, with why it was
// refused. A refusal (the check's code) has no cancel, and a confirmation
// the relay took is the relay's to report.
TEST_F(Signal_local_stub, RelayRefusesTheConfirmation) {
    struct Row {
        const char* what;
        ovra_err_t send_result;
        ovra_err_t verdict;
        bool cancelled;
        ovra_err_t error;
    } rows[] = {
        {"no connection", -1, 0, true, OVRA_ERR_NOT_CONNECTED_TCP_},
        {"past the send queue's bound", OVRA_ERR_BUSY_, 0, true, OVRA_ERR_BUSY_},
        {"a refusal", -1, 7, false, 0},
        {"taken", 0, 0, false, 0},
    };
    std::atomic<ovra_err_t> verdict{0};
    start([&](void*, pksize_t) { return verdict.load(); });
    Msg_num num = 1;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::size_t seen = kind_->signal_count();
        {
            std::lock_guard<std::mutex> lock(kind_->mtx);
            kind_->cancels.clear();
        }
        verdict = row.verdict;
        relay().set_send_result(row.send_result);
        deliver(msg_t::signal, bytes("abc"), num++);
        ASSERT_TRUE(eventually([&] { return kind_->signal_count() == seen + 1; }));
        // A signal behind it on the same serial queue: once it is seen, the
        // first one's handling, its cancel included, is over.
        verdict = 0;
        relay().set_send_result(0);
        deliver(msg_t::signal, bytes("x"), num++);
        ASSERT_TRUE(eventually([&] { return kind_->signal_count() == seen + 2; }));
        std::lock_guard<std::mutex> lock(kind_->mtx);
        if (!row.cancelled) {
            EXPECT_TRUE(kind_->cancels.empty());
            continue;
        }
        ASSERT_EQ(kind_->cancels.size(), 1u);
        EXPECT_EQ(kind_->cancels[0].first, c_caller);
        EXPECT_EQ(kind_->cancels[0].second, row.error);
    }
}

TEST_F(Signal_local_stub, CancelsReachOnSignalCancel) {
    start(nullptr);
    const std::size_t before = relay().sent_count();
    deliver(msg_t::signal_cancel, {}, 0, 10, 3);
    deliver(msg_t::signal_cancel, {}, 0, 10, OVRA_ERR_REMOTE_TIMEOUT_);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(kind_->mtx);
        return kind_->cancels.size() == 2;
    }));
    std::lock_guard<std::mutex> lock(kind_->mtx);
    EXPECT_EQ(kind_->cancels[0].first, c_caller);
    EXPECT_EQ(kind_->cancels[0].second, 3);
    EXPECT_EQ(kind_->cancels[1].second, OVRA_ERR_REMOTE_TIMEOUT_);
    EXPECT_TRUE(kind_->signals.empty());
    EXPECT_EQ(relay().sent_count(), before) << "a cancel is answered by nothing";
}

// Without memory for the confirmation the signal waits while its limit
// lasts, then is dropped: no confirmation and no on_signal.
TEST_F(Signal_local_stub, NoMemoryForTheConfirmation) {
    start(nullptr);
    const std::size_t before = relay().sent_count();
    // Room for the signal itself (a header block and a data block of one
    // byte), not for a confirmation.
    gp_memory->set_alloc_limit(memory_at_start_ + 64 + (64 + 1) + 63);
    deliver(msg_t::signal, bytes("x"), 1, 0.3);
    ASSERT_TRUE(eventually([&] { return gp_memory->get_alloc_total() == memory_at_start_; }));
    gp_memory->set_alloc_limit(static_cast<std::size_t>(-1));
    EXPECT_EQ(kind_->signal_count(), 0u);
    EXPECT_EQ(relay().sent_count(), before);
}

// A signal waiting for memory keeps its worker, not the processor lock: the
// stub can be stopped meanwhile, and the signal is then dropped.
TEST_F(Signal_local_stub, StopWhileTheConfirmationWaitsForMemory) {
    start([](void*, pksize_t) { return 0; });
    const std::size_t before = relay().sent_count();
    gp_memory->set_alloc_limit(memory_at_start_ + 64 + (64 + 1) + 63);
    deliver(msg_t::signal, bytes("x"), 1, 1e6);  // a limit that does not run out here
    // Past the check the worker goes for the confirmation's memory.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(kind_->mtx);
        return kind_->checks.size() == 1;
    }));
    auto stopping = std::async(std::launch::async, [this] { return stub_->stop(); });
    const bool stopped = stopping.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    gp_memory->set_alloc_limit(static_cast<std::size_t>(-1));  // lets a waiting worker go on
    EXPECT_TRUE(stopped) << "the stop waited for the memory";
    EXPECT_EQ(stopping.get(), 0);
    ASSERT_TRUE(eventually([&] { return gp_memory->get_alloc_total() == memory_at_start_; }));
    EXPECT_EQ(kind_->signal_count(), 0u);
    EXPECT_EQ(relay().sent_count(), before);
}

}  // namespace
