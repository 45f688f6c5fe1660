// Signals between two processes over the real relay: this one runs the
// proxy, a helper process the stub (test_signal_stub_helper.cpp), which
// reports what its callbacks saw through a call interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <Ovra35/ovra_proxy_object.h>
#include <Ovra35/ovra_proxy_object_call.h>
#include <Ovra35/ovra_proxy_object_signal.h>
#include <Ovra35/ovra_utility.h>

#include "Ovra/Memory/ovra_memory.h"
#include "Ovra/Ovra_processor/Ovra_processor.h"
#include "test_call_process.h"
#include "test_signal_helper_protocol.h"
#include "../support/test_wait.h"

namespace {

using namespace Ovra35;
using namespace signal_helper;
using call_test::Child_process;
using Ovra35::test::eventually;

// A proxy on the helper's stub with a signal interface of every helper
// signal code and its two call interfaces.
class Signal_proxy {
public:
    Signal_proxy() {
        for (msg_code_t code : {c_plain, c_checked, c_held, c_absent})
            signals_[code] = std::make_unique<ovra_proxy_object_signal>(code, base_);
        release_ = std::make_unique<ovra_proxy_object_call>(c_release, base_);
        log_ = std::make_unique<ovra_proxy_object_call>(c_log, base_);
    }
    ~Signal_proxy() {
        signals_.clear();  // attached kinds before the proxy they belong to
        release_.reset();
        log_.reset();
    }
    ovra_proxy_object& base() { return base_; }
    ovra_proxy_object_signal& operator[](msg_code_t code) { return *signals_.at(code); }

    bool start_and_connect(ovra_addr_t stub) {
        return base_.start(stub) == 0 && eventually([this] { return base_.is_connected(); }, 30);
    }
    ovra_err_t release() {
        return release_->async_return(release_->async_call(nullptr, 0, 20), nullptr, nullptr, nullptr);
    }
    // The helper's whole log once it holds at least `n` entries (or after its wait).
    std::vector<struct_log_entry> log(std::int32_t n) {
        std::vector<struct_log_entry> entries(c_log_max);
        pksize_t size = static_cast<pksize_t>(entries.size() * sizeof(struct_log_entry));
        if (log_->async_return(log_->async_call(&n, sizeof n, 40), entries.data(), &size, nullptr) != 0) return {};
        entries.resize(size / sizeof(struct_log_entry));
        return entries;
    }

private:
    ovra_proxy_object base_;
    std::map<msg_code_t, std::unique_ptr<ovra_proxy_object_signal>> signals_;
    std::unique_ptr<ovra_proxy_object_call> release_;
    std::unique_ptr<ovra_proxy_object_call> log_;
};

// The library and one helper run for the whole suite; each test gets a
// fresh connected proxy and must leave the return table empty and the
// message memory where it was.
class Signal : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        helper_ = new Child_process(OVRA_SIGNAL_HELPER);
        unsigned p = 0;
        if (std::sscanf(helper_->read_line(30).c_str(), "PORT %u", &p) == 1) port_ = static_cast<port_t>(p);
        logged_ = 0;
        initialize();
    }
    static void TearDownTestSuite() {
        finalize();
        EXPECT_EQ(helper_->finish(), 0) << "the stub helper did not end cleanly";
        delete helper_;
        helper_ = nullptr;
    }

    void SetUp() override {
        ASSERT_NE(port_, 0) << "the helper did not report its port";
        idle_memory_ = gp_memory->get_alloc_total();
        proxy_ = std::make_unique<Signal_proxy>();
        ASSERT_TRUE(proxy_->start_and_connect(ovra_addr_t{Ovra35::inet_addr("127.0.0.1"), port_}));
        ovra_addr_t stub;
        ASSERT_EQ(proxy_->base().get_address(&me_, &stub), 0);
    }
    void TearDown() override {
        EXPECT_TRUE(eventually([] { return gp_processor->pending_return_count() == 0; }));
        proxy_.reset();
        // With the proxy gone (its connection wound down), the memory is
        // where it was before the test; the relay's sends hold blocks briefly.
        EXPECT_TRUE(eventually([this] { return gp_memory->get_alloc_total() <= idle_memory_; }))
            << "message memory " << gp_memory->get_alloc_total() << " bytes, was " << idle_memory_;
    }

    // The `n` entries logged since the last call (fewer when they did not come).
    std::vector<struct_log_entry> next_entries(std::size_t n) {
        std::vector<struct_log_entry> all = proxy_->log(static_cast<std::int32_t>(logged_ + n));
        std::vector<struct_log_entry> fresh;
        if (all.size() > logged_) fresh.assign(all.begin() + static_cast<std::ptrdiff_t>(logged_), all.end());
        logged_ = std::max(logged_, all.size());
        return fresh;
    }

    // An entry of on_signal (or of the check holding a signal) for this
    // test's proxy.
    void expect_signal_entry(const struct_log_entry& e, msg_code_t code, const std::string& data,
                             entry_kind kind = c_on_signal) {
        EXPECT_EQ(e.kind, kind);
        EXPECT_EQ(e.code, code);
        EXPECT_EQ(e.null_buffer, data.empty() ? 1u : 0u);
        EXPECT_EQ(e.size, data.size());
        EXPECT_EQ(std::string(e.data, std::min<std::size_t>(e.size, sizeof e.data)), data);
        EXPECT_EQ(e.proxy_ip, me_.ip);
        EXPECT_EQ(e.proxy_port, me_.port);
    }

    Signal_proxy& proxy() { return *proxy_; }

    static Child_process* helper_;
    static port_t port_;
    static std::size_t logged_;  // log entries taken so far in this run of the suite
    std::size_t idle_memory_ = 0;
    std::unique_ptr<Signal_proxy> proxy_;
    ovra_addr_t me_;
};

