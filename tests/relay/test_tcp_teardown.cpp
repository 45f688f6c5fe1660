// Ending TCP connections safely: a payload that cannot be allocated, peers
// that vanish mid-preamble, and removals racing the relay's own threads (run
// under AddressSanitizer and ThreadSanitizer, these show use-after-free,
// leaks and races).
#include <algorithm>
#include <atomic>
#include <functional>

#include "Ovra/message_size.h"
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

// Calls f with each record this side is ending.
template <class F>
void for_each_closing(F f) {
    for (struct_epoll_overlapped_tcp* rec : tcp_closing_records()) {
        f(*rec);
        tcp_release(rec, *rec);
    }
}

std::size_t closing_count() {
    std::size_t count = 0;
    for_each_closing([&count](const struct_epoll_overlapped_tcp&) { ++count; });
    return count;
}

qs_clock_t::duration seconds_of(double s) {
    return std::chrono::duration_cast<qs_clock_t::duration>(std::chrono::duration<double>(s));
}

double seconds_since(qs_clock_t t) { return std::chrono::duration<double>(qs_clock() - t).count(); }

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
            inet_interval_event_at(qs_clock() + std::chrono::seconds(static_cast<long>(c_default_session_limit) + 5));
            // Ticks at varying distances, so that some set-ups finish; the
            // stop is seen at once, since on a busy machine the yields of
            // one distance can take minutes.
            for (unsigned i = 0; i < (spin++ % 64) * 200 && !stop.load(); ++i) std::this_thread::yield();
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

// A connection the relay is ending waits for a peer that takes nothing (of
// what is queued) and does not close at most the closing limit, counted from
// its end or from the last write since.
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

    const auto limit = seconds_of(get_closing_limit());
    ASSERT_LT(get_closing_limit(), c_default_session_limit / 100);  // a short limit of its own
    inet_interval_event_at(start + limit - std::chrono::seconds(1));
    EXPECT_EQ(closing_count(), 2u);
    inet_interval_event_at(qs_clock() + limit + std::chrono::seconds(5));
    EXPECT_EQ(closing_count(), 0u);
    // The removed proxy's connection reports its end now, once.
    auto got = Sink::instance().wait_for([](const Delivered& d) { return is_control(d, c_mccr_tcp_disconnected_from_server); });
    EXPECT_EQ(count_control(got, c_mccr_tcp_disconnected_from_server), 1u);
    del_server(port);
}

// ---- Ending a connection whose peer still reads --------------------------------

// A transfer of c_messages messages of c_payload bytes, queued before the
// end, which the peer reads at a steady rate: a read of at most c_step bytes
// whenever it is behind the rate, else a pause of c_pause. The closing limit
// is long beside a pause, and the transfer lasts two limits: longer than the
// limit, well within the cap, also on a slow build.
constexpr int c_messages = 4;
constexpr std::size_t c_payload = std::size_t{1} << 20;
constexpr std::size_t c_transfer = c_messages * (c_wire_header + c_payload);
// Under ThreadSanitizer the peer's reading thread and the relay's writing
// one run many times slower, and beside busy loops each could wait more than
// a second for a processor: the peer read nothing for the limit and was cut
// as one that stops reading. The limit there is four times as long (the
// transfer lasting two of them, as everywhere).
#if defined(__SANITIZE_THREAD__)
constexpr double c_slow_closing_limit = 4.0;
#else
constexpr double c_slow_closing_limit = 1.0;
#endif
constexpr double c_read_rate = c_transfer / (2 * c_slow_closing_limit);  // bytes a second
constexpr std::size_t c_step = 64 << 10;
constexpr auto c_pause = std::chrono::milliseconds(4);
constexpr auto c_tick_every = std::chrono::milliseconds(50);
constexpr int c_peer_buffer = 64 << 10;

struct Closing_case {
    const char* name;
    bool stub_side;
};

class Tcp_closing : public Tcp_teardown, public ::testing::WithParamInterface<Closing_case> {
protected:
    void TearDown() override {
        if (port_ != 0) del_server(port_);
        set_closing_limit(c_default_closing_limit);
        Tcp_teardown::TearDown();
    }

