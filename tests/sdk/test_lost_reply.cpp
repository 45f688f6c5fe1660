// Replies that never reach their proxy, stub in this process over the real
// relay (either platform's) and raw proxies on the wire that go away while
// the stub answers them: a reply whose connection is gone before it is
// sent, one still on its way when the connection ends, and one that went
// out but was never acknowledged. Each reaches the stub's on_call_cancel or
// on_signal_cancel exactly once, also while the processor's pipe is full.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <Ovra35/ovra_object.h>
#include <Ovra35/ovra_object_call.h>
#include <Ovra35/ovra_object_signal.h>
#include <Ovra35/ovra_serial_parallel.h>
#include <Ovra35/ovra_utility.h>

#include "Ovra/Ovra_processor/Ovra_processor.h"
#include "relay_peer.h"
#include "sdk_test_wait.h"

namespace {

using namespace Ovra35;
using bytes_t = std::vector<unsigned char>;
using relay_test::Peer_tcp;
using relay_test::Wire;
using sdk_test::eventually;

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new relay_test::Platform_environment);

// The stub's interfaces. Held ones wait in their callback (a call's on_call,
// a signal's synchronous check) until the test lets them go; the others
// answer at once.
constexpr msg_code_t c_call_held = 1;
constexpr msg_code_t c_call_quick = 2;
constexpr msg_code_t c_call_large = 3;
constexpr msg_code_t c_signal_held = 4;
constexpr msg_code_t c_signal_quick = 5;

constexpr pksize_t c_quick_reply = 16;
// Far more than a raw proxy with a small receive buffer takes before it
// reads: the reply is still being sent when the proxy goes away.
constexpr pksize_t c_large_reply = 4u << 20;

// Relay records that a listening stub port holds: the completion-port
// relay keeps an accept posted on it, the epoll relay counts none.
#if defined(_WIN32)
constexpr std::size_t c_listener_records = 1;
#else
constexpr std::size_t c_listener_records = 0;
#endif

enum class Callback { call_cancel, signal_cancel };

struct Cancel {
    Callback callback;
    msg_code_t code;
    ovra_addr_t proxy;
    ovra_err_t error;
};

// What the stub's callbacks saw, and the gate its held callbacks wait at.
class Record {
public:
    void connected(ovra_addr_t proxy) { note([&] { connected_.insert(proxy); }); }
    void disconnected(ovra_addr_t proxy) { note([&] { disconnected_.insert(proxy); }); }
    void cancelled(const Cancel& c) { note([&] { cancels_.push_back(c); }); }

    // A held callback: counted as entered, then waits until let go.
    void hold() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++entered_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_ > 0; });
        --released_;
    }
    void let_go(int n) { note([&] { released_ += n; }); }

    bool wait_connected(ovra_addr_t proxy) { return wait([&] { return connected_.count(proxy) != 0; }); }
    bool wait_disconnected(ovra_addr_t proxy) { return wait([&] { return disconnected_.count(proxy) != 0; }); }
    bool wait_entered(int n) { return wait([&] { return entered_ >= n; }); }
    int entered() {
        std::lock_guard<std::mutex> lock(mutex_);
        return entered_;
    }
    bool wait_cancelled(ovra_addr_t proxy) { return wait([&] { return count_locked(proxy) != 0; }); }

    std::vector<Cancel> cancels_of(ovra_addr_t proxy) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Cancel> of;
        for (const Cancel& c : cancels_)
            if (c.proxy == proxy) of.push_back(c);
        return of;
    }

    // Lets every held callback go (the stub is going away).
    void open() { let_go(1 << 20); }

private:
    template <class F>
    void note(F f) {
        std::lock_guard<std::mutex> lock(mutex_);
        f();
        changed_.notify_all();
    }
    template <class Pred>
    bool wait(Pred pred) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), pred);
    }
    std::size_t count_locked(ovra_addr_t proxy) const {
        std::size_t n = 0;
        for (const Cancel& c : cancels_) n += c.proxy == proxy ? 1 : 0;
        return n;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<ovra_addr_t> connected_;
    std::set<ovra_addr_t> disconnected_;
    std::vector<Cancel> cancels_;
    int entered_ = 0;
    int released_ = 0;
};

class Stub : public ovra_object {
public:
    explicit Stub(Record& record) : record_(record) {}
    ~Stub() override {
        record_.open();
        stop();
    }

private:
    void on_connect(ovra_addr_t proxy) override { record_.connected(proxy); }
    void on_disconnect(ovra_addr_t proxy) override { record_.disconnected(proxy); }

