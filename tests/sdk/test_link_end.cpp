// The end of a link comes after the messages that reached the process before
// it. A sender writes numbered messages back to back over a linked interface
// and then ends the link (the proxy stops, so that the stub hears of a lost
// connection, or the stub unlinks its proxies); the receiving side's
// callbacks take a while, so that most of the messages still wait for their
// turn when the end arrives. Every one of them must reach its callback
// before on_unlink: in order where the interface is serial, in any order
// where it is parallel. Stubs and proxies in this process, over the real
// relay, through the public classes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>

#include <Ovra35/ovra_object.h>
#include <Ovra35/ovra_object_command.h>
#include <Ovra35/ovra_object_event.h>
#include <Ovra35/ovra_object_information.h>
#include <Ovra35/ovra_proxy_object.h>
#include <Ovra35/ovra_proxy_object_command.h>
#include <Ovra35/ovra_proxy_object_event.h>
#include <Ovra35/ovra_proxy_object_information.h>
#include <Ovra35/ovra_serial_parallel.h>
#include <Ovra35/ovra_utility.h>

#include "link_end_receipts.h"
#include "test_wait.h"

namespace {

using namespace Ovra35;
using link_end_test::Receipts;
using link_end_test::sequence_fault;
using Ovra35::test::eventually;
using Ovra35::test::settled_memory;

constexpr msg_code_t c_code = 7;
constexpr std::uint32_t c_messages = 100;

// The proxy kinds' on_unlink takes the error in the Linux build only.
#if defined(_WIN32)
#  define PROXY_ON_UNLINK() void on_unlink() override { receipts.ended("unlink"); }
#else
#  define PROXY_ON_UNLINK() void on_unlink(ovra_err_t err) override { receipts.ended("unlink", err); }
#endif

// ------------------------------------------------------------- objects

// An event interface that the proxy links beside its command link, and that
// carries nothing: its link ends at once when the proxy's connection is
// lost, so its on_unlink tells that the loss has been handled (and so that
// the command link's end waits behind the updates).
class Loss_told : public ovra_object_event {
public:
    Loss_told() : ovra_object_event(c_code) {}

protected:
    std::atomic<bool> lost_{false};

private:
    void on_unlink(ovra_addr_t, ovra_err_t) override { lost_ = true; }
};

// The command interface's end, apart from Loss_told's (an on_unlink of the
// stub class itself would stand for both).
class Command_receiver : public ovra_object_command {
public:
    Command_receiver() : ovra_object_command(c_code) {}
    Receipts receipts;

private:
    void on_unlink(ovra_addr_t, ovra_err_t err) override { receipts.ended("unlink", err); }
};

// Receives command updates. With `stop_at` set, it stops itself inside
// on_sync of that update, once the loss of the proxy's connection has been
// handled.
class Command_stub : public Loss_told, public Command_receiver {
public:
    ~Command_stub() override { stop(); }
    std::uint32_t stop_at = UINT32_MAX;

private:
    void on_sync(ovra_addr_t, Sync_model, double, double, const void* data, pksize_t size) override {
        receipts.handle(data, size);
        std::uint32_t n = 0;
        if (size >= sizeof n) std::memcpy(&n, data, sizeof n);
        if (n != stop_at) return;
        EXPECT_TRUE(eventually([this] { return lost_.load(); })) << "the loss not handled";
        stop();
    }
    // Last, after every update and on_unlink.
    void on_disconnect(ovra_addr_t) override { receipts.ended("disconnect"); }
};

class Command_proxy : public ovra_proxy_object_command, public ovra_proxy_object_event {
public:
    Command_proxy() : ovra_proxy_object_command(c_code), ovra_proxy_object_event(c_code) {}
    ~Command_proxy() override { stop(); }
    ovra_err_t link() {
        set_sync_model(true, on_post, 0);
        ovra_proxy_object_event& told = *this;
        const ovra_err_t err = told.async_link_return(told.async_link(20), nullptr);
        if (err != OVRA_ERR_NONE_) return err;
        ovra_proxy_object_command& commands = *this;
        return commands.async_link_return(commands.async_link(20), nullptr);
    }
};

// Publish events or information updates.
class Event_stub : public ovra_object_event {
public:
    Event_stub() : ovra_object_event(c_code) {}
    ~Event_stub() override { stop(); }
    ovra_err_t publish(std::uint32_t n) { return event(&n, sizeof n); }
};

class Information_stub : public ovra_object_information {
public:
    Information_stub() : ovra_object_information(c_code) {}
    ~Information_stub() override { stop(); }
    ovra_err_t publish(std::uint32_t n) { return write(&n, sizeof n); }
};

// Receive them.
class Event_proxy : public ovra_proxy_object_event {
public:
    Event_proxy() : ovra_proxy_object_event(c_code) {}
    ~Event_proxy() override { stop(); }
    ovra_err_t link() { return async_link_return(async_link(20), nullptr); }
    Receipts receipts;

private:
    void on_event(const void* data, pksize_t size, double) override { receipts.handle(data, size); }
    PROXY_ON_UNLINK()
};

class Information_proxy : public ovra_proxy_object_information {
public:
    Information_proxy() : ovra_proxy_object_information(c_code) {}
    ~Information_proxy() override { stop(); }
    ovra_err_t link() { return async_link_return(async_link(true, 20), nullptr); }
    Receipts receipts;

private:
    void on_sync(Sync_model, double, double, const void* data, pksize_t size) override {
        receipts.handle(data, size);
    }
    PROXY_ON_UNLINK()
};

// ---------------------------------------------------------------- links

// One linked interface, its stub and its proxy in this process: `link`
// starts both and links them, `send` writes message `n` from the sending
// side, `end` ends the link the row's way.
class Link {
public:
    virtual ~Link() = default;
    virtual ::testing::AssertionResult link() = 0;
    virtual ovra_err_t send(std::uint32_t n) = 0;
    virtual void end() = 0;
    virtual Receipts& receipts() = 0;

protected:
    // Starts the stub on a port the system chooses (written to `port`) and
    // the proxy on it, and links them.
    template <class Proxy>
    static ::testing::AssertionResult linked(ovra_object& stub, Proxy& proxy, port_t& port) {
        if (stub.start(nullptr, &port) != OVRA_ERR_NONE_) return ::testing::AssertionFailure() << "stub start";
        if (proxy.start(ovra_addr_t{Ovra35::inet_addr("127.0.0.1"), port}) != OVRA_ERR_NONE_)
            return ::testing::AssertionFailure() << "proxy start";
        if (!eventually([&] { return proxy.is_connected(); }, 30))
            return ::testing::AssertionFailure() << "the proxy did not connect";
        const ovra_err_t err = proxy.link();
        if (err != OVRA_ERR_NONE_) return ::testing::AssertionFailure() << "link: " << get_err_str(err);
        return ::testing::AssertionSuccess();
    }
};

// Updates from the proxy to the stub; the proxy stops, and the stub hears
// that its connection is gone. `parallel`: the stub's interface is switched
// to parallel processing once the proxy is linked.
class Command_link : public Link {
public:
    explicit Command_link(bool parallel, std::uint32_t stop_at = UINT32_MAX) : parallel_(parallel) {
        stub_.stop_at = stop_at;
    }
    ::testing::AssertionResult link() override {
        port_t port = 0;
        const auto result = linked(stub_, proxy_, port);
        if (parallel_) msg_processing_by_parallel(struct_message_address{port, c_code, OVRA_TRANSACTION_COMMAND_});
        return result;
    }
    ovra_err_t send(std::uint32_t n) override { return proxy_.write(&n, sizeof n); }
    void end() override { proxy_.stop(); }
    Receipts& receipts() override { return stub_.receipts; }
    bool stub_started() { return stub_.is_started(); }

private:
    const bool parallel_;
    Command_stub stub_;
    Command_proxy proxy_;
};

// Events or information updates from the stub to the proxy; the stub then
// unlinks every proxy.
template <class Stub, class Proxy>
class Published_link : public Link {
public:
    ::testing::AssertionResult link() override {
        port_t port = 0;
        return linked(stub_, proxy_, port);
    }
    ovra_err_t send(std::uint32_t n) override { return stub_.publish(n); }
    void end() override { stub_.unlink_all_proxy(); }
    Receipts& receipts() override { return proxy_.receipts; }

private:
    Stub stub_;
    Proxy proxy_;
};

// ---------------------------------------------------------------- test

class Link_end : public ::testing::Test {
protected:
    void SetUp() override { initialize(8, 16, 1); }
    void TearDown() override { finalize(); }
};

TEST_F(Link_end, MessagesReceivedBeforeTheEndAreAllHandledFirst) {
    const struct Row {
        const char* what;
        std::unique_ptr<Link> (*make)();
        ovra_err_t err;  // on_unlink's (the Windows proxy kinds have none: 0)
        bool ordered;
        bool departs;  // the connection ends too: on_disconnect, last
    } rows[] = {
        {"command updates, then the proxy stops", [] { return std::unique_ptr<Link>(new Command_link(false)); },
         OVRA_ERR_DISCONNECTED_TCP_, true, true},
        {"command updates on a parallel interface, then the proxy stops",
         [] { return std::unique_ptr<Link>(new Command_link(true)); }, OVRA_ERR_DISCONNECTED_TCP_, false, true},
        {"events, then the stub unlinks its proxies",
         [] { return std::unique_ptr<Link>(new Published_link<Event_stub, Event_proxy>); }, OVRA_ERR_NONE_, false,
         false},
        {"information updates, then the stub unlinks its proxies",
         [] { return std::unique_ptr<Link>(new Published_link<Information_stub, Information_proxy>); },
         OVRA_ERR_NONE_, false, false},
    };
    const std::size_t idle = settled_memory();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::unique_ptr<Link> link = row.make();
        ASSERT_TRUE(link->link());
        for (std::uint32_t n = 0; n < c_messages; ++n) ASSERT_EQ(link->send(n), OVRA_ERR_NONE_) << "message " << n;
        link->end();
        Receipts& got = link->receipts();
        Receipts::End unlink;
        ASSERT_TRUE(eventually([&] { return got.first_end("unlink", &unlink); }, 60)) << "no on_unlink";
        EXPECT_EQ(unlink.handled, c_messages) << "messages handled before on_unlink";
        EXPECT_EQ(unlink.running, 0) << "handlers still running at on_unlink";
        EXPECT_EQ(unlink.err, row.err);
        EXPECT_EQ(sequence_fault(got.numbers(), c_messages, row.ordered), "");
        if (row.departs) {
            ASSERT_TRUE(eventually([&] { return got.ends().size() >= 2; }, 60)) << "no on_disconnect";
            const Receipts::End last = got.ends().back();
            EXPECT_EQ(last.what, "disconnect");
            EXPECT_EQ(last.handled, c_messages) << "messages handled before on_disconnect";
            EXPECT_EQ(last.running, 0) << "handlers still running at on_disconnect";
        }
        EXPECT_EQ(got.ends().size(), row.departs ? 2u : 1u);
        link.reset();
        EXPECT_TRUE(eventually([&] { return gp_memory->get_alloc_total() <= idle; }))
            << "message memory " << gp_memory->get_alloc_total() << " bytes, was " << idle;
    }
}

// The stub stops itself, inside on_sync, while the end of the link waits
// behind the updates: the stop ends the link without on_unlink (and without
// the on_disconnect that waited for it), and the updates left and the
// waiting end are dropped with the stub's queue, keeping nothing in memory.
TEST_F(Link_end, StubStoppedWhileTheEndWaitsDropsIt) {
    constexpr std::uint32_t c_stop_at = 20;
    const std::size_t idle = settled_memory();
    Command_link link(false, c_stop_at);
    ASSERT_TRUE(link.link());
    for (std::uint32_t n = 0; n < c_messages; ++n) ASSERT_EQ(link.send(n), OVRA_ERR_NONE_) << "message " << n;
    link.end();
    ASSERT_TRUE(eventually([&] { return !link.stub_started(); }, 60));
    EXPECT_TRUE(eventually([&] { return gp_memory->get_alloc_total() <= idle; }))
        << "message memory " << gp_memory->get_alloc_total() << " bytes, was " << idle;
    EXPECT_EQ(sequence_fault(link.receipts().numbers(), c_stop_at + 1, true), "");
    EXPECT_TRUE(link.receipts().ends().empty()) << link.receipts().ends().front().what;
}

}  // namespace
