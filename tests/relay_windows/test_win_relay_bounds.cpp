// The completion-port relay's bounds against broken or hostile peers, the
// same as the epoll relay's: the maximum message size both ways, payload
// blocks that grow with what arrives, and the send queue's bound.
#include <atomic>

#include "relay_bounds_fixture.h"

namespace {

using namespace relay_test;

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Winsock_environment);

// ---- Message size --------------------------------------------------------------

// A header that announces more than the maximum ends its connection before
// anything is reserved for it; the maximum itself is delivered. The send
// functions refuse what a peer of the same settings would refuse.
TEST_F(Tcp_bounds, MaximumMessageSizeHoldsBothWays) {
    constexpr pksize_t c_max = 64 << 10;
    set_max_message_size(c_max);
    ASSERT_EQ(add_server(&stub_port_), 0);
    struct Case {
        const char* name;
        std::uint32_t size;
        bool delivered;
    };
    for (const Case& c : {Case{"the maximum", c_max, true}, Case{"one byte more", c_max + 1, false},
                          Case{"four gigabytes", 4000000000u, false}}) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(connect_proxy(proxy_));
        const std::size_t start = gp_memory->get_alloc_total();
        ASSERT_TRUE(proxy_->send_all(call_header(c.size)));
        if (c.delivered) {
            ASSERT_TRUE(proxy_->send_all(pattern(c.size)));
            auto got = Sink::instance().wait_for(is_good_call);
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got.back().payload, pattern(c.size));
            const ovra_addr_t proxy{OVRA_LOCAL_HOST_, proxy_->local_port()};
            Token fits = make_message(msg_t::event, pattern(c_max, 2));
            EXPECT_EQ(send_tcp_server(proxy, fits, fits.get_header_packet()), 0);
            bytes_t header, payload;
            ASSERT_TRUE(proxy_->receive_non_heartbeat(header, payload));
            EXPECT_EQ(payload, pattern(c_max, 2));
            Token too_big = make_message(msg_t::event, pattern(c_max + 1));
            expect_refused(send_tcp_server(proxy, too_big, too_big.get_header_packet()), too_big);
            ASSERT_NO_FATAL_FAILURE(end_proxy());
        } else {
            const msg_code_t lost = c_mccr_tcp_disconnected_from_client;
            auto got = Sink::instance().wait_for([&](const Delivered& d) { return is_control(d, lost); });
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got.size(), 1u);  // nothing of the message
            EXPECT_TRUE(proxy_->closed_by_peer());
            EXPECT_LE(held_since(start), 0u) << "something was reserved for the refused payload";
        }
    }
    // The proxy side refuses what is too large as well.
    ASSERT_NO_FATAL_FAILURE(establish_proxy_side());
    Token too_big = make_message(msg_t::call, pattern(c_max + 1));
    expect_refused(send_tcp_client(stub_, too_big, too_big.get_header_packet()), too_big);
    del_client(stub_);
    del_server(stub_port_);
}

// ---- Payload blocks ------------------------------------------------------------

// A payload larger than the first block arrives whole, in pieces, through
// blocks that grow as its bytes arrive, into a block of exactly its size.
TEST_F(Tcp_bounds, LargePayloadArrivesWholeThroughGrowingBlocks) {
    ASSERT_NO_FATAL_FAILURE(establish_stub_side());
    const std::size_t size = 8 * c_payload_first_block + 7;
    const bytes_t payload = pattern(size, 9);
    const std::size_t start = gp_memory->get_alloc_total();
    const std::size_t part = c_payload_first_block + c_payload_first_block / 2;
    ASSERT_TRUE(proxy_->send_all(joined(call_header(static_cast<std::uint32_t>(size)), bytes_t(payload.begin(), payload.begin() + part))));
    // Past the first block: the second, of twice its size, holds what came.
    EXPECT_TRUE(wait_until([&] { return held_since(start) >= 2 * c_payload_first_block; }));
    EXPECT_LT(held_since(start), size) << "the whole payload was reserved before its bytes came";
    ASSERT_TRUE(proxy_->send_all(bytes_t(payload.begin() + part, payload.end())));
    auto got = Sink::instance().wait_for(is_good_call);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().payload.size(), size);  // the block's whole size: no more, no less
    EXPECT_TRUE(got.back().payload == payload);
    del_server(stub_port_);
}

