// The stub and proxy classes as an application sees them: public headers
// only, linked against the shared library. An application stub with every
// stub kind twice and a proxy with every proxy kind twice, integrated and
// attached, start, connect to each other in one process and stop. Kinds
// attached to a stub or proxy go before it, for every kind; the other order
// ends the program with a message (death tests).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>

#include <Ovra35/ovra_history.h>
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

#include "eventually.h"

// GoogleTest's flag of how a death test's child starts, which its headers do
// not declare.
GTEST_DECLARE_bool_(death_test_use_fork);

namespace {

using namespace Ovra35;

using Ovra35::test::eventually;

template <class Kind, msg_code_t C>
struct Part : Kind {
    Part() : Kind(C) {}
};
template <msg_code_t C>
struct Call_part : ovra_object_call {
    Call_part() : ovra_object_call(C, 4) {}
};

class App_stub : public virtual ovra_object,
                 public Call_part<1>,
                 public Call_part<2>,
                 public Part<ovra_object_signal, 1>,
                 public Part<ovra_object_signal, 2>,
                 public Part<ovra_object_event, 1>,
                 public Part<ovra_object_event, 2>,
                 public Part<ovra_object_command, 1>,
                 public Part<ovra_object_command, 2>,
                 public Part<ovra_object_information, 1>,
                 public Part<ovra_object_information, 2>,
                 public Part<ovra_object_broadcast, 1>,
                 public Part<ovra_object_broadcast, 2> {
public:
    ~App_stub() override { stop(); }
    std::atomic<int> connects{0};
    std::atomic<int> disconnects{0};

protected:
    void on_connect(ovra_addr_t) override { ++connects; }
    void on_disconnect(ovra_addr_t) override { ++disconnects; }
};

class App_proxy : public virtual ovra_proxy_object,
                  public Part<ovra_proxy_object_call, 1>,
                  public Part<ovra_proxy_object_call, 2>,
                  public Part<ovra_proxy_object_signal, 1>,
                  public Part<ovra_proxy_object_signal, 2>,
                  public Part<ovra_proxy_object_event, 1>,
                  public Part<ovra_proxy_object_event, 2>,
                  public Part<ovra_proxy_object_command, 1>,
                  public Part<ovra_proxy_object_command, 2>,
                  public Part<ovra_proxy_object_information, 1>,
                  public Part<ovra_proxy_object_information, 2>,
                  public Part<ovra_proxy_object_broadcast, 1>,
                  public Part<ovra_proxy_object_broadcast, 2> {
public:
    ~App_proxy() override { stop(); }
    std::atomic<int> connects{0};

protected:
    void on_connect() override { ++connects; }
};

TEST(Object_public, StubAndProxyInOneProcess) {
    initialize();
    {
        App_stub stub;
        port_t port = 0;
        ASSERT_EQ(stub.start("public", &port), 0);
        ASSERT_NE(port, 0);
        App_proxy proxy;
        // Attached kinds of another code on both sides.
        {
            ovra_object_event extra(9, stub);
            ovra_proxy_object_event extra_proxy(9, proxy);
        }
        EXPECT_FALSE(stub.is_started());  // the attached kind stopped it
        ASSERT_EQ(stub.start("public", &port), 0);
        ASSERT_EQ(proxy.start(ovra_addr_t{Ovra35::inet_addr("127.0.0.1"), port}), 0);
        // The live state is set before on_connect runs: wait for both.
        ASSERT_TRUE(eventually(
            [&] { return proxy.is_connected() && proxy.connects.load() >= 1 && stub.connects.load() == 1; }));
        EXPECT_EQ(proxy.connects.load(), 1);
        // The kinds' operations are exported too.
        ovra_proxy_object_signal& signal = static_cast<Part<ovra_proxy_object_signal, 1>&>(proxy);
        EXPECT_EQ(signal.signal("x", 1, 20, nullptr), 0);
        ovra_object_broadcast& broadcast = static_cast<Part<ovra_object_broadcast, 2>&>(stub);
        EXPECT_EQ(broadcast.broadcast(Ovra35::inet_addr("127.0.0.1"), "x", 1), 0);
        ASSERT_EQ(proxy.stop(), 0);
        EXPECT_TRUE(eventually([&] { return stub.disconnects.load() == 1; }));
        ASSERT_EQ(stub.stop(), 0);
    }
    finalize();
}

// The history handle is exported whole: every member lives in the library.
TEST(Object_public, HistoryHandle) {
    ovra_history none;
    ovra_history copy(none);
    copy = none;
    copy = letter_case_t{nullptr};
    EXPECT_FALSE(static_cast<bool>(copy));
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(copy.size(), 0u);
    const template_history_elem<void> e = copy[0];
    EXPECT_EQ(e.buffer_, nullptr);
    EXPECT_EQ(e.size, 0u);
    copy.clear();
}

// ---------------------------------------------------------------- attached kinds and their owners

// Owners held as an application may hold them, started: a stub on a port the
// system chooses, a proxy on a loopback address (it needs no stub there).
ovra_err_t start(ovra_object& stub) {
    port_t port = 0;
    return stub.start(nullptr, &port);
}

ovra_err_t start(ovra_proxy_object& proxy) { return proxy.start(ovra_addr_t{Ovra35::inet_addr("127.0.0.1"), 9}); }

template <class Owner>
std::unique_ptr<Owner> started() {
    auto owner = std::make_unique<Owner>();
    EXPECT_EQ(start(*owner), 0);
    return owner;
}

// Kinds of code 5 attached to an owner, held as the owner's base.
template <class Owner>
using Attach = std::unique_ptr<Owner> (*)(Owner& owner);
using Stub_kind = std::unique_ptr<ovra_object>;
using Proxy_kind = std::unique_ptr<ovra_proxy_object>;

const std::pair<const char*, Attach<ovra_object>> c_stub_kinds[] = {
    {"call", [](ovra_object& o) -> Stub_kind { return std::make_unique<ovra_object_call>(5, 4, o); }},
    {"signal", [](ovra_object& o) -> Stub_kind { return std::make_unique<ovra_object_signal>(5, o, nullptr); }},
    {"event", [](ovra_object& o) -> Stub_kind { return std::make_unique<ovra_object_event>(5, o); }},
    {"command", [](ovra_object& o) -> Stub_kind { return std::make_unique<ovra_object_command>(5, o); }},
    {"information", [](ovra_object& o) -> Stub_kind { return std::make_unique<ovra_object_information>(5, o); }},
    {"broadcast", [](ovra_object& o) -> Stub_kind { return std::make_unique<ovra_object_broadcast>(5, o); }},
};

const std::pair<const char*, Attach<ovra_proxy_object>> c_proxy_kinds[] = {
    {"call", [](ovra_proxy_object& o) -> Proxy_kind { return std::make_unique<ovra_proxy_object_call>(5, o); }},
    {"signal", [](ovra_proxy_object& o) -> Proxy_kind { return std::make_unique<ovra_proxy_object_signal>(5, o); }},
    {"event", [](ovra_proxy_object& o) -> Proxy_kind { return std::make_unique<ovra_proxy_object_event>(5, o); }},
    {"command", [](ovra_proxy_object& o) -> Proxy_kind { return std::make_unique<ovra_proxy_object_command>(5, o); }},
    {"information",
     [](ovra_proxy_object& o) -> Proxy_kind { return std::make_unique<ovra_proxy_object_information>(5, o); }},
    {"broadcast",
     [](ovra_proxy_object& o) -> Proxy_kind { return std::make_unique<ovra_proxy_object_broadcast>(5, o); }},
};

template <class Owner, std::size_t N>
Attach<Owner> kind_named(const std::pair<const char*, Attach<Owner>> (&kinds)[N], const std::string& name) {
    for (const auto& k : kinds)
        if (name == k.first) return k.second;
    ADD_FAILURE() << "no kind " << name;
    return nullptr;
}

class Attached_kinds : public ::testing::Test {
protected:
    void SetUp() override { initialize(); }
    void TearDown() override { finalize(); }
};

// In the documented order, every kind: the kind stops its owner, which is
// then started again and destroyed as any other.
template <class Owner, std::size_t N>
void each_kind_before_its_owner(const std::pair<const char*, Attach<Owner>> (&kinds)[N]) {
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.first);
        std::unique_ptr<Owner> owner = started<Owner>();
        std::unique_ptr<Owner> kind = k.second(*owner);
        EXPECT_TRUE(owner->is_started());
        kind.reset();
        EXPECT_FALSE(owner->is_started());
        EXPECT_EQ(start(*owner), 0);
        owner.reset();
    }
}

