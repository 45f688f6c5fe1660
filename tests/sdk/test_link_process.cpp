// The event and command kinds between processes over the real relay: a stub
// here with three proxy processes, a proxy here with a stub process that is
// killed and started again, peer processes that end right after a burst
// of messages, finalize beside a proxy process whose handler is stuck or
// slow, and what such a proxy keeps when finalize gives up on it.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <Ovra35/ovra_object.h>
#include <Ovra35/ovra_object_command.h>
#include <Ovra35/ovra_object_event.h>
#include <Ovra35/ovra_proxy_object.h>
#include <Ovra35/ovra_proxy_object_command.h>
#include <Ovra35/ovra_proxy_object_event.h>
#include <Ovra35/ovra_serial_parallel.h>
#include <Ovra35/ovra_utility.h>

#include "Ovra/Memory/ovra_memory.h"
#include "link_end_receipts.h"
#include "sdk_test_wait.h"
#include "test_call_process.h"

namespace {

using namespace Ovra35;
using call_test::Child_process;
using link_end_test::Receipts;
using link_end_test::sequence_fault;
using sdk_test::eventually;
using sdk_test::resting_memory;

const std::string c_lost = std::to_string(OVRA_ERR_DISCONNECTED_TCP_);

// The error of the message that ended a link, as on_unlink sees it: the
// Windows build does not export get_last_error (this test links the library
// statically and reads the thread's last error itself).
ovra_err_t unlink_error() {
#if defined(_WIN32)
    return sdk_test::last_error();
#else
    return get_last_error();
#endif
}

// Lines of a helper until one equal to `line` (false after `seconds`).
bool read_until(Child_process& p, const std::string& line, double seconds = 60) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        const std::string got = p.read_line(1);
        if (got == line) return true;
    }
    return false;
}

class Log {
public:
    void add(const std::string& s) {
        std::lock_guard<std::mutex> l(m_);
        lines_.push_back(s);
    }
    std::size_t count(const std::string& s) {
        std::lock_guard<std::mutex> l(m_);
        return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), s));
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> l(m_);
        return lines_;
    }

private:
    std::mutex m_;
    std::vector<std::string> lines_;
};

class Stub : public ovra_object_event, public ovra_object_command {
public:
    Stub() : ovra_object_event(1), ovra_object_command(2) {}
    ~Stub() override { ovra_object::stop(); }
    Log log;
    std::mutex m;
    std::vector<ovra_addr_t> linked;  // in the order of their first link

private:
    ovra_err_t on_link(ovra_addr_t proxy, double, double) override {
        std::lock_guard<std::mutex> l(m);
        if (std::find(linked.begin(), linked.end(), proxy) == linked.end()) linked.push_back(proxy);
        return 0;
    }
    void on_unlink(ovra_addr_t proxy, ovra_err_t err) override {
        log.add("unlink " + std::to_string(proxy.port) + " " + std::to_string(err) + " " +
                std::to_string(unlink_error()));
    }
    void on_sync(ovra_addr_t proxy, Sync_model, double, double, const void* data, pksize_t size) override {
        log.add("sync " + std::to_string(proxy.port) + " " + std::string(static_cast<const char*>(data), size));
    }
    void on_disconnect(ovra_addr_t proxy) override { log.add("disconnect " + std::to_string(proxy.port)); }
};

class Proxy : public ovra_proxy_object_event, public ovra_proxy_object_command {
public:
    Proxy() : ovra_proxy_object_event(1), ovra_proxy_object_command(2) {}
    ~Proxy() override { ovra_proxy_object::stop(); }
    Log log;
    std::atomic<int> events{0};

private:
#if defined(_WIN32)
    // Without the argument in the Windows build: the code is the thread's last error.
    void on_unlink() override { unlinked(unlink_error()); }
#else
    void on_unlink(ovra_err_t err) override { unlinked(err); }
#endif
    void unlinked(ovra_err_t err) { log.add("unlink " + std::to_string(err) + " " + std::to_string(unlink_error())); }
    void on_event(const void*, pksize_t size, double) override {
        if (size == 10) ++events;
    }
    void on_disconnect() override { log.add("disconnect"); }
};

class Link_process : public ::testing::Test {
protected:
    // A write to a helper that has ended fails rather than ending this
    // process (Windows has no such signal: the write fails).
    static void SetUpTestSuite() {
#if !defined(_WIN32)
        ::signal(SIGPIPE, SIG_IGN);
#endif
    }
    void SetUp() override { initialize(); }
    void TearDown() override { finalize(); }
};

