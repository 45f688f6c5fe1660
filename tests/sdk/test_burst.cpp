// Bursts of messages through the real relay, stubs and proxies in this
// process: many callers on one connection, a stub's events back to back, a
// proxy's command updates back to back, many proxies linking and unlinking,
// a connection that floods calls beside a well-behaved one, event handlers
// that call back over a connection held past its bound, and (Linux) a raw
// peer that sends calls, and a raw stub that sends replies, without ever
// reading, a raw stub that streams replies nobody awaits and reads, and a
// raw stub that floods events while a call to it is awaited.
// Every message of a reliable kind that arrives over TCP must reach its
// callback however many arrive at once: a burst may delay messages, never
// lose them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <Ovra35/ovra_object.h>
#include <Ovra35/ovra_object_call.h>
#include <Ovra35/ovra_object_command.h>
#include <Ovra35/ovra_object_event.h>
#include <Ovra35/ovra_object_information.h>
#include <Ovra35/ovra_proxy_object.h>
#include <Ovra35/ovra_proxy_object_call.h>
#include <Ovra35/ovra_proxy_object_command.h>
#include <Ovra35/ovra_proxy_object_event.h>
#include <Ovra35/ovra_proxy_object_information.h>
#include <Ovra35/ovra_serial_parallel.h>
#include <Ovra35/ovra_utility.h>

#include "Ovra/INet_Relay/connection_time_limits.h"
#include "Ovra/Memory/ovra_memory.h"
#include "Ovra/Ovra_processor/Ovra_processor.h"
#include "sdk_test_wait.h"

#include "Ovra/inbox.h"
#include "Ovra/message_size.h"
#include "Ovra/send_queue_limit.h"

#if !defined(_WIN32)
#  include <poll.h>
#  include <sys/socket.h>

#  include "../relay/test_tcp_peer.h"
#endif

namespace {

using namespace Ovra35;
using sdk_test::eventually;
using sdk_test::settled_memory;

constexpr msg_code_t c_call = 1;
constexpr msg_code_t c_event = 2;
constexpr msg_code_t c_command = 3;
constexpr msg_code_t c_information = 4;

// The stub on `port` through loopback address 127.0.0.(1 + `way`). A process
// has at most one proxy per stub address, so the proxies of one stub in this
// process each take another way to it (all of 127.0.0.0/8 is loopback).
ovra_addr_t local(port_t port, int way = 0) {
    return ovra_addr_t{Ovra35::inet_addr(("127.0.0." + std::to_string(1 + way)).c_str()), port};
}

bool connect_proxy(ovra_proxy_object& proxy, port_t port, int way = 0) {
    return proxy.start(local(port, way)) == OVRA_ERR_NONE_ && eventually([&] { return proxy.is_connected(); }, 30);
}

// Threads that are joined however the test leaves its scope.
class Threads {
public:
    Threads() = default;
    Threads(const Threads&) = delete;
    Threads& operator=(const Threads&) = delete;
    ~Threads() { join(); }
    template <class F>
    void add(F f) {
        threads_.emplace_back(std::move(f));
    }
    void join() {
        for (auto& t : threads_)
            if (t.joinable()) t.join();
        threads_.clear();
    }

private:
    std::vector<std::thread> threads_;
};

// The results of many operations from many threads, by code, for the
// failure messages.
class Outcomes {
public:
    void add(ovra_err_t err) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++counts_[err];
    }
    long count(ovra_err_t err) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = counts_.find(err);
        return it == counts_.end() ? 0 : it->second;
    }
    long failed() {
        std::lock_guard<std::mutex> lock(mutex_);
        long n = 0;
        for (const auto& c : counts_) n += c.first == OVRA_ERR_NONE_ ? 0 : c.second;
        return n;
    }
    std::string describe() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string s;
        for (const auto& c : counts_)
            s += std::string(s.empty() ? "" : ", ") + get_err_str(c.first) + " " + std::to_string(c.second);
        return s;
    }

private:
    std::mutex mutex_;
    std::map<ovra_err_t, long> counts_;
};

// Numbers received, in the order their callbacks recorded them.
class Numbers {
public:
    void add(const void* data, pksize_t size) {
        std::uint32_t n = UINT32_MAX;  // a message without its number shows as a stranger
        if (data && size >= sizeof n) std::memcpy(&n, data, sizeof n);
        std::lock_guard<std::mutex> lock(mutex_);
        got_.push_back(n);
    }
    std::size_t size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return got_.size();
    }
    std::vector<std::uint32_t> got() {
        std::lock_guard<std::mutex> lock(mutex_);
        return got_;
    }

private:
    std::mutex mutex_;
    std::vector<std::uint32_t> got_;
};

// Empty when `got` holds 0 .. n-1 each exactly once (and, with `ordered`, in
// that order); else what is wrong with it.
std::string sequence_fault(const std::vector<std::uint32_t>& got, std::uint32_t n, bool ordered) {
    std::vector<unsigned> seen(n, 0);
    std::size_t strangers = 0;
    for (std::uint32_t v : got) {
        if (v < n)
            ++seen[v];
        else
            ++strangers;
    }
    const auto missing = static_cast<std::size_t>(std::count(seen.begin(), seen.end(), 0u));
    std::size_t twice = 0;
    for (unsigned c : seen) twice += c > 1 ? c - 1 : 0;
    if (missing || twice || strangers) {
        std::string fault = std::to_string(got.size()) + " received of " + std::to_string(n) + ": " +
                            std::to_string(missing) + " missing, " + std::to_string(twice) + " repeated, " +
                            std::to_string(strangers) + " unknown";
        const auto first = std::find(seen.begin(), seen.end(), 0u);
        if (first != seen.end()) fault += "; first missing " + std::to_string(first - seen.begin());
        return fault;
    }
    if (ordered) {
        for (std::size_t i = 0; i < got.size(); ++i)
            if (got[i] != i) return "out of order: " + std::to_string(got[i]) + " came at " + std::to_string(i);
    }
    return "";
}

// ---------------------------------------------------------------- objects

// Echoes the request (its first max_return bytes). `work` stands for what an
// application does in its callback: a stub whose callbacks take time is where
// requests pile up.
class Echo_stub : public ovra_object_call {
public:
    explicit Echo_stub(std::chrono::microseconds work = std::chrono::microseconds(0), pksize_t max_return = 64)
        : ovra_object_call(c_call, max_return), work_(work) {}
    ~Echo_stub() override { stop(); }

    // Starts on a port the system chooses; `parallel` lets several workers
    // run on_call at once, as an application does for a busy interface.
    bool start_on_any_port(bool parallel) {
        if (start(nullptr, &port_) != OVRA_ERR_NONE_) return false;
        if (parallel) msg_processing_by_parallel(struct_message_address{port_, c_call, OVRA_TRANSACTION_CALL_});
        return true;
    }
    port_t port() const { return port_; }
    std::atomic<long> handled{0};  // on_call, started

private:
    ovra_err_t on_call(ovra_addr_t, const void* in, pksize_t in_size, void* out, pksize_t* out_size, double,
                       double) override {
        ++handled;
        if (work_.count() > 0) std::this_thread::sleep_for(work_);
        const pksize_t n = std::min(in_size, *out_size);
        if (n > 0) std::memcpy(out, in, n);
        *out_size = n;
        return OVRA_ERR_NONE_;
    }

    const std::chrono::microseconds work_;
    port_t port_ = 0;
};

class Call_proxy : public ovra_proxy_object_call {
public:
    Call_proxy() : ovra_proxy_object_call(c_call) {}
    ~Call_proxy() override { stop(); }

    // One call of `value`: its result, or OVRA_ERR_UNKNOWN_ when the reply
    // is not the echo.
    ovra_err_t echo(std::uint64_t value, double limit) {
        std::uint64_t reply = ~value;
        pksize_t size = sizeof reply;
        const ovra_err_t err = async_return(async_call(&value, sizeof value, limit), &reply, &size, nullptr);
        if (err != OVRA_ERR_NONE_) return err;
        return size == sizeof reply && reply == value ? OVRA_ERR_NONE_ : OVRA_ERR_UNKNOWN_;
    }
};

