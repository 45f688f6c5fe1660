// Ending TCP connections safely: a payload that cannot be allocated, peers
// that vanish mid-preamble, and removals racing the relay's own threads (run
// under AddressSanitizer and ThreadSanitizer, these show use-after-free,
// leaks and races).
#include <atomic>

#include "test_tcp_peer.h"

namespace {

using namespace tcp_test;

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Private_netns_environment);

class Tcp_teardown : public Relay_fixture {
protected:
    void TearDown() override {
        if (gp_memory) gp_memory->set_alloc_limit(static_cast<std::size_t>(-1));
        g_auto_disconnect = true;
        Relay_fixture::TearDown();
    }
};

// A header announcing a payload that cannot be had ends that connection the
// ordinary way (0x8006, stream closed), and the relay goes on serving the
// next one: a size above the maximum message size at once, before any
// block is reserved for it; a size the message memory cannot supply once
// its bytes come (the block grows with them).
struct Size_case {
    const char* name;
    std::uint32_t size;
    std::size_t memory_limit;  // of the message memory while the header is sent; 0: none
    bool send_payload;         // the payload's bytes follow the header
};

class Tcp_unallocatable : public Tcp_teardown, public ::testing::WithParamInterface<Size_case> {};

TEST_P(Tcp_unallocatable, EndsTheConnectionAndNothingElse) {
    port_t port = 0;
    ASSERT_EQ(add_server(&port), 0);
    Raw_tcp conn = establish_stub_side(port);
    if (GetParam().memory_limit != 0) gp_memory->set_alloc_limit(GetParam().memory_limit);

    Wire huge;
    huge.type = 48;
    huge.gport = port;
    huge.size = GetParam().size;
    ASSERT_TRUE(conn.send_all(encode(huge)));
    if (GetParam().send_payload) {
        // Until the relay gives up reading: then the stream ends.
        const bytes_t chunk = pattern(1 << 20);
        for (std::uint64_t sent = 0; sent < huge.size && conn.send_all(chunk); sent += chunk.size()) {
        }
    }
    auto got = Sink::instance().wait_for([](const Delivered& d) { return is_control(d, c_mccr_tcp_disconnected_from_client); });
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.size(), 1u);  // nothing of the message was delivered
    EXPECT_TRUE(conn.wait_end());
    gp_memory->set_alloc_limit(static_cast<std::size_t>(-1));

    Raw_tcp next = establish_stub_side(port);
    Wire call;
    call.type = 48;
    call.gport = port;
    call.num = 2;
    ASSERT_TRUE(next.send_all(message(call, pattern(1000))));
    got = Sink::instance().wait_for([](const Delivered& d) { return d.envelope.header.type == msg_t::call; });
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().payload, pattern(1000));
    del_server(port);
}

// The sizes above the maximum reserve nothing, so that no memory limit is
// needed to show it (an allocation of their size would succeed here, and the
// connection would wait for its bytes).
const Size_case c_sizes[] = {
    {"BeyondTheMessageMemory", 100u << 20, 32u << 20, true},
    {"FourGigabytes", 4000000000u, 0, false},
    {"Largest", 0xFFFFFFFFu, 0, false},
    {"JustAboveTheMaximum", c_default_max_message_size + 1, 0, false},
};

INSTANTIATE_TEST_SUITE_P(Sizes, Tcp_unallocatable, ::testing::ValuesIn(c_sizes),
                         [](const ::testing::TestParamInfo<Size_case>& i) { return std::string(i.param.name); });

// A proxy that connects and leaves before its preamble is complete leaves
// no trace: no control message, no record in the table.
TEST_F(Tcp_teardown, PeerLeavingInThePreambleLeavesNoTrace) {
    port_t port = 0;
    ASSERT_EQ(add_server(&port), 0);
    for (bool reset : {false, true}) {
        Raw_tcp conn = Raw_tcp::connect_to(OVRA_LOCAL_HOST_, port);
        ASSERT_TRUE(conn.valid());
        bytes_t half = preamble(conn.local_port(), port);
        half.resize(500);
        ASSERT_TRUE(conn.send_all(half));
        reset ? conn.abort() : conn.reset();
    }
    // The connection after them is the first the core hears of.
    Raw_tcp conn = establish_stub_side(port);
    {
        std::lock_guard<Relay_mutex> lock(g_establish_server_map_lock);
        EXPECT_EQ(g_establish_server_map.size(), 1u);
    }
    del_server(port);
}