// Three proxy processes linked to one stub: each gets every event once, from
// one block per event that is gone once the messages are sent; killing one
// of them ends its two links with one on_unlink each.
TEST_F(Link_process, StubWithThreeProxyProcesses) {
    Stub stub;
    port_t port = 0;
    ASSERT_EQ(stub.ovra_object::start(nullptr, &port), 0);
    std::vector<std::unique_ptr<Child_process>> proxies;
    for (int i = 0; i < 3; ++i) {
        proxies.push_back(std::make_unique<Child_process>(OVRA_LINK_HELPER));
        ASSERT_TRUE(proxies.back()->write_line("proxy " + std::to_string(port)));
        ASSERT_TRUE(read_until(*proxies.back(), "LINKED")) << "proxy " << i;
    }
    std::vector<ovra_addr_t> linked;
    {
        std::lock_guard<std::mutex> l(stub.m);
        linked = stub.linked;
    }
    ASSERT_EQ(linked.size(), 3u);

    // At rest over the real relay, not the least seen: each connection's
    // reader lets its header block go with every message it delivers and
    // takes a new one a moment later (test_wait.h).
    const std::size_t idle = resting_memory();
    std::vector<unsigned char> data(100);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i % 251);
    constexpr int c_events = 5;
    for (int e = 0; e < c_events; ++e) ASSERT_EQ(stub.event(data.data(), 100), 0);
    for (auto& p : proxies)
        for (int e = 0; e < c_events; ++e) ASSERT_TRUE(read_until(*p, "EVENT 100 ok"));
    std::size_t rest = 0;
    EXPECT_TRUE(eventually([&] { return (rest = resting_memory()) <= idle; }))
        << "the event blocks are released once sent: message memory at rest " << rest << " bytes, was " << idle;

    ASSERT_TRUE(proxies[1]->write_line("post hello"));
    ASSERT_TRUE(read_until(*proxies[1], "POSTED 0"));
    const std::string sync = "sync " + std::to_string(linked[1].port) + " hello";
    ASSERT_TRUE(eventually([&] { return stub.log.count(sync) == 1; }));

    proxies[0]->kill_now();
    const std::string lost = "unlink " + std::to_string(linked[0].port) + " " + c_lost + " " + c_lost;
    ASSERT_TRUE(eventually([&] { return stub.log.count("disconnect " + std::to_string(linked[0].port)) == 1; }));
    EXPECT_EQ(stub.log.count(lost), 2u) << "one for the event link, one for the command link";

    // The others still receive.
    ASSERT_EQ(stub.event(data.data(), 100), 0);
    for (std::size_t i = 1; i < proxies.size(); ++i) ASSERT_TRUE(read_until(*proxies[i], "EVENT 100 ok"));
    // The others stop their proxies as they end: the stub hears each loss once
    // per link as well.
    for (std::size_t i = 1; i < proxies.size(); ++i) EXPECT_EQ(proxies[i]->finish(), 0);
    for (std::size_t i = 1; i < linked.size(); ++i) {
        const std::string port_text = std::to_string(linked[i].port);
        ASSERT_TRUE(eventually([&] { return stub.log.count("disconnect " + port_text) == 1; }));
        EXPECT_EQ(stub.log.count("unlink " + port_text + " " + c_lost + " " + c_lost), 2u);
    }
    EXPECT_EQ(proxies[0]->finish(), -1);
}

// Killing the stub process ends each link of the proxy here once; after the
// stub is back on its port the proxy is unlinked and links again.
TEST_F(Link_process, StubProcessKilledAndBack) {
    auto helper = std::make_unique<Child_process>(OVRA_LINK_HELPER);
    ASSERT_TRUE(helper->write_line("stub 0"));
    unsigned p = 0;
    ASSERT_EQ(std::sscanf(helper->read_line(60).c_str(), "PORT %u", &p), 1);
    const port_t port = static_cast<port_t>(p);

    Proxy proxy;
    ASSERT_EQ(proxy.ovra_proxy_object::start(ovra_addr_t{Ovra35::inet_addr("127.0.0.1"), port}), 0);
    ASSERT_TRUE(eventually([&] { return proxy.is_connected(); }, 60));
    auto link_both = [&] {
        ASSERT_EQ(proxy.ovra_proxy_object_event::async_link_return(proxy.ovra_proxy_object_event::async_link(20),
                                                                   nullptr),
                  0);
        ASSERT_EQ(proxy.ovra_proxy_object_command::async_link_return(
                      proxy.ovra_proxy_object_command::async_link(20), nullptr),
                  0);
    };
    link_both();
    ASSERT_TRUE(helper->write_line("emit 10"));
    ASSERT_TRUE(eventually([&] { return proxy.events.load() == 1; }));

    helper->kill_now();
    ASSERT_TRUE(eventually([&] { return proxy.log.count("disconnect") == 1; }, 60));
    EXPECT_EQ(proxy.log.count("unlink " + c_lost + " " + c_lost), 2u);
    EXPECT_FALSE(proxy.ovra_proxy_object_event::is_linked());
    EXPECT_FALSE(proxy.ovra_proxy_object_command::is_linked());

    helper = std::make_unique<Child_process>(OVRA_LINK_HELPER);
    ASSERT_TRUE(helper->write_line("stub " + std::to_string(port)));
    ASSERT_EQ(helper->read_line(60), "PORT " + std::to_string(port));
    ASSERT_TRUE(eventually([&] { return proxy.is_connected(); }, 60));
    EXPECT_FALSE(proxy.ovra_proxy_object_event::is_linked());
    link_both();
    ASSERT_TRUE(helper->write_line("emit 10"));
    ASSERT_TRUE(eventually([&] { return proxy.events.load() == 2; }));
    EXPECT_EQ(proxy.log.count("unlink " + c_lost + " " + c_lost), 2u);
    EXPECT_EQ(helper->finish(), 0);
}