// `threads` threads each make `calls` echo calls through the proxy, back to
// back and each with `limit`; returns when all are done.
void echo_from_threads(Call_proxy& proxy, int threads, int calls, double limit, Outcomes& outcomes) {
    Threads running;
    for (int t = 0; t < threads; ++t)
        running.add([&, t] {
            for (int i = 0; i < calls; ++i)
                outcomes.add(proxy.echo((std::uint64_t(t) << 32) | std::uint64_t(i), limit));
        });
}

class Event_stub : public ovra_object_event {
public:
    Event_stub() : ovra_object_event(c_event) {}
    ~Event_stub() override { stop(); }
};

class Event_proxy : public ovra_proxy_object_event {
public:
    Event_proxy() : ovra_proxy_object_event(c_event) {}
    ~Event_proxy() override { stop(); }
    Numbers numbers;

private:
    void on_event(const void* data, pksize_t size, double) override { numbers.add(data, size); }
};

// Records the numbers of the updates; `work` as in Echo_stub.
class Command_stub : public ovra_object_command {
public:
    explicit Command_stub(std::chrono::microseconds work) : ovra_object_command(c_command), work_(work) {}
    ~Command_stub() override { stop(); }
    Numbers numbers;

private:
    void on_sync(ovra_addr_t, Sync_model, double, double, const void* data, pksize_t size) override {
        if (work_.count() > 0) std::this_thread::sleep_for(work_);
        numbers.add(data, size);
    }

    const std::chrono::microseconds work_;
};

class Command_proxy : public ovra_proxy_object_command {
public:
    Command_proxy() : ovra_proxy_object_command(c_command) {}
    ~Command_proxy() override { stop(); }
};

// Counts the links it accepts and the unlinks it hears, of both kinds.
class Link_stub : public ovra_object_event, public ovra_object_information {
public:
    Link_stub() : ovra_object_event(c_event), ovra_object_information(c_information) {}
    ~Link_stub() override { ovra_object::stop(); }
    std::atomic<long> event_links{0};
    std::atomic<long> information_links{0};
    std::atomic<long> unlinks{0};         // both kinds: the callback is shared
    std::atomic<long> unlinks_failed{0};  // heard as a connection loss, not as the proxy's unlink

private:
    ovra_err_t on_link(ovra_addr_t, double, double) override {
        ++event_links;
        return OVRA_ERR_NONE_;
    }
    ovra_err_t on_link(ovra_addr_t, bool, double, double) override {
        ++information_links;
        return OVRA_ERR_NONE_;
    }
    void on_unlink(ovra_addr_t, ovra_err_t err) override {
        ++unlinks;
        if (err != OVRA_ERR_NONE_) ++unlinks_failed;
    }
};

class Link_proxy : public ovra_proxy_object_event, public ovra_proxy_object_information {
public:
    Link_proxy() : ovra_proxy_object_event(c_event), ovra_proxy_object_information(c_information) {}
    ~Link_proxy() override { ovra_proxy_object::stop(); }

    ovra_err_t link_event(double limit) {
        ovra_proxy_object_event& kind = *this;
        return kind.async_link_return(kind.async_link(limit), nullptr);
    }
    ovra_err_t link_information(double limit) {
        ovra_proxy_object_information& kind = *this;
        return kind.async_link_return(kind.async_link(true, limit), nullptr);
    }
};

// A stub with an event interface and an echoing call interface, and a
// proxy of both on one connection whose event handler calls the stub.
class Event_call_stub : public ovra_object_event, public ovra_object_call {
public:
    Event_call_stub() : ovra_object_event(c_event), ovra_object_call(c_call, 64) {}
    ~Event_call_stub() override { ovra_object::stop(); }

private:
    ovra_err_t on_call(ovra_addr_t, const void*, pksize_t, void*, pksize_t* out_size, double, double) override {
        *out_size = 0;
        return OVRA_ERR_NONE_;
    }
};

class Calling_event_proxy : public ovra_proxy_object_event, public ovra_proxy_object_call {
public:
    explicit Calling_event_proxy(double call_limit)
        : ovra_proxy_object_event(c_event), ovra_proxy_object_call(c_call), call_limit_(call_limit) {}
    ~Calling_event_proxy() override { ovra_proxy_object::stop(); }
    ovra_err_t link(double limit) {
        ovra_proxy_object_event& kind = *this;
        return kind.async_link_return(kind.async_link(limit), nullptr);
    }
    Numbers numbers;
    Outcomes calls;
    std::atomic<bool> hold_first{true};  // the first handler waits until this is cleared
    std::atomic<int> calling{0};         // handlers whose call is under way

private:
    void on_event(const void* data, pksize_t size, double) override {
        while (hold_first.load()) std::this_thread::yield();
        ovra_proxy_object_call& call = *this;
        pksize_t reply_size = 0;
        ++calling;
        calls.add(call.async_return(call.async_call(nullptr, 0, call_limit_), nullptr, &reply_size, nullptr));
        --calling;
        numbers.add(data, size);
    }

    const double call_limit_;
};

// Starts the stub on a port the system chooses and links the proxy's events
// to it, to be handled one at a time (a serial queue on the proxy's
// address): the stub's calls, in this same process, need workers that are
// not all waiting in on_event.
void start_calling_pair(Event_call_stub& stub, Calling_event_proxy& proxy) {
    port_t port = 0;
    ASSERT_EQ(stub.ovra_object::start(nullptr, &port), OVRA_ERR_NONE_);
    ASSERT_TRUE(connect_proxy(proxy, port));
    ASSERT_EQ(proxy.link(20), OVRA_ERR_NONE_);
    ovra_addr_t self{};
    ovra_addr_t stub_addr{};
    ASSERT_EQ(proxy.get_address(&self, &stub_addr), OVRA_ERR_NONE_);
    msg_processing_by_serial_alone(struct_message_address{self.port, c_event, OVRA_TRANSACTION_EVENT_});
}

// ---------------------------------------------------------------- bounds

// A bound of the library lowered for a test and put back after it.
template <class Bytes>
class Lowered_bound {
public:
    Lowered_bound(Bytes (*get)(), void (*set)(Bytes), Bytes bytes) : set_(set), old_(get()) { set_(bytes); }
    ~Lowered_bound() { set_(old_); }
    Lowered_bound(const Lowered_bound&) = delete;
    Lowered_bound& operator=(const Lowered_bound&) = delete;

private:
    void (*const set_)(Bytes);
    const Bytes old_;
};

// What one connection's messages may hold in the processor.
struct Inbox_bound : Lowered_bound<std::uint64_t> {
    explicit Inbox_bound(std::uint64_t bytes) : Lowered_bound(get_inbox_limit, set_inbox_limit, bytes) {}
};

// The largest message, which the inbox's cap leaves room for.
struct Message_size_bound : Lowered_bound<pksize_t> {
    explicit Message_size_bound(pksize_t bytes) : Lowered_bound(get_max_message_size, set_max_message_size, bytes) {}
};

// ---------------------------------------------------------------- fixture

// Each test starts the library itself (the event case chooses the number of
// workers) and leaves it as it found it: with its objects gone, the message
// memory is back where it was when the library had just started.
//
// A stopped proxy's connection still sends what was queued on it, and a
// flooding proxy leaves megabytes there, which the stub side reads and drops
// at the pace of its workers: under the Windows emulator on a loaded
// machine, some 80 KiB a second. So the memory is back at the latest once
// that connection's closing cap has passed (the connection then ends with
// what it still holds), plus the usual deadline for what was read by then.
constexpr double c_memory_settles =
    c_closing_cap_in_limits * c_default_closing_limit + Ovra35::test::c_eventually_seconds;

class Burst : public ::testing::Test {
protected:
    void start_library(std::size_t workers = 8) {
        initialize(workers, 16, 1);
        running_ = true;
        idle_memory_ = settled_memory();
    }
    // Every stub and proxy is gone by now.
    void stop_library() {
        running_ = false;
        EXPECT_TRUE(eventually([this] { return gp_memory->get_alloc_total() <= idle_memory_; }, c_memory_settles))
            << "message memory " << gp_memory->get_alloc_total() << " bytes, was " << idle_memory_;
        finalize();
    }
    void TearDown() override {
        if (running_) stop_library();
    }

private:
    bool running_ = false;
    std::size_t idle_memory_ = 0;
};