// Proxies come and go while messages flow in both directions and peers reset
// half-way through their preambles: every record is ended once, by one
// owner, and TearDown finds every block released.
TEST_F(Tcp_teardown, RemovalsRaceTheRelayThreads) {
    port_t port = 0;
    ASSERT_EQ(add_server(&port), 0);
    const ovra_addr_t stub{OVRA_LOCAL_HOST_, port};
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};

    std::thread sender([&] {
        Msg_num num = 0;
        while (!stop.load()) {
            ++num;
            Token t = make_tcp_token(msg_t::call, 9, num, pattern(num % 3000, num));
            t.get_header_packet()->set_to_stub({0, 0}, stub);
            if (send_tcp_client(stub, t, t.get_header_packet()) == 0) {
                ++sent;
            } else {
                t.free();
            }
            ovra_addr_t proxy{0, 0};
            {
                std::lock_guard<Relay_mutex> lock(g_establish_server_map_lock);
                if (!g_establish_server_map.empty()) proxy = g_establish_server_map.begin()->first;
            }
            Token r = make_tcp_token(msg_t::call_return, 9, num, pattern(num % 2000, num));
            if (proxy.port == 0 || send_tcp_server(proxy, r, r.get_header_packet()) != 0) r.free();
            if (num % 64 == 0) std::this_thread::yield();
        }
    });

    for (int round = 0; round < 40; ++round) {
        ASSERT_EQ(add_client(stub), 0);
        if (round % 2 == 0) {
            ASSERT_TRUE(wait_until([&] { return get_gate_port_of_local(stub) != 0; }));
        }
        Raw_tcp leaving = Raw_tcp::connect_to(OVRA_LOCAL_HOST_, port);
        leaving.send_all(preamble(leaving.local_port(), port));
        if (round % 3 == 0) inet_interval_event();
        leaving.abort();
        del_client(stub);
    }
    stop.store(true);
    sender.join();
    EXPECT_GT(sent.load(), 0);
    del_server(port);
    // Let the connections that are still winding down finish, so that the
    // teardown at finalize is not the only path exercised.
    wait_until([] {
        std::lock_guard<Relay_mutex> lock(g_establish_server_map_lock);
        return g_establish_server_map.empty();
    });
}

}  // namespace