Child_process* Signal::helper_ = nullptr;
port_t Signal::port_ = 0;
std::size_t Signal::logged_ = 0;

// The stub confirms before its on_signal runs: the proxy has its 0 while
// on_signal still waits.
TEST_F(Signal, ConfirmedBeforeOnSignalEnds) {
    double time = -1;
    ASSERT_EQ(proxy()[c_plain].signal("hold", 4, 20, &time), 0);
    EXPECT_GE(time, 0.0);
    EXPECT_TRUE(next_entries(0).empty()) << "on_signal has not ended yet";
    ASSERT_EQ(proxy().release(), 0);
    const auto entries = next_entries(1);
    ASSERT_EQ(entries.size(), 1u);
    expect_signal_entry(entries[0], c_plain, "hold");
}

// What the confirmation says and what on_signal sees.
TEST_F(Signal, VerdictAndPayload) {
    struct Row {
        const char* what;
        msg_code_t code;
        const char* payload;  // null: no payload
        ovra_err_t result;
        const char* seen;
    } rows[] = {
        {"no check: accepted as sent", c_plain, "abc", 0, "abc"},
        {"the check refuses; on_signal sees its rewrite", c_checked, "abc", c_refusal, "ABC"},
        {"no payload", c_plain, nullptr, 0, ""},
        {"no payload through the check", c_checked, nullptr, c_refusal, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const pksize_t size = row.payload ? static_cast<pksize_t>(std::strlen(row.payload)) : 0;
        EXPECT_EQ(proxy()[row.code].signal(row.payload, size, 20, nullptr), row.result);
        const auto entries = next_entries(1);
        ASSERT_EQ(entries.size(), 1u);
        expect_signal_entry(entries[0], row.code, row.seen);
    }
}

TEST_F(Signal, CancelReachesOnSignalCancel) {
    proxy()[c_plain].cancel(3);
    const auto entries = next_entries(1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].kind, c_on_signal_cancel);
    EXPECT_EQ(entries[0].code, c_plain);
    EXPECT_EQ(entries[0].error, 3);
    EXPECT_EQ(entries[0].proxy_ip, me_.ip);
    EXPECT_EQ(entries[0].proxy_port, me_.port);
}

// Two confirmations come after the proxy gave up: the refusal is dropped in
// the proxy's process, the acceptance is withdrawn with a cancel carrying
// OVRA_ERR_REMOTE_TIMEOUT_. The helper's check holds each signal until the
// proxy's wait has ended, so the confirmations are late however slow the
// machine is. The limit only has to outlast the helper's taking the signal
// out of its input, where an expired signal is dropped unanswered; on a
// loaded machine that alone has taken longer than a fifth of a second.
TEST_F(Signal, LateConfirmations) {
    constexpr double c_limit = 2;
    // The helper's log in order; `logged(n)` waits until it holds n entries.
    std::vector<struct_log_entry> log;
    const auto logged = [&](std::size_t n) {
        if (log.size() < n) {
            const auto more = next_entries(n - log.size());
            log.insert(log.end(), more.begin(), more.end());
        }
        return log.size() >= n;
    };
    const std::int32_t verdicts[] = {5, 0};  // a refusal, then an acceptance
    for (std::size_t i = 0; i < 2; ++i) {
        const std::int32_t verdict = verdicts[i];
        SCOPED_TRACE(verdict ? "refused" : "accepted");
        const std::string payload(reinterpret_cast<const char*>(&verdict), sizeof verdict);
        const std::size_t first = 2 * i;  // each signal's two entries in turn
        return_promise_t p = proxy()[c_held].async_signal(&verdict, sizeof verdict, c_limit);
        const bool held = logged(first + 1);
        EXPECT_EQ(proxy()[c_held].async_return(p, nullptr), OVRA_ERR_LOCAL_TIMEOUT_);
        ASSERT_TRUE(held) << "the helper's check never held the signal";
        expect_signal_entry(log[first], c_held, payload, c_check_holds);
        ASSERT_EQ(proxy().release(), 0);
        ASSERT_TRUE(logged(first + 2));
        expect_signal_entry(log[first + 1], c_held, payload);
    }
    // Only the acceptance is withdrawn. Both replies came over one
    // connection and their withdrawals would leave in that order: one of the
    // refusal would be logged first, and the cancel sent after it would not
    // follow it.
    ASSERT_TRUE(logged(5));
    const struct_log_entry& withdrawal = log[4];
    EXPECT_EQ(withdrawal.kind, c_on_signal_cancel);
    EXPECT_EQ(withdrawal.code, c_held);
    EXPECT_EQ(withdrawal.error, OVRA_ERR_REMOTE_TIMEOUT_);
    EXPECT_EQ(withdrawal.proxy_ip, me_.ip);
    EXPECT_EQ(withdrawal.proxy_port, me_.port);
    proxy()[c_held].cancel(11);
    ASSERT_TRUE(logged(6));
    EXPECT_EQ(log.size(), 6u);
    EXPECT_EQ(log[5].kind, c_on_signal_cancel);
    EXPECT_EQ(log[5].error, 11);
}

TEST_F(Signal, UnknownCode) {
    EXPECT_EQ(proxy()[c_absent].signal("x", 1, 20, nullptr), OVRA_ERR_NOT_SUPPORT_CODE_);
}

}  // namespace
