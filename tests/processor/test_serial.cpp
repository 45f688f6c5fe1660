// Serial and parallel processing with several workers: order, overlap, the
// three settings, and changes while messages wait.
#include <map>
#include <new>

#include <quistel/_wake_debt.h>

#include "processor_fixture.h"

namespace Ovra35 {
namespace test {
namespace {

constexpr port_t c_port = c_stub_addr.port;
constexpr port_t c_port_b = 7002;

msg_addr_t call_addr(msg_code_t code, port_t port = c_port) { return msg_addr_t{port, code, OVRA_TRANSACTION_CALL_}; }

// Stays in the calling thread for `time`, giving other workers a chance to
// run beside it where the settings allow. A time, not a count of yields: on
// a busy machine each yield may give the processor away for a whole time
// slice, and 50 of them a message made a serial run of 300 messages take
// minutes.
void stay_a_while(std::chrono::microseconds time) {
    const auto until = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < until) {
    }
}

// Counts adapters running at once.
struct Overlap {
    std::atomic<int> in_flight{0};
    std::atomic<int> max_in_flight{0};
    void enter() {
        const int now = ++in_flight;
        int seen = max_in_flight.load();
        while (now > seen && !max_in_flight.compare_exchange_weak(seen, now)) {
        }
        stay_a_while(std::chrono::microseconds(100));
    }
    void leave() { --in_flight; }
};

class Serial : public Processor_test {
protected:
    // Delivers, retrying while the pipe is full.
    void deliver_retry(const Message_spec& message) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(c_deadline);
        ovra_err_t r;
        while ((r = deliver(message)) == OVRA_ERR_BUSY_) {
            ASSERT_LT(std::chrono::steady_clock::now(), end) << "pipe never drained";
            std::this_thread::yield();
        }
        ASSERT_EQ(r, 0);
    }
    void set(const std::function<void(Ovra_processor&)>& change) {
        std::unique_lock<std::shared_mutex> write(proc().mutex_01);
        change(proc());
    }
    static std::vector<Msg_num> numbers(const std::vector<Seen>& seen, msg_code_t code) {
        std::vector<Msg_num> out;
        for (const Seen& s : seen)
            if (s.code == code) out.push_back(s.num);
        return out;
    }
    static std::vector<Msg_num> ascending(Msg_num from, Msg_num to) {
        std::vector<Msg_num> v;
        for (Msg_num n = from; n <= to; ++n) v.push_back(n);
        return v;
    }
};

// Room for every message of the ordering tests below, which send one
// sender's messages faster than they are handled.
constexpr Serial_queue_limits c_roomy{1000, 1000};

TEST_F(Serial, SerialAddressDeliversInArrivalOrderWithoutOverlap) {
    start(8, c_roomy);
    Test_stub stub;
    Overlap overlap;
    stub.hook = [&](Token) {
        overlap.enter();
        overlap.leave();
    };
    const Stop_at_exit stop(*this);
    ASSERT_EQ(register_stub(stub, c_port), 0);
    set([](Ovra_processor& p) { p.msg_processing_by_serial_alone(call_addr(1)); });
    const Msg_num n = 300;
    for (Msg_num i = 1; i <= n; ++i) deliver_retry(to_stub(msg_t::call, 1, i));
    ASSERT_TRUE(stub.wait_count(n));
    processor_.reset();
    EXPECT_EQ(numbers(stub.seen(), 1), ascending(1, n));
    EXPECT_EQ(overlap.max_in_flight.load(), 1);
}

// Messages of a parallel address go on without waiting for the messages
// taken out of the pipe before them; those of a serial address, sent in
// between, still reach their queue in arrival order.
TEST_F(Serial, SerialOrderHoldsAmongParallelMessages) {
    start(8, c_roomy);
    Test_stub stub;
    stub.hook = [&](Token t) {
        if (t.get_header_packet()->header.code == 3) stay_a_while(std::chrono::microseconds(20));
    };
    const Stop_at_exit stop(*this);
    ASSERT_EQ(register_stub(stub, c_port), 0);
    set([](Ovra_processor& p) { p.msg_processing_by_serial_alone(call_addr(1)); });
    const Msg_num n = 300;
    for (Msg_num i = 1; i <= n; ++i) {
        deliver_retry(to_stub(msg_t::call, 3, i));
        deliver_retry(to_stub(msg_t::call, 1, i));
        deliver_retry(to_stub(msg_t::call, 3, static_cast<Msg_num>(n + i)));
    }
    ASSERT_TRUE(stub.wait_count(3 * n));
    processor_.reset();
    EXPECT_EQ(numbers(stub.seen(), 1), ascending(1, n));
    EXPECT_EQ(numbers(stub.seen(), 3).size(), static_cast<std::size_t>(2 * n));
}

TEST_F(Serial, ParallelAddressCanOverlap) {
    start(8);
    Test_stub stub;
    Gate gate;
    stub.hook = [&](Token) { gate.wait(); };
    const Stop_at_exit stop(*this);
    ASSERT_EQ(register_stub(stub, c_port), 0);
    deliver_retry(to_stub(msg_t::call, 1, 1));
    deliver_retry(to_stub(msg_t::call, 1, 2));
    EXPECT_TRUE(gate.wait_for_waiters(2)) << "two messages of one parallel address run at once";
    gate.open();
    ASSERT_TRUE(stub.wait_count(2));
}

TEST_F(Serial, AloneAddressesRunBesideEachOtherEachInOrder) {
    start(8);
    Test_stub stub;
    Gate gate;
    stub.hook = [&](Token t) {
        if (t.get_header_packet()->header.num == 1) gate.wait();
    };
    const Stop_at_exit stop(*this);
    ASSERT_EQ(register_stub(stub, c_port), 0);
    set([](Ovra_processor& p) {
        p.msg_processing_by_serial_alone(call_addr(1));
        p.msg_processing_by_serial_alone(call_addr(2));
    });
    deliver_retry(to_stub(msg_t::call, 1, 1));
    deliver_retry(to_stub(msg_t::call, 2, 1));
    EXPECT_TRUE(gate.wait_for_waiters(2)) << "two alone addresses run at the same time";
    for (Msg_num i = 2; i <= 20; ++i) {
        deliver_retry(to_stub(msg_t::call, 1, i));
        deliver_retry(to_stub(msg_t::call, 2, i));
    }
    gate.open();
    ASSERT_TRUE(stub.wait_count(40));
    EXPECT_EQ(numbers(stub.seen(), 1), ascending(1, 20));
    EXPECT_EQ(numbers(stub.seen(), 2), ascending(1, 20));
}

TEST_F(Serial, FailingAdapterDoesNotStopItsQueue) {
    start(4);
    Test_stub stub;
    stub.hook = [](Token t) {
        if (t.get_header_packet()->header.num % 2) throw std::runtime_error("adapter failure");
    };
    const Stop_at_exit stop(*this);
    ASSERT_EQ(register_stub(stub, c_port), 0);
    set([](Ovra_processor& p) { p.msg_processing_by_serial_alone(call_addr(1)); });
    for (Msg_num i = 1; i <= 10; ++i) deliver_retry(to_stub(msg_t::call, 1, i));
    ASSERT_TRUE(stub.wait_count(5));
    processor_.reset();
    EXPECT_EQ(numbers(stub.seen(), 1), (std::vector<Msg_num>{2, 4, 6, 8, 10}));
}

TEST_F(Serial, GroupKeepsOneOrderAcrossItsAddresses) {
    start(8, c_roomy);
    Test_stub stub;
    Overlap overlap;
    std::mutex m;
    std::vector<std::pair<msg_code_t, Msg_num>> order;
    stub.hook = [&](Token t) {
        overlap.enter();
        {
            std::lock_guard<std::mutex> g(m);
            order.emplace_back(t.get_header_packet()->header.code, t.get_header_packet()->header.num);
        }
        overlap.leave();
    };
    const Stop_at_exit stop(*this);
    ASSERT_EQ(register_stub(stub, c_port), 0);
    set([](Ovra_processor& p) { p.msg_processing_by_serial_group(call_addr(1), call_addr(2)); });
    std::vector<std::pair<msg_code_t, Msg_num>> sent;
    for (Msg_num i = 1; i <= 150; ++i) {
        const msg_code_t code = (i % 3 == 0) ? 2 : 1;
        deliver_retry(to_stub(msg_t::call, code, i));
        sent.emplace_back(code, i);
    }
    ASSERT_TRUE(stub.wait_count(150));
    processor_.reset();
    EXPECT_EQ(order, sent);
    EXPECT_EQ(overlap.max_in_flight.load(), 1);
}

TEST_F(Serial, SettingsTable) {
    const msg_addr_t a = call_addr(1), b = call_addr(2), c = call_addr(3), d = call_addr(4);
    struct Step {
        enum { alone, group, parallel } op;
        msg_addr_t x, y;
    };
    struct Expect {
        msg_addr_t addr;
        int ref;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::vector<Expect> refs;
        std::vector<std::pair<msg_addr_t, msg_addr_t>> shared;
        std::size_t queues;
    };
    const Case cases[] = {
        {"alone on a new address", {{Step::alone, a, a}}, {{a, 1}}, {}, 1},
        {"alone twice changes nothing", {{Step::alone, a, a}, {Step::alone, a, a}}, {{a, 1}}, {}, 1},
        {"group of one address", {{Step::group, a, a}}, {{a, 1}}, {}, 1},
        {"group(a,a) then parallel deletes the queue", {{Step::group, a, a}, {Step::parallel, a, a}}, {{a, 0}}, {}, 0},
        {"group of two new addresses", {{Step::group, a, b}}, {{a, 2}, {b, 2}}, {{a, b}}, 1},
        {"group: only a has a queue", {{Step::alone, a, a}, {Step::group, a, b}}, {{a, 2}, {b, 2}}, {{a, b}}, 1},
        {"group: only b has a queue", {{Step::alone, b, b}, {Step::group, a, b}}, {{a, 2}, {b, 2}}, {{a, b}}, 1},
        {"group merges b's queue into a's",
         {{Step::group, a, c}, {Step::group, b, d}, {Step::group, a, b}},
         {{a, 4}, {b, 4}, {c, 4}, {d, 4}},
         {{a, b}, {a, c}, {a, d}},
         1},
        {"group of addresses already sharing", {{Step::group, a, b}, {Step::group, b, a}}, {{a, 2}, {b, 2}}, {{a, b}}, 1},
        {"alone leaves a shared queue", {{Step::group, a, b}, {Step::alone, a, a}}, {{a, 1}, {b, 1}}, {}, 2},
        {"parallel leaves a shared queue", {{Step::group, a, b}, {Step::parallel, a, a}}, {{a, 0}, {b, 1}}, {}, 1},
        {"parallel on a parallel address", {{Step::parallel, a, a}}, {{a, 0}}, {}, 0},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        start(2);
        set([&](Ovra_processor& p) {
            for (const Step& s : tc.steps) {
                if (s.op == Step::alone) p.msg_processing_by_serial_alone(s.x);
                if (s.op == Step::group) p.msg_processing_by_serial_group(s.x, s.y);
                if (s.op == Step::parallel) p.msg_processing_by_parallel(s.x);
            }
        });
        for (const Expect& e : tc.refs) EXPECT_EQ(proc().serial_queue_ref(e.addr), e.ref) << e.addr.code;
        for (const auto& s : tc.shared) EXPECT_TRUE(proc().share_serial_queue(s.first, s.second));
        EXPECT_EQ(proc().serial_queue_count(), tc.queues);
        processor_.reset();
    }
}

TEST_F(Serial, ChangingSettingsWhileMessagesWaitLosesNone) {
    using Change = std::function<void(Ovra_processor&)>;
    const msg_addr_t a = call_addr(1), b = call_addr(2);
    const std::pair<const char*, Change> changes[] = {
        {"parallel", [=](Ovra_processor& p) { p.msg_processing_by_parallel(a); }},
        {"alone", [=](Ovra_processor& p) { p.msg_processing_by_serial_alone(a); }},
        {"merge into another queue", [=](Ovra_processor& p) {
             p.msg_processing_by_serial_alone(b);
             p.msg_processing_by_serial_group(b, a);
         }},
        {"leave group then parallel", [=](Ovra_processor& p) {
             p.msg_processing_by_parallel(a);
             p.msg_processing_by_parallel(b);
         }},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.first);
        start(8);
        Test_stub stub;
        Gate gate;
        stub.hook = [&](Token t) {
            if (t.get_header_packet()->header.num == 1) gate.wait();
        };
        ASSERT_EQ(register_stub(stub, c_port), 0);
        set([&](Ovra_processor& p) { p.msg_processing_by_serial_group(a, b); });
        deliver_retry(to_stub(msg_t::call, 1, 1));
        ASSERT_TRUE(gate.wait_for_waiters(1));
        for (Msg_num i = 2; i <= 12; ++i) deliver_retry(to_stub(msg_t::call, i % 2 ? 1 : 2, i));
        // Let every waiting message reach the queue before the change.
        ASSERT_TRUE(eventually([&] { return proc().get_count() == 0; }));
        set(change.second);
        for (Msg_num i = 13; i <= 20; ++i) deliver_retry(to_stub(msg_t::call, 1, i));
        gate.open();
        ASSERT_TRUE(stub.wait_count(20));
        processor_.reset();
        EXPECT_EQ(stub.count(), 20u);
        EXPECT_EQ(gp_memory->get_alloc_total(), 0u);
    }
}

