// initialize and finalize: what they build, in which order, and that they
// leave nothing behind. Runs inside the isolated network namespace like
// every test (the timer announces once a second, here to the test relay).
#include <string>

#include <Ovra35/ovra_utility.h>

#include "eventually.h"
#include "process_threads.h"
#include "processor_fixture.h"

namespace Ovra35 {
namespace test {
namespace {

class Library_entry : public ::testing::Test {
protected:
    void SetUp() override {
        Test_relay::instance().reset();
        ASSERT_EQ(gp_processor, nullptr);
        ASSERT_EQ(gp_memory, nullptr);
    }
    void TearDown() override {
        finalize();
        Test_relay::instance().reset();
    }
};

TEST_F(Library_entry, TwiceInOneProcessLeavesNothingBehind) {
    // A sanitizer may start a helper thread with the first thread: start one
    // before counting.
    std::thread([] {}).join();
    const std::set<long> threads_before = thread_ids();
    std::vector<std::string> order;
    std::string memory_report;
    Test_relay::instance().set_lifecycle_probe([&](const std::string& f) {
        if (f == "inet_interval_event") return;  // the timer's, if a tick comes
        order.push_back(f + (gp_processor ? "+processor" : ""));
        if (f == "finalize_inet") {
            // The processor is gone and the memory not yet: everything the
            // core held has been released.
            ::testing::internal::CaptureStdout();
            print_memory();
            memory_report = ::testing::internal::GetCapturedStdout();
        }
    });
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        order.clear();
        initialize();
        ASSERT_NE(gp_processor, nullptr);
        ASSERT_NE(gp_memory, nullptr);
        EXPECT_EQ(gp_processor->get_thread_count(), 8u);
        EXPECT_EQ(gp_processor->get_max_size(), 16u);
        EXPECT_EQ(Test_relay::instance().udp_users().count(OVRA_BROADCAST_PORT_), 1u);
        EXPECT_EQ(Test_relay::instance().callback(), &send_sdk);

        Ovra_processor* running = gp_processor;
        initialize(2, 4, 1);
        EXPECT_EQ(gp_processor, running) << "a second initialize while running does nothing";

        finalize();
        EXPECT_EQ(gp_processor, nullptr);
        EXPECT_EQ(gp_memory, nullptr);
        EXPECT_EQ(memory_report, "alloc_total = 0\n");
        EXPECT_EQ(order, (std::vector<std::string>{"initialize_inet", "start_inet+processor", "stop_inet+processor",
                                                   "finalize_inet"}));
        EXPECT_TRUE(eventually([&] { return threads_beside(threads_before) == 0; })) << "no thread left";
        finalize();  // not running: nothing happens
        EXPECT_EQ(Test_relay::instance().calls("stop_inet"), round + 1);
    }
}

// The public operations that work on gp_processor may run while another
// thread initializes and finalizes: each finds a processor that stays alive
// while it uses it, or none.
TEST_F(Library_entry, PublicOperationsBesideInitializeAndFinalize) {
    std::atomic<bool> running{true};
    std::atomic<long> found{0};
    auto user = [&] {
        const msg_addr_t a{7000, 1, OVRA_TRANSACTION_CALL_};
        while (running) {
            ovra_addr_t addr;
            found += static_cast<long>(get_address("nobody", &addr));
            msg_processing_by_serial_alone(a);
            msg_processing_by_parallel(a);
        }
    };
    std::thread first(user);
    std::thread second(user);
    for (int round = 0; round < 20; ++round) {
        initialize(1, 16, 1);
        finalize();
    }
    running = false;
    first.join();
    second.join();
    EXPECT_EQ(found.load(), 0);
}

TEST_F(Library_entry, TimerTicksAboutOnceASecondAndAnnounces) {
    initialize(1, 16, 1);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(Test_relay::instance().wait_sent(1, c_deadline));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900)) << "first tick after a second";
    const Sent_message m = Test_relay::instance().sent()[0];
    EXPECT_EQ(m.wire.size(), 28u);
    EXPECT_GE(Test_relay::instance().calls("inet_interval_event"), 1);
}