// Many threads call through one proxy, that is over one connection, back to
// back: every call is answered within its limit. The interface runs in
// parallel: a serial one holds at most 32 requests of one sender and answers
// more with OVRA_ERR_BUSY_, a documented bound that is not what this test is
// about. A stub whose call interface allows replies of 256 MiB answers like
// any other: its replies leave in blocks of their own size, and the unused
// part of the interface's reply size costs nothing (two blocks of that size
// would pass the connection's send queue bound).
TEST_F(Burst, ManyCallersOnOneProxyAreAllAnswered) {
    const struct Row {
        const char* what;
        int threads;
        int calls;
        pksize_t max_return;
        double limit;
    } rows[] = {
        {"64 callers, 64-byte replies", 64, 100, 64, 2.0},
        {"16 callers, replies of up to 256 MiB", 16, 20, pksize_t{256} << 20, 5.0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        start_library();
        {
            Echo_stub stub(std::chrono::microseconds(0), row.max_return);
            ASSERT_TRUE(stub.start_on_any_port(true));
            Call_proxy proxy;
            ASSERT_TRUE(connect_proxy(proxy, stub.port()));
            Outcomes outcomes;
            echo_from_threads(proxy, row.threads, row.calls, row.limit, outcomes);
            EXPECT_EQ(outcomes.count(OVRA_ERR_NONE_), long{row.threads} * row.calls) << outcomes.describe();
        }
        stop_library();
    }
}

// A stub emits 2000 numbered events back to back to three linked proxies:
// each proxy receives every one of them exactly once. A proxy's messages are
// handled in parallel, so with several workers its on_event calls may
// overlap and finish out of order; with one worker they run one after the
// other in the order the events arrived, and there the order is checked too.
TEST_F(Burst, EventsBackToBackReachEveryLinkedProxy) {
    const struct Row {
        const char* what;
        std::size_t workers;
        bool ordered;
    } rows[] = {
        {"eight workers: every event once", 8, false},
        {"one worker: every event once, in order", 1, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        start_library(row.workers);
        constexpr std::uint32_t c_events = 2000;
        {
            Event_stub stub;
            port_t port = 0;
            ASSERT_EQ(stub.start(nullptr, &port), OVRA_ERR_NONE_);
            Event_proxy proxies[3];
            for (int i = 0; i < 3; ++i) {
                Event_proxy& p = proxies[i];
                ASSERT_TRUE(connect_proxy(p, port, i));
                ASSERT_EQ(p.async_link_return(p.async_link(20), nullptr), OVRA_ERR_NONE_);
            }
            Outcomes emitted;
            for (std::uint32_t n = 0; n < c_events; ++n) emitted.add(stub.event(&n, sizeof n));
            EXPECT_EQ(emitted.count(OVRA_ERR_NONE_), long{c_events}) << emitted.describe();
            EXPECT_TRUE(eventually([&] {
                return std::all_of(std::begin(proxies), std::end(proxies),
                                   [](Event_proxy& p) { return p.numbers.size() >= c_events; });
            }));
            for (std::size_t i = 0; i < 3; ++i)
                EXPECT_EQ(sequence_fault(proxies[i].numbers.got(), c_events, row.ordered), "") << "proxy " << i;
        }
        stop_library();
    }
}

// A proxy posts 200 numbered reliable command updates back to back: the
// stub's on_sync sees every one, in the order they were posted (a stub
// handles the messages of one interface one at a time, in arrival order).
// With an on_sync that takes a millisecond, most updates have to wait for
// their turn: waiting must not lose them either.
TEST_F(Burst, CommandPostsBackToBackAllReachTheStubInOrder) {
    const struct Row {
        const char* what;
        std::chrono::microseconds work;
    } rows[] = {
        {"on_sync returns at once", std::chrono::microseconds(0)},
        {"on_sync takes 1 ms", std::chrono::milliseconds(1)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        start_library();
        {
            constexpr std::uint32_t c_posts = 200;
            Command_stub stub(row.work);
            port_t port = 0;
            ASSERT_EQ(stub.start(nullptr, &port), OVRA_ERR_NONE_);
            Command_proxy proxy;
            ASSERT_TRUE(connect_proxy(proxy, port));
            ASSERT_EQ(proxy.async_link_return(proxy.async_link(20), nullptr), OVRA_ERR_NONE_);
            proxy.set_sync_model(true, on_post, 0);
            for (std::uint32_t n = 0; n < c_posts; ++n)
                ASSERT_EQ(proxy.write(&n, sizeof n), OVRA_ERR_NONE_) << "post " << n;
            EXPECT_TRUE(eventually([&] { return stub.numbers.size() >= c_posts; }));
            EXPECT_EQ(sequence_fault(stub.numbers.got(), c_posts, true), "");
        }
        stop_library();
    }
}

// 50 proxies link and unlink an event and an information interface in a
// loop: every link request is confirmed within its limit, and the stub hears
// exactly one unlink for every link it accepted.
TEST_F(Burst, ManyProxiesLinkingAndUnlinkingStayBalanced) {
    start_library();
    constexpr int c_proxies = 50;
    constexpr int c_rounds = 20;
    constexpr double c_limit = 10;
    Link_stub stub;
    port_t port = 0;
    ASSERT_EQ(stub.ovra_object::start(nullptr, &port), OVRA_ERR_NONE_);
    std::vector<std::unique_ptr<Link_proxy>> proxies;
    for (int i = 0; i < c_proxies; ++i) {
        proxies.push_back(std::make_unique<Link_proxy>());
        ASSERT_EQ(proxies.back()->ovra_proxy_object::start(local(port, i)), OVRA_ERR_NONE_);
    }
    ASSERT_TRUE(eventually([&] {
        return std::all_of(proxies.begin(), proxies.end(), [](auto& p) { return p->is_connected(); });
    }, 60));

    Outcomes links;
    {
        Threads threads;
        for (auto& p : proxies)
            threads.add([&links, proxy = p.get()] {
                // A proxy whose link failed stops: its next requests would
                // only wait out their limits too.
                for (int r = 0; r < c_rounds; ++r) {
                    const ovra_err_t e = proxy->link_event(c_limit);
                    links.add(e);
                    if (e != OVRA_ERR_NONE_) return;
                    proxy->ovra_proxy_object_event::unlink();
                    const ovra_err_t i = proxy->link_information(c_limit);
                    links.add(i);
                    if (i != OVRA_ERR_NONE_) return;
                    proxy->ovra_proxy_object_information::unlink();
                }
            });
    }
    EXPECT_EQ(links.count(OVRA_ERR_NONE_), 2L * c_proxies * c_rounds) << links.describe();
    EXPECT_EQ(stub.event_links.load() + stub.information_links.load(), links.count(OVRA_ERR_NONE_))
        << "links the stub accepted against links the proxies saw confirmed";
    EXPECT_TRUE(eventually([&] { return stub.unlinks.load() >= stub.event_links + stub.information_links; }));
    EXPECT_EQ(stub.unlinks.load(), stub.event_links.load() + stub.information_links.load())
        << "on_unlink against accepted on_link";
    EXPECT_EQ(stub.unlinks_failed.load(), 0);
}

// One proxy floods a stub whose callbacks take 1 ms: 16 threads call
// without pause, each with 16 calls out at once and limits of 10 ms, so that
// requests arrive far faster than they are handled. Meanwhile another proxy
// of the same stub makes 100 calls one after the other: every one is
// answered, and each is served in turn with the flood. The flood's
// connection may be slowed, its calls may time out; the other connection's
// request waits behind the few messages of the input pipe and, on a serial
// interface, the flood's share of the queue, and the workers handle a few
// dozen more of the flood's calls while it and its reply cross the relays.
// A request passed over for the flood's backlog has thousands of them
// handled before it. Both with the interface left serial (the flood then
// meets the serial queue's bound per sender as well) and switched to
// parallel.
//
// What is checked is that count, not the time a call takes: a sanitizer
// build on a loaded machine slows the stub's workers and the other proxy's
// calls alike (a call of a second there had a few hundred of the flood's
// handled beside it), and a count of calls does not depend on the machine.
// The calls' limit only catches one that is never answered.
TEST_F(Burst, FloodingProxyDoesNotStarveAnother) {
    const struct Row {
        const char* what;
        bool parallel;
    } rows[] = {
        {"parallel interface", true},
        {"serial interface", false},
    };
    constexpr int c_flooders = 16;
    constexpr int c_window = 16;
    constexpr int c_good_calls = 100;
    constexpr double c_good_limit = 30;
    // The flood's calls the stub may handle while one of the other proxy's
    // is under way. One call in ten may see more: a thread of the test or of
    // the relays not run for a while on a loaded machine lets the workers
    // go on meanwhile.
    constexpr long c_most_beside = 1000;
    constexpr int c_most_crowded = c_good_calls / 10;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        start_library();
        {
            Echo_stub stub(std::chrono::milliseconds(1));
            ASSERT_TRUE(stub.start_on_any_port(row.parallel));
            Call_proxy flood;
            Call_proxy good;
            ASSERT_TRUE(connect_proxy(flood, stub.port()));
            ASSERT_TRUE(connect_proxy(good, stub.port(), 1));

            std::atomic<bool> flooding{true};
            std::atomic<long> flood_calls{0};
            Outcomes answers;
            long beside = 0;   // the flood's calls handled while the good calls were under way
            long most = 0;     // beside one of them, at most
            int crowded = 0;   // good calls with more than c_most_beside beside them
            {
                Threads threads;
                for (int t = 0; t < c_flooders; ++t)
                    threads.add([&] {
                        const std::uint64_t request = 0;
                        return_promise_t window[c_window];
                        while (flooding) {
                            for (auto& p : window) p = flood.async_call(&request, sizeof request, 0.01);
                            for (auto& p : window) {
                                std::uint64_t reply;
                                pksize_t size = sizeof reply;
                                flood.async_return(p, &reply, &size, nullptr);
                            }
                            flood_calls += c_window;
                        }
                    });
                // The flood is on before the first good call.
                const bool flood_on = eventually([&] { return flood_calls.load() >= 1000; });
                for (int i = 0; flood_on && i < c_good_calls; ++i) {
                    const long handled = stub.handled.load();
                    answers.add(good.echo(std::uint64_t(i), c_good_limit));
                    // Less the good call itself.
                    const long n = stub.handled.load() - handled - 1;
                    beside += n;
                    most = std::max(most, n);
                    crowded += n > c_most_beside ? 1 : 0;
                    // A call never answered waits out its limit, and calls
                    // that wait behind the flood's backlog take seconds
                    // each: the first few are enough to see the fault.
                    if (answers.failed() != 0 || crowded > c_most_crowded) break;
                }
                flooding = false;
                EXPECT_TRUE(flood_on) << "the flood made " << flood_calls.load() << " calls";
            }
            std::printf("the stub handled %ld of the flood's calls beside %ld of the other proxy's, %ld beside one "
                        "at most; %d calls had more than %ld beside them\n",
                        beside, answers.count(OVRA_ERR_NONE_), most, crowded, c_most_beside);
            EXPECT_LE(crowded, c_most_crowded) << "the other proxy's calls waited behind the flood's";
            EXPECT_EQ(answers.count(OVRA_ERR_NONE_), c_good_calls) << answers.describe();
            // Else there was nothing to be served in turn with. (Under the
            // emulator that runs the Windows build few of the flood's calls
            // reach the stub: a few hundred in all while the good calls are made.)
            EXPECT_GT(beside, 0) << "the flood did not run beside the other proxy's calls";
        }
        stop_library();
    }
}

// A stub emits events back to back, more than the bound of what one
// connection may have the process hold, and its proxy's on_event calls the
// stub over that same connection. The replies come behind events that wait
// for the workers, while the handler waits for its reply: they must reach
// it all the same. Every event is handled, and every call is answered (a
// call that waited for its reply behind the held events would end at its
// limit, and the next one with it). The proxy's events are handled one at
// a time (a serial queue on its address): the stub's calls, in this same
// process, need workers that are not all waiting in on_event.
//
// Past the default bound only on Linux: under the emulator that runs the
// Windows build, the 39 MB that the first reply comes behind take longer
// to cross loopback than its limit, held connection or not.
TEST_F(Burst, CallsFromHandlersOfAHeldConnectionAreAnswered) {
    const struct Row {
        const char* what;
        std::uint64_t bound;
        std::uint32_t events;
        std::size_t size;
        double call_limit;
    } rows[] = {
#if !defined(_WIN32)
        {"600 events of 64 KiB past the default bound", c_default_inbox_limit, 600, 64 << 10, 3},
#  if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // As much as the stub can queue without refusing one (its send
        // queue's bound counts the blocks' memory) and more than 128 MiB in
        // all. The first reply comes behind all of it: seconds on a loaded
        // machine.
        {"2240 events of 64 KiB, 140 MiB, at the default bounds", c_default_inbox_limit, 2240, 64 << 10, 20},
#  endif
#endif
        {"400 events of 1 KiB past a bound of 16 KiB", 16 << 10, 400, 1 << 10, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_GT(std::uint64_t{row.events} * row.size, 2 * row.bound) << "the burst does not pass the bound";
        const Inbox_bound bound(row.bound);
        start_library();
        {
            Event_call_stub stub;
            Calling_event_proxy proxy(row.call_limit);
            ASSERT_NO_FATAL_FAILURE(start_calling_pair(stub, proxy));
            // Every event is on its way before the first call: the replies
            // come behind all of them.
            std::vector<unsigned char> event(row.size);
            for (std::uint32_t n = 0; n < row.events; ++n) {
                std::memcpy(event.data(), &n, sizeof n);
                ASSERT_EQ(stub.event(event.data(), static_cast<pksize_t>(event.size())), OVRA_ERR_NONE_);
            }
            proxy.hold_first = false;
            // A call that waits out its limit is enough to see the fault.
            EXPECT_TRUE(eventually([&] {
                return proxy.numbers.size() >= row.events || proxy.calls.count(OVRA_ERR_LOCAL_TIMEOUT_) != 0;
            }, 60)) << proxy.numbers.size() << " of " << row.events << " events handled";
            EXPECT_EQ(proxy.calls.count(OVRA_ERR_NONE_), static_cast<long>(row.events)) << proxy.calls.describe();
            EXPECT_EQ(sequence_fault(proxy.numbers.got(), row.events, true), "");
        }
        stop_library();
    }
}

#if !defined(_WIN32)

// The relay's send-queue bound of a connection.
struct Send_queue_bound : Lowered_bound<std::uint64_t> {
    explicit Send_queue_bound(std::uint64_t bytes) : Lowered_bound(get_send_queue_limit, set_send_queue_limit, bytes) {}
};

// The message memory's peak (or that of another count, `sample`), sampled
// on a thread of its own from construction until stop. Past `budget` above
// `base` it clears `go_on`: a flood that has shown the fault ends rather
// than take the machine's memory.
class Memory_peak {
public:
    Memory_peak(std::size_t base, std::size_t budget, std::atomic<bool>& go_on)
        : Memory_peak([] { return gp_memory->get_alloc_total(); }, base, budget, go_on) {}
    Memory_peak(std::function<std::size_t()> sample, std::size_t base, std::size_t budget, std::atomic<bool>& go_on)
        : base_(base), peak_(base), thread_([this, sample, budget, &go_on] {
              while (!stopped_) {
                  const std::size_t now = sample();
                  if (now > peak_) peak_ = now;
                  if (now > base_ + budget) go_on = false;
                  std::this_thread::sleep_for(std::chrono::microseconds(200));
              }
          }) {}
    ~Memory_peak() { stop(); }
    Memory_peak(const Memory_peak&) = delete;
    Memory_peak& operator=(const Memory_peak&) = delete;

    void stop() {
        stopped_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // Above base, as sampled so far.
    std::size_t above_base() const { return peak_.load() - base_; }

private:
    const std::size_t base_;
    std::atomic<std::size_t> peak_;
    std::atomic<bool> stopped_{false};
    std::thread thread_;  // last: it reads the others
};

// How a raw flood went: the bytes it sent, whether the other end ended the
// connection (else `go_on` stopped it), and how long it went on.
struct Flood {
    std::uint64_t sent = 0;
    bool ended = false;
    double seconds = 0;
};

// Prints what a flood from `sender` came to, ended or not by `receiver`,
// and the message memory it had the process hold against `budget`;
// `more` follows.
void print_flood(const char* sender, const Flood& flood, const char* receiver, const Memory_peak& peak,
                 std::size_t budget, const std::string& more = "") {
    std::printf("%s sent %.1f MiB in %.1f s%s%s%s; message memory peaked %.1f MiB above idle (budget %.1f MiB)%s\n",
                sender, double(flood.sent) / (1 << 20), flood.seconds, flood.ended ? " until " : "",
                flood.ended ? receiver : "", flood.ended ? " ended the connection" : "",
                double(peak.above_base()) / (1 << 20), double(budget) / (1 << 20), more.c_str());
}

// Sends copies of one message (header `w`, `payload` bytes) on a raw
// connection as fast as the socket takes them, each with the next sequence
// number, never reading a byte after the preamble, while `go_on` holds and
// the connection lasts. Small messages go many to a send. `sent`, when
// given, follows the bytes sent as they go.
Flood flood_raw(const tcp_test::Raw_tcp& conn, tcp_test::Wire w, std::size_t payload,
                const std::function<bool()>& go_on, std::atomic<std::uint64_t>* sent = nullptr) {
    const tcp_test::bytes_t one = tcp_test::message(w, tcp_test::pattern(payload));
    const std::size_t per_send = std::max<std::size_t>(1, (std::size_t{64} << 10) / one.size());
    tcp_test::bytes_t batch;
    for (std::size_t i = 0; i < per_send; ++i) batch.insert(batch.end(), one.begin(), one.end());
    unsigned num = 1;
    const auto number = [&] {
        for (std::size_t i = 0; i < per_send; ++i) {
            tcp_test::put16(batch, i * one.size() + 10, num);
            num = num == 0xFFFF ? 1 : num + 1;
        }
    };
    number();
    Flood flood;
    const auto start = std::chrono::steady_clock::now();
    std::size_t at = 0;
    while (go_on()) {
        pollfd p{conn.fd(), POLLOUT, 0};
        if (poll(&p, 1, 20) != 1) continue;  // pushed back: the other end reads no more for now
        if (p.revents & (POLLERR | POLLHUP)) {
            flood.ended = true;
            break;
        }
        const ssize_t n = send(conn.fd(), batch.data() + at, batch.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (n <= 0) {
            flood.ended = true;
            break;
        }
        flood.sent += static_cast<std::uint64_t>(n);
        if (sent) sent->store(flood.sent);
        at += static_cast<std::size_t>(n);
        if (at == batch.size()) {
            at = 0;
            number();
        }
    }
    flood.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return flood;
}

// The bounds a peer that never reads meets: lowered, so that the cut-off
// comes within seconds in every tree, or the library's own, which the
// never-reading peer of a real deployment meets.
struct Peer_bounds {
    std::uint64_t inbox;
    std::uint64_t send_queue;
};
constexpr Peer_bounds c_lowered_bounds{std::uint64_t{4} << 20, std::uint64_t{8} << 20};
constexpr Peer_bounds c_library_bounds{c_default_inbox_limit, c_default_send_queue_limit};

// A sanitizer build handles messages several times slower. A peer cut off
// at the library's own bounds sends some hundreds of thousands of small
// messages first: seconds in the plain build, 15 s and more under
// AddressSanitizer and most of a minute under ThreadSanitizer, more than a
// run of every tree can spend on one case. Those cases run in the plain
// build only; the message memory they count is the same in every build.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#  define OVRA_BURST_CUT_OFF_AT_LIBRARY_BOUNDS 1
#endif

// A raw peer sends calls without pause and never reads (neither the replies
// nor anything else), while another proxy calls the same stub. The stub
// process holds a bounded amount of message memory for the peer, throughout:
// what waits to be handled (the inbox's bound), and what waits to be sent to
// the peer or for its acknowledgement (the send queue's bound, which counts
// what the replies' blocks hold, however short the replies and whatever
// their interface's largest reply). The other proxy's calls are answered
// meanwhile.
//
// Calls of 64 KiB to callbacks of 5 ms arrive far faster than they are
// handled: the inbox holds them back. Calls of 4 bytes to callbacks that
// return at once are answered far faster than a peer that reads nothing
// takes the replies: the stub ends the connection once its replies pass the
// send queue's bound, in seconds at the lowered bounds; at the library's
// own the peer sends for up to a minute, and is cut off well before.
TEST_F(Burst, PeerThatNeverReadsHoldsBoundedMemory) {
    // The other proxy's calls are read and handled in turn with the flood's
    // messages: in a sanitizer build on a loaded machine a call may wait a
    // good part of a second for that.
    constexpr double c_good_limit = 5.0;
    const struct Row {
        const char* what;
        Peer_bounds bounds;
        std::size_t request;              // payload bytes of each call
        std::chrono::microseconds work;   // of each on_call
        pksize_t max_return;              // the interface's largest reply; the echo is at most the request
        bool ends;                        // the stub ends the connection within flood_time
        std::chrono::seconds flood_time;  // at most
    } rows[] = {
        {"64 KiB calls, callbacks of 5 ms", c_lowered_bounds, 64 << 10, std::chrono::milliseconds(5), 64, false,
         std::chrono::seconds(3)},
        {"4-byte calls, replies of up to 64 KiB", c_lowered_bounds, 4, std::chrono::microseconds(0), 64 << 10, true,
         std::chrono::seconds(30)},
        {"4-byte calls, replies of up to 256 MiB", c_lowered_bounds, 4, std::chrono::microseconds(0),
         pksize_t{256} << 20, true, std::chrono::seconds(30)},
        {"the library's bounds: 64 KiB calls, callbacks of 5 ms", c_library_bounds, 64 << 10,
         std::chrono::milliseconds(5), 64, false, std::chrono::seconds(3)},
#if defined(OVRA_BURST_CUT_OFF_AT_LIBRARY_BOUNDS)
        {"the library's bounds: 4-byte calls, replies of up to 64 KiB", c_library_bounds, 4,
         std::chrono::microseconds(0), 64 << 10, true, std::chrono::seconds(60)},
#endif
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The inbox's bound, a small multiple (two) of the send queue's, and
        // what the workers and the relay have in hand.
        const std::size_t budget = row.bounds.inbox + 2 * row.bounds.send_queue + (std::size_t{2} << 20);
        const Inbox_bound inbox(row.bounds.inbox);
        const Send_queue_bound bound(row.bounds.send_queue);
        start_library();
        {
            Echo_stub stub(row.work, row.max_return);
            ASSERT_TRUE(stub.start_on_any_port(true));
            Call_proxy good;
            ASSERT_TRUE(connect_proxy(good, stub.port()));
            const std::size_t before = settled_memory();

            tcp_test::Raw_tcp peer = tcp_test::Raw_tcp::connect_to(Ovra35::inet_addr("127.0.0.1"), stub.port());
            ASSERT_TRUE(peer.valid());
            ASSERT_TRUE(peer.send_all(tcp_test::preamble(peer.local_port(), stub.port())));
            ASSERT_EQ(peer.read_exact(tcp_test::c_preamble).size(), tcp_test::c_preamble);
            tcp_test::Wire call;
            call.type = static_cast<unsigned>(msg_t::call);
            call.gport = peer.local_port();
            call.code = c_call;

            std::atomic<bool> flooding{true};
            Flood flood;
            Memory_peak peak(before, budget, flooding);
            Outcomes answers;
            {
                Threads threads;
                const auto until = std::chrono::steady_clock::now() + row.flood_time;
                threads.add([&] {
                    flood = flood_raw(peer, call, row.request,
                                      [&] { return flooding && std::chrono::steady_clock::now() < until; });
                    flooding = false;
                });
                for (std::uint64_t i = 0; flooding; ++i) {
                    answers.add(good.echo(i, c_good_limit));
                    if (answers.failed() >= 3) break;
                }
            }
            // The peer's connection is gone, or going: the stub still answers.
            answers.add(good.echo(0, c_good_limit));
            peak.stop();
            peer.abort();
            print_flood("the peer", flood, "the stub", peak, budget, "; other proxy's calls: " + answers.describe());
            EXPECT_GT(answers.count(OVRA_ERR_NONE_), 1) << "no call made while the peer flooded";
            EXPECT_EQ(answers.failed(), 0) << answers.describe();
            EXPECT_LE(peak.above_base(), budget) << "message memory held for the flood, peak";
            if (row.ends) {
                EXPECT_TRUE(flood.ended) << "the stub never ended the connection of a peer that reads nothing";
            } else {
                EXPECT_GT(flood.sent, std::uint64_t{64} << 20) << "the peer sent only " << flood.sent << " bytes";
            }
        }
        stop_library();
    }
}

// A call proxy started on a raw stub: the stub's end of the connection, its
// preambles exchanged and the proxy connected (EXPECTed).
struct Proxy_on_raw_stub {
    Proxy_on_raw_stub() {
        EXPECT_EQ(proxy.start(ovra_addr_t{Ovra35::inet_addr("127.0.0.1"), listener.port()}), OVRA_ERR_NONE_);
        stub = listener.accept_one();
        EXPECT_TRUE(stub.valid());
        EXPECT_EQ(stub.read_exact(tcp_test::c_preamble).size(), tcp_test::c_preamble);
        EXPECT_TRUE(stub.send_all(tcp_test::preamble(listener.port(), stub.remote_port())));
        EXPECT_TRUE(eventually([&] { return proxy.is_connected(); }));
    }

    tcp_test::Raw_listener listener;
    Call_proxy proxy;
    tcp_test::Raw_tcp stub;
};

// A header-only call reply that no call waits for (flood_raw numbers it).
tcp_test::Wire unawaited_call_reply() {
    tcp_test::Wire reply;
    reply.type = static_cast<unsigned>(msg_t::call_return);
    reply.code = c_call;
    return reply;
}

// A raw stub streams header-only call replies that no call of the proxy
// waits for, and never reads. For each reply the proxy's process queues an
// acknowledgement (its relay) and a cancel (the late reply's withdrawal)
// toward the stub: the proxy's connection is lost once they pass the send
// queue's bound (the acknowledgements count apart, against a bound of their
// own), with the process's message memory within twice the bound
// throughout, although each message is a few bytes on the wire. In seconds
// at a lowered bound; at the library's own the stub streams for up to a
// minute, and is cut off well before.
TEST_F(Burst, StubThatNeverReadsIsCutOffAtTheBound) {
    const struct Row {
        const char* what;
        std::uint64_t send_queue;
        std::chrono::seconds flood_time;  // at most
    } rows[] = {
        {"a lowered bound", c_lowered_bounds.send_queue, std::chrono::seconds(30)},
#if defined(OVRA_BURST_CUT_OFF_AT_LIBRARY_BOUNDS)
        {"the library's bound", c_library_bounds.send_queue, std::chrono::seconds(60)},
#endif
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Cancels and acknowledgements against their bound each, and what
        // the relay has in hand.
        const std::size_t budget = 2 * row.send_queue + (std::size_t{1} << 20);
        const Send_queue_bound bound(row.send_queue);
        start_library();
        {
            Proxy_on_raw_stub raw;
            ASSERT_FALSE(HasFailure());
            tcp_test::Raw_tcp& stub = raw.stub;
            const std::size_t before = settled_memory();
            const tcp_test::Wire reply = unawaited_call_reply();

            std::atomic<bool> flooding{true};
            Memory_peak peak(before, budget, flooding);
            const auto until = std::chrono::steady_clock::now() + row.flood_time;
            const Flood flood =
                flood_raw(stub, reply, 0, [&] { return flooding && std::chrono::steady_clock::now() < until; });
            peak.stop();
            stub.abort();
            print_flood("the stub", flood, "the proxy", peak, budget);
            EXPECT_TRUE(flood.ended) << "the proxy never ended the connection of a stub that reads nothing";
            EXPECT_LE(peak.above_base(), budget) << "message memory held for the stub, peak";
        }
        stop_library();
    }
}

// The messages a raw peer was sent, of two kinds.
struct Received {
    std::atomic<std::uint64_t> firsts{0};
    std::atomic<std::uint64_t> seconds{0};
};

// Reads everything sent on a raw connection while `go_on` holds and the
// stream lasts, and counts the messages of kinds `first` and `second`.
void read_counting(const tcp_test::Raw_tcp& conn, const std::atomic<bool>& go_on, msg_t first, msg_t second,
                   Received& got) {
    std::vector<unsigned char> pending;
    std::vector<unsigned char> buf(64 << 10);
    while (go_on) {
        pollfd p{conn.fd(), POLLIN, 0};
        if (poll(&p, 1, 20) != 1) continue;
        const ssize_t n = recv(conn.fd(), buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (n <= 0) return;
        pending.insert(pending.end(), buf.begin(), buf.begin() + n);
        std::size_t at = 0;
        while (pending.size() - at >= tcp_test::c_wire_header) {
            const tcp_test::Wire w = tcp_test::decode(&pending[at]);
            if (pending.size() - at < tcp_test::c_wire_header + w.size) break;
            if (w.type == static_cast<unsigned>(first)) ++got.firsts;
            if (w.type == static_cast<unsigned>(second)) ++got.seconds;
            at += tcp_test::c_wire_header + w.size;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
    }
}

// A raw stub streams header-only call replies that no call of the proxy
// awaits, and reads everything the proxy sends. For each reply the proxy's
// process queues an acknowledgement (its relay) and the late reply's
// withdrawal, a cancel that its own thread sends. The withdrawals waiting
// for that thread count against the replies' connection: past the inbox's
// bound the relay stops reading it, so the stub is held back (not cut off:
// it reads), and the queue of withdrawals stays within what the bound
// holds however long the stream goes on. The message memory stays bounded
// too, a proxy of another stub in this process is answered meanwhile, and
// once the stream stops every reply has been acknowledged and withdrawn,
// each once.
TEST_F(Burst, StubStreamingRepliesNobodyAwaitsIsHeldBack) {
    const struct Row {
        const char* what;
        std::uint64_t inbox;
        std::chrono::seconds stream_time;
    } rows[] = {
        {"a lowered bound", std::uint64_t{256} << 10, std::chrono::seconds(3)},
#if defined(OVRA_BURST_CUT_OFF_AT_LIBRARY_BOUNDS)
        {"the library's bound", c_default_inbox_limit, std::chrono::seconds(10)},
#endif
    };
    // The relay looks at its connection's hold between its reads, each of
    // up to some tens of KiB, whose replies it hands over first: 64 KiB of
    // header-only replies past the bound.
    constexpr std::uint64_t c_read_ahead = 64 << 10;
    // The other proxy's calls are read and handled beside the stream's
    // replies and withdrawals: on a loaded machine a call may wait seconds.
    constexpr double c_good_limit = 10.0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::uint64_t most_queued =
            row.inbox / Withdrawal_sender::c_cost + c_read_ahead / tcp_test::c_wire_header;
        // The acknowledgements and cancels on their way to the stub, each
        // kind against its send-queue bound, and what the relay has in hand.
        const std::size_t budget = 2 * get_send_queue_limit() + (std::size_t{1} << 20);
        const Inbox_bound inbox(row.inbox);
        start_library();
        {
            Echo_stub other;
            ASSERT_TRUE(other.start_on_any_port(true));
            Call_proxy good;
            ASSERT_TRUE(connect_proxy(good, other.port()));

            Proxy_on_raw_stub raw;
            ASSERT_FALSE(HasFailure());
            tcp_test::Raw_tcp& stub = raw.stub;
            const std::size_t before = settled_memory();
            const tcp_test::Wire reply = unawaited_call_reply();

            std::atomic<bool> reading{true};
            Received got;  // acknowledgements and cancels
            Threads reader;
            reader.add([&] { read_counting(stub, reading, msg_t::call_return_ack, msg_t::call_cancel, got); });
            std::atomic<bool> streaming{true};
            Memory_peak peak(before, budget, streaming);
            // Far past its bound the fault is shown, and the stream ends.
            Memory_peak queued([] { return gp_processor->queued_withdrawals(); }, 0, 4 * most_queued, streaming);
            Flood flood;
            Outcomes answers;
            {
                Threads threads;
                const auto until = std::chrono::steady_clock::now() + row.stream_time;
                threads.add([&] {
                    flood = flood_raw(stub, reply, 0,
                                      [&] { return streaming && std::chrono::steady_clock::now() < until; });
                    streaming = false;
                });
                for (std::uint64_t i = 0; streaming; ++i) {
                    answers.add(good.echo(i, c_good_limit));
                    if (answers.failed() >= 3) break;
                }
            }
            peak.stop();
            queued.stop();
            const std::uint64_t replies = flood.sent / tcp_test::c_wire_header;
            EXPECT_TRUE(eventually([&] { return got.firsts >= replies && got.seconds >= replies; }))
                << got.firsts << " acknowledgements and " << got.seconds << " cancels of " << replies << " replies";
            EXPECT_EQ(gp_processor->queued_withdrawals(), 0u);
            reading = false;
            reader.join();
            stub.abort();
            char more[160];
            std::snprintf(more, sizeof more, "; %zu withdrawals queued at most (bound %llu); other proxy's calls: ",
                          queued.above_base(), static_cast<unsigned long long>(most_queued));
            print_flood("the stub", flood, "the proxy", peak, budget, more + answers.describe());
            EXPECT_FALSE(flood.ended) << "the proxy ended the connection of a stub that reads";
            EXPECT_LE(queued.above_base(), most_queued) << "withdrawals queued for the stub, peak";
            EXPECT_EQ(got.firsts, replies) << "acknowledgements";
            EXPECT_EQ(got.seconds, replies) << "cancels";
            EXPECT_LE(peak.above_base(), budget) << "message memory held for the stub, peak";
            EXPECT_GT(answers.count(OVRA_ERR_NONE_), 1) << "no call made while the stub streamed";
            EXPECT_EQ(answers.failed(), 0) << answers.describe();
        }
        stop_library();
    }
}


// A proxy of events and calls whose on_event waits while `hold` is set:
// the events it is given stay in the process meanwhile.
class Held_event_proxy : public ovra_proxy_object_event, public ovra_proxy_object_call {
public:
    Held_event_proxy() : ovra_proxy_object_event(c_event), ovra_proxy_object_call(c_call) {}
    ~Held_event_proxy() override {
        hold = false;
        ovra_proxy_object::stop();
    }
    std::atomic<bool> hold{false};
    std::atomic<long> handled{0};

private:
    void on_event(const void*, pksize_t, double) override {
        while (hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++handled;
    }
};

// A raw stub on `listener` that `proxy` dials: the accepted connection, its
// preamble exchanged and the proxy's event link confirmed.
tcp_test::Raw_tcp accept_raw_stub(const tcp_test::Raw_listener& listener, Held_event_proxy& proxy) {
    tcp_test::Raw_tcp stub = listener.accept_one();
    EXPECT_TRUE(stub.valid());
    const tcp_test::bytes_t theirs = stub.read_exact(tcp_test::c_preamble);
    EXPECT_EQ(theirs.size(), tcp_test::c_preamble);
    if (theirs.size() != tcp_test::c_preamble) return stub;
    EXPECT_TRUE(stub.send_all(tcp_test::preamble(listener.port(), tcp_test::get16(&theirs[1020]))));
    EXPECT_TRUE(eventually([&] { return proxy.is_connected(); }, 30));
    ovra_proxy_object_event& events = proxy;
    const return_promise_t link = events.async_link(20);
    tcp_test::Wire request;
    tcp_test::bytes_t payload;
    EXPECT_TRUE(stub.read_message(request, payload));
    EXPECT_EQ(request.type, static_cast<unsigned>(msg_t::event_connect));
    tcp_test::Wire confirm = request;
    confirm.type = static_cast<unsigned>(msg_t::event_confirm);
    confirm.gport = 0;
    confirm.size = 0;
    EXPECT_TRUE(stub.send_all(tcp_test::encode(confirm)));
    EXPECT_EQ(events.async_link_return(link, nullptr), OVRA_ERR_NONE_);
    return stub;
}

// The message memory as allocated, from its counters: each block's buffer,
// and 64 bytes for its head, its spare bytes and its size class (a small
// block takes its class's size: a header block, or the block of a payload
// of a few bytes, takes 128).
std::size_t allocated_memory() { return gp_memory->get_alloc_total() + 64 * gp_memory->get_alloc_count(); }

// A raw stub floods a proxy with events, never reading, while the proxy's
// handlers hold every event they are given. With no reply awaited the
// process holds the proxy's connection at the bound of what it may hold;
// once a call to that stub waits for its reply, the connection is read
// again (the reply would come behind the events), up to the cap, and there
// it is cut off: the call learns of the loss at once, rather than wait out
// its limit behind events that no worker takes off. The message memory the
// flood holds stays within the bound, then the cap, whatever the events'
// size: an event of a few bytes counts the blocks it holds, as allocated,
// and its entry, not its payload. The cap is the one the library derives
// from the lowered bounds, the largest message among them the largest event
// the flood sends.
TEST_F(Burst, ConnectionReadOnForAnAwaitedReplyIsCutOffAtTheCap) {
    const struct Row {
        const char* what;
        std::size_t payload;
    } rows[] = {
        {"events of 64 KiB", 64 << 10},
        {"events of 1 byte", 1},
        {"empty events", 0},
    };
    constexpr std::uint64_t c_bound = 1 << 20;
    constexpr std::uint64_t c_send_queue = 1 << 20;
    // The events the eight workers hold in on_event (no longer counted
    // against their connection), one past the bound and one being read, and
    // the proxy's own few messages.
    constexpr std::uint64_t c_slack = 1 << 20;
    // Time enough to read up to the cap of events of a few bytes in a
    // sanitizer build on a loaded machine (over 10 s seen): a call that
    // waits half of it waited behind the held events.
    constexpr double c_call_limit = 60.0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Inbox_bound bound(c_bound);
        const Send_queue_bound peer_bound(c_send_queue);
        const Message_size_bound largest(64 << 10);
        const std::uint64_t cap = get_inbox_cap();
        start_library();
        {
            tcp_test::Raw_listener listener;
            Held_event_proxy proxy;
            ASSERT_EQ(proxy.ovra_proxy_object::start(local(listener.port())), OVRA_ERR_NONE_);
            tcp_test::Raw_tcp stub = accept_raw_stub(listener, proxy);
            ASSERT_TRUE(stub.valid() && proxy.is_connected());
            settled_memory();
            const std::size_t before = allocated_memory();
            std::atomic<std::size_t> peak{before};
            const auto held = [&] { return peak.load() - before; };
            proxy.hold = true;

            std::atomic<bool> flooding{true};
            std::atomic<std::uint64_t> flooded{0};
            Threads threads;
            threads.add([&] {
                tcp_test::Wire event;
                event.type = static_cast<unsigned>(msg_t::event);
                event.code = c_event;
                flood_raw(stub, event, row.payload, [&] { return flooding.load(); }, &flooded);
            });
            threads.add([&] {
                while (flooding) {
                    peak = std::max(peak.load(), allocated_memory());
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            });
            // The flood is pushed back once the process holds what it may:
            // the peer's bytes stop moving.
            std::uint64_t last = flooded.load();
            EXPECT_TRUE(eventually([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                const std::uint64_t now = flooded.load();
                const bool still = now == last && now != 0;
                last = now;
                return still;
            })) << "the flood was never held back";
            EXPECT_LE(held(), c_bound + c_slack) << "read past the bound with no reply awaited";

            ovra_proxy_object_call& call = proxy;
            const auto asked = std::chrono::steady_clock::now();
            const return_promise_t waiting = call.async_call(nullptr, 0, c_call_limit);
            pksize_t size = 0;
            EXPECT_EQ(call.async_return(waiting, nullptr, &size, nullptr), OVRA_ERR_DISCONNECTED_TCP_);
            const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
            EXPECT_LT(waited, c_call_limit / 2) << "the call waited behind the held events";
            EXPECT_GT(held(), cap / 2) << "the connection was not read again for the awaited reply";
            EXPECT_LE(held(), cap + c_slack) << "read past the cap";
            std::printf("the peer sent %.1f MiB; the flood held %.1f MiB of message memory at most, against a cap "
                        "of %.1f MiB; the call ended after %.2f s\n",
                        double(flooded.load()) / (1 << 20), double(held()) / (1 << 20), double(cap) / (1 << 20),
                        waited);

            flooding = false;
            threads.join();
            stub.abort();
            proxy.hold = false;
            proxy.ovra_proxy_object::stop();
        }
        stop_library();
    }
}

// A stub raises 64 KiB events back to back, from a thread of its own and
// far more than the cap, while its proxy's on_event calls the stub back
// over the same connection (one event at a time: a serial queue; the
// stub's calls, in this same process, need workers too). The replies come
// behind events that wait for the worker, and that worker waits for a
// reply. No call waits out its limit: each is answered, or the connection
// is cut off (the stub's send queue passes its bound and event() says
// OVRA_ERR_BUSY_, or the proxy's process reads up to the cap with a reply
// awaited) and the call learns of the loss at once. With no cut-off, every
// event is handled, in order. The bounds are lowered, the largest message
// to the events' size.
TEST_F(Burst, CallsFromHandlersBehindABurstPastTheCapNeverWaitOutTheirLimit) {
    constexpr std::uint64_t c_bound = 1 << 20;
    constexpr std::uint64_t c_send_queue = 8 << 20;
    constexpr std::size_t c_event_size = 64 << 10;
    // Time enough to read up to the cap in a sanitizer build on a loaded
    // machine: a call that waits it out waited behind the held events.
    constexpr double c_call_limit = 15.0;
    const Inbox_bound bound(c_bound);
    const Send_queue_bound peer_bound(c_send_queue);
    const Message_size_bound largest(c_event_size);
    const auto events = static_cast<std::uint32_t>(3 * get_inbox_cap() / c_event_size);
    start_library();
    {
        Event_call_stub stub;
        Calling_event_proxy proxy(c_call_limit);
        proxy.hold_first = false;
        ASSERT_NO_FATAL_FAILURE(start_calling_pair(stub, proxy));
        Outcomes emitted;
        {
            Threads threads;
            threads.add([&] {
                std::vector<unsigned char> event(c_event_size);
                for (std::uint32_t n = 0; n < events; ++n) {
                    std::memcpy(event.data(), &n, sizeof n);
                    emitted.add(stub.event(event.data(), static_cast<pksize_t>(event.size())));
                }
            });
        }
        // The handlers go on until what reached the proxy is handled: until
        // every event is, or none more is for a second with no call under
        // way (a call behind the held events is under way until its limit).
        std::size_t last = proxy.numbers.size();
        auto quiet_since = std::chrono::steady_clock::now();
        EXPECT_TRUE(eventually([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const std::size_t now = proxy.numbers.size();
            if (now != last || proxy.calling.load() != 0) {
                last = now;
                quiet_since = std::chrono::steady_clock::now();
            }
            return now >= events || std::chrono::steady_clock::now() - quiet_since > std::chrono::seconds(1);
        }, 120)) << proxy.numbers.size() << " of " << events << " events handled";
        const bool cut_off = emitted.count(OVRA_ERR_BUSY_) != 0 || proxy.calls.count(OVRA_ERR_DISCONNECTED_TCP_) != 0;
        std::printf("%u events of 64 KiB against a cap of %.1f MiB: %zu handled; emitted: %s; calls: %s\n", events,
                    double(get_inbox_cap()) / (1 << 20), proxy.numbers.size(), emitted.describe().c_str(),
                    proxy.calls.describe().c_str());
        EXPECT_EQ(proxy.calls.count(OVRA_ERR_LOCAL_TIMEOUT_), 0) << proxy.calls.describe();
        EXPECT_EQ(emitted.count(OVRA_ERR_NONE_) + emitted.count(OVRA_ERR_BUSY_), static_cast<long>(events))
            << emitted.describe();
        if (!cut_off) {
            EXPECT_EQ(proxy.calls.count(OVRA_ERR_NONE_), static_cast<long>(events)) << proxy.calls.describe();
            EXPECT_EQ(sequence_fault(proxy.numbers.got(), events, true), "");
        }
        // Cut off: the calls made until the proxy's connection is made
        // again fail at once (OVRA_ERR_BUSY_LOCALHOST_), as any call to a
        // stub out of reach does.
    }
    stop_library();
}

// A stub publishes 16 KiB events to three proxies and to a raw peer that
// links and then never reads. The emission that finds the peer's connection
// holding as much as its bound reports OVRA_ERR_BUSY_; that connection ends
// (later emissions succeed again); the three proxies get every event, in
// order. The publisher waits for the proxies after each round of events,
// so that only the peer falls behind.
TEST_F(Burst, PublisherOutrunningAProxyIsToldAndTheOthersMissNothing) {
    // A round queues a quarter of the bound on each connection: the proxies
    // that read never come near it.
    constexpr std::size_t c_payload = 16 << 10;
    constexpr std::uint32_t c_round = 16;
    constexpr std::uint32_t c_most_events = 20000;
    const Send_queue_bound bound(1 << 20);
    start_library(1);
    {
        Event_stub stub;
        port_t port = 0;
        ASSERT_EQ(stub.start(nullptr, &port), OVRA_ERR_NONE_);
        Event_proxy proxies[3];
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(connect_proxy(proxies[i], port, i));
            ASSERT_EQ(proxies[i].async_link_return(proxies[i].async_link(20), nullptr), OVRA_ERR_NONE_);
        }
        tcp_test::Raw_tcp peer = tcp_test::Raw_tcp::connect_to(Ovra35::inet_addr("127.0.0.1"), port, 4096);
        ASSERT_TRUE(peer.valid());
        ASSERT_TRUE(peer.send_all(tcp_test::preamble(peer.local_port(), port)));
        ASSERT_EQ(peer.read_exact(tcp_test::c_preamble).size(), tcp_test::c_preamble);
        tcp_test::Wire link;
        link.type = static_cast<unsigned>(msg_t::event_connect);
        link.gport = peer.local_port();
        link.code = c_event;
        link.num = 1;
        ASSERT_TRUE(peer.send_all(tcp_test::encode(link)));
        const tcp_test::bytes_t answer = peer.read_exact(tcp_test::c_wire_header);
        ASSERT_EQ(answer.size(), tcp_test::c_wire_header);
        ASSERT_EQ(tcp_test::decode(answer.data()).type, static_cast<unsigned>(msg_t::event_confirm));

        std::vector<unsigned char> payload(c_payload, 0x5A);
        std::uint32_t emitted = 0;
        bool told = false;     // an emission reported the peer's bound
        bool clear = false;    // then a whole round went out without a refusal
        while (!clear && emitted < c_most_events) {
            bool refused = false;
            for (std::uint32_t k = 0; k < c_round; ++k, ++emitted) {
                std::memcpy(payload.data(), &emitted, sizeof emitted);
                const ovra_err_t result = stub.event(payload.data(), c_payload);
                ASSERT_TRUE(result == OVRA_ERR_NONE_ || result == OVRA_ERR_BUSY_) << get_err_str(result);
                refused = refused || result == OVRA_ERR_BUSY_;
            }
            told = told || refused;
            clear = told && !refused;
            ASSERT_TRUE(eventually([&] {
                return std::all_of(std::begin(proxies), std::end(proxies),
                                   [&](Event_proxy& p) { return p.numbers.size() >= emitted; });
            })) << "the proxies did not get the first " << emitted << " events";
        }
        EXPECT_TRUE(told) << emitted << " events and the publisher never learned that the peer kept none";
        EXPECT_TRUE(clear) << "the publisher was still told of a lost peer " << emitted << " events on";
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(sequence_fault(proxies[i].numbers.got(), emitted, true), "") << "proxy " << i;
        peer.abort();
    }
    stop_library();
}

#endif  // !_WIN32

}  // namespace