TEST_F(Serial, QueuedMessagesNeverReachAStubThatLeftMeanwhile) {
    start(4);
    const msg_addr_t a = call_addr(1, c_port), b = call_addr(1, c_port_b);
    Test_stub blocker;
    auto leaving = std::make_unique<Test_stub>();
    std::atomic<int> calls_to_leaving{0};
    Gate gate;
    blocker.hook = [&](Token) { gate.wait(); };
    leaving->hook = [&](Token) { ++calls_to_leaving; };
    ASSERT_EQ(register_stub(blocker, c_port), 0);
    ASSERT_EQ(register_stub(*leaving, c_port_b), 0);
    set([&](Ovra_processor& p) { p.msg_processing_by_serial_group(a, b); });

    deliver_retry(to_stub(msg_t::call, 1, 1));
    ASSERT_TRUE(gate.wait_for_waiters(1));
    for (Msg_num i = 2; i <= 4; ++i) {
        Message_spec s = to_stub(msg_t::call, 1, i);
        s.dst.port = c_port_b;
        deliver_retry(s);
    }
    ASSERT_TRUE(eventually([&] { return proc().get_count() == 0; }));
    // The second stub stops and is destroyed while its messages wait.
    unregister_stub(*leaving);
    leaving.reset();
    gate.open();
    // Its requests are answered as for any stub that is not there.
    ASSERT_TRUE(Test_relay::instance().wait_sent(3, c_deadline));
    processor_.reset();
    EXPECT_EQ(calls_to_leaving.load(), 0);
    for (const Sent_message& m : Test_relay::instance().sent()) {
        EXPECT_EQ(m.envelope.header.type, msg_t::call_error_return);
        EXPECT_EQ(m.envelope.header.error, OVRA_ERR_OBJECT_IS_NOT_EXIST_);
    }
}

