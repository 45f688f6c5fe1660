// The relay's lifecycle as both relays keep it: a second initialisation or
// start is refused and leaks nothing, nothing runs before initialisation,
// datagrams sent before the start leave once it comes and none sent after
// the stop, a stop during traffic ends the threads, a stop without a start
// waits for none, and finalize_inet in every state leaves nothing and lets
// the relay start again.
#include <atomic>
#include <thread>

#include "relay_lifecycle_fixture.h"
#include "relay_udp_fixture.h"

namespace {

using namespace relay_test;

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Platform_environment);

TEST_F(Lifecycle, SecondInitializeAndStartAreRefusedAndLeakNothing) {
    ASSERT_EQ(initialize_inet(&Sink::callback), 0);
    const std::intptr_t sets = relay_handle();
    const std::size_t held = gp_memory->get_alloc_total();
    EXPECT_EQ(held, c_packet_size) << "the heartbeat's header block";
    EXPECT_EQ(initialize_inet(&Sink::callback), -1);
    EXPECT_EQ(relay_handle(), sets);
    EXPECT_EQ(gp_memory->get_alloc_total(), held);

    ASSERT_EQ(start_inet(), 0);
    std::thread* const thread = relay_thread();
    EXPECT_EQ(start_inet(), -1);
    EXPECT_EQ(relay_thread(), thread);
    EXPECT_EQ(initialize_inet(&Sink::callback), -1);
    EXPECT_EQ(gp_memory->get_alloc_total(), held);
    within_deadline("stop_inet", [] { stop_inet(); });
}

TEST_F(Lifecycle, NothingRunsWithoutInitialisation) {
    EXPECT_EQ(start_inet(), -1);
    EXPECT_EQ(relay_thread(), nullptr);
    within_deadline("stop_inet", [] { stop_inet(); });
    inet_interval_event();
    const port_t port = free_udp_port();
    EXPECT_NE(add_udp(port), 0);
    EXPECT_FALSE(udp_port_held(port));
    // TCP is refused cleanly too.
    port_t stub_port = 0;
    EXPECT_NE(add_server(&stub_port), 0);
    EXPECT_NE(add_client(ovra_addr_t{OVRA_LOCAL_HOST_, port}), 0);
}

// A stop while messages pour in and out (datagrams both ways, messages
// over a connection) returns, ends the relay's threads, and nothing is
// delivered after it though datagrams still arrive; the relay starts again
// after it, and finalize_inet gives back what it held.
TEST_F(Lifecycle, StopEndsTheThreadsDuringTraffic) {
    const Process_snapshot before;
    ASSERT_EQ(initialize_inet(&Sink::callback), 0);
    ASSERT_EQ(start_inet(), 0);
    before.expect_threads_beside(c_relay_threads);
    const port_t port = free_udp_port();
    ASSERT_EQ(add_udp(port), 0);
    // A stub port and a connection to it, for the TCP side of the relay.
    port_t stub_port = 0;
    ASSERT_EQ(add_server(&stub_port), 0);
    const ovra_addr_t stub{OVRA_LOCAL_HOST_, stub_port};
    ASSERT_EQ(add_client(stub), 0);
    ASSERT_TRUE(wait_until([&] { return get_gate_port_of_local(stub) != 0; }));

    Traffic over_tcp([stub] {
        Token t = make_udp_token(msg_t::event, stub.ip, stub.port, std::vector<unsigned char>(64, 4));
        if (send_tcp_client(stub, t, t.get_header_packet()) == 0) return true;
        t.free();
        return false;
    });
    Traffic inbound(datagrams_to<Peer_udp>(port, wire_datagram(c_kind_broadcast, 64, 64)));
    Traffic outbound(outbound_datagrams(port, 64));
    // Both directions are busy before the stop.
    ASSERT_TRUE(wait_until(
        [&] { return Sink::instance().count() > 50 && outbound.sent() > 50 && over_tcp.sent() > 50; }));
    within_deadline("stop_inet", [] { stop_inet(); });
    expect_relay_stopped();
    before.expect_threads_beside(3);  // the traffic's own

    // Nothing is delivered after the stop, though datagrams still arrive.
    const std::size_t delivered = Sink::instance().count();
    const int inbound_at_stop = inbound.sent();
    EXPECT_TRUE(wait_until([&] { return inbound.sent() > inbound_at_stop + 100; }));
    inbound.stop();
    outbound.stop();
    over_tcp.stop();
    EXPECT_EQ(Sink::instance().count(), delivered);

    EXPECT_EQ(start_inet(), 0) << "the relay starts again after a stop";
    within_deadline("stop_inet", [] { stop_inet(); });
    // Queued messages that never left, the connection and the listener are
    // released by finalize (TearDown's finds nothing left).
    within_deadline("finalize_inet", [] { finalize_inet(); });
    before.expect_descriptors_back();
}

// Datagrams handed to send_udp before the start leave, in order, once the
// relay runs (or at once, where the caller's thread sends them).
TEST_F(Lifecycle, DatagramsSentBeforeTheStartLeaveInOrder) {
    ASSERT_EQ(initialize_inet(&Sink::callback), 0);
    const port_t port = free_udp_port();
    ASSERT_EQ(add_udp(port), 0);
    ip_t peer_ip = 0;
    const std::unique_ptr<Peer_udp> receiver = receiver_beside(port, peer_ip);
    ASSERT_NE(receiver, nullptr);
    for (msg_code_t code = 1; code <= 3; ++code) {
        Token t = make_udp_token(msg_t::broadcast, peer_ip, port, {}, code);
        ASSERT_EQ(send_udp(t, t.get_header_packet()), 0);
    }
    ASSERT_EQ(start_inet(), 0);
    for (msg_code_t code = 1; code <= 3; ++code) {
        std::vector<unsigned char> bytes;
        ASSERT_TRUE(receiver->receive(bytes));
        EXPECT_EQ(port_at(bytes, 8), code);
    }
    within_deadline("stop_inet", [] { stop_inet(); });
}

