// The kind classes of stubs and proxies against the test relay: kinds
// integrated into one object, kinds attached to another object (which they
// stop), two kinds of one code, and a kind destroyed while its callback runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <utility>
#include <vector>

#include <Ovra35/ovra_object_broadcast.h>
#include <Ovra35/ovra_object_call.h>
#include <Ovra35/ovra_object_command.h>
#include <Ovra35/ovra_object_event.h>
#include <Ovra35/ovra_object_information.h>
#include <Ovra35/ovra_object_signal.h>
#include <Ovra35/ovra_proxy_object_broadcast.h>
#include <Ovra35/ovra_proxy_object_call.h>
#include <Ovra35/ovra_proxy_object_command.h>
#include <Ovra35/ovra_proxy_object_event.h>
#include <Ovra35/ovra_proxy_object_information.h>
#include <Ovra35/ovra_proxy_object_signal.h>

#include "object_local_support.h"

namespace {

using namespace object_local;

// Deriving a distinct type for each code lets one kind class appear twice among a class's direct
// bases, which C++ forbids for a repeated identical base.
template <class Kind, msg_code_t C>
struct Stub_part : Kind {
    Stub_part() : Kind(C) {}
};
// The call kind needs its own wrapper because its constructor takes a second argument.
template <msg_code_t C>
struct Stub_call_part : ovra_object_call {
    Stub_call_part() : ovra_object_call(C, 4) {}
};

// ovra_object is a virtual base, so all twelve parts share a single ovra_object and its single
// _op.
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
    // Exposes the shared _op so the test can check what each kind registered in it.
    _ovra_object* impl() { return _op; }
};

template <class Kind, msg_code_t C>
struct Proxy_part : Kind {
    Proxy_part() : Kind(C) {}
};

// Built the same way as Twelve_stub: one virtual ovra_proxy_object shared by twelve proxy kinds.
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
        // Every base part adds its code to the matching list of the one shared object, giving {1,
        // 2} for each of the six kinds.
        Twelve_stub s;
        _ovra_object* o = s.impl();
        EXPECT_EQ(o->op, static_cast<ovra_object*>(&s));
        EXPECT_EQ(o->calls.codes(), both);
        EXPECT_EQ(o->signals.codes(), both);
        EXPECT_EQ(o->events.codes(), both);
        EXPECT_EQ(o->commands.codes(), both);
        EXPECT_EQ(o->informations.codes(), both);
        EXPECT_EQ(o->broadcasts.codes(), both);
        port_t port = 0;
        ASSERT_EQ(s.start("twelve", &port), 0);
        // After start, each of the ten non-broadcast code and transaction pairs holds exactly one
        // reference on its serial queue. Broadcast code 1 holds none.
        for (msg_code_t c : both)
            for (transaction_t t : {OVRA_TRANSACTION_CALL_, OVRA_TRANSACTION_SIGNAL_, OVRA_TRANSACTION_EVENT_,
                                    OVRA_TRANSACTION_COMMAND_, OVRA_TRANSACTION_INFORMATION_})
                EXPECT_EQ(gp_processor->serial_queue_ref(msg_addr_t{port, c, t}), 1);
        EXPECT_EQ(gp_processor->serial_queue_ref(msg_addr_t{port, 1, OVRA_TRANSACTION_BROADCAST_}), 0);
    }
    // Leaving the scope destroys the stub, which must remove its server and release every serial
    // queue, leaving zero.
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
        ASSERT_EQ(p.start(ovra_addr_t{c_local, 7400}), 0);
    }
    // Destroying the started proxy removes its client from the relay.
    EXPECT_TRUE(relay().clients().empty());
}

TEST_F(Library, AttachedKindsStopTheirOwnerAndLeaveItUsable) {
    start_library(1);
    Stub stub;
    Proxy proxy;
    port_t port = 0;
    using Maker = std::function<void()>;
    const std::pair<const char*, Maker> stub_kinds[] = {
        {"call", [&] { ovra_object_call k(5, 4, stub); }},
        {"signal", [&] { ovra_object_signal k(5, stub, nullptr); }},
        {"event", [&] { ovra_object_event k(5, stub); }},
        {"command", [&] { ovra_object_command k(5, stub); }},
        {"information", [&] { ovra_object_information k(5, stub); }},
        {"broadcast", [&] { ovra_object_broadcast k(5, stub); }},
    };
    // The owner is restarted each time because the previous kind's destruction stopped it.
    for (auto& k : stub_kinds) {
        SCOPED_TRACE(k.first);
        ASSERT_EQ(stub.start("owner", &port), 0);
        k.second();
        EXPECT_FALSE(stub.is_started());
        // Destroying the kind also emptied all six code lists of the owner.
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
    // Only ovra_object_event receives the owner. The virtual ovra_object base is not given o, so
    // it is built by its default constructor.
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
        EXPECT_EQ(owner.impl()->events.codes(), std::vector<msg_code_t>{5});
        port_t own = 0;
        // The default-built base is a stub of its own, started on a different port from the owner.
        ASSERT_EQ(kind.start(nullptr, &own), 0);  // its own, separate stub
        EXPECT_NE(own, port);
    }
    // After the kind is gone, the owner is stopped and has no event codes, and the relay is left
    // with no servers from either stub.
    EXPECT_FALSE(owner.is_started());
    EXPECT_TRUE(owner.impl()->events.empty());
    EXPECT_EQ(relay().servers().size(), 0u);
}