    Record& record_;
};

class Call_kind : public ovra_object_call {
public:
    Call_kind(msg_code_t code, pksize_t max, Stub& stub, Record& record)
        : ovra_object(stub), ovra_object_call(code, max, stub), code_(code), record_(record) {}

private:
    // A request whose first byte is 0 gets an empty reply; any other the
    // whole reply buffer (max bytes).
    ovra_err_t on_call(ovra_addr_t, const void* in, pksize_t in_size, void*, pksize_t* out_size, double,
                       double) override {
        if (code_ == c_call_held) record_.hold();
        if (in_size == 0 || *static_cast<const unsigned char*>(in) == 0) *out_size = 0;
        return OVRA_ERR_NONE_;
    }
    void on_call_cancel(ovra_addr_t proxy, ovra_err_t error) override {
        record_.cancelled(Cancel{Callback::call_cancel, code_, proxy, error});
    }

    const msg_code_t code_;
    Record& record_;
};

ovra_err_t held_check(ovra_object_signal* kind, ovra_addr_t, void*, pksize_t, double, double);

class Signal_kind : public ovra_object_signal {
public:
    Signal_kind(msg_code_t code, Stub& stub, Record& record)
        : ovra_object(stub),
          ovra_object_signal(code, stub, code == c_signal_held ? &held_check : nullptr),
          code_(code),
          record_(record) {}
    Record& record() { return record_; }

private:
    void on_signal_cancel(ovra_addr_t proxy, ovra_err_t error) override {
        record_.cancelled(Cancel{Callback::signal_cancel, code_, proxy, error});
    }

    const msg_code_t code_;
    Record& record_;
};

ovra_err_t held_check(ovra_object_signal* kind, ovra_addr_t, void*, pksize_t, double, double) {
    static_cast<Signal_kind*>(kind)->record().hold();
    return OVRA_ERR_NONE_;
}

// A stub with every interface above, started on a port the system chooses.
class Stub_with_kinds {
public:
    Stub_with_kinds() : stub_(record) {
        calls_.emplace_back(new Call_kind(c_call_held, c_quick_reply, stub_, record));
        calls_.emplace_back(new Call_kind(c_call_quick, c_quick_reply, stub_, record));
        calls_.emplace_back(new Call_kind(c_call_large, c_large_reply, stub_, record));
        signals_.emplace_back(new Signal_kind(c_signal_held, stub_, record));
        signals_.emplace_back(new Signal_kind(c_signal_quick, stub_, record));
    }
    ~Stub_with_kinds() { record.open(); }
    bool start() { return stub_.start(nullptr, &port_) == OVRA_ERR_NONE_; }
    port_t port() const { return port_; }

    Record record;

private:
    Stub stub_;  // after record, which it reports to
    std::vector<std::unique_ptr<Call_kind>> calls_;
    std::vector<std::unique_ptr<Signal_kind>> signals_;
    port_t port_ = 0;
};

// A proxy that speaks the stream protocol from its tables: connected to the
// stub's port through the preamble exchange, it writes requests and reads
// what comes back, and goes away as a killed process's connection does.
class Raw_proxy {
public:
    // receive_buffer: fixed before it connects (0: the system's).
    bool connect(port_t stub_port, int receive_buffer = 0) {
        if (receive_buffer > 0) tcp_.set_receive_buffer(receive_buffer);
        if (!tcp_.connect_to(OVRA_LOCAL_HOST_, stub_port)) return false;
        bytes_t preamble;
        if (!tcp_.send_all(relay_test::wire_preamble(tcp_.local_port(), stub_port)) || !tcp_.receive(1024, preamble))
            return false;
        addr_ = ovra_addr_t{OVRA_LOCAL_HOST_, tcp_.local_port()};
        return true;
    }
    ovra_addr_t addr() const { return addr_; }

    // A request with a payload of one byte (a call's 0 asks for an empty
    // reply).
    bool request(msg_t type, msg_code_t code, Msg_num num, unsigned char payload = 1) {
        Wire w;
        w.type = static_cast<unsigned>(type);
        w.gport = addr_.port;
        w.code = code;
        w.num = num;
        return tcp_.send_all(relay_test::message(w, {payload}));
    }
    // The next message's header (heartbeats skipped); its payload with it
    // when whole.
    bool read_reply(Wire& header, bool whole) {
        bytes_t h, payload;
        do {
            if (!tcp_.receive(relay_test::c_wire_header, h)) return false;
            header = relay_test::decode(h.data());
        } while (header.type == relay_test::c_kind_heartbeat);
        return !whole || tcp_.receive(header.size, payload);
    }
    // The reply's acknowledgement, as a proxy side's relay sends it.
    bool acknowledge(const Wire& reply) {
        Wire ack = reply;
        ack.type = static_cast<unsigned>(reply.type == static_cast<unsigned>(msg_t::call_return)
                                              ? msg_t::call_return_ack
                                              : msg_t::signal_return_ack);
        ack.size = 0;
        return tcp_.send_all(relay_test::encode(ack));
    }