TEST_F(Attached_kinds, GoBeforeTheirOwner) {
    each_kind_before_its_owner(c_stub_kinds);
    each_kind_before_its_owner(c_proxy_kinds);
}

// The other order, as a program meets it with owner and kind held by two
// unique_ptrs reset owner first: the owner's destruction ends the program,
// before it frees what the kind still uses, with one line naming the rule.
// Also for a kind left out of the owner's table (a second one of a code
// already entered), which goes on using the owner all the same.
struct Owner_first_row {
    const char* name;
    void (*run)();
};

void PrintTo(const Owner_first_row& row, std::ostream* os) { *os << row.name; }

template <class Owner>
void destroy_owner_first(std::unique_ptr<Owner> owner, Attach<Owner> attach) {
    std::unique_ptr<Owner> kind = attach(*owner);
    owner.reset();
}

const Owner_first_row c_owner_first[] = {
    {"stub_call", [] { destroy_owner_first(started<ovra_object>(), kind_named(c_stub_kinds, "call")); }},
    {"stub_information", [] { destroy_owner_first(started<ovra_object>(), kind_named(c_stub_kinds, "information")); }},
    {"stub_kind_left_out_of_its_table",
     [] {
         std::unique_ptr<ovra_object> owner = started<ovra_object>();
         Stub_kind entered = kind_named(c_stub_kinds, "call")(*owner);
         Stub_kind left_out = kind_named(c_stub_kinds, "call")(*owner);  // the same code: not entered
         entered.reset();
         owner.reset();
     }},
    {"proxy_signal", [] { destroy_owner_first(started<ovra_proxy_object>(), kind_named(c_proxy_kinds, "signal")); }},
    {"proxy_command", [] { destroy_owner_first(started<ovra_proxy_object>(), kind_named(c_proxy_kinds, "command")); }},
};

class Attached_kind_orderDeathTest : public ::testing::TestWithParam<Owner_first_row> {
protected:
    // The child runs the test again from its start in a new program (not a
    // fork of this one, whose library threads a fork would not take along),
    // started by fork and exec: GoogleTest's other way, clone on a stack of
    // its own, crashes under AddressSanitizer's stacks for returned frames.
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        GTEST_FLAG_SET(death_test_use_fork, true);
        initialize();
    }
    void TearDown() override { finalize(); }
};

TEST_P(Attached_kind_orderDeathTest, OwnerFirstEndsTheProgram) {
    EXPECT_DEATH(GetParam().run(),
                 "Ovra35: a stub or proxy was destroyed before a kind attached to it; destroy attached kinds first");
}

INSTANTIATE_TEST_SUITE_P(Rows, Attached_kind_orderDeathTest, ::testing::ValuesIn(c_owner_first),
                         [](const ::testing::TestParamInfo<Owner_first_row>& row) {
                             return std::string(row.param.name);
                         });

}  // namespace