// Makes the helper a stub on a port the system chooses, and connects
// `proxy` here to it.
::testing::AssertionResult connected_to_helper_stub(Child_process& helper, ovra_proxy_object& proxy) {
    if (!helper.write_line("stub 0")) return ::testing::AssertionFailure() << "the helper has ended";
    unsigned p = 0;
    if (std::sscanf(helper.read_line(60).c_str(), "PORT %u", &p) != 1)
        return ::testing::AssertionFailure() << "no port from the helper";
    if (proxy.start(ovra_addr_t{Ovra35::inet_addr("127.0.0.1"), static_cast<port_t>(p)}) != 0)
        return ::testing::AssertionFailure() << "proxy start";
    if (!eventually([&] { return proxy.is_connected(); }, 60))
        return ::testing::AssertionFailure() << "the proxy did not connect";
    return ::testing::AssertionSuccess();
}

// The rows of the link's state table, the stub in a helper process and the
// proxy here: each side's unlink calls only the other side's on_unlink, a
// refusal leaves the proxy unlinked, and after the stub's stop the proxy
// stays linked (and is refused a second link) until it unlinks.
TEST_F(Link_process, StateTableBetweenProcesses) {
    Child_process helper(OVRA_LINK_HELPER);
    Proxy proxy;
    ASSERT_TRUE(connected_to_helper_stub(helper, proxy));
    ovra_addr_t self;
    ASSERT_EQ(proxy.get_address(&self, nullptr), 0);
    ovra_proxy_object_event& event = proxy;
    auto link = [&] { return event.async_link_return(event.async_link(20), nullptr); };

    ASSERT_EQ(link(), 0);
    ASSERT_TRUE(helper.write_line("emit 10"));
    ASSERT_TRUE(eventually([&] { return proxy.events.load() == 1; }));

    event.unlink();  // the stub hears it; the proxy does not
    ASSERT_TRUE(read_until(helper, "UNLINK " + std::to_string(self.port) + " 0 0"));
    EXPECT_FALSE(event.is_linked());

    ASSERT_EQ(link(), 0);
    ASSERT_TRUE(helper.write_line("unlinkall"));  // the proxy hears it; the stub does not
    ASSERT_TRUE(eventually([&] { return proxy.log.count("unlink 0 0") == 1; }));
    EXPECT_FALSE(event.is_linked());

    ASSERT_TRUE(helper.write_line("refuse 9"));
    ASSERT_TRUE(read_until(helper, "REFUSING 9"));
    EXPECT_EQ(link(), 9);
    EXPECT_FALSE(event.is_linked());
    ASSERT_TRUE(helper.write_line("refuse 0"));
    ASSERT_TRUE(read_until(helper, "REFUSING 0"));
    ASSERT_EQ(link(), 0);

    ASSERT_TRUE(helper.write_line("stop"));
    ASSERT_TRUE(read_until(helper, "STOPPED 0"));
    EXPECT_TRUE(event.is_linked()) << "the connection stays, and the proxy's link with it";
    EXPECT_EQ(link(), OVRA_ERR_ALREADY_CONNECTED_);
    event.unlink();
    EXPECT_EQ(link(), OVRA_ERR_OBJECT_IS_NOT_EXIST_) << "no stub on the port any more";
    EXPECT_EQ(proxy.log.lines().size(), 1u) << "only the stub's unlinkall reached on_unlink";
    EXPECT_EQ(helper.finish(), 0);
}

