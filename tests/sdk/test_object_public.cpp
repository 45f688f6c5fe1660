// The stub and proxy classes as an application sees them: public headers
// only, linked against the shared library. An application stub with every
// stub kind twice and a proxy with every proxy kind twice, integrated and
// attached, start, connect to each other in one process and stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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

}  // namespace