// ---- Send queue bound ----------------------------------------------------------

// A peer that never reads what it is sent: its queue reaches the bound, the
// message that finds it passed is refused, and the connection takes the
// loss path (the core hears of the loss; queued requests come back failed);
// the other connection of the same side goes on, and the message memory of
// the lost one is given back.
struct Side_case {
    const char* name;
    bool stub_side;
};

class Tcp_send_bound : public Tcp_bounds, public ::testing::WithParamInterface<Side_case> {};

TEST_P(Tcp_send_bound, PeerThatNeverReadsIsLostAtTheBound) {
    const bool stub_side = GetParam().stub_side;
    set_send_queue_limit(1 << 20);
    // The live peer is the fixture's; the stuck one a second of the same side.
    std::unique_ptr<Win_tcp> stuck_listener, stuck;
    ovra_addr_t stuck_key{};
    const auto send_to = [&](ovra_addr_t key, Token t) {
        return stub_side ? send_tcp_server(key, t, t.get_header_packet()) : send_tcp_client(key, t, t.get_header_packet());
    };
    if (stub_side) {
        ASSERT_NO_FATAL_FAILURE(establish_stub_side());
    } else {
        ASSERT_NO_FATAL_FAILURE(establish_proxy_side());
    }
    const ovra_addr_t live_key = stub_side ? proxy_addr_ : stub_;
    Win_tcp& live = stub_side ? *proxy_ : *stub_side_;
    const std::size_t start = gp_memory->get_alloc_total();
    if (stub_side) {
        ASSERT_NO_FATAL_FAILURE(connect_proxy(stuck));
        stuck_key = ovra_addr_t{OVRA_LOCAL_HOST_, stuck->local_port()};
    } else {
        ASSERT_NO_FATAL_FAILURE(connect_to_stub(stuck_listener, stuck_key, stuck));
    }

    // Requests from the proxy side (they come back failed), events from the
    // stub side, until one is refused. The socket buffers take some
    // megabytes first; the bound is reached soon after.
    const msg_t kind = stub_side ? msg_t::event : msg_t::call;
    int sent = 0;
    ovra_err_t refusal = OVRA_ERR_NONE_;
    for (; sent < 2000; ++sent) {
        Token t = make_message(kind, pattern(64 << 10, static_cast<unsigned>(sent)));
        refusal = send_to(stuck_key, t);
        if (refusal != 0) {
            t.free();  // refused: it stays with the caller
            break;
        }
    }
    ASSERT_LT(sent, 2000) << "the queue was never refused";
    EXPECT_EQ(refusal, OVRA_ERR_BUSY_) << "the sender is not told that its peer did not keep up";
    const msg_code_t loss = stub_side ? c_mccr_tcp_disconnected_from_client : c_mccr_tcp_disconnected_from_server;
    std::vector<Delivered> heard;
    const auto failed_requests = [&] {
        std::size_t n = 0;
        for (const Delivered& d : heard)
            n += d.envelope.header.type == msg_t::call_error_return && d.envelope.header.error == OVRA_ERR_NOT_CONNECTED_TCP_;
        return n;
    };
    EXPECT_TRUE(wait_until([&] {
        for (const Delivered& d : Sink::instance().take_all()) heard.push_back(d);
        // Every request still queued comes back as its error reply.
        return count_control(heard, loss) == 1 && (stub_side || failed_requests() > 0);
    })) << "the connection was not lost";
    Token refused = make_message(kind, pattern(10));
    expect_refused(send_to(stuck_key, refused), refused);
    EXPECT_TRUE(stuck->closed_by_peer());

    // The other connection is untouched.
    Token t = make_message(kind, pattern(1000, 7));
    ASSERT_EQ(send_to(live_key, t), 0);
    bytes_t header, payload;
    ASSERT_TRUE(live.receive_non_heartbeat(header, payload));
    EXPECT_EQ(payload, pattern(1000, 7));
    // Everything the lost connection held is given back (the proxy side's
    // registration holds its UDP port's receive until it is removed; its
    // fresh record for the next attempt holds nothing).
    if (!stub_side) del_client(stuck_key);
    EXPECT_TRUE(wait_until([&] { return gp_memory->get_alloc_total() == start; }))
        << gp_memory->get_alloc_total() << " bytes held, " << start << " before";
    for (const Delivered& d : Sink::instance().take_all()) heard.push_back(d);
    EXPECT_EQ(count_control(heard, loss), 1u) << "the loss was reported more than once";
    if (stub_side) {
        del_server(stub_port_);
    } else {
        del_client(stub_);
    }
}