// A peer process sends numbered messages over a link back to back and ends
// right after; the side here takes a while over each, so that most of them
// still wait when the loss of the connection arrives behind them. Every one
// is handled before the link ends, and on_disconnect comes last: after the
// last of them has returned and after every on_unlink of the connection
// (also that of the other link, which carried nothing), on a serial
// interface and on a parallel one. Small messages, large ones whose burst
// is more than the sockets' buffers hold, and one message far more than
// they hold, which takes seconds to leave where a stub side sends slowly
// (under wine, at a few MiB a second): what the peer's relay still has
// queued when its process finalizes leaves first, the one message too,
// whose leaving finalize sees as it goes on, not only once it is over.
struct Burst_row {
    std::uint32_t count;
    std::uint32_t size;
};
constexpr Burst_row c_bursts[] = {{100, 4}, {200, 64 * 1024}, {1, 8u << 20}};

std::string burst_line(const Burst_row& row) {
    return "burst " + std::to_string(row.count) + " " + std::to_string(row.size);
}

// The interface that carries the burst here: serial, or made parallel.
struct Order_row {
    const char* name;
    bool serial;
};
constexpr Order_row c_orders[] = {{"serial", true}, {"parallel", false}};

// A burst of one message has no order to keep: it goes to a serial
// interface only.
bool sent_in(const Order_row& order, const Burst_row& row) { return order.serial || row.count > 1; }

// The helper's proxy links both kinds of the stub, and its stub has both:
// one of them carries the burst and records it, the other one's link (which
// carries nothing) ends on its own, and its end is recorded as "idle unlink".
class Slow_commands : public ovra_object_command {
public:
    Slow_commands() : ovra_object_command(2) {}
    Receipts receipts;

private:
    void on_sync(ovra_addr_t, Sync_model, double, double, const void* data, pksize_t size) override {
        receipts.handle(data, size);
    }
    void on_unlink(ovra_addr_t, ovra_err_t err) override { receipts.ended("unlink", err); }
};

class Idle_events : public ovra_object_event {
public:
    Idle_events() : ovra_object_event(1) {}
    Receipts* told = nullptr;

private:
    void on_unlink(ovra_addr_t, ovra_err_t err) override { told->ended("idle unlink", err); }
};

class Slow_stub : public Idle_events, public Slow_commands {
public:
    Slow_stub() { told = &receipts; }
    ~Slow_stub() override { ovra_object::stop(); }

private:
    void on_disconnect(ovra_addr_t) override { receipts.ended("disconnect"); }
};

class Slow_events : public ovra_proxy_object_event {
public:
    Slow_events() : ovra_proxy_object_event(1) {}
    Receipts receipts;

private:
    void on_event(const void* data, pksize_t size, double) override { receipts.handle(data, size); }
#if defined(_WIN32)
    void on_unlink() override { receipts.ended("unlink", unlink_error()); }
#else
    void on_unlink(ovra_err_t err) override { receipts.ended("unlink", err); }
#endif
};

class Idle_commands : public ovra_proxy_object_command {
public:
    Idle_commands() : ovra_proxy_object_command(2) {}
    Receipts* told = nullptr;

private:
#if defined(_WIN32)
    void on_unlink() override { told->ended("idle unlink", unlink_error()); }
#else
    void on_unlink(ovra_err_t err) override { told->ended("idle unlink", err); }
#endif
};

class Slow_proxy : public Slow_events, public Idle_commands {
public:
    Slow_proxy() { told = &receipts; }
    ~Slow_proxy() override { ovra_proxy_object::stop(); }

private:
    void on_disconnect() override { receipts.ended("disconnect"); }
};

// All `burst` messages were handled once each (`ordered`: in order), and the
// three ends of the connection (the idle link's on_unlink, the carrying
// link's on_unlink, both for the lost connection, and on_disconnect) were
// heard, on_disconnect last; the carrying link's end and on_disconnect came
// after all the messages, with no handler still running.
::testing::AssertionResult departure_heard_last(Receipts& got, std::uint32_t burst, bool ordered) {
    if (!eventually([&] { return got.ends().size() >= 3; }, 60))
        return ::testing::AssertionFailure() << got.ends().size() << " of 3 ends heard";
    const std::vector<Receipts::End> ends = got.ends();
    std::string heard;
    for (const Receipts::End& e : ends)
        heard += " [" + e.what + " " + std::to_string(e.err) + " after " + std::to_string(e.handled) + "]";
    if (ends.size() != 3 || ends.back().what != "disconnect")
        return ::testing::AssertionFailure() << "on_disconnect not last:" << heard;
    for (const Receipts::End& e : ends) {
        if (e.what != "disconnect" && e.err != OVRA_ERR_DISCONNECTED_TCP_)
            return ::testing::AssertionFailure() << e.what << " not for a lost connection:" << heard;
        if (e.what == "idle unlink") continue;
        if (e.handled != burst || e.running != 0)
            return ::testing::AssertionFailure() << e.what << " after " << e.handled << " of " << burst
                                                 << " messages, " << e.running << " still running:" << heard;
    }
    const std::string fault = sequence_fault(got.numbers(), burst, ordered);
    if (!fault.empty()) return ::testing::AssertionFailure() << fault;
    return ::testing::AssertionSuccess();
}

