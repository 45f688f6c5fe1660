// The relay's bounds against broken or hostile peers: the maximum message
// size, payload blocks that grow with what arrives, the send queue's bound,
// a listener that runs out of descriptors, and finalize with none left.
#include <sys/resource.h>


#include "test_tcp_peer.h"

namespace {

using namespace tcp_test;

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Private_netns_environment);

class Tcp_bounds : public Relay_fixture {
protected:
    void TearDown() override {
        set_max_message_size(c_default_max_message_size);
        set_send_queue_limit(c_default_send_queue_limit);
        Relay_fixture::TearDown();
    }
};

// ---- Message size --------------------------------------------------------------

// A header that announces more than the maximum ends its connection before
// anything is reserved for it; the maximum itself is delivered. The send
// functions refuse what a peer of the same settings would refuse.
TEST_F(Tcp_bounds, MaximumMessageSizeHoldsBothWays) {
    constexpr pksize_t c_max = 64 << 10;
    set_max_message_size(c_max);
    port_t port = 0;
    ASSERT_EQ(add_server(&port), 0);
    struct Case {
        const char* name;
        std::uint32_t size;
        bool delivered;
    };
    for (const Case& c : {Case{"the maximum", c_max, true}, Case{"one byte more", c_max + 1, false},
                          Case{"four gigabytes", 4000000000u, false}}) {
        SCOPED_TRACE(c.name);
        Raw_tcp conn = establish_stub_side(port);
        Wire call;
        call.type = 48;
        call.gport = port;
        call.size = c.size;
        ASSERT_TRUE(conn.send_all(encode(call)));
        if (c.delivered) {
            ASSERT_TRUE(conn.send_all(pattern(c.size)));
            auto got = Sink::instance().wait_for([](const Delivered& d) { return d.envelope.header.type == msg_t::call; });
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got.back().payload, pattern(c.size));
            const ovra_addr_t proxy{OVRA_LOCAL_HOST_, conn.local_port()};
            Token fits = make_tcp_token(msg_t::event, 9, 1, pattern(c_max));
            EXPECT_EQ(send_tcp_server(proxy, fits, fits.get_header_packet()), 0);
            Wire w;
            bytes_t payload;
            ASSERT_TRUE(conn.read_message(w, payload));
            EXPECT_EQ(payload.size(), c_max);
            Token too_big = make_tcp_token(msg_t::event, 9, 2, pattern(c_max + 1));
            EXPECT_EQ(send_tcp_server(proxy, too_big, too_big.get_header_packet()), -1);
            too_big.free();  // refused: it stays with the caller
        } else {
            auto got = Sink::instance().wait_for(
                [](const Delivered& d) { return is_control(d, c_mccr_tcp_disconnected_from_client); });
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got.size(), 1u);  // nothing of the message
            EXPECT_TRUE(conn.wait_end());
        }
    }
    del_server(port);
}

// A payload larger than the first block arrives whole, in many pieces, in
// a block of exactly its size.
TEST_F(Tcp_bounds, LargePayloadArrivesWholeThroughGrowingBlocks) {
    port_t port = 0;
    ASSERT_EQ(add_server(&port), 0);
    Raw_tcp conn = establish_stub_side(port);
    const std::size_t size = 3 * c_payload_first_block + 7;
    Wire call;
    call.type = 48;
    call.gport = port;
    ASSERT_TRUE(conn.send_all(message(call, pattern(size, 9))));
    auto got = Sink::instance().wait_for([](const Delivered& d) { return d.envelope.header.type == msg_t::call; });
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().payload, pattern(size, 9));  // the block's whole size: no more, no less
    del_server(port);
}

// ---- Send queue bound ----------------------------------------------------------

// A peer that never reads what it is sent: its queue reaches the bound, the
// message that finds it passed is refused, and the connection takes the
// loss path (the core hears of the loss; queued requests come back failed);
// the other connection goes on, and the message memory of the lost one is
// given back.
struct Side_case {
    const char* name;
    bool stub_side;
};

class Tcp_send_bound : public Tcp_bounds, public ::testing::WithParamInterface<Side_case> {};