    // Queues the transfer on a new connection, then ends it: on the stub side
    // the peer shuts its writing half, on the proxy side the relay removes
    // the connection. The relay's send buffer and the peer's receive buffer
    // are small, so that the relay writes only as the peer reads, and what
    // they hold is little beside the transfer. (The peer's is fixed before
    // the connection exists, the listener's passing to the accepted socket.)
    void start_ending() {
        const bool stub_side = GetParam().stub_side;
        if (stub_side) {
            ASSERT_EQ(add_server(&port_), 0);
        } else {
            setsockopt(stub_.fd(), SOL_SOCKET, SO_RCVBUF, &c_peer_buffer, sizeof(c_peer_buffer));
        }
        c_ = stub_side ? connect_stub_side(port_, c_peer_buffer) : connect_proxy_side(stub_);
        shrink_buffers(stub_side, c_);
        for (Msg_num num = 1; num <= c_messages; ++num) {
            Token t = make_tcp_token(stub_side ? msg_t::event : msg_t::command_tcp, 9, num, pattern(c_payload, num));
            ASSERT_EQ(send_to(stub_side, c_, t), 0);
        }
        before_end_ = qs_clock();
        if (stub_side) {
            shutdown(c_.peer.fd(), SHUT_WR);
        } else {
            del_client(c_.key);
        }
        ASSERT_TRUE(wait_until([] { return closing_count() == 1; }));
    }
    // What the peer read at `rate` (bytes a second), with tick() run every
    // c_tick_every, until `until(bytes read)` holds or the stream ends (ended).
    struct Read {
        bytes_t bytes;
        bool ended = false;
    };
    Read read_slowly(double rate, const std::function<bool(std::size_t)>& until, const std::function<void()>& tick) {
        Read r;
        const auto start = std::chrono::steady_clock::now();
        const auto deadline = start + 3 * c_deadline;
        auto next_tick = start;
        bytes_t buf(c_step);
        while (!until(r.bytes.size()) && std::chrono::steady_clock::now() < deadline) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= next_tick) {
                tick();
                next_tick = now + c_tick_every;
            }
            // Ahead of the rate: a pause. Behind it (a slow build): a larger read.
            const double due = rate * std::chrono::duration<double>(now - start).count();
            if (static_cast<double>(r.bytes.size()) >= due) {
                std::this_thread::sleep_for(c_pause);
                continue;
            }
            pollfd p{c_.peer.fd(), POLLIN, 0};
            if (poll(&p, 1, 10) != 1) continue;
            const auto want = std::min<std::size_t>(buf.size(), static_cast<std::size_t>(due) - r.bytes.size() + 1);
            const ssize_t got = recv(c_.peer.fd(), buf.data(), want, 0);
            if (got <= 0) {
                r.ended = true;
                break;
            }
            r.bytes.insert(r.bytes.end(), buf.begin(), buf.begin() + got);
        }
        return r;
    }

    port_t port_ = 0;
    Raw_listener stub_;
    Connection c_;
    qs_clock_t before_end_{};  // the end marker was queued later
};

// Every message of the transfer, whole and in order, and nothing else.
bool is_the_transfer(const bytes_t& b) {
    if (b.size() != c_transfer) return false;
    auto at = b.begin();
    for (Msg_num num = 1; num <= c_messages; ++num) {
        const Wire w = decode(&*at);
        at += c_wire_header;
        const bytes_t payload = pattern(c_payload, num);
        if (w.num != num || w.size != c_payload || !std::equal(payload.begin(), payload.end(), at)) return false;
        at += c_payload;
    }
    return true;
}