// Command updates from a proxy process that ends right after its posts: the
// stub here sees every one (in order on the serial interface) before the
// link ends, and on_disconnect last.
TEST_F(Link_process, UpdatesOfAProxyProcessThatEndsAreAllHandledFirst) {
    for (const Order_row& order : c_orders) {
        for (const Burst_row& row : c_bursts) {
            if (!sent_in(order, row)) continue;
            SCOPED_TRACE(std::string(order.name) + " " + burst_line(row));
            Slow_stub stub;
            port_t port = 0;
            ASSERT_EQ(stub.ovra_object::start(nullptr, &port), 0);
            if (!order.serial)
                msg_processing_by_parallel(struct_message_address{port, 2, OVRA_TRANSACTION_COMMAND_});
            Child_process proxy(OVRA_LINK_HELPER);
            ASSERT_TRUE(proxy.write_line("proxy " + std::to_string(port)));
            ASSERT_TRUE(read_until(proxy, "LINKED"));
            ASSERT_TRUE(proxy.write_line(burst_line(row)));
            ASSERT_TRUE(read_until(proxy, "BURST 0"));
            EXPECT_TRUE(departure_heard_last(stub.receipts, row.count, order.serial));
            EXPECT_EQ(proxy.finish(), 0);
        }
    }
}

// Events from a stub process that stops and ends right after its emissions:
// the proxy here handles every one before the link ends, and on_disconnect
// last. Parallel, as a proxy's events are by default (in any order), and
// made serial (in order).
TEST_F(Link_process, EventsOfAStubProcessThatEndsAreAllHandledFirst) {
    for (const Order_row& order : c_orders) {
        for (const Burst_row& row : c_bursts) {
            if (!sent_in(order, row)) continue;
            SCOPED_TRACE(std::string(order.name) + " " + burst_line(row));
            Child_process helper(OVRA_LINK_HELPER);
            Slow_proxy proxy;
            ASSERT_TRUE(connected_to_helper_stub(helper, proxy));
            ovra_addr_t self;
            ASSERT_EQ(proxy.get_address(&self, nullptr), 0);
            // Messages routed to a proxy carry its own port (its connection's).
            const struct_message_address events_at{self.port, 1, OVRA_TRANSACTION_EVENT_};
            if (order.serial) msg_processing_by_serial_alone(events_at);
            ovra_proxy_object_event& events = proxy;
            ovra_proxy_object_command& commands = proxy;
            ASSERT_EQ(events.async_link_return(events.async_link(20), nullptr), 0);
            ASSERT_EQ(commands.async_link_return(commands.async_link(20), nullptr), 0);
            ASSERT_TRUE(helper.write_line(burst_line(row)));
            ASSERT_TRUE(read_until(helper, "BURST 0"));
            EXPECT_TRUE(departure_heard_last(proxy.receipts, row.count, order.serial));
            EXPECT_EQ(helper.finish(), 0);
            if (order.serial) msg_processing_by_parallel(events_at);
        }
    }
}