TEST_P(Tcp_send_bound, PeerThatNeverReadsIsLostAtTheBound) {
    const bool stub_side = GetParam().stub_side;
    set_send_queue_limit(1 << 20);
    port_t port = 0;
    ASSERT_EQ(add_server(&port), 0);
    Raw_listener live_stub, stuck_stub;
    Connection live = stub_side ? connect_stub_side(port) : connect_proxy_side(live_stub);
    const std::size_t start = gp_memory->get_alloc_total();
    Connection stuck = stub_side ? connect_stub_side(port) : connect_proxy_side(stuck_stub);

    // Requests from the proxy side (they come back failed), events from the
    // stub side, until one is refused. The socket buffers take some
    // megabytes first; the bound is reached soon after.
    const msg_t kind = stub_side ? msg_t::event : msg_t::call;
    int sent = 0;
    ovra_err_t refusal = OVRA_ERR_NONE_;
    for (Msg_num num = 1; sent < 2000; ++num, ++sent) {
        Token t = make_tcp_token(kind, 9, num, pattern(64 << 10, num));
        refusal = send_to(stub_side, stuck, t);
        if (refusal != 0) {
            t.free();  // refused: it stays with the caller
            break;
        }
    }
    ASSERT_LT(sent, 2000) << "the queue was never refused";
    EXPECT_EQ(refusal, OVRA_ERR_BUSY_) << "the sender is not told that its peer did not keep up";
    const msg_code_t loss = stub_side ? c_mccr_tcp_disconnected_from_client : c_mccr_tcp_disconnected_from_server;
    auto got = Sink::instance().wait_for([&](const Delivered& d) { return is_control(d, loss); });
    ASSERT_FALSE(got.empty());
    if (!stub_side) {
        // Every request still queued came back as its error reply.
        EXPECT_TRUE(wait_until([&] {
            std::size_t failed = 0;
            for (const Delivered& d : Sink::instance().wait_for([](const Delivered&) { return true; }))
                failed += d.envelope.header.type == msg_t::call_error_return &&
                          d.envelope.header.error == OVRA_ERR_NOT_CONNECTED_TCP_;
            return failed > 0;
        }));
    }
    Token refused = make_tcp_token(kind, 9, 1, pattern(10));
    EXPECT_EQ(send_to(stub_side, stuck, refused), -1);
    refused.free();
    EXPECT_TRUE(stuck.peer.wait_end());

    // The other connection is untouched.
    Token t = make_tcp_token(kind, 9, 7, pattern(1000, 7));
    ASSERT_EQ(send_to(stub_side, live, t), 0);
    Wire w;
    bytes_t payload;
    ASSERT_TRUE(live.peer.read_message(w, payload));
    EXPECT_EQ(payload, pattern(1000, 7));
    // Everything the lost connection held is given back (the proxy side's
    // fresh record for the next attempt holds nothing).
    EXPECT_TRUE(wait_until([&] { return gp_memory->get_alloc_total() == start; }))
        << gp_memory->get_alloc_total() << " bytes held, " << start << " before";
    if (!stub_side) {
        del_client(stuck.key);
        del_client(live.key);
    }
    del_server(port);
}

