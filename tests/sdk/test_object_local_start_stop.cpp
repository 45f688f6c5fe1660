// Stub and proxy objects against the test relay: starting and stopping
// (results, ports and names taken and freed, the relay's refusals), before
// the library is initialised too, and the message sequence numbers.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "object_local_support.h"

namespace {

using namespace object_local;

// With no library started, each call is refused without side effects: the port and the address
// outputs keep their values (1234 and 9), and destroying the never-started objects at scope end
// must not touch the absent processor.
TEST(Object_uninitialised, RefusesToStartAndIsFreedSafely) {
    ASSERT_EQ(gp_processor, nullptr);
    Stub s;
    Proxy p;
    port_t port = 1234;
    EXPECT_EQ(s.start("x", &port), OVRA_ERR_NOT_INITIALIZE_);
    EXPECT_EQ(port, 1234);
    EXPECT_EQ(p.start(ovra_addr_t{c_local, 1}), OVRA_ERR_NOT_INITIALIZE_);
    EXPECT_FALSE(s.is_started());
    EXPECT_FALSE(p.is_started());
    EXPECT_EQ(s.stop(), OVRA_ERR_IS_NOT_CREATED_);
    EXPECT_EQ(p.stop(), OVRA_ERR_IS_NOT_CREATED_);
    ovra_addr_t a{9, 9};
    EXPECT_EQ(p.get_address(&a, &a), OVRA_ERR_OBJECT_IS_NOT_EXIST_);
    EXPECT_EQ(a.port, 9);
}

// One row of the table below: the run callback performs the operation on fresh stubs, and the row
// gives its expected result and whether a ends started.
struct Start_case {
    const char* what;
    // Runs on stubs a and b (a may be started first by the case); returns
    // the result of the operation under test.
    std::function<ovra_err_t(Stub& a, Stub& b, port_t& port)> run;
    ovra_err_t expected;
    bool a_started;  // a's state afterwards
};

TEST_F(Library, StubStartAndStopResults) {
    start_library(2);
    // Each case's `p` is reset to 0 before a start so the relay chooses the port, except where a
    // case reuses a port on purpose.
    const Start_case cases[] = {
        {"start", [](Stub& a, Stub&, port_t& p) { p = 0; return a.start("one", &p); }, 0, true},
        {"double start leaves the port untouched",
         [](Stub& a, Stub&, port_t& p) {
             p = 0;
             a.start("one", &p);
             // A refused second start must not write back, so the sentinel 4321 has to survive the
             // call.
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
             p = 0;
             b.start("same", &p);
             p = 0;
             return a.start("same", &p);
         },
         OVRA_ERR_ALREADY_USED_NAME_, false},
        {"port taken",
         [](Stub& a, Stub& b, port_t& p) {
             p = 0;
             b.start("b", &p);
             // `p` still holds the port chosen for b, so a asks for that same port and is refused.
             return a.start("a", &p);
         },
         OVRA_ERR_ALREADY_USED_ADDR_, false},
        {"port 0 is chosen and written back",
         [](Stub& a, Stub&, port_t& p) {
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
             p = 0;
             a.start("again", &p);
             const port_t first = p;
             EXPECT_EQ(a.stop(), 0);
             EXPECT_EQ(relay().servers().count(first), 0u);
             // `p` holds the port written back by the first start, so the restart asks for it
             // explicitly and gets it back once the stop has freed it.
             const ovra_err_t r = a.start("again", &p);
             EXPECT_EQ(p, first);
             return r;
         },
         0, true},
        {"the name is free again after a stop",
         [](Stub& a, Stub& b, port_t& p) {
             p = 0;
             b.start("shared", &p);
             b.stop();
             p = 0;
             return a.start("shared", &p);
         },
         0, true},
        {"the relay's refusal passes unchanged",
         [](Stub& a, Stub&, port_t& p) {
             // The relay's refusal code reaches the caller unchanged and nothing is written back.
             // The result is reset at once so later cases register normally.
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
             // A null name is accepted; only the second stop is refused.
             a.start(nullptr, &p);
             EXPECT_EQ(a.stop(), 0);
             return a.stop();
         },
         OVRA_ERR_IS_NOT_CREATED_, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh stubs for every case, so no state leaks between rows.
        auto a = std::make_unique<Stub>();
        auto b = std::make_unique<Stub>();
        port_t port = 0;
        EXPECT_EQ(c.run(*a, *b, port), c.expected);
        EXPECT_EQ(a->is_started(), c.a_started);
        // Destroying a started, a stopped and a never-started stub.
        a.reset();
        b.reset();
        // Destroying the stubs, started or not, must leave both the relay's server table and the
        // processor's stub registry empty.
        EXPECT_TRUE(relay().servers().empty());
        EXPECT_TRUE(gp_processor->snapshot_local_stubes().empty());
    }
}

#if !defined(_WIN32)
TEST_F(Library, StartForPythonUsesTheLowSixteenBits) {
    start_library(1);
    Stub s;
    // Only the low 16 bits of the port are used: 0x12345 becomes 0x2345, which the relay and the
    // registry both record.
    ASSERT_EQ(s.start_for_python("py", 0x12345), 0);
    EXPECT_EQ(relay().servers().count(0x2345), 1u);
    EXPECT_EQ(gp_processor->snapshot_local_stubes().at("py"), 0x2345);
    Stub t;
    // The truncated port is the one that counts, so asking for 0x2345 directly collides with the
    // first stub.
    EXPECT_EQ(t.start_for_python(nullptr, 0x2345), OVRA_ERR_ALREADY_USED_ADDR_);
}
#endif

TEST_F(Library, ProxyStartAndStopResults) {
    start_library(1);
    const ovra_addr_t stub{c_local, 7100};
    Proxy a;
    Proxy b;
    EXPECT_EQ(a.stop(), OVRA_ERR_IS_NOT_CREATED_);
    EXPECT_FALSE(a.is_connected());
    ASSERT_EQ(a.start(stub), 0);
    EXPECT_TRUE(a.is_started());
    EXPECT_FALSE(a.is_connected());
    EXPECT_EQ(a.get_address(nullptr, nullptr), OVRA_ERR_OBJECT_IS_NOT_EXIST_);
    // A started proxy holds one relay client entry per stub address, so b is refused while a holds
    // 7100 and may start once a has stopped.
    EXPECT_EQ(relay().clients().count(stub), 1u);
    EXPECT_EQ(a.start(stub), OVRA_ERR_ALREADY_CREATED_);
    EXPECT_EQ(b.start(stub), OVRA_ERR_ALREADY_USED_ADDR_);
    EXPECT_FALSE(b.is_started());
    EXPECT_EQ(a.stop(), 0);
    EXPECT_FALSE(a.is_started());
    EXPECT_EQ(relay().clients().count(stub), 0u);
    EXPECT_EQ(b.start(stub), 0);
    // The relay's refusal of a client passes through unchanged, and the proxy stays unstarted.
    relay().set_add_client_result(111);
    EXPECT_EQ(a.start(ovra_addr_t{c_local, 7101}), 111);
    EXPECT_FALSE(a.is_started());
    relay().set_add_client_result(0);
}

TEST_F(Library, SequenceNumbersRunFromOneAndWrap) {
    start_library(1);
    Stub s;
    Proxy p;
    // Each object counts on its own from 1 up to 65535, then wraps to 0 and goes on with 1.
    for (unsigned i = 1; i <= 65535; ++i) {
        ASSERT_EQ(s.impl()->get_msg_num(), static_cast<Msg_num>(i));
        ASSERT_EQ(p.impl()->get_msg_num(), static_cast<Msg_num>(i));
    }
    EXPECT_EQ(s.impl()->get_msg_num(), 0);
    EXPECT_EQ(s.impl()->get_msg_num(), 1);
    EXPECT_EQ(p.impl()->get_msg_num(), 0);
    EXPECT_EQ(p.impl()->get_msg_num(), 1);
}

}  // namespace