// finalize of a stub here that has raised tens of MB of events for a proxy
// process. One whose on_event is stuck has its relay stop reading once its
// inbox is full, but it still sends a heartbeat every second, which must not
// hold finalize, alone or beside proxies that took every event and are
// idle. With idle proxies only finalize returns at once. One whose handlers
// work slowly but steadily (its eight workers run them side by side, so
// that it takes 64 KiB events at 1.25 to 5 MiB/s) is given its time: it gets
// every event, within the minute finalize may wait in all. Its burst is more
// than its inbox (16 MiB), its socket and this side's hold (c_slow_burst),
// so that part of it still waits in this side's queue when finalize
// begins; once finalize has returned, the proxy's handlers go fast, so that
// the row does not wait for what the proxy holds by then. A stuck proxy
// holds finalize about a second also while another proxy keeps asking the
// stub for links from eight threads (the stub answers each, so that its
// connection has something queued and moving now and then): what that
// peer takes is no progress of the stuck one's. The limits leave room for a
// loaded machine and the emulator, and are far below the minute a wait that
// counts the peer's heartbeats, or another peer's progress, can last.
struct Finalize_row {
    const char* what;
    bool stuck;        // one proxy's on_event is stuck
    int slow_ms;       // one proxy's on_event takes this long (0: none)
    int idle;          // proxies that take every event and are idle at finalize
    bool calling;      // one proxy keeps asking for links through finalize
    int events;        // the burst raised before finalize
    std::size_t event_size;
    double within;     // seconds finalize may take
};
constexpr std::size_t c_MiB = std::size_t{1} << 20;
constexpr std::size_t c_64KiB = std::size_t{64} << 10;
// A slow proxy's burst: 400 events of 64 KiB (25 MiB). Under wine this
// side's relay lets a burst leave at 1.5 to 3 MiB/s (measured), so that
// most of any burst is still queued here when finalize begins, and
// finalize waits while it leaves: there 160 events (10 MiB) show that in a
// third of the time.
#if defined(_WIN32)
constexpr int c_slow_burst = 160;
#else
constexpr int c_slow_burst = 400;
#endif
// A stuck proxy is sent more than its inbox and the sockets' buffers hold:
// the rest waits in this side's queue.
constexpr Finalize_row c_finalize_rows[] = {
    {"a stuck proxy", true, 0, 0, false, 32, c_MiB, 4.0},
    {"a stuck proxy among idle ones", true, 0, 3, false, 32, c_MiB, 4.0},
    {"a stuck proxy beside one that keeps calling", true, 0, 0, true, 32, c_MiB, 4.0},
    {"idle proxies only", false, 0, 3, false, 32, c_MiB, 0.5},
    {"a proxy whose handlers take 100 ms", false, 100, 0, false, c_slow_burst, c_64KiB, 60.0},
    {"a proxy whose handlers take 400 ms", false, 400, 0, false, c_slow_burst, c_64KiB, 60.0},
};

// Once the message memory (the events still queued here for a proxy whose
// relay has stopped reading) has not shrunk for `quiet` seconds; false when
// it still shrinks after `seconds`. The relay of a stuck proxy reads on
// until its inbox is full, which takes a while under the emulator: a proxy
// still taking bytes is given its time by finalize, as any reading peer is.
bool stopped_shrinking(double quiet, double seconds = 60) {
    using clock = std::chrono::steady_clock;
    const auto end = clock::now() + std::chrono::duration<double>(seconds);
    std::size_t least = gp_memory->get_alloc_total();
    auto since = clock::now();
    while (clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::size_t now = gp_memory->get_alloc_total();
        if (now < least) {
            least = now;
            since = clock::now();
        } else if (clock::now() - since > std::chrono::duration<double>(quiet)) {
            return true;
        }
    }
    return false;
}

// A helper's proxy's lines up to the end of its link (its first "UNLINK"
// line, which comes after every event it handled): how many were
// `event_line`.
int events_before_unlink(Child_process& p, const std::string& event_line, double seconds = 120) {
    int events = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        const std::string got = p.read_line(1);
        if (got == event_line) ++events;
        if (got.rfind("UNLINK", 0) == 0) break;
    }
    return events;
}

// An event of `size` bytes filled as the helper checks it.
std::vector<unsigned char> event_data(std::size_t size) {
    std::vector<unsigned char> data(size);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i % 251);
    return data;
}

std::string event_line(std::size_t size) { return "EVENT " + std::to_string(size) + " ok"; }

// A proxy helper on the stub at `port`, linked, and told `command` (its
// answer is awaited).
::testing::AssertionResult start_proxy_helper(std::unique_ptr<Child_process>& p, port_t port,
                                              const std::string& command, const std::string& answer) {
    p = std::make_unique<Child_process>(OVRA_LINK_HELPER);
    if (!p->write_line("proxy " + std::to_string(port)) || !read_until(*p, "LINKED"))
        return ::testing::AssertionFailure() << "the proxy helper did not link";
    if (!p->write_line(command) || !read_until(*p, answer))
        return ::testing::AssertionFailure() << "no " << answer << " from the proxy helper";
    return ::testing::AssertionSuccess();
}