TEST_F(Serial, QueueGoesOnWhenAnErrorReplyCannotBeSent) {
    // Messages wait in a group queue for a stub that leaves meanwhile; the
    // relay fails with an exception when their error replies are sent. The
    // queue must still deliver what comes after them.
    start(4);
    const msg_addr_t a = call_addr(1, c_port), b = call_addr(1, c_port_b);
    Test_stub blocker;
    Test_stub leaving;
    Gate gate;
    blocker.hook = [&](Token t) {
        if (t.get_header_packet()->header.num == 1) gate.wait();
    };
    ASSERT_EQ(register_stub(blocker, c_port), 0);
    ASSERT_EQ(register_stub(leaving, c_port_b), 0);
    set([&](Ovra_processor& p) { p.msg_processing_by_serial_group(a, b); });

    deliver_retry(to_stub(msg_t::call, 1, 1));
    ASSERT_TRUE(gate.wait_for_waiters(1));
    for (Msg_num i = 2; i <= 3; ++i) {
        Message_spec s = to_stub(msg_t::call, 1, i);
        s.dst.port = c_port_b;
        deliver_retry(s);
    }
    ASSERT_TRUE(eventually([&] { return proc().get_count() == 0; }));
    std::atomic<int> failed{0};
    Test_relay::instance().set_send_probe([&failed] {
        ++failed;
        throw std::bad_alloc();
    });
    unregister_stub(leaving);
    gate.open();
    ASSERT_TRUE(eventually([&] { return failed.load() == 2; }));
    Test_relay::instance().set_send_probe(nullptr);

    deliver_retry(to_stub(msg_t::call, 1, 4));
    ASSERT_TRUE(blocker.wait_count(2)) << "the queue is stuck after the failed error reply";
    processor_.reset();
    EXPECT_EQ(numbers(blocker.seen(), 1), (std::vector<Msg_num>{1, 4}));
    EXPECT_EQ(leaving.count(), 0u);
}