// A message larger than the bound is taken when it finds the queue within
// the bound, and stays queued while its peer reads slowly. The ticks
// meanwhile queue no heartbeat behind it (a connection that is sending needs
// none), so nothing finds the queue past its bound, and the message arrives
// whole. Once the queue is empty, the tick's heartbeat goes out again.
TEST_P(Tcp_send_bound, MessageLargerThanTheBoundOutlastsTicks) {
    const bool stub_side = GetParam().stub_side;
    set_send_queue_limit(1 << 20);
    port_t port = 0;
    ASSERT_EQ(add_server(&port), 0);
    Raw_listener stub;
    Connection c = stub_side ? connect_stub_side(port, c_small_buffer) : connect_proxy_side(stub);
    shrink_buffers(stub_side, c);
    const msg_t kind = stub_side ? msg_t::event : msg_t::call;
    const bytes_t large = pattern(4 << 20, 5);
    Token t = make_tcp_token(kind, 9, 1, large);
    ASSERT_EQ(send_to(stub_side, c, t), 0);
    for (int tick = 0; tick < 3; ++tick) inet_interval_event();

    Wire w;
    bytes_t payload;
    ASSERT_TRUE(c.peer.read_message(w, payload));
    EXPECT_EQ(w.type, static_cast<unsigned>(kind));
    EXPECT_TRUE(payload == large) << payload.size() << " bytes arrived";
    ASSERT_TRUE(wait_until([&] { return nothing_queued(stub_side, c.key); }));
    inet_interval_event();
    ASSERT_TRUE(c.peer.read_message(w, payload));
    EXPECT_EQ(w.type, 0u) << "the idle connection's heartbeat";
    const msg_code_t loss = stub_side ? c_mccr_tcp_disconnected_from_client : c_mccr_tcp_disconnected_from_server;
    EXPECT_EQ(count_control(Sink::instance().take_all(), loss), 0u) << "the connection was lost";
    if (!stub_side) del_client(c.key);
    del_server(port);
}

INSTANTIATE_TEST_SUITE_P(Sides, Tcp_send_bound, ::testing::Values(Side_case{"StubSide", true}, Side_case{"ProxySide", false}),
                         [](const ::testing::TestParamInfo<Side_case>& i) { return std::string(i.param.name); });

// The bound counts the bytes a message puts on the wire, not the blocks that
// hold them: messages in blocks far larger than their payloads pass a bound
// that one of their blocks alone would pass, while messages whose bytes pass
// it are still refused. The peer reads nothing until the queue is settled;
// the small buffers of both ends keep what the system takes off the queue
// small.
TEST_F(Tcp_bounds, SendQueueBoundCountsBytesOnTheWire) {
    constexpr std::uint64_t c_limit = 256 << 10;
    constexpr std::size_t c_block = 1 << 20;  // four times the bound
    struct Case {
        const char* name;
        std::size_t payload;
        bool refused;  // before c_messages are queued
    };
    constexpr int c_messages = 100;
    set_send_queue_limit(c_limit);
    port_t port = 0;
    ASSERT_EQ(add_server(&port), 0);
    for (const Case& c : {Case{"100 small payloads, 100 KB in all", 1000, false},
                          Case{"100 payloads of 16 KiB, 1.6 MB in all", 16 << 10, true}}) {
        SCOPED_TRACE(c.name);
        Connection conn = connect_stub_side(port, c_small_buffer);
        shrink_buffers(true, conn);
        int sent = 0;
        for (; sent < c_messages; ++sent) {
            const auto num = static_cast<Msg_num>(sent);
            Token t = make_tcp_token(msg_t::event, 9, num, bytes_t{});
            put_payload_in_block(t, pattern(c.payload, num), c_block);
            if (send_tcp_server(conn.key, t, t.get_header_packet()) != 0) {
                t.free();  // refused: it stays with the caller
                break;
            }
        }
        if (c.refused) {
            // Not before the bytes on the wire passed the bound.
            EXPECT_GT(std::uint64_t(sent) * (c_header_size + c.payload), c_limit) << sent << " taken";
            EXPECT_LT(sent, c_messages) << "the queue was never refused";
            EXPECT_TRUE(conn.peer.wait_end());
            continue;
        }
        ASSERT_EQ(sent, c_messages) << "refused although its bytes on the wire are within the bound";
        for (int i = 0; i < c_messages; ++i) {
            Wire w;
            bytes_t payload;
            do {
                ASSERT_TRUE(conn.peer.read_message(w, payload)) << "message " << i;
            } while (w.type == 0);  // a heartbeat
            EXPECT_EQ(payload, pattern(c.payload, static_cast<unsigned>(i)));
        }
        conn.peer.reset();
        Sink::instance().wait_for([](const Delivered& d) { return is_control(d, c_mccr_tcp_disconnected_from_client); });
    }
    del_server(port);
}