// Two call kinds of one code: only the first is entered, and the second,
// when destroyed, takes nothing of the first's with it.
class Counting_call : public ovra_object_call {
public:
    // As the most-derived class, it must initialise the virtual ovra_object base itself, here from
    // the owner.
    Counting_call(msg_code_t c, const ovra_object& o) : ovra_object(o), ovra_object_call(c, 4, o) {}
    ~Counting_call() override = default;
    // This is atomic because on_call runs on a library worker while the test thread reads it.
    std::atomic<int> calls{0};

private:
    ovra_err_t on_call(ovra_addr_t, const void*, pksize_t, void*, pksize_t*, double, double) override {
        ++calls;
        // Returning 0 makes the stub send a call_return.
        return 0;
    }
};

TEST_F(Library, ASecondKindWithTheSameCodeRemovesOnlyItself) {
    start_library(1);
    Stub stub;
    port_t port = 0;
    // Both kinds register code 5 on the same stub, and only the first one is entered.
    auto first = std::make_unique<Counting_call>(5, stub);
    auto second = std::make_unique<Counting_call>(5, stub);
    ASSERT_EQ(stub.start("dup", &port), 0);
    // Each call delivers one request, waits until the relay has logged one more message, and
    // returns the type of the last logged message. Numbers 1, 2 and 3 differ, so none is filtered.
    auto call = [&](Msg_num n) {
        const std::size_t before = relay().sent_count();
        relay().deliver(to_stub(port, ovra_addr_t{c_local, 5000}, msg_t::call, 5, n));
        EXPECT_TRUE(relay().wait_sent(before + 1, 20));
        return relay().sent().back().envelope.header.type;
    };
    EXPECT_EQ(call(1), msg_t::call_return);
    EXPECT_EQ(first->calls.load(), 1);
    EXPECT_EQ(second->calls.load(), 0);
    second.reset();  // attached: stops the stub
    EXPECT_FALSE(stub.is_started());
    // Restart needed because the attached second kind stopped the stub.
    ASSERT_EQ(stub.start("dup", &port), 0);
    // The first kind still answers, so destroying the second removed only its own entry.
    EXPECT_EQ(call(2), msg_t::call_return);
    EXPECT_EQ(first->calls.load(), 2);
    first.reset();
    ASSERT_EQ(stub.start("dup", &port), 0);
    // With no kind left for code 5, the call is refused.
    EXPECT_EQ(call(3), msg_t::call_error_return);
}

TEST_F(Library, AKindDestroyedWhileItsCallbackRunsWaitsForIt) {
    // Two workers are started for this test.
    start_library(2);
    Stub stub;
    port_t port = 0;
    Latch entered;
    Latch release;
    std::atomic<bool> callback_done{false};
    class Blocking : public ovra_object_call {
    public:
        // The kind keeps references to latches and a flag owned by the test body, which outlive
        // it.
        Blocking(const ovra_object& o, Latch& e, Latch& r, std::atomic<bool>& d)
            : ovra_object(o), ovra_object_call(6, 4, o), e_(e), r_(r), d_(d) {}
        ~Blocking() override = default;

    private:
        ovra_err_t on_call(ovra_addr_t, const void*, pksize_t, void*, pksize_t*, double, double) override {
            // Opening the entered latch tells the test that the callback is running. The callback
            // then holds its worker until release is opened.
            e_.open();
            r_.wait();
            d_ = true;
            return 0;
        }
        Latch& e_;
        Latch& r_;
        std::atomic<bool>& d_;
    };
    auto kind = std::make_unique<Blocking>(stub, entered, release, callback_done);
    ASSERT_EQ(stub.start(nullptr, &port), 0);
    relay().deliver(to_stub(port, ovra_addr_t{c_local, 5000}, msg_t::call, 6, 1));
    // Destruction starts only once the callback is known to be inside on_call.
    ASSERT_TRUE(entered.wait());
    // The destructor runs on another thread, so the test can watch whether it blocks.
    auto ended = std::async(std::launch::async, [&] {
        kind.reset();
        return callback_done.load();
    });
    // Still unfinished after 200 ms shows that destruction is waiting on the running callback.
    EXPECT_EQ(ended.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    release.open();
    // true means the callback had finished before the destructor returned.
    EXPECT_TRUE(ended.get());
}

}  // namespace