// ---- Bounds of a serial queue ----

constexpr ovra_addr_t c_sender_b{make_ip(10, 0, 0, 3), 50002};
constexpr ovra_addr_t c_sender_c{make_ip(10, 0, 0, 4), 50003};

Message_spec from_sender(ovra_addr_t sender, msg_t type, msg_code_t code, Msg_num num) {
    Message_spec s = to_stub(type, code, num);
    s.src = sender;
    s.gport = sender.port;
    return s;
}

// The error replies with OVRA_ERR_BUSY_ sent so far, by number.
std::vector<Msg_num> busy_replies() {
    std::vector<Msg_num> out;
    for (const Sent_message& m : Test_relay::instance().sent())
        if (m.envelope.header.error == OVRA_ERR_BUSY_) out.push_back(m.envelope.header.num);
    return out;
}

// While the first message runs, each sender may queue up to its share and
// the queue up to its total; what passes either is answered at once with
// its error reply (OVRA_ERR_BUSY_, to its sender) and never delivered, and
// what was admitted is delivered in order once the queue moves.
TEST_F(Serial, FullQueueRefusesWithBusyPerSenderAndInAll) {
    start(4, Serial_queue_limits{5, 3});
    Test_stub stub;
    Gate gate;
    stub.hook = [&](Token t) {
        if (t.get_header_packet()->header.num == 1) gate.wait();
    };
    ASSERT_EQ(register_stub(stub, c_port), 0);
    set([](Ovra_processor& p) { p.msg_processing_by_serial_alone(call_addr(1)); });
    deliver_retry(to_stub(msg_t::call, 1, 1));
    ASSERT_TRUE(gate.wait_for_waiters(1));

    struct Step {
        ovra_addr_t sender;
        Msg_num num;
        bool admitted;
        const char* why;
    };
    const Step steps[] = {
        {c_proxy_addr, 2, true, "first sender, 1 of its 3"},
        {c_proxy_addr, 3, true, "first sender, 2 of 3"},
        {c_proxy_addr, 4, true, "first sender, 3 of 3"},
        {c_proxy_addr, 5, false, "first sender past its share"},
        {c_sender_b, 6, true, "second sender, 4 of 5 in all"},
        {c_sender_b, 7, true, "second sender, 5 of 5 in all"},
        {c_sender_c, 8, false, "third sender, queue full"},
    };
    std::vector<Msg_num> admitted{1}, refused;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.why);
        deliver_retry(from_sender(step.sender, msg_t::call, 1, step.num));
        // Routed one by one, so that each finds the queue as the steps before left it.
        ASSERT_TRUE(eventually([&] { return proc().get_count() == 0; }));
        (step.admitted ? admitted : refused).push_back(step.num);
        if (!step.admitted) {
            ASSERT_TRUE(eventually([&] { return busy_replies() == refused; }));
            const Sent_message reply = Test_relay::instance().sent().back();
            EXPECT_EQ(reply.via, Sent_via::tcp_server);
            EXPECT_EQ(reply.envelope.header.type, msg_t::call_error_return);
            EXPECT_EQ(reply.to, step.sender);
        }
    }
    gate.open();
    ASSERT_TRUE(stub.wait_count(admitted.size()));
    // Room again: the refused sender is admitted now.
    deliver_retry(from_sender(c_sender_c, msg_t::call, 1, 9));
    admitted.push_back(9);
    ASSERT_TRUE(stub.wait_count(admitted.size()));
    processor_.reset();
    EXPECT_EQ(numbers(stub.seen(), 1), admitted);
    EXPECT_EQ(busy_replies(), refused);
}