TEST_F(Library_entry, FailingTickDoesNotEndTheTimer) {
    std::atomic<int> ticks{0};
    Test_relay::instance().set_lifecycle_probe([&](const std::string& f) {
        if (f == "inet_interval_event" && ++ticks == 1) throw std::runtime_error("relay tick failure");
    });
    initialize(1, 16, 1);
    // The first tick failed before its announcement; the second one announces.
    ASSERT_TRUE(Test_relay::instance().wait_sent(1, c_deadline));
    EXPECT_GE(ticks.load(), 2);
    finalize();
    Test_relay::instance().set_lifecycle_probe(nullptr);
}

TEST_F(Library_entry, OwnAnnouncementMakesOwnStubFindable) {
    initialize(2, 16, 1);
    Test_stub stub;
    stub.port = 7300;
    {
        std::unique_lock<std::shared_mutex> write(gp_processor->mutex_01);
        ASSERT_EQ(gp_processor->create_stub("self", &stub.port, &stub), 0);
    }
    ovra_addr_t addr;
    EXPECT_EQ(get_address("self", &addr), 0u) << "not before the first announcement is heard";
    // Wait for an announcement that carries the stub and hand it back as the
    // relay does when the broadcast loops back to this host.
    Sent_message heard;
    ASSERT_TRUE(eventually([&] {
        for (const Sent_message& m : Test_relay::instance().sent())
            if (m.wire.size() == 20u + 8 + 32) {
                heard = m;
                return true;
            }
        return false;
    }));
    Message_spec s;
    s.type = msg_t::ctrl_broadcast;
    s.code = c_mccr_named_stubes;
    s.num = 0;
    s.src = ovra_addr_t{make_ip(10, 1, 2, 3), OVRA_BROADCAST_PORT_};
    s.dst = ovra_addr_t{OVRA_BROADCAST_IP_, OVRA_BROADCAST_PORT_};
    s.limit = 1e300;
    s.payload.assign(heard.wire.begin() + 20, heard.wire.end());
    ASSERT_EQ(Test_relay::instance().deliver(make_message(s)), 0);
    ASSERT_TRUE(eventually([&] { return get_address("self", &addr) == 1u; }));
    EXPECT_EQ(addr, (ovra_addr_t{make_ip(10, 1, 2, 3), 7300}));
    {
        std::unique_lock<std::shared_mutex> write(gp_processor->mutex_01);
        gp_processor->destroy_stub(stub.port);
    }
}

// Without workers nothing leaves the pipe: it takes messages while it holds
// at most 16, whatever initialize's call buffer count (the pipe's default
// limit, which the library's admissions do not use), and replies are still
// matched on the relay's thread.
TEST_F(Library_entry, WithoutWorkersMessagesWaitAndRepliesAreStillMatched) {
    for (std::size_t call_buffer_count : {16, 1, 64}) {
        SCOPED_TRACE(call_buffer_count);
        initialize(0, call_buffer_count, 1);
        EXPECT_EQ(gp_processor->get_thread_count(), 0u);
        for (Msg_num i = 1; i <= 17; ++i)
            ASSERT_EQ(Test_relay::instance().deliver(make_message(to_stub(msg_t::call, 1, i))), 0);
        EXPECT_EQ(Test_relay::instance().deliver(make_message(to_stub(msg_t::call, 1, 18))), OVRA_ERR_BUSY_);
        struct_return_record record;
        const struct_return_key key{c_stub_addr.ip, c_stub_addr.port, msg_t::call, 1, 1, 0};
        ASSERT_EQ(gp_processor->add_return(key, &record), 0);
        ASSERT_EQ(Test_relay::instance().deliver(make_message(to_proxy(msg_t::call_return, 1, 1))), 0);
        {
            std::lock_guard<std::mutex> guard(record.event_mutex);
            EXPECT_TRUE(record.returned);
        }
        gp_processor->del_return(key, &record);
        record.token.free();
        finalize();
        Test_relay::instance().reset();
    }
}

}  // namespace
}  // namespace test
}  // namespace Ovra35
