// Stub and proxy objects against the test relay: starting and stopping, the
// stub's dispatch (duplicate filter, error replies, connection notices), the
// default serial processing, stops from inside callbacks and from other
// threads, the kind tables and the kind classes. Every message the library
// sends is recorded by the test relay; messages are handed in as the relay's
// threads would.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <Ovra35/ovra_object.h>
#include <Ovra35/ovra_object_broadcast.h>
#include <Ovra35/ovra_object_call.h>
#include <Ovra35/ovra_object_command.h>
#include <Ovra35/ovra_object_event.h>
#include <Ovra35/ovra_object_information.h>
#include <Ovra35/ovra_object_signal.h>
#include <Ovra35/ovra_proxy_object.h>
#include <Ovra35/ovra_proxy_object_broadcast.h>
#include <Ovra35/ovra_proxy_object_call.h>
#include <Ovra35/ovra_proxy_object_command.h>
#include <Ovra35/ovra_proxy_object_event.h>
#include <Ovra35/ovra_proxy_object_information.h>
#include <Ovra35/ovra_proxy_object_signal.h>
#include <Ovra35/ovra_utility.h>

#include "Ovra/Memory/ovra_memory.h"
#include "Ovra/Ovra_processor/Ovra_processor.h"
#include "Ovra/SDK/Proxy/_ovra_proxy_object.h"
#include "Ovra/SDK/Stub/_ovra_object.h"
#include "test_relay.h"
#include "test_wait.h"