// A peer that reads slowly but steadily gets the whole transfer, though it
// lasts twice the closing limit past the end marker: the limit counts from
// the relay's last write that moved bytes. Then the stream ends as usual.
TEST_P(Tcp_closing, APeerThatKeepsReadingGetsTheWholeTransfer) {
    set_closing_limit(c_slow_closing_limit);
    ASSERT_NO_FATAL_FAILURE(start_ending());
    const Read r =
        read_slowly(c_read_rate, [](std::size_t n) { return n >= c_transfer; }, [] { inet_interval_event(); });
    EXPECT_FALSE(r.ended) << "cut after " << r.bytes.size() << " of " << c_transfer << " bytes";
    EXPECT_TRUE(is_the_transfer(r.bytes));
    EXPECT_GT(seconds_since(before_end_), 1.5 * c_slow_closing_limit) << "not slow enough to show it";
    EXPECT_TRUE(c_.peer.wait_end());
    c_.peer.reset();  // the proxy side waits for the stub to close
    EXPECT_TRUE(wait_until([] { return closing_count() == 0; }));
}

// A peer that stops reading is cut the closing limit after the relay's
// writes have stopped, though it had read on past the limit from the end
// marker: it never gets the rest.
TEST_P(Tcp_closing, APeerThatStopsReadingIsCutAtTheLimit) {
    set_closing_limit(c_slow_closing_limit);
    ASSERT_NO_FATAL_FAILURE(start_ending());
    const qs_clock_t stop_at = before_end_ + seconds_of(1.25 * c_slow_closing_limit);
    const Read r =
        read_slowly(c_read_rate, [stop_at](std::size_t) { return qs_clock() > stop_at; }, [] { inet_interval_event(); });
    ASSERT_FALSE(r.ended) << "cut while reading, after " << r.bytes.size() << " bytes";
    const qs_clock_t stopped = qs_clock();
    ASSERT_TRUE(wait_until([] {
        inet_interval_event();
        return closing_count() == 0;
    }));
    // The relay's last write came with the last reads (or after them, while
    // the buffers filled): the cut comes the limit after it.
    EXPECT_GT(seconds_since(stopped), c_slow_closing_limit / 2);
    const bytes_t rest = c_.peer.read_exact(c_transfer);  // what the buffers held, then the end
    EXPECT_LT(r.bytes.size() + rest.size(), c_transfer);
}

// However steadily the peer reads, the connection ends at the cap after its
// end marker; here the transfer would take four times as long. The relay
// ticks only while its last write is recent, so that the closing limit
// cannot be what ends it.
TEST_P(Tcp_closing, APeerThatReadsTooSlowlyIsCutAtTheCap) {
    const double limit = c_slow_closing_limit / 4;
    const double cap = c_closing_cap_in_limits * limit;
    set_closing_limit(limit);
    ASSERT_NO_FATAL_FAILURE(start_ending());
    const auto tick_while_moving = [limit] {
        const qs_clock_t now = qs_clock();
        bool moving = false;
        for_each_closing([&](const struct_epoll_overlapped_tcp& rec) {
            moving = rec.moved_clk.load() + seconds_of(limit) >= now;
        });
        if (moving) inet_interval_event_at(now);
    };
    const Read r = read_slowly(c_transfer / (4 * cap), [](std::size_t) { return false; }, tick_while_moving);
    EXPECT_TRUE(r.ended);
    EXPECT_LT(r.bytes.size(), c_transfer);
    EXPECT_GE(seconds_since(before_end_), cap) << "cut before the cap";
    EXPECT_EQ(closing_count(), 0u);
}

const Closing_case c_closing_sides[] = {{"StubSide", true}, {"ProxySide", false}};

INSTANTIATE_TEST_SUITE_P(Sides, Tcp_closing, ::testing::ValuesIn(c_closing_sides),
                         [](const ::testing::TestParamInfo<Closing_case>& i) { return std::string(i.param.name); });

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
    inet_interval_event_at(start + std::chrono::seconds(static_cast<long>(c_default_session_limit) - 1));
    EXPECT_TRUE(silent.quiet());
    ASSERT_TRUE(later.read_exact(c_wire_header).size() == c_wire_header);  // its heartbeat
    inet_interval_event_at(qs_clock() + std::chrono::seconds(static_cast<long>(c_default_session_limit) + 5));
    EXPECT_TRUE(silent.wait_end());
    EXPECT_EQ(Sink::instance().count(), 0u);
    del_server(port);
}

}  // namespace