// A datagram handed to send_udp after the stop is taken and released by
// finalize_inet. Where a send thread of the relay's takes it, it never
// leaves; where the caller's thread hands it to the system, it leaves all
// the same (relay_peer.h says which).
TEST_F(Lifecycle, DatagramSentAfterTheStopLeavesOnlyFromTheCallersThread) {
    ASSERT_EQ(initialize_inet(&Sink::callback), 0);
    ASSERT_EQ(start_inet(), 0);
    const port_t port = free_udp_port();
    ASSERT_EQ(add_udp(port), 0);
    ip_t peer_ip = 0;
    const std::unique_ptr<Peer_udp> receiver = receiver_beside(port, peer_ip);
    ASSERT_NE(receiver, nullptr);
    within_deadline("stop_inet", [] { stop_inet(); });

    Token t = make_udp_token(msg_t::broadcast, peer_ip, port, {1});
    EXPECT_EQ(send_udp(t, t.get_header_packet()), 0);  // taken, as before start_inet
    within_deadline("finalize_inet", [] { finalize_inet(); });  // and released unsent
    std::vector<unsigned char> bytes;
    if (c_udp_sent_from_the_callers_thread) {
        EXPECT_TRUE(receiver->receive(bytes)) << "a send the system had was lost";
    } else {
        EXPECT_FALSE(receiver->receive(bytes, nullptr, std::chrono::milliseconds(200))) << "sent after the stop";
    }
}

// A stop without a start has no thread to wait for; finalize_inet then
// gives back what the relay opened.
TEST_F(Lifecycle, StopWithoutStartAndFinalizeWithoutThreads) {
    const Process_snapshot before;
    ASSERT_EQ(initialize_inet(&Sink::callback), 0);
    ASSERT_EQ(add_udp(free_udp_port()), 0);
    within_deadline("stop_inet", [] { stop_inet(); });
    expect_relay_stopped();
    within_deadline("finalize_inet", [] { finalize_inet(); });
    before.expect_descriptors_back();
    before.expect_threads_beside(0);
}

// finalize_inet in every state the relay can be in: afterwards no socket is
// open, no record and no block is left (TearDown) and the relay starts
// again from scratch.
enum class State { loaded, initialised, with_ports, running, running_with_traffic, stopped };

struct Finalize_case {
    const char* name;
    State state;
};

class Finalize : public Lifecycle, public ::testing::WithParamInterface<Finalize_case> {};

TEST_P(Finalize, InEveryStateLeavesNothing) {
    const State state = GetParam().state;
    const port_t a = free_udp_port();
    const port_t b = free_udp_port();
    if (state != State::loaded) {
        ASSERT_EQ(initialize_inet(&Sink::callback), 0);
    }
    if (state >= State::with_ports) {
        ASSERT_EQ(add_udp(a), 0);
        ASSERT_EQ(add_udp(b), 0);
        ASSERT_EQ(add_udp(b), 0);
        // Queued before the start: sends and a receive on each socket.
        for (int i = 0; i < 10; ++i) {
            Token t = make_udp_token(msg_t::broadcast, OVRA_LOCAL_HOST_, a, std::vector<unsigned char>(100, 1));
            ASSERT_EQ(send_udp(t, t.get_header_packet()), 0);
        }
        inet_interval_event();
    }
    if (state >= State::running) {
        ASSERT_EQ(start_inet(), 0);
    }
    std::atomic<bool> done{false};
    std::thread traffic;
    if (state == State::running_with_traffic) {
        traffic = std::thread([&] {
            Peer_udp peer;
            while (!done) peer.send_to(OVRA_LOCAL_HOST_, b, wire_datagram(c_kind_broadcast, 500, 500));
        });
        ASSERT_TRUE(wait_until([] { return Sink::instance().count() > 20; }));
    }
    if (state == State::stopped) within_deadline("stop_inet", [] { stop_inet(); });

    within_deadline("finalize_inet", [] { finalize_inet(); });
    done = true;
    if (traffic.joinable()) traffic.join();
    EXPECT_FALSE(udp_port_held(a));
    EXPECT_FALSE(udp_port_held(b));
    {
        std::lock_guard<std::mutex> lock(g_udp_refs_mutex);
        EXPECT_TRUE(g_udp_map.empty());
    }
    // A new start on the same ports.
    ASSERT_EQ(initialize_inet(&Sink::callback), 0);
    ASSERT_EQ(start_inet(), 0);
    ASSERT_EQ(add_udp(a), 0);
    Peer_udp peer;
    ASSERT_TRUE(peer.send_to(OVRA_LOCAL_HOST_, a, wire_datagram(c_kind_broadcast, 0, 0, 2, 0, 4242)));
    EXPECT_FALSE(Sink::instance().wait_for([](const Delivered& d) { return d.envelope.header.code == 4242; }).empty());
}

INSTANTIATE_TEST_SUITE_P(States, Finalize,
                         ::testing::Values(Finalize_case{"loaded", State::loaded},
                                           Finalize_case{"initialised", State::initialised},
                                           Finalize_case{"with_ports", State::with_ports},
                                           Finalize_case{"running", State::running},
                                           Finalize_case{"running_with_traffic", State::running_with_traffic},
                                           Finalize_case{"stopped", State::stopped}),
                         [](const ::testing::TestParamInfo<Finalize_case>& param) { return param.param.name; });

}  // namespace