// A stub that streams replies and never reads their acknowledgements loses
// its connection once the acknowledgements pass the bound.
TEST_F(Tcp_bounds, StubThatNeverReadsAcknowledgementsIsLost) {
    set_send_queue_limit(64 << 10);
    Sink::instance().set_quiet(true);
    Raw_listener stub;
    Connection c = connect_proxy_side(stub);
    {
        // Small socket buffers on the relay's side: the queue fills soon.
        std::lock_guard<Relay_mutex> lock(g_client_lock);
        const int small = 4096;
        setsockopt(g_establish_client_map.at(c.key)->socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    }
    Wire reply;
    reply.type = 49;
    bytes_t burst;
    for (int i = 0; i < 1000; ++i) {
        reply.num = static_cast<unsigned>(i);
        const bytes_t one = encode(reply);
        burst.insert(burst.end(), one.begin(), one.end());
    }
    // Until the relay ends the connection (a write then fails), or far more
    // than the bound and the buffers hold.
    for (int i = 0; i < 400 && c.peer.send_all(burst); ++i) {
    }
    auto got = Sink::instance().wait_for([](const Delivered& d) { return is_control(d, c_mccr_tcp_disconnected_from_server); });
    ASSERT_FALSE(got.empty());
    EXPECT_GT(Sink::instance().quiet_count(), 0u);  // the replies themselves were delivered
    del_client(c.key);
}

// The acknowledgements of replies are queued behind a message past the
// bound: the proxy owes them, and a stub that takes a large request slowly
// must not lose its connection for the replies it sends meanwhile. They
// leave after the request, in the order of the replies.
TEST_F(Tcp_bounds, AcknowledgementsPassAQueuePastTheBound) {
    set_send_queue_limit(1 << 20);
    Raw_listener stub;
    Connection c = connect_proxy_side(stub);
    shrink_buffers(false, c);
    const bytes_t large = pattern(4 << 20, 3);
    Token call = make_tcp_token(msg_t::call, 9, 100, large);
    ASSERT_EQ(send_tcp_client(c.key, call, call.get_header_packet()), 0);
    constexpr unsigned c_replies = 3;
    Wire reply;
    reply.type = static_cast<unsigned>(msg_t::call_return);
    bytes_t replies;
    for (unsigned i = 0; i < c_replies; ++i) {
        reply.num = i;
        const bytes_t one = encode(reply);
        replies.insert(replies.end(), one.begin(), one.end());
    }
    ASSERT_TRUE(c.peer.send_all(replies));
    // Each reply is delivered once its acknowledgement is queued.
    EXPECT_FALSE(Sink::instance()
                     .wait_for([](const Delivered& d) {
                         return d.envelope.header.type == msg_t::call_return && d.envelope.header.num == c_replies - 1;
                     })
                     .empty());

    Wire w;
    bytes_t payload;
    ASSERT_TRUE(c.peer.read_message(w, payload));
    EXPECT_EQ(w.type, static_cast<unsigned>(msg_t::call));
    EXPECT_TRUE(payload == large) << payload.size() << " bytes arrived";
    for (unsigned i = 0; i < c_replies; ++i) {
        do {
            ASSERT_TRUE(c.peer.read_message(w, payload)) << "acknowledgement " << i;
        } while (w.type == 0);  // a heartbeat
        EXPECT_EQ(w.type, static_cast<unsigned>(msg_t::call_return_ack));
        EXPECT_EQ(w.num, i);
    }
    EXPECT_EQ(count_control(Sink::instance().take_all(), c_mccr_tcp_disconnected_from_server), 0u)
        << "the connection was lost";
    del_client(c.key);
}

// ---- Descriptors ---------------------------------------------------------------

// Uses up the process's descriptors: lowers the soft limit to a little above
// what is open and fills every free number. release() gives them back.
class Descriptor_exhaustion {
public:
    Descriptor_exhaustion() {
        getrlimit(RLIMIT_NOFILE, &saved_);
        const std::set<int> fds = open_fds();
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(*fds.rbegin() + 32);
        setrlimit(RLIMIT_NOFILE, &lowered);
        for (;;) {
            const int fd = dup(0);
            if (fd < 0) break;
            fillers_.push_back(fd);
        }
    }
    Descriptor_exhaustion(const Descriptor_exhaustion&) = delete;
    ~Descriptor_exhaustion() { release(); }
    bool exhausted() const {
        const int fd = dup(0);
        if (fd >= 0) close(fd);
        return fd < 0 && errno == EMFILE;
    }
    void release() {
        for (int fd : fillers_) close(fd);
        fillers_.clear();
        setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    std::vector<int> fillers_;
};

// A listener whose accepts fail while the process has no descriptor left
// recovers by itself once descriptors are free again: a full backlog would
// otherwise never raise another event. Its waiting peers are told to go at
// once instead of hanging.
TEST_F(Tcp_bounds, ListenerAcceptsAgainOnceDescriptorsAreFree) {
    port_t port = 0;
    ASSERT_EQ(add_server(&port), 0);
    // Made before the descriptors run out: a connect needs none.
    std::vector<Raw_tcp> waiting;
    for (int i = 0; i < 12; ++i) waiting.emplace_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    Descriptor_exhaustion exhaustion;
    ASSERT_TRUE(exhaustion.exhausted());
    const sockaddr_in to = make_addr(OVRA_LOCAL_HOST_, port);
    for (Raw_tcp& w : waiting) connect(w.fd(), reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    const auto ready = [&](short events) {
        int n = 0;
        for (const Raw_tcp& w : waiting) {
            pollfd p{w.fd(), events, 0};
            n += poll(&p, 1, 0) == 1;
        }
        return n;
    };
    // More than the backlog holds came in (the others wait for a retry) ...
    EXPECT_TRUE(wait_until([&] { return ready(POLLOUT) > g_listen_backlog; }));
    // ... and each was told at once: accepted and closed for want of a descriptor.
    EXPECT_TRUE(wait_until([&] { return ready(POLLIN) > g_listen_backlog; }));
    exhaustion.release();

    const auto released = std::chrono::steady_clock::now();
    Raw_tcp fresh = establish_stub_side(port);
    // A dropped connect is repeated by the peer's system after a second; the
    // relay's own retry comes within a fraction of that.
    EXPECT_LT(std::chrono::steady_clock::now() - released, std::chrono::seconds(5));
    Wire call;
    call.type = 48;
    call.gport = port;
    ASSERT_TRUE(fresh.send_all(message(call, pattern(10))));
    EXPECT_FALSE(Sink::instance().wait_for([](const Delivered& d) { return d.envelope.header.type == msg_t::call; }).empty());
    del_server(port);
}

// Stopping the relay needs no new descriptor: with none left, stop_inet
// and finalize_inet return.
TEST(Tcp_bounds_finalize, FinalizeReturnsWithDescriptorsExhausted) {
    Sink::instance().clear();
    initialize_memory();
    ASSERT_EQ(initialize_inet(&Sink::callback), 0);
    ASSERT_EQ(start_inet(), 0);
    port_t port = 0;
    ASSERT_EQ(add_server(&port), 0);
    Raw_tcp conn = establish_stub_side(port);

    // The thread that finalizes is running before the descriptors run out
    // (the sanitizers' runtime needs descriptors of its own the first time
    // it checks a new polymorphic type).
    std::mutex m;
    std::condition_variable cv;
    bool go = false, done = false;
    std::thread finalizer([&] {
        {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return go; });
        }
        stop_inet();
        finalize_inet();
        std::lock_guard<std::mutex> lock(m);
        done = true;
        cv.notify_all();
    });
    auto exhaustion = std::make_unique<Descriptor_exhaustion>();
    ASSERT_TRUE(exhaustion->exhausted());
    bool returned;
    {
        std::unique_lock<std::mutex> lock(m);
        go = true;
        cv.notify_all();
        returned = cv.wait_for(lock, std::chrono::duration<double>(c_deadline), [&] { return done; });
    }
    exhaustion.reset();  // lets a hanging finalize end, so that the test does
    finalizer.join();
    EXPECT_TRUE(returned) << "finalize hangs while no descriptor is free";
    EXPECT_TRUE(conn.wait_end());
    EXPECT_EQ(gp_memory->get_alloc_total(), 0u);
    finalize_memory();
    Sink::instance().clear();
}

}  // namespace