// Only requests (answered with OVRA_ERR_BUSY_) and unreliable kinds are
// refused at a queue's limits. Every other kind has no answer that would
// tell its sender: connection and unlink notices, reliable updates, events
// and cancels all pass a full queue, in order. (Their connection's inbox
// bounds what a sender can make the queue hold.)
TEST_F(Serial, KindsWithoutAnAnswerPassAFullQueue) {
    const struct {
        msg_t type;
        msg_code_t code;
        transaction_t transaction;
        const char* what;
    } cases[] = {
        {msg_t::ctrl, c_mccr_tcp_disconnected_from_client, OVRA_TRANSACTION_OBJECT_, "connection notice"},
        {msg_t::event_disconnect, 1, OVRA_TRANSACTION_EVENT_, "unlink notice"},
        {msg_t::information_tcp_disconnect, 1, OVRA_TRANSACTION_INFORMATION_, "unlink notice"},
        {msg_t::command_tcp, 1, OVRA_TRANSACTION_COMMAND_, "reliable update"},
        {msg_t::event, 1, OVRA_TRANSACTION_EVENT_, "event"},
        {msg_t::call_cancel, 1, OVRA_TRANSACTION_CALL_, "cancel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start(4, Serial_queue_limits{2, 1});
        Test_stub stub;
        Gate gate;
        std::atomic<bool> first{true};
        stub.hook = [&](Token) {
            if (first.exchange(false)) gate.wait();
        };
        ASSERT_EQ(register_stub(stub, c_port), 0);
        const msg_addr_t address{c_port, c.code, c.transaction};
        set([&](Ovra_processor& p) { p.msg_processing_by_serial_alone(address); });
        for (Msg_num i = 1; i <= 6; ++i) {
            deliver_retry(from_sender(c_proxy_addr, c.type, c.code, i));
            if (i == 1) {
                ASSERT_TRUE(gate.wait_for_waiters(1));
            }
        }
        ASSERT_TRUE(eventually([&] { return proc().get_count() == 0; }));
        gate.open();
        ASSERT_TRUE(stub.wait_count(6));
        processor_.reset();
        EXPECT_EQ(numbers(stub.seen(), c.code), ascending(1, 6));
        EXPECT_TRUE(busy_replies().empty());
        Test_relay::instance().reset();
    }
}

// One sender floods a serial interface whose handler is slow; another
// sender's calls, each with a short limit, still reach the stub within it:
// in front of each stand no more than the flooder's share of the queue.
TEST_F(Serial, FloodingSenderCannotDelayAnotherPastItsLimit) {
    start(4);  // the default limits
    Test_stub stub;
    std::mutex m;
    std::map<Msg_num, std::chrono::steady_clock::time_point> good_seen;
    // How long the handler's 2 ms actually last, on average: what stands in
    // front of a call is a number of handler runs, and a busy machine
    // stretches each of them.
    constexpr std::chrono::milliseconds c_handler{2};
    std::chrono::steady_clock::duration handlers_lasted{};
    std::size_t handlers = 0;
    stub.hook = [&](Token t) {
        const Packet* p = t.get_header_packet();
        const auto begun = std::chrono::steady_clock::now();
        if (p->src_ip == c_sender_b.ip) {
            std::lock_guard<std::mutex> g(m);
            good_seen[p->header.num] = begun;
        }
        std::this_thread::sleep_for(c_handler);  // a slow handler
        const auto lasted = std::chrono::steady_clock::now() - begun;
        std::lock_guard<std::mutex> g(m);
        handlers_lasted += lasted;
        ++handlers;
    };
    ASSERT_EQ(register_stub(stub, c_port), 0);
    set([](Ovra_processor& p) { p.msg_processing_by_serial_alone(call_addr(1)); });

    std::atomic<bool> stop{false};
    std::thread flooder([&] {
        Msg_num num = 1000;
        while (!stop.load()) deliver(from_sender(c_proxy_addr, msg_t::call, 1, num++));
    });
    // Let the flood build up in front of the first good call.
    ASSERT_TRUE(eventually([&] { return stub.count() >= 50; }));
    constexpr double c_limit = 2.0;
    for (Msg_num num = 1; num <= 20; ++num) {
        Message_spec s = from_sender(c_sender_b, msg_t::call, 1, num);
        s.limit = c_limit;
        const auto sent = std::chrono::steady_clock::now();
        deliver_retry(s);
        ASSERT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> g(m);
            return good_seen.count(num) != 0;
        })) << "call " << num << " never reached the stub";
        std::lock_guard<std::mutex> g(m);
        // The limit holds as given where handlers take what they ask; where
        // the machine stretched them (wine beside busy processes: 2 ms
        // sleeps lasting tens), it is stretched alike.
        const double stretch =
            std::max(1.0, std::chrono::duration<double>(handlers_lasted) / (static_cast<double>(handlers) * c_handler));
        EXPECT_LT(std::chrono::duration<double>(good_seen[num] - sent).count(), c_limit * stretch)
            << "call " << num << ", handlers stretched " << stretch << " times";
    }
    stop.store(true);
    flooder.join();
    processor_.reset();
    EXPECT_FALSE(busy_replies().empty()) << "the flood was never refused";
}