namespace {

using namespace tcp_test;

std::size_t closing_count() {
    std::vector<struct_epoll_overlapped_tcp*> closing = tcp_closing_records();
    for (struct_epoll_overlapped_tcp* rec : closing) tcp_release(rec, *rec);
    return closing.size();
}

// Ticks that end every accepted connection still in its preamble race the
// accepts, the preamble exchanges and the establishments: a record the tick
// ends is never touched afterwards (AddressSanitizer), and never enters the
// table or reaches the core as a connection.
TEST_F(Tcp_teardown, TicksEndingSilentAcceptsRaceTheirSetUp) {
    g_auto_disconnect = false;  // established connections stay, silent or not
    port_t port = 0;
    ASSERT_EQ(add_server(&port), 0);
    std::atomic<bool> stop{false};
    std::thread ticker([&] {
        unsigned spin = 0;
        while (!stop.load()) {
            inet_interval_event_at(qs_clock() + std::chrono::seconds(static_cast<long>(SESSION_LIMIT_) + 5));
            // Ticks at varying distances, so that some set-ups finish.
            for (unsigned i = 0; i < (spin++ % 64) * 200; ++i) std::this_thread::yield();
        }
    });
    for (int round = 0; round < 300; ++round) {
        Raw_tcp conn = Raw_tcp::connect_to(OVRA_LOCAL_HOST_, port);
        ASSERT_TRUE(conn.valid());
        conn.send_all(preamble(conn.local_port(), port));
        // Either the stub side's preamble or the end of the stream.
        conn.read_exact(c_preamble);
    }
    stop.store(true);
    ticker.join();
    // Every peer has closed: each connection that was established ends and
    // leaves the table; one the tick ended must not have entered it.
    EXPECT_TRUE(wait_until([] {
        std::lock_guard<Relay_mutex> lock(g_establish_server_map_lock);
        return g_establish_server_map.empty();
    }));
    del_server(port);
}

// A connection the relay is ending waits for its peer (to take what is
// queued, or to close) at most the closing limit, counted from its end.
TEST_F(Tcp_teardown, ClosingConnectionsEndAtTheLimit) {
    // Proxy side: removed, the stub side never closes.
    Raw_listener stub;
    const ovra_addr_t stub_addr{OVRA_LOCAL_HOST_, stub.port()};
    ASSERT_EQ(add_client(stub_addr), 0);
    Raw_tcp to_stub = stub.accept_one();
    ASSERT_EQ(to_stub.read_exact(c_preamble).size(), c_preamble);
    ASSERT_TRUE(to_stub.send_all(preamble(stub_addr.port, 49000)));
    ASSERT_FALSE(
        Sink::instance().wait_for([](const Delivered& d) { return is_control(d, c_mccr_tcp_connected_to_server); }).empty());
    // Every activity of both connections from here on is later than start.
    const qs_clock_t start = qs_clock();
    del_client(stub_addr);
    EXPECT_TRUE(to_stub.wait_end());

    // Stub side: the proxy closed its half and never reads what is queued.
    port_t port = 0;
    ASSERT_EQ(add_server(&port), 0);
    Raw_tcp from_proxy = establish_stub_side(port);
    const bytes_t big = pattern(4 << 20, 5);
    for (Msg_num num = 1; num <= 8; ++num) {
        Token t = make_tcp_token(msg_t::event, 9, num, big);
        ASSERT_EQ(send_tcp_server({OVRA_LOCAL_HOST_, from_proxy.local_port()}, t, t.get_header_packet()), 0);
    }
    shutdown(from_proxy.fd(), SHUT_WR);
    ASSERT_FALSE(Sink::instance()
                     .wait_for([](const Delivered& d) { return is_control(d, c_mccr_tcp_disconnected_from_client); })
                     .empty());
    EXPECT_EQ(closing_count(), 2u);

    const auto limit = std::chrono::duration_cast<qs_clock_t::duration>(std::chrono::duration<double>(get_closing_limit()));
    ASSERT_LT(get_closing_limit(), SESSION_LIMIT_ / 100);  // a short limit of its own
    inet_interval_event_at(start + limit - std::chrono::seconds(1));
    EXPECT_EQ(closing_count(), 2u);
    inet_interval_event_at(qs_clock() + limit + std::chrono::seconds(5));
    EXPECT_EQ(closing_count(), 0u);
    // The removed proxy's connection reports its end now, once.
    auto got = Sink::instance().wait_for([](const Delivered& d) { return is_control(d, c_mccr_tcp_disconnected_from_server); });
    EXPECT_EQ(count_control(got, c_mccr_tcp_disconnected_from_server), 1u);
    del_server(port);
}

}  // namespace

namespace {

using namespace tcp_test;

// An accepted connection whose preamble never comes holds its socket at
// most the session limit.
TEST_F(Tcp_teardown, SilentAcceptEndsAtTheLimit) {
    g_auto_disconnect = false;  // the established connection stays, silent or not
    port_t port = 0;
    ASSERT_EQ(add_server(&port), 0);
    const qs_clock_t start = qs_clock();  // the accept comes later
    Raw_tcp silent = Raw_tcp::connect_to(OVRA_LOCAL_HOST_, port);
    ASSERT_TRUE(silent.valid());
    // A connection behind it shows the first one has been accepted.
    Raw_tcp later = establish_stub_side(port);
    inet_interval_event_at(start + std::chrono::seconds(static_cast<long>(SESSION_LIMIT_) - 1));
    EXPECT_TRUE(silent.quiet());
    ASSERT_TRUE(later.read_exact(c_wire_header).size() == c_wire_header);  // its heartbeat
    inet_interval_event_at(qs_clock() + std::chrono::seconds(static_cast<long>(SESSION_LIMIT_) + 5));
    EXPECT_TRUE(silent.wait_end());
    EXPECT_EQ(Sink::instance().count(), 0u);
    del_server(port);
}

}  // namespace