TEST_F(Link_process, FinalizeIsNotHeldByAStuckProxyProcess) {
    for (const Finalize_row& row : c_finalize_rows) {
        SCOPED_TRACE(row.what);
        const std::vector<unsigned char> data = event_data(row.event_size);
        const std::string each_event = event_line(row.event_size);
        initialize();  // again after the row before (at once while it runs)
        Stub stub;
        port_t port = 0;
        ASSERT_EQ(stub.ovra_object::start(nullptr, &port), 0);
        std::vector<std::unique_ptr<Child_process>> idle;
        for (int i = 0; i < row.idle; ++i) {
            idle.push_back(std::make_unique<Child_process>(OVRA_LINK_HELPER));
            ASSERT_TRUE(idle.back()->write_line("proxy " + std::to_string(port)));
        }
        std::unique_ptr<Child_process> stuck;
        if (row.stuck) {
            ASSERT_TRUE(start_proxy_helper(stuck, port, "hold", "HOLDING"));
        }
        std::unique_ptr<Child_process> slow;
        const std::string slow_line = "slow " + std::to_string(row.slow_ms);
        if (row.slow_ms != 0) {
            ASSERT_TRUE(start_proxy_helper(slow, port, slow_line, "SLOW " + std::to_string(row.slow_ms)));
        }
        std::unique_ptr<Child_process> caller;
        if (row.calling) {
            caller = std::make_unique<Child_process>(OVRA_LINK_HELPER);
            ASSERT_TRUE(caller->write_line("proxy " + std::to_string(port)));
            ASSERT_TRUE(read_until(*caller, "LINKED"));
        }
        for (auto& p : idle) ASSERT_TRUE(read_until(*p, "LINKED"));

        for (int e = 0; e < row.events; ++e)
            ASSERT_EQ(stub.event(data.data(), static_cast<pksize_t>(data.size())), 0) << "event " << e;
        for (auto& p : idle)
            for (int e = 0; e < row.events; ++e) ASSERT_TRUE(read_until(*p, each_event)) << "event " << e;
        if (stuck) {
            ASSERT_TRUE(read_until(*stuck, "HELD"));
            ASSERT_TRUE(stopped_shrinking(3.0)) << "the stuck proxy still reads";
        }
        if (caller) {
            ASSERT_TRUE(caller->write_line("calls 8") && read_until(*caller, "CALLING"));
        }

        stub.ovra_object::stop();
        const auto begin = std::chrono::steady_clock::now();
        finalize();
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        std::printf("[          ] finalize with %s: %.3f s\n", row.what, took);
        EXPECT_LT(took, row.within);
        if (slow) {
            ASSERT_TRUE(slow->write_line("slow 0"));
            EXPECT_EQ(events_before_unlink(*slow, each_event), row.events) << "events the slow proxy handled";
            EXPECT_EQ(slow->finish(), 0);
        }
        for (auto& p : idle) EXPECT_EQ(p->finish(), 0);
        if (caller) {
            EXPECT_EQ(caller->finish(), 0);
        }
        if (stuck) {
            EXPECT_EQ(stuck->finish(), 0);
        }
    }
}

#if !defined(_WIN32)
// What the system of this network namespace holds for the TCP connection
// from port `local` to port `remote` on loopback (/proc/net/tcp): its bytes
// not yet acknowledged by the peer, and those received and not yet read.
// None once the connection has been reset or its socket closed.
struct Tcp_entry {
    bool found = false;
    unsigned long unacknowledged = 0;
    unsigned long unread = 0;
};

Tcp_entry tcp_entry(port_t local, port_t remote) {
    std::FILE* f = std::fopen("/proc/net/tcp", "r");
    Tcp_entry entry;
    if (f == nullptr) return entry;
    char line[512];
    std::fgets(line, sizeof line, f);  // the column names
    while (std::fgets(line, sizeof line, f) != nullptr) {
        unsigned local_ip = 0, local_port = 0, remote_ip = 0, remote_port = 0, state = 0;
        unsigned long tx = 0, rx = 0;
        if (std::sscanf(line, " %*d: %8x:%4x %8x:%4x %2x %lx:%lx", &local_ip, &local_port, &remote_ip, &remote_port,
                        &state, &tx, &rx) == 7 &&
            local_port == local && remote_port == remote) {
            entry = Tcp_entry{true, tx, rx};
            break;
        }
    }
    std::fclose(f);
    return entry;
}