INSTANTIATE_TEST_SUITE_P(Sides, Tcp_send_bound,
                         ::testing::Values(Side_case{"StubSide", true}, Side_case{"ProxySide", false}),
                         [](const ::testing::TestParamInfo<Side_case>& i) { return std::string(i.param.name); });

// The bound counts the bytes a message puts on the wire, not the blocks that
// hold them: messages in blocks far larger than their payloads pass a bound
// that one of their blocks alone would pass, while messages whose bytes pass
// it are still refused. The proxy reads nothing until the queue is settled;
// the small buffers of both ends keep what the system takes off the queue
// small.
TEST_F(Tcp_bounds, SendQueueBoundCountsBytesOnTheWire) {
    constexpr std::uint64_t c_limit = 256 << 10;
    constexpr std::size_t c_block = 1 << 20;  // four times the bound
    constexpr int c_messages = 100;
    struct Case {
        const char* name;
        std::size_t payload;
        bool refused;  // before c_messages are queued
    };
    set_send_queue_limit(c_limit);
    ASSERT_EQ(add_server(&stub_port_), 0);
    for (const Case& c : {Case{"100 small payloads, 100 KB in all", 1000, false},
                          Case{"100 payloads of 16 KiB, 1.6 MB in all", 16 << 10, true}}) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(connect_proxy(proxy_));
        const ovra_addr_t proxy{OVRA_LOCAL_HOST_, proxy_->local_port()};
        const int small = 16 << 10;
        setsockopt(proxy_->socket(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small), sizeof(small));
        {
            std::lock_guard<std::mutex> lock(g_establish_server_map_lock);
            setsockopt(g_establish_server_map.at(proxy)->socket, SOL_SOCKET, SO_SNDBUF,
                       reinterpret_cast<const char*>(&small), sizeof(small));
        }
        int sent = 0;
        for (; sent < c_messages; ++sent) {
            Token t = make_message(msg_t::event, bytes_t{});
            put_payload_in_block(t, pattern(c.payload, static_cast<unsigned>(sent)), c_block);
            if (send_tcp_server(proxy, t, t.get_header_packet()) != 0) {
                t.free();  // refused: it stays with the caller
                break;
            }
        }
        if (c.refused) {
            // Not before the bytes on the wire passed the bound.
            EXPECT_GT(std::uint64_t(sent) * (c_header_size + c.payload), c_limit) << sent << " taken";
            EXPECT_LT(sent, c_messages) << "the queue was never refused";
            EXPECT_TRUE(proxy_->closed_by_peer());
            continue;
        }
        ASSERT_EQ(sent, c_messages) << "refused although its bytes on the wire are within the bound";
        for (int i = 0; i < c_messages; ++i) {
            bytes_t header, payload;
            ASSERT_TRUE(proxy_->receive_non_heartbeat(header, payload)) << "message " << i;
            EXPECT_EQ(payload, pattern(c.payload, static_cast<unsigned>(i)));
        }
        ASSERT_NO_FATAL_FAILURE(end_proxy());
    }
    del_server(stub_port_);
}