// ---- A sender that owes its wake-ups, as a relay thread does ----

// The sender keeps a wake debt and reviews it as it goes: the workers out
// with messages take the next ones without a wake-up each, and a review
// that finds them taking nothing wakes others.
class Owing_sender : public Serial {
protected:
    // Polls `done`, reviewing the debt meanwhile; false after the deadline.
    bool reviewing_until(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(c_deadline);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            debt_.review_due();
            std::this_thread::yield();
        }
        return true;
    }
    // Delivers, retrying while the pipe is full.
    ovra_err_t send(const Message_spec& message) {
        ovra_err_t r = OVRA_ERR_BUSY_;
        reviewing_until([&] { return (r = deliver(message)) != OVRA_ERR_BUSY_; });
        return r;
    }
    // Nothing may stay owed to a processor that is gone.
    void stop_processor() {
        debt_.settle_all();
        processor_.reset();
    }
    void TearDown() override {
        debt_.settle_all();
        Serial::TearDown();
    }

    Quistel::Qs_wake_debt debt_;
};

// Callbacks stuck in the application hold up none of the messages queued
// behind them: the workers asleep are woken for them.
TEST_F(Owing_sender, CallbacksStuckHoldUpNoOtherMessage) {
    start(8);
    Test_stub stub;
    Gate gate;
    stub.hook = [&](Token t) {
        if (t.get_header_packet()->header.code == 1) gate.wait();
    };
    ASSERT_EQ(register_stub(stub, c_port), 0);
    for (Msg_num i = 1; i <= 3; ++i) ASSERT_EQ(send(to_stub(msg_t::call, 1, i)), 0);
    ASSERT_TRUE(reviewing_until([&] { return gate.waiters() == 3; })) << "stuck callbacks held up each other";
    constexpr Msg_num c_burst = 2000;
    for (Msg_num i = 1; i <= c_burst; ++i) ASSERT_EQ(send(to_stub(msg_t::call, 2, i)), 0);
    ASSERT_TRUE(reviewing_until([&] { return stub.count() == c_burst; }))
        << stub.count() << " of " << c_burst << " delivered beside the stuck callbacks";
    gate.open();
    ASSERT_TRUE(reviewing_until([&] { return stub.count() == c_burst + 3; }));
    EXPECT_EQ(numbers(stub.seen(), 2).size(), static_cast<std::size_t>(c_burst));
}

// A burst for a serial address arrives whole and in order, also when most
// of it is left to the workers out.
TEST_F(Owing_sender, SerialBurstArrivesWholeAndInOrder) {
    constexpr Msg_num c_burst = 2000;
    start(8, Serial_queue_limits{c_burst, c_burst});
    Test_stub stub;
    ASSERT_EQ(register_stub(stub, c_port), 0);
    set([](Ovra_processor& p) { p.msg_processing_by_serial_alone(call_addr(1)); });
    for (Msg_num i = 1; i <= c_burst; ++i) ASSERT_EQ(send(to_stub(msg_t::call, 1, i)), 0);
    ASSERT_TRUE(reviewing_until([&] { return stub.count() == c_burst; }));
    stop_processor();
    EXPECT_EQ(numbers(stub.seen(), 1), ascending(1, c_burst));
}

}  // namespace
}  // namespace test
}  // namespace Ovra35