    void close() { tcp_.close(); }
    void reset() { tcp_.reset(); }

private:
    Peer_tcp tcp_;
    ovra_addr_t addr_{};
};

class Lost_reply : public ::testing::Test {
protected:
    void SetUp() override { initialize(4, 16, 1); }
    void TearDown() override { finalize(); }

    // Every interface's serial queue has handled what reached it before:
    // a live proxy's request of each code is answered (and acknowledged,
    // so that its own going leaves nothing to cancel).
    void expect_served_up_to_now(port_t port) {
        Raw_proxy p;
        ASSERT_TRUE(p.connect(port));
        Msg_num num = 1;
        for (msg_code_t code : {c_call_quick, c_call_large, c_signal_quick}) {
            ASSERT_TRUE(p.request(code == c_signal_quick ? msg_t::signal : msg_t::call, code, num++, 0));
            Wire reply;
            ASSERT_TRUE(p.read_reply(reply, true));
            ASSERT_TRUE(p.acknowledge(reply));
        }
    }
};

// When the proxy goes, relative to the stub's reply.
enum class When {
    before_the_reply,     // the stub still computes it: the relay refuses it
    reply_in_flight,      // the proxy has read its header and no more
    reply_unacknowledged  // the proxy has read all of it and acknowledges nothing
};

enum class Going { close, reset };

struct Lost_case {
    const char* name;
    msg_t request;
    msg_code_t code;
    When when;
    Going going;
    Callback callback;
    std::vector<ovra_err_t> errors;  // what the cancel may carry
};

// Each case is tried several times: every reply given up is reported, each
// once, with the address of its proxy.
TEST_F(Lost_reply, EveryReplyGivenUpReachesItsCancelOnce) {
    const std::vector<ovra_err_t> refused{OVRA_ERR_NOT_CONNECTED_TCP_};
    // A reply the relay took and then gave up: queued or in flight when the
    // connection ended, or sent and never acknowledged. Which of them it was
    // when the end came depends on how far the system's buffers took it.
    const std::vector<ovra_err_t> given_up{OVRA_ERR_NOT_CONNECTED_TCP_, OVRA_ERR_DISCONNECTED_TCP_};
    const Lost_case cases[] = {
        {"call, proxy closed during on_call", msg_t::call, c_call_held, When::before_the_reply, Going::close,
         Callback::call_cancel, refused},
        {"call, proxy reset during on_call", msg_t::call, c_call_held, When::before_the_reply, Going::reset,
         Callback::call_cancel, refused},
        {"signal, proxy closed during the check", msg_t::signal, c_signal_held, When::before_the_reply,
         Going::close, Callback::signal_cancel, refused},
        {"call, large reply in flight", msg_t::call, c_call_large, When::reply_in_flight, Going::close,
         Callback::call_cancel, given_up},
        {"call, reply never acknowledged", msg_t::call, c_call_quick, When::reply_unacknowledged, Going::close,
         Callback::call_cancel, given_up},
        {"signal, confirmation never acknowledged", msg_t::signal, c_signal_quick, When::reply_unacknowledged,
         Going::reset, Callback::signal_cancel, given_up},
    };
    constexpr int c_trials = 3;

    Stub_with_kinds stub;
    ASSERT_TRUE(stub.start());
    Record& record = stub.record;
    std::vector<std::pair<const Lost_case*, ovra_addr_t>> lost;
    for (const Lost_case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int trial = 0; trial < c_trials; ++trial) {
            Raw_proxy p;
            ASSERT_TRUE(p.connect(stub.port(), c.when == When::reply_in_flight ? 4096 : 0));
            ASSERT_TRUE(record.wait_connected(p.addr()));
            const int entered = record.entered();
            ASSERT_TRUE(p.request(c.request, c.code, static_cast<Msg_num>(trial + 1)));
            if (c.when == When::before_the_reply) {
                ASSERT_TRUE(record.wait_entered(entered + 1));
            } else {
                Wire reply;
                ASSERT_TRUE(p.read_reply(reply, c.when == When::reply_unacknowledged));
                EXPECT_EQ(reply.num, static_cast<unsigned>(trial + 1));
            }
            if (c.going == Going::close)
                p.close();
            else
                p.reset();
            if (c.when == When::before_the_reply) {
                // The stub has heard of the loss before its reply is sent.
                ASSERT_TRUE(record.wait_disconnected(p.addr()));
                record.let_go(1);
            }
            ASSERT_TRUE(record.wait_cancelled(p.addr())) << "trial " << trial << ": no cancel";
            lost.emplace_back(&c, p.addr());
        }
    }
    ASSERT_TRUE(eventually([] { return relay_test::records_alive() == c_listener_records; }));
    ASSERT_NO_FATAL_FAILURE(expect_served_up_to_now(stub.port()));
    for (const auto& l : lost) {
        SCOPED_TRACE(l.first->name);
        const std::vector<Cancel> cancels = record.cancels_of(l.second);
        ASSERT_EQ(cancels.size(), 1u) << "port " << l.second.port;
        EXPECT_EQ(cancels[0].callback, l.first->callback);
        EXPECT_EQ(cancels[0].code, l.first->code);
        const auto& errors = l.first->errors;
        EXPECT_NE(std::find(errors.begin(), errors.end(), cancels[0].error), errors.end()) << cancels[0].error;
    }
}