// finalize gives up on a proxy process whose handlers are stuck and closes
// its connection; the proxy's next heartbeat meets the closed socket, and
// this side's system resets the connection. The proxy keeps every event
// its system had received by then, in its inbox and (what the inbox had no
// room for) in its socket: once its handlers go on, it handles them all
// before the link ends. (Linux: the system says what a connection holds.)
TEST_F(Link_process, AProxyKeepsWhatItReceivedWhenFinalizeGivesUpOnIt) {
    // More than the proxy's inbox (16 MiB) holds, less than it, its socket
    // and this side's socket hold together: nothing waits in this side's
    // queue. Events small enough that a few of them fit in the least a
    // socket takes in (under a sanitizer on a loaded machine, a socket
    // whose reader stopped early held 27 KB).
    constexpr int c_events = 4100;
    constexpr std::size_t c_event_size = std::size_t{4} << 10;
    const std::vector<unsigned char> data = event_data(c_event_size);
    Stub stub;
    port_t port = 0;
    ASSERT_EQ(stub.ovra_object::start(nullptr, &port), 0);
    std::unique_ptr<Child_process> proxy;
    ASSERT_TRUE(start_proxy_helper(proxy, port, "hold", "HOLDING"));
    port_t proxy_port = 0;
    {
        std::lock_guard<std::mutex> l(stub.m);
        ASSERT_EQ(stub.linked.size(), 1u);
        proxy_port = stub.linked[0].port;
    }
    const std::size_t idle = resting_memory();
    for (int e = 0; e < c_events; ++e)
        ASSERT_EQ(stub.event(data.data(), static_cast<pksize_t>(data.size())), 0) << "event " << e;
    ASSERT_TRUE(read_until(*proxy, "HELD"));
    ASSERT_TRUE(stopped_shrinking(3.0)) << "the stuck proxy still reads";
    ASSERT_LT(gp_memory->get_alloc_total(), idle + c_event_size) << "events wait in this side's queue";

    // The events the proxy's system has acknowledged: the bytes this side's
    // socket still holds belong to the last ones (and to heartbeats behind
    // them, which makes the count lower, never higher).
    const Tcp_entry ours = tcp_entry(port, proxy_port);
    const Tcp_entry theirs = tcp_entry(proxy_port, port);
    ASSERT_TRUE(ours.found && theirs.found);
    const unsigned long wire = c_event_size + 20;  // each event's header and payload
    const int acknowledged = c_events - static_cast<int>((ours.unacknowledged + wire - 1) / wire);
    // Events wait in the proxy's socket beyond its inbox: enough that a
    // proxy that lost them handles fewer than the count above (which may be
    // one too low, and the proxy's relay may hold a part of one more).
    ASSERT_GE(theirs.unread, 3 * wire) << "the proxy's socket holds too little for the test";

    stub.ovra_object::stop();
    finalize();
    // The proxy's connection is reset (or, were its relay to end it, closed).
    ASSERT_TRUE(eventually([&] { return !tcp_entry(proxy_port, port).found; }, 60));
    ASSERT_TRUE(proxy->write_line("release"));
    EXPECT_GE(events_before_unlink(*proxy, event_line(c_event_size)), acknowledged);
    EXPECT_EQ(proxy->finish(), 0);
}
#endif

// Links, unlinks, posts, emissions, timers and lost connections from several
// threads at once, stub and proxy in this process over the real relay: the
// sanitizer builds find any race, leak or use after free.
TEST_F(Link_process, StressFromSeveralThreads) {
    Stub stub;
    port_t port = 0;
    ASSERT_EQ(stub.ovra_object::start(nullptr, &port), 0);
    Proxy proxy;
    const ovra_addr_t at{Ovra35::inet_addr("127.0.0.1"), port};
    ASSERT_EQ(proxy.ovra_proxy_object::start(at), 0);
    ASSERT_TRUE(eventually([&] { return proxy.is_connected(); }, 60));

    std::atomic<bool> done{false};
    std::atomic<long> emitted{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        while (!done) {
            proxy.ovra_proxy_object_event::async_link_return(proxy.ovra_proxy_object_event::async_link(1), nullptr);
            proxy.ovra_proxy_object_event::unlink();
        }
    });
    threads.emplace_back([&] {
        int i = 0;
        while (!done) {
            proxy.ovra_proxy_object_command::async_link_return(proxy.ovra_proxy_object_command::async_link(1),
                                                               nullptr);
            proxy.write("data", 4);
            if (void* b = proxy.get(8)) {
                std::memset(b, 1, 8);
                if (++i % 2) proxy.cancel();
                else proxy.post(8);
            }
            if (i % 5 == 0) proxy.set_sync_model(i % 10 == 0, i % 3 ? on_timer : on_post, 0.001);
            if (i % 7 == 0) proxy.ovra_proxy_object_command::unlink();
        }
    });
    threads.emplace_back([&] {
        const char payload[64] = {};
        while (!done) {
            stub.event(payload, sizeof payload);
            stub.event();
            if (std::rand() % 16 == 0) stub.ovra_object_event::unlink_all_proxy();
            if (std::rand() % 16 == 0) stub.ovra_object_command::unlink_all_proxy();
            ++emitted;
        }
    });
    // The proxy's connection ends and comes back, eight times, each after a
    // while of traffic.
    for (int cycle = 0; cycle < 8; ++cycle) {
        const long before = emitted;
        EXPECT_TRUE(eventually([&] { return emitted >= before + 300; }, 60));
        proxy.ovra_proxy_object::stop();
        EXPECT_EQ(proxy.ovra_proxy_object::start(at), 0);
        if (!eventually([&] { return proxy.is_connected(); }, 60)) {
            ADD_FAILURE() << "no connection after a restart";
            break;
        }
    }
    done = true;
    for (auto& t : threads) t.join();
    proxy.set_sync_model(true, on_post, 0);
    EXPECT_TRUE(proxy.ovra_proxy_object::is_started());
}

}  // namespace