namespace {

using namespace Ovra35;
using test::Message_spec;
using test::Sent_message;
using test::Sent_via;
using test::Test_relay;
using test::eventually;

// Every test in this file shares this one Test_relay; start_library resets it, so sent(),
// servers() and clients() hold only what the current test caused.
Test_relay& relay() { return Test_relay::instance(); }

// The loopback address used for every stub, proxy and gate address in the messages built below.
const ip_t c_local = make_ip(127, 0, 0, 1);

// A one-shot gate a callback waits on, with a generous deadline so that a
// failing test ends instead of hanging.
class Latch {
public:
    // Sets the flag under the mutex and wakes every waiter; nothing ever clears it, so a Latch
    // opens once and stays open.
    void open() {
        std::lock_guard<std::mutex> l(m_);
        open_ = true;
        cv_.notify_all();
    }
    // Returns true once opened and false when the deadline passes first; the predicate is checked
    // before any waiting, so a latch opened earlier returns at once.
    bool wait(double seconds = 20) {
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, std::chrono::duration<double>(seconds), [this] { return open_; });
    }
    bool is_open() {
        std::lock_guard<std::mutex> l(m_);
        return open_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

// A stub whose connection callbacks run a test's function. Like every
// application class whose callbacks use its own members, it stops the stub
// in its destructor, before those members go (the base class's destructor
// would be too late to wait for a callback that uses them).
class Stub : public ovra_object {
public:
    ~Stub() override { stop(); }
    // The library's internal stub object, reached so that tests can read its port, number counter
    // and kind tables directly.
    _ovra_object* impl() { return _op; }
    // Runs on the worker thread that dispatches the connect notice, inside on_connect; when it is
    // left empty, on_connect only counts.
    std::function<void(ovra_addr_t)> connect_fn;
    // Atomic because workers increment these while the test thread reads and resets them.
    std::atomic<int> connects{0};
    std::atomic<int> disconnects{0};

protected:
    // Counts before running connect_fn, so the connect is counted even when connect_fn stops the
    // stub or blocks.
    void on_connect(ovra_addr_t a) override {
        ++connects;
        if (connect_fn) connect_fn(a);
    }
    void on_disconnect(ovra_addr_t) override { ++disconnects; }
};

// A proxy that records its connection callbacks in order.
class Proxy : public ovra_proxy_object {
public:
    ~Proxy() override { stop(); }
    // The library's internal proxy object, used to call its dispatch (adapter_proxy) and its
    // number counter directly.
    _ovra_proxy_object* impl() { return _pp; }
    // Runs on the thread that handles the connect notice, after "connect" is logged; when it is
    // empty, only the log entry is made.
    std::function<void()> connect_fn;
    // Returns a copy taken under the mutex, so the test can read the log while callbacks on
    // workers keep appending to it.
    std::vector<std::string> log() {
        std::lock_guard<std::mutex> l(m_);
        return log_;
    }

protected:
    // The lock is released before connect_fn runs: m_ is not recursive, so a connect_fn that calls
    // log() would otherwise block on itself.
    void on_connect() override {
        {
            std::lock_guard<std::mutex> l(m_);
            log_.push_back("connect");
        }
        if (connect_fn) connect_fn();
    }
    void on_disconnect() override {
        std::lock_guard<std::mutex> l(m_);
        log_.push_back("disconnect");
    }

private:
    std::mutex m_;
    std::vector<std::string> log_;
};

// A message from a proxy (address `from`) to the stub on `port`.
Token to_stub(port_t port, ovra_addr_t from, msg_t type, msg_code_t code, Msg_num num) {
    // gport carries the proxy's port and src its whole address; the duplicate filter tells senders
    // apart by these, and error replies go back to src.
    Message_spec m;
    m.type = type;
    m.code = code;
    m.num = num;
    m.gport = from.port;
    m.src = from;
    m.dst = ovra_addr_t{c_local, port};
    return test::make_message(m);
}

// A connection notice of the proxy side: source the stub, destination the
// local host with the connection's gate port.
Token notice(msg_code_t code, ovra_addr_t stub, port_t gate) {
    // Notices always carry number 0; only the loss code carries an error. The gate port in dst is
    // what the proxy later reports as its own address.
    Message_spec m;
    m.type = msg_t::ctrl;
    m.code = code;
    m.num = 0;
    m.error = code == c_mccr_tcp_disconnected_from_server ? OVRA_ERR_DISCONNECTED_TCP_ : 0;
    m.src = stub;
    m.dst = ovra_addr_t{c_local, gate};
    return test::make_message(m);
}

// The library on the test relay with `threads` workers.
class Library : public ::testing::Test {
protected:
    void start_library(std::size_t threads) {
        // The relay is reset before initialize, so nothing recorded by an earlier test is seen;
        // the allocation total is taken once the library is up.
        relay().reset();
        initialize(threads, 16, 1);
        memory_at_start_ = gp_memory->get_alloc_total();
    }
    void TearDown() override {
        // finalize runs only when the library is up, so a test that never got through
        // start_library leaves nothing to undo.
        if (gp_processor) finalize();
    }
    std::vector<Sent_message> sent_since(std::size_t from) {
        // Copies the relay's whole record and keeps the tail from index `from`; `from` must not
        // exceed the current count, which holds when it was read from sent_count() earlier in the
        // same test.
        auto all = relay().sent();
        return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
    }
    std::size_t memory_at_start_ = 0;
};

// ---------------------------------------------------------------- start/stop

TEST(Object_uninitialised, RefusesToStartAndIsFreedSafely) {
    // This test has no fixture. It runs only while no library is initialized, so every call below
    // meets a null gp_processor.
    ASSERT_EQ(gp_processor, nullptr);
    Stub s;
    Proxy p;
    port_t port = 1234;
    // A refused start leaves the port argument as it was (1234).
    EXPECT_EQ(s.start("x", &port), OVRA_ERR_NOT_INITIALIZE_);
    EXPECT_EQ(port, 1234);
    EXPECT_EQ(p.start(ovra_addr_t{c_local, 1}), OVRA_ERR_NOT_INITIALIZE_);
    EXPECT_FALSE(s.is_started());
    EXPECT_FALSE(p.is_started());
    // Stopping an object that was never started reports IS_NOT_CREATED, for stub and proxy alike.
    EXPECT_EQ(s.stop(), OVRA_ERR_IS_NOT_CREATED_);
    EXPECT_EQ(p.stop(), OVRA_ERR_IS_NOT_CREATED_);
    // Preset so that the check below shows get_address writes nothing when it fails.
    ovra_addr_t a{9, 9};
    EXPECT_EQ(p.get_address(&a, &a), OVRA_ERR_OBJECT_IS_NOT_EXIST_);
    EXPECT_EQ(a.port, 9);
}

struct Start_case {
    // Shown by SCOPED_TRACE, so a failure names its case.
    const char* what;
    // Runs on stubs a and b (a may be started first by the case); returns
    // the result of the operation under test.
    std::function<ovra_err_t(Stub& a, Stub& b, port_t& port)> run;
    // Compared with what run returns.
    ovra_err_t expected;
    bool a_started;  // a's state afterwards
};

TEST_F(Library, StubStartAndStopResults) {
    // Two workers. Each case below runs on a fresh pair of stubs and checks afterwards that
    // nothing of them is left.
    start_library(2);
    const Start_case cases[] = {
        {"start", [](Stub& a, Stub&, port_t& p) { p = 0; return a.start("one", &p); }, 0, true},
        {"double start leaves the port untouched",
         [](Stub& a, Stub&, port_t& p) {
             // A first start that succeeds, then 4321 in the port variable: the second, refused
             // start must leave it there.
             p = 0;
             a.start("one", &p);
             p = 4321;
             const ovra_err_t r = a.start("two", &p);
             EXPECT_EQ(p, 4321);
             return r;
         },
         OVRA_ERR_ALREADY_CREATED_, true},
        {"stop while not started", [](Stub& a, Stub&, port_t&) { return a.stop(); }, OVRA_ERR_IS_NOT_CREATED_,
         false},
        {"name taken",
         [](Stub& a, Stub& b, port_t& p) {
             // b takes the name "same" first, so a's start on that name is refused even though a
             // asks for a port of the library's choosing.
             p = 0;
             b.start("same", &p);
             p = 0;
             return a.start("same", &p);
         },
         OVRA_ERR_ALREADY_USED_NAME_, false},
        {"port taken",
         [](Stub& a, Stub& b, port_t& p) {
             // b's start writes its chosen port into p, so a asks for exactly the port b holds.
             p = 0;
             b.start("b", &p);
             return a.start("a", &p);
         },
         OVRA_ERR_ALREADY_USED_ADDR_, false},
        {"port 0 is chosen and written back",
         [](Stub& a, Stub&, port_t& p) {
             // Port 0 asks the library to choose. The chosen port is written back and matches both
             // the relay's server record and the stub's own port.
             p = 0;
             const ovra_err_t r = a.start("a", &p);
             EXPECT_NE(p, 0);
             EXPECT_EQ(relay().servers().count(p), 1u);
             EXPECT_EQ(a.impl()->get_port(), p);
             return r;
         },
         0, true},
        {"restart on the same name and port",
         [](Stub& a, Stub&, port_t& p) {
             // After the stop the relay no longer holds the server; p still holds the first port,
             // so the restart asks for that port again and gets it.
             p = 0;
             a.start("again", &p);
             const port_t first = p;
             EXPECT_EQ(a.stop(), 0);
             EXPECT_EQ(relay().servers().count(first), 0u);
             const ovra_err_t r = a.start("again", &p);
             EXPECT_EQ(p, first);
             return r;
         },
         0, true},
        {"the name is free again after a stop",
         [](Stub& a, Stub& b, port_t& p) {
             // b's stop releases the name, so a's start on the same name succeeds.
             p = 0;
             b.start("shared", &p);
             b.stop();
             p = 0;
             return a.start("shared", &p);
         },
         0, true},
        {"the relay's refusal passes unchanged",
         [](Stub& a, Stub&, port_t& p) {
             // The relay is made to refuse add_server with 98; start returns exactly that and
             // writes no port. The result is set back to 0 inside the case, so later cases start
             // normally.
             relay().set_add_server_result(98);
             p = 0;
             const ovra_err_t r = a.start("a", &p);
             relay().set_add_server_result(0);
             EXPECT_EQ(p, 0);
             return r;
         },
         98, false},
        {"stop then stop", [](Stub& a, Stub&, port_t& p) {
             p = 0;
             // A start with no name is accepted; the second stop then finds the stub already
             // stopped.
             a.start(nullptr, &p);
             EXPECT_EQ(a.stop(), 0);
             return a.stop();
         },
         OVRA_ERR_IS_NOT_CREATED_, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Held by unique_ptr so that each case can destroy its stubs at a chosen point, a before
        // b.
        auto a = std::make_unique<Stub>();
        auto b = std::make_unique<Stub>();
        port_t port = 0;
        EXPECT_EQ(c.run(*a, *b, port), c.expected);
        EXPECT_EQ(a->is_started(), c.a_started);
        // Destroying a started, a stopped and a never-started stub.
        a.reset();
        b.reset();
        // Once both are gone, neither the relay nor the library's registry of local stubs keeps a
        // server, whatever state the case left them in.
        EXPECT_TRUE(relay().servers().empty());
        EXPECT_TRUE(gp_processor->snapshot_local_stubes().empty());
    }
}

#if !defined(_WIN32)
TEST_F(Library, StartForPythonUsesTheLowSixteenBits) {
    start_library(1);
    Stub s;
    // start_for_python takes a wider port value and keeps its low 16 bits: 0x12345 becomes 0x2345,
    // which is the port the relay records and the registry holds under "py".
    ASSERT_EQ(s.start_for_python("py", 0x12345), 0);
    EXPECT_EQ(relay().servers().count(0x2345), 1u);
    EXPECT_EQ(gp_processor->snapshot_local_stubes().at("py"), 0x2345);
    Stub t;
    // A second stub asking for 0x2345 directly collides with the first, with no name involved.
    EXPECT_EQ(t.start_for_python(nullptr, 0x2345), OVRA_ERR_ALREADY_USED_ADDR_);
}
#endif

TEST_F(Library, ProxyStartAndStopResults) {
    start_library(1);
    // The stub address serves only as a key here: the proxy registers a client with the relay and
    // is not connected until a connect notice arrives.
    const ovra_addr_t stub{c_local, 7100};
    Proxy a;
    Proxy b;
    EXPECT_EQ(a.stop(), OVRA_ERR_IS_NOT_CREATED_);
    EXPECT_FALSE(a.is_connected());
    ASSERT_EQ(a.start(stub), 0);
    EXPECT_TRUE(a.is_started());
    EXPECT_FALSE(a.is_connected());
    // The proxy is not connected yet, so it has no address to report.
    EXPECT_EQ(a.get_address(nullptr, nullptr), OVRA_ERR_OBJECT_IS_NOT_EXIST_);
    EXPECT_EQ(relay().clients().count(stub), 1u);
    EXPECT_EQ(a.start(stub), OVRA_ERR_ALREADY_CREATED_);
    // A second proxy to a stub address already in use is refused and stays stopped.
    EXPECT_EQ(b.start(stub), OVRA_ERR_ALREADY_USED_ADDR_);
    EXPECT_FALSE(b.is_started());
    EXPECT_EQ(a.stop(), 0);
    EXPECT_FALSE(a.is_started());
    EXPECT_EQ(relay().clients().count(stub), 0u);
    // a's stop released the address, so b may now take it.
    EXPECT_EQ(b.start(stub), 0);
    // The relay's refusal of add_client with 111 is passed back unchanged and the proxy stays
    // stopped; the result is reset afterwards so that TearDown and later tests are unaffected.
    relay().set_add_client_result(111);
    EXPECT_EQ(a.start(ovra_addr_t{c_local, 7101}), 111);
    EXPECT_FALSE(a.is_started());
    relay().set_add_client_result(0);
}

TEST_F(Library, SequenceNumbersRunFromOneAndWrap) {
    start_library(1);
    Stub s;
    Proxy p;
    // Objects need not be started to draw numbers; each object draws its own sequence, from 1 up
    // to 65535.
    for (unsigned i = 1; i <= 65535; ++i) {
        ASSERT_EQ(s.impl()->get_msg_num(), static_cast<Msg_num>(i));
        ASSERT_EQ(p.impl()->get_msg_num(), static_cast<Msg_num>(i));
    }
    // After 65535 each counter wraps to 0, which comes out once, and then to 1 again.
    EXPECT_EQ(s.impl()->get_msg_num(), 0);
    EXPECT_EQ(s.impl()->get_msg_num(), 1);
    EXPECT_EQ(p.impl()->get_msg_num(), 0);
    EXPECT_EQ(p.impl()->get_msg_num(), 1);
}

// ---------------------------------------------------------------- dispatch

// With one worker the messages are dispatched in the order they are handed
// in; a last request whose reply is awaited shows that everything before it
// has been handled.
class Dispatch : public Library {
protected:
    void SetUp() override {
        // One worker, so messages are handled strictly in the order they are delivered.
        start_library(1);
        ASSERT_EQ(stub_.start("d", &port_), 0);
        // Taken after the start, so whatever the start sent is not counted as a reply.
        first_ = relay().sent_count();
    }
    void deliver(msg_t type, msg_code_t code, Msg_num num, ovra_addr_t from) {
        relay().deliver(to_stub(port_, from, type, code, num));
    }
    // Hands in a final call to an absent code and waits for its reply; the
    // replies sent before it are returned.
    std::vector<Sent_message> replies_before_marker() {
        // No kind of the stub has code 999, so the marker is always answered, with an error reply
        // to this address.
        const ovra_addr_t marker{c_local, 59999};
        // Numbers from 1001 upward: each marker has a number of its own and is never taken for a
        // duplicate of the previous marker.
        const Msg_num num = ++marker_num_;
        deliver(msg_t::call, 999, num, marker);
        // With one worker, the appearance of the marker's reply means every message delivered
        // before it has been handled.
        EXPECT_TRUE(eventually([&] {
            for (auto& m : sent_since(first_))
                if (m.to == marker && m.envelope.header.num == num) return true;
            return false;
        }));
        // Every marker goes to the same address, so the replies to earlier markers are left out as
        // well.
        std::vector<Sent_message> out;
        for (auto& m : sent_since(first_))
            if (m.to != marker) out.push_back(m);
        return out;
    }
    void TearDown() override {
        // Stopped before finalize, while the library it runs on is still up.
        stub_.stop();
        Library::TearDown();
    }
    Stub stub_;
    port_t port_ = 0;
    std::size_t first_ = 0;
    Msg_num marker_num_ = 1000;
};

struct Request_case {
    msg_t request;
    // Whether the dispatch sends anything back; when it does, reply is the expected type.
    bool answered;
    msg_t reply;
};

TEST_F(Dispatch, UnknownInterfaceCodes) {
    // The Dispatch stub has no interfaces, so code 77 is unknown for every type: connection
    // requests are rejected, signals and calls get error returns, and cancels, shutdowns and data
    // are dropped without an answer.
    const Request_case cases[] = {
        {msg_t::signal, true, msg_t::signal_error_return},
        {msg_t::call, true, msg_t::call_error_return},
        {msg_t::event_connect, true, msg_t::event_reject},
        {msg_t::command_connect, true, msg_t::command_reject},
        {msg_t::information_tcp_connect, true, msg_t::information_tcp_reject},
        {msg_t::information_udp_connect, true, msg_t::information_udp_reject},
        {msg_t::signal_cancel, false, msg_t::null},
        {msg_t::call_cancel, false, msg_t::null},
        {msg_t::event_shutdown, false, msg_t::null},
        {msg_t::command_shutdown, false, msg_t::null},
        {msg_t::command_tcp, false, msg_t::null},
        {msg_t::command_udp, false, msg_t::null},
        {msg_t::information_tcp_shutdown, false, msg_t::null},
        {msg_t::information_udp_shutdown, false, msg_t::null},
        {msg_t::broadcast, false, msg_t::null},
        {msg_t::event, false, msg_t::null},
    };
    Msg_num num = 1;
    std::vector<msg_t> expected;
    for (const auto& c : cases) {
        // One sender with numbers rising from 1, so the duplicate filter lets every message
        // through.
        deliver(c.request, 77, num++, ovra_addr_t{c_local, 5000});
        if (c.answered) expected.push_back(c.reply);
    }
    const auto replies = replies_before_marker();
    // The equal count shows that the unanswered types sent nothing at all.
    ASSERT_EQ(replies.size(), expected.size());
    for (std::size_t i = 0; i < replies.size(); ++i) {
        SCOPED_TRACE(static_cast<int>(expected[i]));
        const Sent_message& m = replies[i];
        // Each error reply goes out through the stub's TCP server side, back to the sender, from
        // the stub's own address.
        EXPECT_EQ(m.via, Sent_via::tcp_server);
        EXPECT_EQ(m.envelope.header.type, expected[i]);
        EXPECT_EQ(m.envelope.header.error, OVRA_ERR_NOT_SUPPORT_CODE_);
        EXPECT_EQ(m.envelope.header.size, 0u);
        EXPECT_EQ(m.envelope.header.code, 77);
        EXPECT_EQ(m.to, (ovra_addr_t{c_local, 5000}));
        EXPECT_EQ(m.envelope.get_dst_addr(), (ovra_addr_t{c_local, 5000}));
        EXPECT_EQ(m.envelope.get_src_addr(), (ovra_addr_t{c_local, port_}));
        // The size is 0, so the 20 bytes sent are the header alone.
        EXPECT_EQ(m.wire.size(), 20u);
    }
}

struct Duplicate_case {
    const char* what;
    port_t second_port;
    msg_t second_type;
    msg_code_t second_code;
    Msg_num num;
    bool message_between;
    std::size_t replies;  // of the pair (the message between not counted)
};

TEST_F(Dispatch, DuplicateFilter) {
    // The first message of each case is always a call of code 77, number num, from port 5000; only
    // the second message varies. Code 77 is unknown, so every message that passes the filter gets
    // an answer and can be counted.
    const Duplicate_case cases[] = {
        {"same sender, number, type and code", 5000, msg_t::call, 77, 9, false, 1},
        {"two proxies of one host with the same number", 5001, msg_t::call, 77, 9, false, 2},
        {"number 0 is never a duplicate", 5000, msg_t::call, 77, 0, false, 2},
        {"another message between", 5000, msg_t::call, 77, 9, true, 2},
        {"another type", 5000, msg_t::signal, 77, 9, false, 2},
        {"another code", 5000, msg_t::call, 78, 9, false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Reset per case, so only this case's replies are counted. The previous case's marker came
        // in between, so this case's first message is not a duplicate of the last one from the
        // previous case, as the "another message between" case shows.
        first_ = relay().sent_count();
        deliver(msg_t::call, 77, c.num, ovra_addr_t{c_local, 5000});
        // From another sender (port 6000), and left out of the count below.
        if (c.message_between) deliver(msg_t::call, 300, 1, ovra_addr_t{c_local, 6000});
        deliver(c.second_type, c.second_code, c.num, ovra_addr_t{c_local, c.second_port});
        std::size_t pair = 0;
        for (auto& m : replies_before_marker())
            if (m.to.port != 6000) ++pair;
        EXPECT_EQ(pair, c.replies);
    }
}

struct Notice_case {
    const char* what;
    std::vector<std::pair<msg_t, msg_code_t>> messages;
    int connects;
    int disconnects;
};

TEST_F(Dispatch, ConnectionNotices) {
    const Notice_case cases[] = {
        {"connect then disconnect",
         {{msg_t::ctrl, c_mccr_tcp_connected_from_client}, {msg_t::ctrl, c_mccr_tcp_disconnected_from_client}},
         1, 1},
        {"a message of an unknown type is no disconnect", {{msg_t::ctrl_ret, 0x8006}, {msg_t::max, 0x8006}}, 0, 0},
        {"a control message without a connection code", {{msg_t::ctrl, 0x1234}}, 0, 0},
        {"no disconnect without its connect", {{msg_t::ctrl, c_mccr_tcp_disconnected_from_client}}, 0, 0},
        {"every connect is told, a disconnect once",
         {{msg_t::ctrl, c_mccr_tcp_connected_from_client},
          {msg_t::ctrl, c_mccr_tcp_connected_from_client},
          {msg_t::ctrl, c_mccr_tcp_disconnected_from_client},
          {msg_t::ctrl, c_mccr_tcp_disconnected_from_client}},
         2, 1},
        // The relay may hand a connection's loss over before its connect.
        {"a loss handed over before its connect: neither is told",
         {{msg_t::ctrl, c_mccr_tcp_disconnected_from_client}, {msg_t::ctrl, c_mccr_tcp_connected_from_client}},
         0, 0},
        {"and the next connection from that address is told",
         {{msg_t::ctrl, c_mccr_tcp_disconnected_from_client},
          {msg_t::ctrl, c_mccr_tcp_connected_from_client},
          {msg_t::ctrl, c_mccr_tcp_connected_from_client},
          {msg_t::ctrl, c_mccr_tcp_disconnected_from_client}},
         1, 1},
    };
    // Each case uses a fresh proxy port, so connection state left by one case cannot affect the
    // next.
    port_t proxy_port = 20000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        stub_.connects = 0;
        stub_.disconnects = 0;
        const ovra_addr_t from{c_local, proxy_port++};
        // Notices go with number 0, which the duplicate filter never drops, so two identical
        // notices in a row both reach the dispatch.
        for (auto& m : c.messages) deliver(m.first, m.second, 0, from);
        // Only waits for the notices to be handled; the replies themselves are not needed.
        replies_before_marker();
        EXPECT_EQ(stub_.connects.load(), c.connects);
        EXPECT_EQ(stub_.disconnects.load(), c.disconnects);
    }
}

// ---------------------------------------------------------------- serial

// Calls of code `c` record how many of them run at once.
class Call_part : public ovra_object_call {
public:
    // An integrated call interface whose reply holds at most 4 bytes.
    Call_part(msg_code_t c, std::function<void(msg_code_t)> fn)
        : ovra_object_call(c, 4), code_(c), fn_(std::move(fn)) {}
    // An attached call interface: it joins the existing stub o instead of being a stub itself.
    Call_part(msg_code_t c, const ovra_object& o, std::function<void(msg_code_t)> fn)
        : ovra_object(o), ovra_object_call(c, 4, o), code_(c), fn_(std::move(fn)) {}
    ~Call_part() override = default;

private:
    ovra_err_t on_call(ovra_addr_t, const void*, pksize_t, void*, pksize_t*, double, double) override {
        fn_(code_);
        return 0;
    }
    msg_code_t code_;
    std::function<void(msg_code_t)> fn_;
};

// Two call interfaces of one stub: code 1 integrated, code 2 attached.
class Two_calls : public virtual ovra_object, public Call_part {
public:
    // ovra_object is a virtual base, so Two_calls, as the most derived class, builds the one stub
    // object. Call_part(1) is integrated into that object and second_ attaches code 2 to *this.
    explicit Two_calls(std::function<void(msg_code_t)> fn) : Call_part(1, fn), second_(2, *this, fn) {}
    ~Two_calls() override = default;

private:
    Call_part second_;
};

TEST_F(Library, DefaultSerialProcessing) {
    // Four workers, so calls that are allowed to run in parallel do.
    start_library(4);
    std::mutex m;
    std::condition_variable cv;
    // Indexed by code (1 or 2); index 0 is never used. inside counts the calls of a code running
    // now, and most holds the largest value inside reached.
    int inside[3] = {0, 0, 0};
    int most[3] = {0, 0, 0};
    bool both_seen = false;
    bool entered[3] = {false, false, false};
    std::atomic<int> done{0};
    bool overlap_phase = false;
    // Runs in every call. most is updated under the lock before any waiting, so a second call of
    // the same code that enters meanwhile is seen.
    auto fn = [&](msg_code_t c) {
        std::unique_lock<std::mutex> l(m);
        ++inside[c];
        most[c] = std::max(most[c], inside[c]);
        cv.notify_all();
        if (overlap_phase) {
            // Each interface waits until the other has entered too, which
            // happens while it is still inside only when they run in parallel.
            entered[c] = true;
            if (inside[1] > 0 && inside[2] > 0) both_seen = true;
            cv.wait_for(l, std::chrono::seconds(20), [&] { return entered[1] && entered[2]; });
        } else {
            // A second call of the same code would enter meanwhile if the
            // interface were not serial.
            cv.wait_for(l, std::chrono::milliseconds(100), [&] { return inside[c] > 1; });
        }
        --inside[c];
        ++done;
    };
    Two_calls stub(fn);
    port_t port = 0;
    ASSERT_EQ(stub.start("serial", &port), 0);

    const msg_addr_t call1{port, 1, OVRA_TRANSACTION_CALL_};
    const msg_addr_t call2{port, 2, OVRA_TRANSACTION_CALL_};
    // By default each call code has a serial queue of its own, so the two codes do not wait for
    // each other.
    EXPECT_EQ(gp_processor->serial_queue_ref(call1), 1);
    EXPECT_EQ(gp_processor->serial_queue_ref(call2), 1);
    EXPECT_FALSE(gp_processor->share_serial_queue(call1, call2));
    // The stub's connect and disconnect notices share one queue, so they are handled in order.
    const msg_addr_t n5{port, c_mccr_tcp_connected_from_client, OVRA_TRANSACTION_OBJECT_};
    const msg_addr_t n6{port, c_mccr_tcp_disconnected_from_client, OVRA_TRANSACTION_OBJECT_};
    EXPECT_TRUE(gp_processor->share_serial_queue(n5, n6));

    // Four calls of code 1 from four senders (ports 5001 to 5004), so none of them is dropped as a
    // duplicate; a serial interface runs them one at a time, each waiting its 100 ms alone.
    for (Msg_num i = 1; i <= 4; ++i)
        relay().deliver(to_stub(port, ovra_addr_t{c_local, static_cast<port_t>(5000 + i)}, msg_t::call, 1, i));
    ASSERT_TRUE(eventually([&] { return done.load() == 4; }));
    {
        std::lock_guard<std::mutex> l(m);
        EXPECT_EQ(most[1], 1);
        // Switched under the lock, after all four first-phase calls have ended.
        overlap_phase = true;
    }
    // One call of each code. both_seen becomes true only if the second call enters while the first
    // is still waiting for it.
    relay().deliver(to_stub(port, ovra_addr_t{c_local, 5100}, msg_t::call, 1, 10));
    relay().deliver(to_stub(port, ovra_addr_t{c_local, 5101}, msg_t::call, 2, 11));
    ASSERT_TRUE(eventually([&] { return done.load() == 6; }));
    {
        std::lock_guard<std::mutex> l(m);
        EXPECT_TRUE(both_seen);
    }
    // Stopping releases every serial queue the stub held, the notice queue included.
    ASSERT_EQ(stub.stop(), 0);
    EXPECT_EQ(gp_processor->serial_queue_ref(call1), 0);
    EXPECT_EQ(gp_processor->serial_queue_ref(n5), 0);
    EXPECT_EQ(gp_processor->serial_queue_count(), 0u);
}

TEST_F(Library, KindAttachedAfterTheStartIsParallelUntilRestart) {
    start_library(1);
    Stub stub;
    port_t port = 0;
    ASSERT_EQ(stub.start("late", &port), 0);
    // Attached after the start: the running stub's serial settings are already made, so the event
    // gets no queue and runs in parallel.
    ovra_object_event late(9, stub);
    const msg_addr_t a{port, 9, OVRA_TRANSACTION_EVENT_};
    EXPECT_EQ(gp_processor->serial_queue_ref(a), 0);
    ASSERT_EQ(stub.stop(), 0);
    ASSERT_EQ(stub.start("late", &port), 0);
    // The restart sets up the serial queues again, and they now include the late event.
    EXPECT_EQ(gp_processor->serial_queue_ref(a), 1);
}

TEST_F(Library, ProxyStopLeavesALocalStubsSerialSettings) {
    start_library(1);
    Two_calls stub([](msg_code_t) {});
    port_t port = 0;
    ASSERT_EQ(stub.start("local", &port), 0);
    const msg_addr_t call1{port, 1, OVRA_TRANSACTION_CALL_};
    // Counted once the stub is up; the proxy's start and stop on the stub's own address must leave
    // this count and the stub's queues as they were.
    const std::size_t queues = gp_processor->serial_queue_count();
    Proxy proxy;
    ovra_proxy_object_event ev(1, proxy);
    ASSERT_EQ(proxy.start(ovra_addr_t{c_local, port}), 0);
    ASSERT_EQ(proxy.stop(), 0);
    EXPECT_EQ(gp_processor->serial_queue_ref(call1), 1);
    EXPECT_EQ(gp_processor->serial_queue_count(), queues);
}

// ---------------------------------------------------------------- stopping

TEST_F(Library, StubStopInsideItsCallback) {
    start_library(2);
    Stub stub;
    port_t port = 0;
    ASSERT_EQ(stub.start("self", &port), 0);
    std::atomic<bool> checked{false};
    // Runs on a worker. The stop inside the callback returns 0 and the stub reports itself stopped
    // at once, but the relay keeps its server until this message is done.
    stub.connect_fn = [&](ovra_addr_t) {
        EXPECT_EQ(stub.stop(), 0);
        EXPECT_FALSE(stub.is_started());
        // Still registered until this message is done.
        EXPECT_EQ(relay().servers().count(port), 1u);
        EXPECT_EQ(stub.stop(), OVRA_ERR_IS_NOT_CREATED_);
        checked = true;
    };
    // A connect notice from port 5000 with number 0 makes the dispatch call on_connect, which runs
    // connect_fn.
    relay().deliver(to_stub(port, ovra_addr_t{c_local, 5000}, msg_t::ctrl, c_mccr_tcp_connected_from_client, 0));
    ASSERT_TRUE(eventually([&] { return checked.load(); }));
    // Once the callback returns, the deferred stop takes the server away and empties the registry.
    EXPECT_TRUE(eventually([&] { return relay().servers().count(port) == 0; }));
    EXPECT_TRUE(gp_processor->snapshot_local_stubes().empty());
    EXPECT_FALSE(stub.is_started());
}

TEST_F(Library, StubStopThenStartInsideItsCallbackKeepsTheNewRegistration) {
    start_library(2);
    Stub stub;
    port_t port = 0;
    ASSERT_EQ(stub.start("again", &port), 0);
    std::atomic<bool> checked{false};
    stub.connect_fn = [&](ovra_addr_t) {
        // Only the first connect stops and restarts the stub.
        if (checked) return;
        EXPECT_EQ(stub.stop(), 0);
        // The stub's old port, so the restart asks for the same port.
        port_t p = port;
        EXPECT_EQ(stub.start("again", &p), 0);
        EXPECT_EQ(p, port);
        checked = true;
    };
    relay().deliver(to_stub(port, ovra_addr_t{c_local, 5000}, msg_t::ctrl, c_mccr_tcp_connected_from_client, 0));
    ASSERT_TRUE(eventually([&] { return checked.load(); }));
    // A later message is dispatched to the stub again: the deferred stop did
    // not tear the new registration down.
    const std::size_t first = relay().sent_count();
    // This stub has no interface for code 1; the NOT_SUPPORT_CODE reply shows that the dispatch
    // reached the restarted stub.
    relay().deliver(to_stub(port, ovra_addr_t{c_local, 5001}, msg_t::call, 1, 1));
    ASSERT_TRUE(relay().wait_sent(first + 1, 20));
    EXPECT_EQ(relay().sent().back().envelope.header.error, OVRA_ERR_NOT_SUPPORT_CODE_);
    EXPECT_TRUE(stub.is_started());
    EXPECT_EQ(relay().servers().count(port), 1u);
    EXPECT_EQ(gp_processor->snapshot_local_stubes().at("again"), port);
}

// Many rounds: the worker that carries the deferred stop out, and the thread
// that destroys the stub, race each time.
TEST_F(Library, StubDestroyedRightAfterADeferredStop) {
    start_library(2);
    for (int round = 0; round < 2000; ++round) {
        auto stub = std::make_unique<Stub>();
        port_t port = 0;
        ASSERT_EQ(stub->start(nullptr, &port), 0);
        Latch stopped;
        Stub* raw = stub.get();
        // raw is captured by value, so the callback never touches the unique_ptr that the test
        // thread resets.
        stub->connect_fn = [&stopped, raw](ovra_addr_t) {
            EXPECT_EQ(raw->stop(), 0);
            stopped.open();
        };
        relay().deliver(to_stub(port, ovra_addr_t{c_local, 5000}, msg_t::ctrl, c_mccr_tcp_connected_from_client, 0));
        // The stop has been asked for; the worker may still be inside the dispatch of this
        // message.
        ASSERT_TRUE(stopped.wait());
        stub.reset();  // while the worker may still be finishing the message
        // However the race went, the server is gone in each round.
        EXPECT_TRUE(eventually([&] { return relay().servers().count(port) == 0; }));
    }
    EXPECT_TRUE(gp_processor->snapshot_local_stubes().empty());
}

// Whoever stops or destroys the stub from another thread waits for a
// callback still running, also when that callback has already stopped the
// stub itself (a deferred stop): the application's members must outlive it.
TEST_F(Library, StopAndDestructionWaitForARunningCallback) {
    start_library(2);
    struct Case {
        const char* name;
        // Whether the other thread destroys the stub instead of stopping it.
        bool destroy;
        // Makes the callback stop the stub itself before it blocks.
        bool stopped_inside_first;
    };
    const Case cases[] = {
        {"stop", false, false},
        {"destruction", true, false},
        {"stop after a deferred stop", false, true},
        {"destruction after a deferred stop", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto stub = std::make_unique<Stub>();
        port_t port = 0;
        ASSERT_EQ(stub->start(nullptr, &port), 0);
        Latch entered;
        Latch release;
        std::atomic<bool> callback_done{false};
        Stub* raw = stub.get();
        // Runs on a worker and blocks until release opens; callback_done is set only as the
        // callback returns.
        stub->connect_fn = [&, raw](ovra_addr_t) {
            if (c.stopped_inside_first) {
                EXPECT_EQ(raw->stop(), 0);
            }
            entered.open();
            release.wait();
            callback_done = true;
        };
        relay().deliver(to_stub(port, ovra_addr_t{c_local, 5000}, msg_t::ctrl, c_mccr_tcp_connected_from_client, 0));
        ASSERT_TRUE(entered.wait());
        // Runs on another thread. After a stop inside the callback, this stop reports
        // IS_NOT_CREATED yet still waits; callback_done, read after the stop or destruction
        // returns, is true only if it waited.
        auto ended = std::async(std::launch::async, [&] {
            if (c.destroy)
                stub.reset();
            else
                EXPECT_EQ(stub->stop(), c.stopped_inside_first ? OVRA_ERR_IS_NOT_CREATED_ : 0);
            return callback_done.load();
        });
        // It cannot end while the callback runs.
        EXPECT_EQ(ended.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
        release.open();
        // The stop or destruction returned only after the callback had finished.
        EXPECT_TRUE(ended.get());
        EXPECT_TRUE(relay().servers().count(port) == 0);
    }
}

// A stop asked for inside a callback takes effect after that callback's
// message, however many messages of the stub keep coming: none of them
// reaches the application, each request is answered as one for a stub that
// is not there, and the stub leaves the registry while the load goes on.
TEST_F(Library, DeferredStopTakesEffectAfterTheCurrentMessageUnderLoad) {
    start_library(4);
    class Stopping_call : public ovra_object_call {
    public:
        // An integrated call interface of code 1; the class is its own stub.
        Stopping_call() : ovra_object_call(1, 4) {}
        ~Stopping_call() override { stop(); }
        Latch entered;
        Latch release;
        std::atomic<int> calls{0};

    private:
        // Only the first call stops the stub and then holds its worker until release opens. A
        // later call reaching here would just return, so calls counts how many calls reached the
        // application.
        ovra_err_t on_call(ovra_addr_t, const void*, pksize_t, void*, pksize_t*, double, double) override {
            if (++calls == 1) {
                EXPECT_EQ(stop(), 0);
                entered.open();
                release.wait();
            }
            return 0;
        }
    } stub;
    port_t port = 0;
    ASSERT_EQ(stub.start(nullptr, &port), 0);
    const std::size_t first = relay().sent_count();
    Msg_num n = 1;
    // Every call comes from port 5000, with the next number.
    auto call = [&] {
        // The pipe refuses while it is full: the load waits, as a relay would.
        while (relay().deliver(to_stub(port, ovra_addr_t{c_local, 5000}, msg_t::call, 1, n)) != 0)
            std::this_thread::yield();
        // n advances only once the relay has taken the call, so n - 1 is the number of calls
        // delivered.
        ++n;
    };
    call();
    ASSERT_TRUE(stub.entered.wait());
    // Calls queue up behind the running one (the interface is serial).
    for (int i = 0; i < 40; ++i) call();
    // The first callback ends now, and the deferred stop may run while calls keep coming.
    stub.release.open();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (relay().servers().count(port) != 0 && std::chrono::steady_clock::now() < end) call();
    EXPECT_EQ(relay().servers().count(port), 0u) << "the stop waited for the load to end";
    const std::size_t calls_made = static_cast<std::size_t>(n - 1);
    // Each delivered call is answered exactly once.
    ASSERT_TRUE(relay().wait_sent(first + calls_made, 20));
    // Only the first call reached on_call.
    EXPECT_EQ(stub.calls.load(), 1);
    const auto replies = sent_since(first);
    ASSERT_EQ(replies.size(), calls_made);
    int ok = 0;
    for (const Sent_message& m : replies) {
        if (m.envelope.header.type == msg_t::call_return) {
            ++ok;
            // The one successful reply is the first call's, number 1.
            EXPECT_EQ(m.envelope.header.num, 1);
        } else if (m.envelope.header.error == OVRA_ERR_BUSY_) {
            // Came while the serial queue held one sender's share: refused
            // as a full pipe refuses.
        } else {
            // The remaining calls came after the stop and are answered as calls to a stub that
            // does not exist.
            EXPECT_EQ(m.envelope.header.error, OVRA_ERR_OBJECT_IS_NOT_EXIST_);
        }
    }
    EXPECT_EQ(ok, 1);
}

// Only the worker whose callback stopped the stub carries the stop out, when
// that callback's message is done: another message of the stub that ends
// first (on another interface) is refused and leaves the stop alone.
TEST_F(Library, DeferredStopIsCarriedOutByTheDispatchThatAskedForIt) {
    start_library(2);
    Stub stub;
    port_t port = 0;
    Latch entered;
    Latch release;
    class Other_call : public ovra_object_call {
    public:
        // An attached call interface of code 2, with a reply size of 0.
        explicit Other_call(const ovra_object& o) : ovra_object(o), ovra_object_call(2, 0, o) {}
        std::atomic<int> calls{0};

    private:
        ovra_err_t on_call(ovra_addr_t, const void*, pksize_t, void*, pksize_t*, double, double) override {
            ++calls;
            return 0;
        }
    };
    Other_call other(stub);
    ASSERT_EQ(stub.start(nullptr, &port), 0);
    // The connect callback defers the stop and then holds its worker.
    stub.connect_fn = [&](ovra_addr_t) {
        EXPECT_EQ(stub.stop(), 0);
        entered.open();
        release.wait();
    };
    relay().deliver(to_stub(port, ovra_addr_t{c_local, 5000}, msg_t::ctrl, c_mccr_tcp_connected_from_client, 0));
    ASSERT_TRUE(entered.wait());
    const std::size_t first = relay().sent_count();
    // Handled by the second worker while the first worker still holds its callback.
    relay().deliver(to_stub(port, ovra_addr_t{c_local, 5001}, msg_t::call, 2, 1));
    ASSERT_TRUE(relay().wait_sent(first + 1, 20));
    // The stub is already stopped, so the call is refused without entering on_call.
    EXPECT_EQ(relay().sent().back().envelope.header.error, OVRA_ERR_OBJECT_IS_NOT_EXIST_);
    EXPECT_EQ(other.calls.load(), 0);
    // The refused message ended first, but it did not carry the stop out.
    EXPECT_EQ(relay().servers().count(port), 1u) << "carried out before its callback ended";
    release.open();
    // The stop is carried out once the deferring callback has returned.
    EXPECT_TRUE(eventually([&] { return relay().servers().count(port) == 0; }));
    EXPECT_FALSE(stub.is_started());
}

// Destroying a kind inside a callback waits only for callbacks of that kind:
// two callbacks of one stub that each destroy another, idle, kind both end.
TEST_F(Library, TwoCallbacksEachRemovingAnotherIdleKind) {
    start_library(4);
    Stub stub;
    port_t port = 0;
    class Removing_call : public ovra_object_call {
    public:
        // Attached call kinds with a reply size of 0; fn runs inside on_call.
        Removing_call(msg_code_t c, const ovra_object& o) : ovra_object(o), ovra_object_call(c, 0, o) {}
        ~Removing_call() override = default;
        std::function<void()> fn;

    private:
        ovra_err_t on_call(ovra_addr_t, const void*, pksize_t, void*, pksize_t*, double, double) override {
            if (fn) fn();
            return 0;
        }
    };
    // Codes 1 and 2 do the removing; codes 3 and 4 are never called.
    auto a = std::make_unique<Removing_call>(1, stub);
    auto b = std::make_unique<Removing_call>(2, stub);
    auto idle_a = std::make_unique<Removing_call>(3, stub);
    auto idle_b = std::make_unique<Removing_call>(4, stub);
    ASSERT_EQ(stub.start(nullptr, &port), 0);
    // Both callbacks run before either removes its kind.
    std::mutex m;
    std::condition_variable cv;
    int inside = 0;
    // A meeting point for the two callbacks: each waits, for up to 20 s, until both are inside, so
    // each removes its idle kind while the other is still running. If removal waited for every
    // callback of the stub, each would wait for the other.
    auto meet = [&] {
        std::unique_lock<std::mutex> l(m);
        ++inside;
        cv.notify_all();
        cv.wait_for(l, std::chrono::seconds(20), [&] { return inside == 2; });
    };
    a->fn = [&] {
        meet();
        idle_a.reset();
    };
    b->fn = [&] {
        meet();
        idle_b.reset();
    };
    const std::size_t first = relay().sent_count();
    // One number per call, so the second call is not a duplicate; both come from port 5000.
    relay().deliver(to_stub(port, ovra_addr_t{c_local, 5000}, msg_t::call, 1, 1));
    relay().deliver(to_stub(port, ovra_addr_t{c_local, 5000}, msg_t::call, 2, 2));
    ASSERT_TRUE(relay().wait_sent(first + 2, 20)) << "the callbacks wait for each other";
    // Both calls completed normally, neither refused.
    for (const Sent_message& msg : sent_since(first)) EXPECT_EQ(msg.envelope.header.type, msg_t::call_return);
    EXPECT_FALSE(stub.is_started());  // destroying an attached kind stops its stub
    EXPECT_TRUE(eventually([&] { return relay().servers().count(port) == 0; }));
}

TEST_F(Library, ProxyStopInsideItsCallback) {
    start_library(2);
    const ovra_addr_t stub{c_local, 7200};
    Proxy proxy;
    ASSERT_EQ(proxy.start(stub), 0);
    std::atomic<bool> checked{false};
    // A stop inside the proxy's connect callback. The proxy reports stopped and not connected at
    // once, while the relay keeps the client until the notice is handled.
    proxy.connect_fn = [&] {
        EXPECT_EQ(proxy.stop(), 0);
        EXPECT_FALSE(proxy.is_started());
        EXPECT_FALSE(proxy.is_connected());
        EXPECT_EQ(relay().clients().count(stub), 1u);
        checked = true;
    };
    // A connect notice from the stub through gate 6000.
    relay().deliver(notice(c_mccr_tcp_connected_to_server, stub, 6000));
    ASSERT_TRUE(eventually([&] { return checked.load(); }));
    EXPECT_TRUE(eventually([&] { return relay().clients().count(stub) == 0; }));
    EXPECT_FALSE(proxy.is_connected());
    // A stop logs no disconnect: the only callback was the connect.
    EXPECT_EQ(proxy.log(), std::vector<std::string>{"connect"});
}

// ---------------------------------------------------------------- proxy notices

// The proxy's notices, handed to its dispatch directly (no workers run), so
// that the order of handling is the test's. The relay's view of the
// connection is set by delivering the notice to the test relay (which records
// it as a real relay does before handing it on).
class Proxy_notices : public Library {
protected:
    void SetUp() override {
        // No workers. Delivered messages are recorded by the relay but never dispatched, so handle
        // decides when, and in what order, the proxy sees each notice.
        start_library(0);
        ASSERT_EQ(proxy_.start(stub_), 0);
    }
    // Records the notice in the relay's view of the connection without the proxy seeing it.
    void relay_sees(msg_code_t code, port_t gate) { relay().deliver(notice(code, stub_, gate)); }
    // Calls the proxy's dispatch on this thread while holding the processor's mutex_01 through a
    // Dispatch_lock, as a worker does, then frees the token itself.
    void handle(msg_code_t code, port_t gate, ovra_addr_t from) {
        Token t = notice(code, from, gate);
        {
            Dispatch_lock read(Ovra_processor::mutex_01);
            proxy_.impl()->adapter_proxy(t, read);
        }
        t.free();
    }
    void handle(msg_code_t code, port_t gate) { handle(code, gate, stub_); }
    // The proxy's own address carries the gate port of its live connection; its peer is the stub.
    port_t gate() {
        ovra_addr_t p{}, s{};
        EXPECT_EQ(proxy_.get_address(&p, &s), 0);
        EXPECT_EQ(s, stub_);
        EXPECT_EQ(p.ip, c_local);
        return p.port;
    }
    void TearDown() override {
        proxy_.stop();
        Library::TearDown();
    }
    const ovra_addr_t stub_{c_local, 7300};
    Proxy proxy_;
};

TEST_F(Proxy_notices, ConnectAndLoss) {
    // The relay's view comes first, then the proxy's handling, as a worker would do it.
    relay_sees(c_mccr_tcp_connected_to_server, 6100);
    handle(c_mccr_tcp_connected_to_server, 6100);
    EXPECT_TRUE(proxy_.is_connected());
    EXPECT_EQ(gate(), 6100);
    handle(c_mccr_tcp_connected_to_server, 6100);  // told already
    relay_sees(c_mccr_tcp_disconnected_from_server, 6100);
    handle(c_mccr_tcp_disconnected_from_server, 6100);
    EXPECT_FALSE(proxy_.is_connected());
    // After the loss there is no connection address to report.
    EXPECT_EQ(proxy_.get_address(nullptr, nullptr), OVRA_ERR_OBJECT_IS_NOT_EXIST_);
    handle(c_mccr_tcp_disconnected_from_server, 6100);  // not live
    EXPECT_EQ(proxy_.log(), (std::vector<std::string>{"connect", "disconnect"}));
}

TEST_F(Proxy_notices, ConnectHandledAfterItsLossIsStale) {
    relay_sees(c_mccr_tcp_connected_to_server, 6200);
    relay_sees(c_mccr_tcp_disconnected_from_server, 6200);
    // The loss reached a worker first and found the proxy not connected.
    handle(c_mccr_tcp_disconnected_from_server, 6200);
    // The relay has the loss of 6200 on record, so this connect is stale and calls back nothing.
    handle(c_mccr_tcp_connected_to_server, 6200);
    EXPECT_FALSE(proxy_.is_connected());
    EXPECT_TRUE(proxy_.log().empty());
}

TEST_F(Proxy_notices, ALostLossNoticeIsMadeUpBeforeTheNextConnect) {
    relay_sees(c_mccr_tcp_connected_to_server, 6300);
    handle(c_mccr_tcp_connected_to_server, 6300);
    // The loss of 6300 never reached the proxy; the next connection is up.
    relay_sees(c_mccr_tcp_disconnected_from_server, 6300);
    relay_sees(c_mccr_tcp_connected_to_server, 6301);
    // The relay already recorded the loss of 6300, so handling the connect of 6301 first reports
    // the missed disconnect and then the connect.
    handle(c_mccr_tcp_connected_to_server, 6301);
    EXPECT_TRUE(proxy_.is_connected());
    EXPECT_EQ(gate(), 6301);
    // The late loss of the old connection changes nothing.
    handle(c_mccr_tcp_disconnected_from_server, 6300);
    EXPECT_TRUE(proxy_.is_connected());
    EXPECT_EQ(proxy_.log(), (std::vector<std::string>{"connect", "disconnect", "connect"}));
}

TEST_F(Proxy_notices, OnlyControlMessagesWithAConnectionCodeAreNotices) {
    relay_sees(c_mccr_tcp_connected_to_server, 6150);
    handle(c_mccr_tcp_connected_to_server, 6150);
    ASSERT_TRUE(proxy_.is_connected());
    // Nothing handled below may send a message.
    const std::size_t sent = relay().sent_count();
    // Hands one message from the stub to the proxy's dispatch, as a worker does.
    auto dispatch = [&](msg_t type, msg_code_t code, Msg_num num) {
        Message_spec m;
        m.type = type;
        m.code = code;
        m.num = num;
        m.src = stub_;
        m.dst = ovra_addr_t{c_local, 6150};
        Token t = test::make_message(m);
        {
            Dispatch_lock read(Ovra_processor::mutex_01);
            proxy_.impl()->adapter_proxy(t, read);
        }
        t.free();
    };
    // Messages a proxy does not handle, each carrying the loss code.
    for (msg_t type : {msg_t::ctrl_ret, msg_t::call, msg_t::signal_cancel, msg_t::max}) {
        SCOPED_TRACE(static_cast<int>(type));
        // Each of these types carries the loss code but is not a control message, so the proxy
        // stays connected.
        dispatch(type, c_mccr_tcp_disconnected_from_server, 3);
        EXPECT_TRUE(proxy_.is_connected());
    }
    // A control message with another code, and data for codes the proxy
    // does not have: dropped without an answer.
    handle(0x1234, 6150);
    for (msg_t type : {msg_t::event, msg_t::event_disconnect, msg_t::broadcast, msg_t::information_tcp,
                       msg_t::command_disconnect}) {
        dispatch(type, 99, 1);
    }
    EXPECT_TRUE(proxy_.is_connected());
    // None of the dropped messages was answered.
    EXPECT_EQ(relay().sent_count(), sent);
    EXPECT_EQ(proxy_.log(), std::vector<std::string>{"connect"});
}

TEST_F(Proxy_notices, NoticesOfAnotherStubOrAfterAStopAreIgnored) {
    relay_sees(c_mccr_tcp_connected_to_server, 6400);
    // The notice names 7301 as its source rather than the proxy's stub 7300, so it is ignored.
    handle(c_mccr_tcp_connected_to_server, 6400, ovra_addr_t{c_local, 7301});
    EXPECT_FALSE(proxy_.is_connected());
    ASSERT_EQ(proxy_.stop(), 0);
    // A stopped proxy ignores even a notice from its own stub.
    handle(c_mccr_tcp_connected_to_server, 6400);
    EXPECT_FALSE(proxy_.is_connected());
    EXPECT_TRUE(proxy_.log().empty());
}

TEST_F(Proxy_notices, AddressReadsWhileNoticesChangeIt) {
    std::atomic<bool> stop{false};
    // Reads the address while notices change it. A successful read always shows the stub and a
    // gate from the range used below.
    std::thread reader([&] {
        while (!stop) {
            ovra_addr_t p{}, s{};
            if (proxy_.get_address(&p, &s) == 0) {
                EXPECT_EQ(s, stub_);
                EXPECT_GE(p.port, 6500);
            }
            proxy_.is_connected();
        }
    });
    // 100 gates, 6500 to 6599, each connected and then lost: 200 callbacks in all.
    for (port_t g = 6500; g < 6600; ++g) {
        relay_sees(c_mccr_tcp_connected_to_server, g);
        handle(c_mccr_tcp_connected_to_server, g);
        relay_sees(c_mccr_tcp_disconnected_from_server, g);
        handle(c_mccr_tcp_disconnected_from_server, g);
    }
    stop = true;
    reader.join();
    EXPECT_EQ(proxy_.log().size(), 200u);
}

// Notices handed to eight workers in quick succession: whatever order the
// workers take them in, the proxy's callbacks alternate (never a disconnect
// before its connect, never two connects in a row), and the proxy ends in
// the state of the relay's last notice.
//
// A worker's turn ends before its notice reaches the proxy, so a message
// routed later says nothing about the notices: the test waits for the
// proxy's own state instead. Once the proxy is connected on the last
// connection named, every notice still on its way is stale and calls back
// nothing.
TEST_F(Library, ProxyNoticesOnManyWorkers) {
    // Eight workers, so the notices may be handled out of order.
    start_library(8);
    const ovra_addr_t stub{c_local, 7600};
    for (bool end_connected : {false, true}) {
        SCOPED_TRACE(end_connected ? "ends connected" : "ends lost");
        Proxy proxy;
        ASSERT_EQ(proxy.start(stub), 0);
        port_t g = 8000;
        // 60 connect and loss pairs on gates 8000 to 8059; the loop leaves g at 8060, whose
        // connect is delivered last.
        for (int i = 0; i < 60; ++i, ++g) {
            relay().deliver(notice(c_mccr_tcp_connected_to_server, stub, g));
            relay().deliver(notice(c_mccr_tcp_disconnected_from_server, stub, g));
        }
        relay().deliver(notice(c_mccr_tcp_connected_to_server, stub, g));
        // Waits for the proxy itself to be connected through gate 8060.
        EXPECT_TRUE(eventually([&] {
            ovra_addr_t self{};
            ovra_addr_t peer{};
            return proxy.is_connected() && proxy.get_address(&self, &peer) == 0 && self.port == g;
        }));
        if (!end_connected) {
            // Losing the last connection as well leaves the proxy disconnected.
            relay().deliver(notice(c_mccr_tcp_disconnected_from_server, stub, g));
            EXPECT_TRUE(eventually([&] { return !proxy.is_connected(); }));
        }
        // A callback under way when the proxy stops ends before stop returns.
        ASSERT_EQ(proxy.stop(), 0);
        const auto log = proxy.log();
        // Even positions hold connects and odd positions disconnects.
        for (std::size_t i = 0; i < log.size(); ++i) EXPECT_EQ(log[i], i % 2 == 0 ? "connect" : "disconnect") << i;
        if (end_connected) {
            ASSERT_FALSE(log.empty());
            EXPECT_EQ(log.back(), "connect");
        } else {
            // Ending lost, every connect has its disconnect, so the count is even.
            EXPECT_EQ(log.size() % 2, 0u);
        }
    }
}

// ---------------------------------------------------------------- kind classes

template <class Kind, msg_code_t C>
struct Stub_part : Kind {
    // A kind built by its integrated constructor from its code alone, so the class that uses it is
    // the stub itself.
    Stub_part() : Kind(C) {}
};
template <msg_code_t C>
struct Stub_call_part : ovra_object_call {
    // Calls need a reply size as well, here 4 bytes.
    Stub_call_part() : ovra_object_call(C, 4) {}
};

// All twelve parts share the one virtual ovra_object, so they register in a single stub object,
// two codes per kind.
class Twelve_stub : public virtual ovra_object,
                    public Stub_call_part<1>,
                    public Stub_call_part<2>,
                    public Stub_part<ovra_object_signal, 1>,
                    public Stub_part<ovra_object_signal, 2>,
                    public Stub_part<ovra_object_event, 1>,
                    public Stub_part<ovra_object_event, 2>,
                    public Stub_part<ovra_object_command, 1>,
                    public Stub_part<ovra_object_command, 2>,
                    public Stub_part<ovra_object_information, 1>,
                    public Stub_part<ovra_object_information, 2>,
                    public Stub_part<ovra_object_broadcast, 1>,
                    public Stub_part<ovra_object_broadcast, 2> {
public:
    _ovra_object* impl() { return _op; }
};

template <class Kind, msg_code_t C>
struct Proxy_part : Kind {
    Proxy_part() : Kind(C) {}
};

// Likewise for a proxy: twelve parts share one virtual ovra_proxy_object.
class Twelve_proxy : public virtual ovra_proxy_object,
                     public Proxy_part<ovra_proxy_object_call, 1>,
                     public Proxy_part<ovra_proxy_object_call, 2>,
                     public Proxy_part<ovra_proxy_object_signal, 1>,
                     public Proxy_part<ovra_proxy_object_signal, 2>,
                     public Proxy_part<ovra_proxy_object_event, 1>,
                     public Proxy_part<ovra_proxy_object_event, 2>,
                     public Proxy_part<ovra_proxy_object_command, 1>,
                     public Proxy_part<ovra_proxy_object_command, 2>,
                     public Proxy_part<ovra_proxy_object_information, 1>,
                     public Proxy_part<ovra_proxy_object_information, 2>,
                     public Proxy_part<ovra_proxy_object_broadcast, 1>,
                     public Proxy_part<ovra_proxy_object_broadcast, 2> {
public:
    _ovra_proxy_object* impl() { return _pp; }
};

TEST_F(Library, IntegratedKindsShareOneObject) {
    start_library(1);
    const std::vector<msg_code_t> both{1, 2};
    {
        Twelve_stub s;
        _ovra_object* o = s.impl();
        // The internal object's back pointer is the single shared ovra_object base.
        EXPECT_EQ(o->op, static_cast<ovra_object*>(&s));
        // codes() lists 1 and then 2 for each kind.
        EXPECT_EQ(o->calls.codes(), both);
        EXPECT_EQ(o->signals.codes(), both);
        EXPECT_EQ(o->events.codes(), both);
        EXPECT_EQ(o->commands.codes(), both);
        EXPECT_EQ(o->informations.codes(), both);
        EXPECT_EQ(o->broadcasts.codes(), both);
        port_t port = 0;
        ASSERT_EQ(s.start("twelve", &port), 0);
        // At the start, every kind but broadcast gets a serial queue for each of its codes;
        // broadcast gets none.
        for (msg_code_t c : both)
            for (transaction_t t : {OVRA_TRANSACTION_CALL_, OVRA_TRANSACTION_SIGNAL_, OVRA_TRANSACTION_EVENT_,
                                    OVRA_TRANSACTION_COMMAND_, OVRA_TRANSACTION_INFORMATION_})
                EXPECT_EQ(gp_processor->serial_queue_ref(msg_addr_t{port, c, t}), 1);
        EXPECT_EQ(gp_processor->serial_queue_ref(msg_addr_t{port, 1, OVRA_TRANSACTION_BROADCAST_}), 0);
    }
    // Destroying the started stub unregisters its server and releases all of its queues.
    EXPECT_TRUE(relay().servers().empty());
    EXPECT_EQ(gp_processor->serial_queue_count(), 0u);
    {
        Twelve_proxy p;
        _ovra_proxy_object* o = p.impl();
        EXPECT_EQ(o->pp, static_cast<ovra_proxy_object*>(&p));
        EXPECT_EQ(o->calls.codes(), both);
        EXPECT_EQ(o->signals.codes(), both);
        EXPECT_EQ(o->events.codes(), both);
        EXPECT_EQ(o->commands.codes(), both);
        EXPECT_EQ(o->informations.codes(), both);
        EXPECT_EQ(o->broadcasts.codes(), both);
        // Started here and destroyed at the end of the scope; the relay's client record goes with
        // it.
        ASSERT_EQ(p.start(ovra_addr_t{c_local, 7400}), 0);
    }
    EXPECT_TRUE(relay().clients().empty());
}

TEST_F(Library, AttachedKindsStopTheirOwnerAndLeaveItUsable) {
    start_library(1);
    Stub stub;
    Proxy proxy;
    port_t port = 0;
    using Maker = std::function<void()>;
    // Each maker builds an attached kind of code 5 on the running owner and destroys it at the end
    // of the lambda.
    const std::pair<const char*, Maker> stub_kinds[] = {
        {"call", [&] { ovra_object_call k(5, 4, stub); }},
        {"signal", [&] { ovra_object_signal k(5, stub, nullptr); }},
        {"event", [&] { ovra_object_event k(5, stub); }},
        {"command", [&] { ovra_object_command k(5, stub); }},
        {"information", [&] { ovra_object_information k(5, stub); }},
        {"broadcast", [&] { ovra_object_broadcast k(5, stub); }},
    };
    for (auto& k : stub_kinds) {
        SCOPED_TRACE(k.first);
        ASSERT_EQ(stub.start("owner", &port), 0);
        k.second();
        // Destroying the attached kind stopped the owner and left every table of its kinds empty.
        EXPECT_FALSE(stub.is_started());
        EXPECT_TRUE(stub.impl()->calls.empty() && stub.impl()->signals.empty() && stub.impl()->events.empty() &&
                    stub.impl()->commands.empty() && stub.impl()->informations.empty() &&
                    stub.impl()->broadcasts.empty());
    }
    const ovra_addr_t at{c_local, 7500};
    const std::pair<const char*, Maker> proxy_kinds[] = {
        {"call", [&] { ovra_proxy_object_call k(5, proxy); }},
        {"signal", [&] { ovra_proxy_object_signal k(5, proxy); }},
        {"event", [&] { ovra_proxy_object_event k(5, proxy); }},
        {"command", [&] { ovra_proxy_object_command k(5, proxy); }},
        {"information", [&] { ovra_proxy_object_information k(5, proxy); }},
        {"broadcast", [&] { ovra_proxy_object_broadcast k(5, proxy); }},
    };
    for (auto& k : proxy_kinds) {
        SCOPED_TRACE(k.first);
        ASSERT_EQ(proxy.start(at), 0);
        k.second();
        // For a proxy too, destroying an attached kind stops its owner.
        EXPECT_FALSE(proxy.is_started());
    }
    // Still usable.
    ASSERT_EQ(stub.start("owner", &port), 0);
    ASSERT_EQ(proxy.start(at), 0);
}

// An application class that uses the attached constructor but leaves its
// own stub base default-built: the kind joins the object it was given, and
// the class's own stub is freed with it (nothing leaks, nothing twice).
class Misbuilt_event : public ovra_object_event {
public:
    // Attached constructor: the event joins o's stub. ovra_object, a virtual base, is
    // default-built by this class, so the class also owns a separate stub of its own.
    explicit Misbuilt_event(const ovra_object& o) : ovra_object_event(5, o) {}
    ~Misbuilt_event() override = default;
};

TEST_F(Library, AttachedKindWithADefaultBuiltBase) {
    start_library(1);
    Stub owner;
    port_t port = 0;
    ASSERT_EQ(owner.start("owner", &port), 0);
    {
        Misbuilt_event kind(owner);
        // The event is registered in the owner's table.
        EXPECT_EQ(owner.impl()->events.codes(), std::vector<msg_code_t>{5});
        port_t own = 0;
        // Starting the kind starts its own stub, on a port other than the owner's.
        ASSERT_EQ(kind.start(nullptr, &own), 0);  // its own, separate stub
        EXPECT_NE(own, port);
    }
    // Destroying the kind removed it from the owner, stopped the owner and freed its own started
    // stub: the relay holds no server.
    EXPECT_FALSE(owner.is_started());
    EXPECT_TRUE(owner.impl()->events.empty());
    EXPECT_EQ(relay().servers().size(), 0u);
}

// Two call kinds of one code: only the first is entered, and the second,
// when destroyed, takes nothing of the first's with it.
class Counting_call : public ovra_object_call {
public:
    Counting_call(msg_code_t c, const ovra_object& o) : ovra_object(o), ovra_object_call(c, 4, o) {}
    ~Counting_call() override = default;
    std::atomic<int> calls{0};

private:
    ovra_err_t on_call(ovra_addr_t, const void*, pksize_t, void*, pksize_t*, double, double) override {
        ++calls;
        return 0;
    }
};

TEST_F(Library, ASecondKindWithTheSameCodeRemovesOnlyItself) {
    start_library(1);
    Stub stub;
    port_t port = 0;
    // Both attached to the same stub with code 5; first is registered first.
    auto first = std::make_unique<Counting_call>(5, stub);
    auto second = std::make_unique<Counting_call>(5, stub);
    ASSERT_EQ(stub.start("dup", &port), 0);
    // Delivers one call of code 5 with number n and returns the type of the reply it waited for.
    auto call = [&](Msg_num n) {
        const std::size_t before = relay().sent_count();
        relay().deliver(to_stub(port, ovra_addr_t{c_local, 5000}, msg_t::call, 5, n));
        EXPECT_TRUE(relay().wait_sent(before + 1, 20));
        return relay().sent().back().envelope.header.type;
    };
    // Only the first kind of code 5 was entered.
    EXPECT_EQ(call(1), msg_t::call_return);
    EXPECT_EQ(first->calls.load(), 1);
    EXPECT_EQ(second->calls.load(), 0);
    second.reset();  // attached: stops the stub
    EXPECT_FALSE(stub.is_started());
    ASSERT_EQ(stub.start("dup", &port), 0);
    // The first kind still answers after the second is gone.
    EXPECT_EQ(call(2), msg_t::call_return);
    EXPECT_EQ(first->calls.load(), 2);
    first.reset();
    ASSERT_EQ(stub.start("dup", &port), 0);
    // With both kinds gone, code 5 has no interface and the call gets an error return.
    EXPECT_EQ(call(3), msg_t::call_error_return);
}

TEST_F(Library, AKindDestroyedWhileItsCallbackRunsWaitsForIt) {
    start_library(2);
    Stub stub;
    port_t port = 0;
    Latch entered;
    Latch release;
    std::atomic<bool> callback_done{false};
    class Blocking : public ovra_object_call {
    public:
        Blocking(const ovra_object& o, Latch& e, Latch& r, std::atomic<bool>& d)
            : ovra_object(o), ovra_object_call(6, 4, o), e_(e), r_(r), d_(d) {}
        ~Blocking() override = default;

    private:
        ovra_err_t on_call(ovra_addr_t, const void*, pksize_t, void*, pksize_t*, double, double) override {
            e_.open();
            r_.wait();
            d_ = true;
            return 0;
        }
        Latch& e_;
        Latch& r_;
        std::atomic<bool>& d_;
    };
    // An attached call kind of code 6 that blocks in on_call until release opens.
    auto kind = std::make_unique<Blocking>(stub, entered, release, callback_done);
    ASSERT_EQ(stub.start(nullptr, &port), 0);
    relay().deliver(to_stub(port, ovra_addr_t{c_local, 5000}, msg_t::call, 6, 1));
    ASSERT_TRUE(entered.wait());
    // Destroyed from another thread while its callback blocks a worker; callback_done, read after
    // reset returns, is true only if destruction waited for on_call to end.
    auto ended = std::async(std::launch::async, [&] {
        kind.reset();
        return callback_done.load();
    });
    // The destruction cannot end while the callback runs.
    EXPECT_EQ(ended.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    release.open();
    EXPECT_TRUE(ended.get());
}

}  // namespace