// A reply kept for its acknowledgement whose connection ends while every
// worker is busy and the pipe is full: its cancel waits for room instead
// of being turned away.
TEST_F(Lost_reply, CancelWaitsForRoomInAFullPipe) {
    constexpr int c_workers = 4;  // as SetUp initializes
    Stub_with_kinds stub;
    ASSERT_TRUE(stub.start());
    Record& record = stub.record;
    // Held calls run side by side, one per worker.
    msg_processing_by_parallel(msg_addr_t{stub.port(), c_call_held, OVRA_TRANSACTION_CALL_});

    Raw_proxy lost;
    ASSERT_TRUE(lost.connect(stub.port()));
    ASSERT_TRUE(record.wait_connected(lost.addr()));
    ASSERT_TRUE(lost.request(msg_t::call, c_call_quick, 1));
    Wire reply;
    ASSERT_TRUE(lost.read_reply(reply, true));

    Raw_proxy busy;
    ASSERT_TRUE(busy.connect(stub.port()));
    ASSERT_TRUE(record.wait_connected(busy.addr()));
    Msg_num num = 1;
    for (int i = 0; i < c_workers; ++i) ASSERT_TRUE(busy.request(msg_t::call, c_call_held, num++));
    ASSERT_TRUE(record.wait_entered(c_workers));
    // More than the pipe holds (the workers take none now): the rest waits
    // in the busy connection's inbox.
    constexpr std::size_t c_flood = 40;
    constexpr std::size_t c_pipe_takes = c_reliable_limit + 1;
    for (std::size_t i = 0; i < c_flood; ++i) ASSERT_TRUE(busy.request(msg_t::call, c_call_quick, num++));
    // A datagram of another process in the namespace (a name announcement)
    // may take a place in the pipe while the flood comes in, and leave one
    // more of it waiting: the count is taken once the whole flood is in,
    // when it has held for a while.
    ASSERT_TRUE(eventually([&] { return gp_processor->waiting_count() >= c_flood - c_pipe_takes; }));
    std::size_t waiting = gp_processor->waiting_count();
    auto held_since = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] {
        const std::size_t now = gp_processor->waiting_count();
        if (now != waiting) {
            waiting = now;
            held_since = std::chrono::steady_clock::now();
        }
        return std::chrono::steady_clock::now() - held_since > std::chrono::milliseconds(500);
    }));

    lost.close();
    // The lost connection's cancel waits too (its loss notice passes).
    EXPECT_TRUE(eventually([&] { return gp_processor->waiting_count() > waiting; }))
        << "the cancel found no room and was dropped";
    record.let_go(c_workers);
    ASSERT_TRUE(record.wait_cancelled(lost.addr())) << "no cancel";
    ASSERT_TRUE(record.wait_disconnected(lost.addr()));
    const std::vector<Cancel> cancels = record.cancels_of(lost.addr());
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].callback, Callback::call_cancel);
    EXPECT_EQ(cancels[0].code, c_call_quick);
    EXPECT_EQ(cancels[0].error, OVRA_ERR_DISCONNECTED_TCP_);
}

}  // namespace
