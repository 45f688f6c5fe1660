// Linked kinds whose objects outlive the library: finalize while an event, a
// command and an information stub and a command proxy are still started and
// linked, with the timers of the information stub and the command proxy
// running. Misuse, but it happens: from then on every operation finds its
// object not started and allocates nothing (the library has no memory any
// more), the timers go on ticking harmlessly, and the objects can still be
// destroyed. (Objects holding data are tests/sdk/test_objects_after_finalize.)
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <Ovra35/ovra_object_command.h>
#include <Ovra35/ovra_object_event.h>
#include <Ovra35/ovra_object_information.h>
#include <Ovra35/ovra_proxy_object_command.h>
#include <Ovra35/ovra_utility.h>

#include "Ovra/Memory/ovra_memory.h"
#include "Ovra/Ovra_processor/Ovra_processor.h"
#include "Ovra/SDK/ovra.h"
#include "sdk_test_relay.h"
#include "sdk_test_wait.h"
#include "test_relay.h"

namespace {

using namespace Ovra35;
using sdk_test::eventually;
using test::Message_spec;
using test::Test_relay;

const ip_t c_local = make_ip(127, 0, 0, 1);
const ovra_addr_t c_stub{c_local, 7000};
const ovra_addr_t c_proxy{c_local, 6000};
constexpr port_t c_gate = 5555;
constexpr msg_code_t c_code = 9;
constexpr double c_period = 0.001;  // the timers' shortest period

Test_relay& relay() { return Test_relay::instance(); }

Token message(msg_t type, Msg_num num, ovra_addr_t src, ovra_addr_t dst, port_t gport) {
    Message_spec m;
    m.type = type;
    m.code = type == msg_t::ctrl ? c_mccr_tcp_connected_to_server : c_code;
    m.num = num;
    m.src = src;
    m.dst = dst;
    m.gport = gport;
    return test::make_message(m);
}

// The answer the library sent to a message handed in now: the first TCP
// message sent from here on, once it has come.
msg_t answer_to(Token in) {
    const std::size_t before = relay().sent_count();
    relay().deliver(in);
    if (!sdk_test::wait_tcp_sent(before, 1)) return msg_t::null;
    return sdk_test::tcp_sent_since(before).at(0).envelope.header.type;
}

// Stubs that stop when they are destroyed, as an application's do.
template <class Kind>
class Stub : public Kind {
public:
    Stub() : Kind(c_code) {}
    ~Stub() override { this->stop(); }
};

class Command_proxy : public ovra_proxy_object_command {
public:
    Command_proxy() : ovra_proxy_object_command(c_code) {}
    ~Command_proxy() override { stop(); }
};

class Kinds_left_alive : public ::testing::Test {
protected:
    void SetUp() override {
        relay().reset();
        initialize();
        link_stub(*event_, msg_t::event_connect, msg_t::event_confirm);
        link_stub(*command_, msg_t::command_connect, msg_t::command_confirm);
        link_stub(*information_, msg_t::information_tcp_connect, msg_t::information_tcp_confirm);
        link_proxy();
        // Both timers run from here on. No data is posted: a tick takes the
        // header block of an update (for the stub's TCP-linked proxy, for
        // the proxy's stub) and, finding no data, sends nothing.
        information_->set_sync_model(on_timer, c_period);
        proxy_->set_sync_model(true, on_timer, c_period);
    }
    void TearDown() override {
        finalize();  // nothing left to do when the test finalized already
    }

    template <class Kind>
    void link_stub(Stub<Kind>& stub, msg_t request, msg_t confirm) {
        port_t port = 0;
        ASSERT_EQ(stub.start(nullptr, &port), 0);
        EXPECT_EQ(answer_to(message(request, 10, c_proxy, {c_local, port}, c_proxy.port)), confirm);
    }
    void link_proxy() {
        ASSERT_EQ(proxy_->start(c_stub), 0);
        relay().deliver(message(msg_t::ctrl, 0, c_stub, {c_local, c_gate}, 0));
        ASSERT_TRUE(eventually([this] { return proxy_->is_connected(); }));
        const std::size_t before = relay().sent_count();
        return_promise_t p = proxy_->async_link(5);
        ASSERT_TRUE(sdk_test::wait_tcp_sent(before, 1));
        const Msg_num num = sdk_test::tcp_sent_since(before).at(0).envelope.header.num;
        relay().deliver(message(msg_t::command_confirm, num, c_stub, {c_local, c_gate}, 0));
        ASSERT_EQ(proxy_->async_link_return(p, nullptr), 0);
        ASSERT_TRUE(proxy_->is_linked());
    }

    std::unique_ptr<Stub<ovra_object_event>> event_ = std::make_unique<Stub<ovra_object_event>>();
    std::unique_ptr<Stub<ovra_object_command>> command_ = std::make_unique<Stub<ovra_object_command>>();
    std::unique_ptr<Stub<ovra_object_information>> information_ = std::make_unique<Stub<ovra_object_information>>();
    std::unique_ptr<Command_proxy> proxy_ = std::make_unique<Command_proxy>();
};

// After finalize the operations that send find their objects not started,
// for as long as the timers tick beside them (a hundred periods), and send
// nothing; then the objects are destroyed, timers and all.
TEST_F(Kinds_left_alive, OperationsAndTimersAfterFinalizeFindNothingStarted) {
    const char text[] = "data";
    const pksize_t size = sizeof text;
    struct Send {
        const char* what;
        std::function<ovra_err_t()> call;
    };
    const Send sends[] = {
        {"event with data", [&] { return event_->event(text, size); }},
        {"event", [&] { return event_->event(); }},
        {"information write", [&] { return information_->write(text, size); }},
        {"information post", [&] { return information_->post(size); }},
        {"command proxy write", [&] { return proxy_->write(text, size); }},
        {"command proxy post", [&] { return proxy_->post(size); }},
    };
    // These tell nothing; what they would send shows on the relay.
    const std::function<void()> unlinks[] = {
        [&] { event_->unlink(c_proxy); },       [&] { event_->unlink_all_proxy(); },
        [&] { command_->unlink(c_proxy); },     [&] { command_->unlink_all_proxy(); },
        [&] { information_->unlink(c_proxy); }, [&] { information_->unlink_all_proxy(); },
    };

    const std::size_t sent_before = relay().sent_count();
    finalize();
    ASSERT_EQ(gp_memory, nullptr);
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(100 * c_period);
    do {
        for (const Send& send : sends) {
            SCOPED_TRACE(send.what);
            ASSERT_EQ(send.call(), OVRA_ERR_IS_NOT_CREATED_);
        }
        for (const auto& unlink : unlinks) unlink();
    } while (std::chrono::steady_clock::now() < until);
    EXPECT_FALSE(event_->is_started());
    EXPECT_FALSE(proxy_->is_started());
    EXPECT_EQ(information_->get(size), nullptr);
    EXPECT_EQ(proxy_->get(size), nullptr);
    EXPECT_EQ(relay().sent_count(), sent_before);

    // Destruction stops the timers and finds nothing to release.
    proxy_.reset();
    information_.reset();
    command_.reset();
    event_.reset();
}

}  // namespace