// A message larger than the bound stays queued while its peer reads slowly:
// the ticks meanwhile queue no heartbeat behind it (a connection that is
// sending needs none), and it arrives whole. Once the queue is empty, the
// tick's heartbeat goes out again.
TEST_F(Tcp_bounds, MessageLargerThanTheBoundOutlastsTicks) {
    const bytes_t large = pattern(4 << 20, 5);
    ASSERT_NO_FATAL_FAILURE(queue_call_past_the_bound(large));
    for (int tick = 0; tick < 3; ++tick) inet_interval_event();
    ASSERT_NO_FATAL_FAILURE(expect_call_arrives(large));
    // Until its send completes, the call is still queued.
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> table(g_establish_client_map_lock);
        struct_overlapped_recv* rec = g_establish_client_map.at(stub_);
        std::lock_guard<std::mutex> queue(rec->send_queue_lock);
        return rec->send.send_queue.empty();
    }));
    inet_interval_event();
    bytes_t header, payload;
    ASSERT_TRUE(stub_side_->receive_message(header, payload));
    EXPECT_EQ(header[1], c_kind_heartbeat) << "the idle connection's heartbeat";
    EXPECT_EQ(count_control(Sink::instance().take_all(), c_mccr_tcp_disconnected_from_server), 0u)
        << "the connection was lost";
    del_client(stub_);
}

// The acknowledgements of replies are queued behind a message past the
// bound: the proxy owes them, and a stub that takes a large request slowly
// must not lose its connection for the replies it sends meanwhile. They
// leave after the request.
TEST_F(Tcp_bounds, AcknowledgementsPassAQueuePastTheBound) {
    const bytes_t large = pattern(4 << 20, 3);
    ASSERT_NO_FATAL_FAILURE(queue_call_past_the_bound(large));
    constexpr int c_replies = 3;
    bytes_t replies;
    for (int i = 0; i < c_replies; ++i) replies = joined(replies, wire_datagram(c_kind_call_return, 0, 0, 2, 0, c_good_code));
    ASSERT_TRUE(stub_side_->send_all(replies));
    // Each reply is delivered once its acknowledgement is queued.
    std::size_t delivered = 0;
    EXPECT_TRUE(wait_until([&] {
        for (const Delivered& d : Sink::instance().take_all()) {
            delivered += d.envelope.header.type == msg_t::call_return;
            EXPECT_FALSE(is_control(d, c_mccr_tcp_disconnected_from_server)) << "the connection was lost";
        }
        return delivered == c_replies;
    }));

    ASSERT_NO_FATAL_FAILURE(expect_call_arrives(large));
    bytes_t header, payload;
    for (int i = 0; i < c_replies; ++i) {
        ASSERT_TRUE(stub_side_->receive_non_heartbeat(header, payload)) << "acknowledgement " << i;
        EXPECT_EQ(header[1], c_kind_call_return_ack);
    }
    EXPECT_EQ(count_control(Sink::instance().take_all(), c_mccr_tcp_disconnected_from_server), 0u)
        << "the connection was lost";
    del_client(stub_);
}

// A stub that streams replies and never reads their acknowledgements loses
// its connection once the acknowledgements pass the bound.
TEST_F(Tcp_bounds, StubThatNeverReadsAcknowledgementsIsLost) {
    set_send_queue_limit(64 << 10);
    Sink::instance().set_quiet(true);
    ASSERT_NO_FATAL_FAILURE(establish_proxy_side());
    {
        // Small socket buffers on the relay's side: the queue fills soon.
        std::lock_guard<std::mutex> lock(g_establish_client_map_lock);
        const int small = 4096;
        setsockopt(g_establish_client_map.at(stub_)->socket, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&small),
                   sizeof(small));
    }
    bytes_t burst;
    for (int i = 0; i < 1000; ++i) {
        const bytes_t one = wire_datagram(c_kind_call_return, 0, 0, 2, 0, c_good_code);
        burst.insert(burst.end(), one.begin(), one.end());
    }
    // Until the relay ends the connection (a send then fails), or far more
    // than the bound and the buffers hold.
    for (int i = 0; i < 400 && stub_side_->send_all(burst); ++i) {
    }
    const msg_code_t lost = c_mccr_tcp_disconnected_from_server;
    EXPECT_FALSE(Sink::instance().wait_for([&](const Delivered& d) { return is_control(d, lost); }).empty());
    EXPECT_GT(Sink::instance().quiet_count(), 0u);  // the replies themselves were delivered
    del_client(stub_);
}

