// Serial and parallel processing with several workers: order, overlap, the
// three settings, and changes while messages wait.
#include <new>

#include "processor_fixture.h"

namespace Ovra35 {
namespace test {
namespace {

constexpr port_t c_port = c_stub_addr.port;
constexpr port_t c_port_b = 7002;

msg_addr_t call_addr(msg_code_t code, port_t port = c_port) { return msg_addr_t{port, code, OVRA_TRANSACTION_CALL_}; }

// Counts adapters running at once.
struct Overlap {
    std::atomic<int> in_flight{0};
    std::atomic<int> max_in_flight{0};
    void enter() {
        const int now = ++in_flight;
        int seen = max_in_flight.load();
        while (now > seen && !max_in_flight.compare_exchange_weak(seen, now)) {
        }
        // Give other workers a chance to overlap, if the settings allow it.
        for (int i = 0; i < 50; ++i) std::this_thread::yield();
    }
    void leave() { --in_flight; }
};

// A gate that adapters wait at, with the processor lock released as the
// SDK's dispatch does around application callbacks.
class Gate {
public:
    void wait() {
        current_dispatch_lock()->unlocked([this] {
            std::unique_lock<std::mutex> guard(mutex_);
            ++waiting_;
            changed_.notify_all();
            changed_.wait_for(guard, std::chrono::duration<double>(c_deadline), [&] { return open_; });
        });
    }
    bool wait_for_waiters(int n) {
        std::unique_lock<std::mutex> guard(mutex_);
        return changed_.wait_for(guard, std::chrono::duration<double>(c_deadline), [&] { return waiting_ >= n; });
    }
    void open() {
        std::lock_guard<std::mutex> guard(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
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

TEST_F(Serial, SerialAddressDeliversInArrivalOrderWithoutOverlap) {
    start(8);
    Test_stub stub;
    Overlap overlap;
    stub.hook = [&](Token) {
        overlap.enter();
        overlap.leave();
    };
    ASSERT_EQ(register_stub(stub, c_port), 0);
    set([](Ovra_processor& p) { p.msg_processing_by_serial_alone(call_addr(1)); });
    const Msg_num n = 300;
    for (Msg_num i = 1; i <= n; ++i) deliver_retry(to_stub(msg_t::call, 1, i));
    ASSERT_TRUE(stub.wait_count(n));
    processor_.reset();
    EXPECT_EQ(numbers(stub.seen(), 1), ascending(1, n));
    EXPECT_EQ(overlap.max_in_flight.load(), 1);
}

TEST_F(Serial, ParallelAddressCanOverlap) {
    start(8);
    Test_stub stub;
    Gate gate;
    stub.hook = [&](Token) { gate.wait(); };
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
    ASSERT_EQ(register_stub(stub, c_port), 0);
    set([](Ovra_processor& p) { p.msg_processing_by_serial_alone(call_addr(1)); });
    for (Msg_num i = 1; i <= 10; ++i) deliver_retry(to_stub(msg_t::call, 1, i));
    ASSERT_TRUE(stub.wait_count(5));
    processor_.reset();
    EXPECT_EQ(numbers(stub.seen(), 1), (std::vector<Msg_num>{2, 4, 6, 8, 10}));
}

TEST_F(Serial, GroupKeepsOneOrderAcrossItsAddresses) {
    start(8);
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

}  // namespace
}  // namespace test
}  // namespace Ovra35