// ---- Sockets running out ---------------------------------------------------------

// Makes the listener's next accepts fail as they do when the process has no
// socket left, standing in for the platform's accept extension (which the
// relay fetched at its first add_server and keeps in g_accept_ex); counts
// the accepts the relay tries meanwhile. Out of scope, the real one again.
class Accepts_starved {
public:
    Accepts_starved() {
        s_tried.store(0);
        std::lock_guard<std::mutex> lock(g_server_map_lock);
        saved_ = g_accept_ex;
        g_accept_ex = &failing_accept;
    }
    ~Accepts_starved() { end(); }
    Accepts_starved(const Accepts_starved&) = delete;
    Accepts_starved& operator=(const Accepts_starved&) = delete;

    std::uint64_t tried() const { return s_tried.load(); }
    // Sockets are free again.
    void end() {
        std::lock_guard<std::mutex> lock(g_server_map_lock);
        if (saved_ != nullptr) g_accept_ex = saved_;
        saved_ = nullptr;
    }

private:
    static BOOL PASCAL failing_accept(SOCKET, SOCKET, PVOID, DWORD, DWORD, DWORD, LPDWORD, LPOVERLAPPED) {
        ++s_tried;
        WSASetLastError(WSAEMFILE);
        return FALSE;
    }

    static std::atomic<std::uint64_t> s_tried;
    LPFN_ACCEPTEX saved_ = nullptr;
};

std::atomic<std::uint64_t> Accepts_starved::s_tried{0};

// A listener whose accept could not be posted again accepts once sockets
// are free: the tick tries it again, less often while it keeps failing.
TEST_F(Tcp_bounds, ListenerAcceptsAgainOnceSocketsAreFree) {
    ASSERT_EQ(add_server(&stub_port_), 0);
    Accepts_starved starved;
    // The accept posted before is taken; the one after it cannot be posted.
    ASSERT_NO_FATAL_FAILURE(connect_proxy(proxy_));
    ASSERT_TRUE(wait_until([&] { return starved.tried() >= 1; }));

    // A second proxy waits in the backlog, unanswered, while ticks find the
    // accept still failing.
    Win_tcp waiting;
    ASSERT_TRUE(waiting.connect_to(OVRA_LOCAL_HOST_, stub_port_));
    ASSERT_TRUE(waiting.send_all(wire_preamble(waiting.local_port(), stub_port_)));
    const std::uint64_t ticks = g_ticks_run.load();
    for (int i = 0; i < 8; ++i) inet_interval_event();
    ASSERT_TRUE(wait_until([&] { return g_ticks_run.load() >= ticks + 8; }));
    EXPECT_GE(starved.tried(), 2u) << "the tick never tried the listener again";
    EXPECT_LT(starved.tried(), 8u) << "no back-off while the accept keeps failing";
    bytes_t preamble;
    EXPECT_FALSE(waiting.receive(1024, preamble, std::chrono::milliseconds(200))) << "accepted without an accept";

    starved.end();
    EXPECT_TRUE(wait_until([&] {
        inet_interval_event();
        return waiting.receive(1024, preamble, std::chrono::milliseconds(200));
    })) << "the listener never accepted again";
    const msg_code_t code = c_mccr_tcp_connected_from_client;
    EXPECT_FALSE(Sink::instance()
                     .wait_for([&](const Delivered& d) { return is_control(d, code) && d.envelope.src_port == waiting.local_port(); })
                     .empty());
    del_server(stub_port_);
}

}  // namespace
