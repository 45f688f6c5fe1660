// Bounds that both relays hold against broken or hostile peers: the maximum
// message size both ways, what a header reserves before its payload comes,
// payload blocks that grow with what arrives, and the send queue's bound.
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "Ovra/INet_Relay/read_probe.h"
#include "relay_bounds_fixture.h"

namespace {

using namespace relay_test;

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Platform_environment);

// ---- Message size --------------------------------------------------------------

// A header that announces more than the maximum ends its connection before
// anything is reserved for it; the maximum itself is delivered. The send
// functions of both sides refuse what a peer of the same settings would
// refuse.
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
            EXPECT_LE(held_since(start), c_lost_record_blocks * c_packet_size)
                << "something was reserved for the refused payload";
            EXPECT_TRUE(wait_until([&] { return held_since(start) == 0; })) << "the lost connection's blocks stay";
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

// A header that announces a large payload reserves the first block only,
// up to the default maximum (which a peer of either platform may send),
// whether a few of its bytes follow or none; the connection stays until its
// peer leaves. A relay that reserved the announced size would hold hundreds
// of megabytes here.
TEST_F(Tcp_bounds, HeaderAloneReservesOnlyTheFirstBlock) {
    ASSERT_EQ(add_server(&stub_port_), 0);
    struct Case {
        const char* name;
        std::uint32_t size;
        std::size_t bytes_sent;  // of the payload, behind the header
    };
    for (const Case& c : {Case{"48 MiB, a few bytes of it", 48u << 20, 1000},
                          Case{"512 MiB, the header alone", 512u << 20, 0},
                          Case{"the default maximum, a few bytes of it", c_default_max_message_size, 1000}}) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(connect_proxy(proxy_));
        const std::size_t start = gp_memory->get_alloc_total();
        ASSERT_TRUE(proxy_->send_all(joined(call_header(c.size), pattern(c.bytes_sent))));
        // The header is in once the payload's first block is: a header
        // announcing more than that block reserves it at once.
        EXPECT_TRUE(wait_until(
            [&] { return held_since(start) >= c_payload_first_block || Sink::instance().count() != 0; }))
            << "no block was reserved for the payload";
        // The first block with its envelope, and at most the block of the
        // header itself when the relay takes one per message.
        EXPECT_LE(held_since(start), c_payload_first_block + 2 * c_packet_size) << "the announced size was reserved";
        EXPECT_EQ(Sink::instance().count(), 0u) << "the connection was lost";
        ASSERT_NO_FATAL_FAILURE(end_proxy());
        EXPECT_TRUE(wait_until([&] { return gp_memory->get_alloc_total() <= start; }));
    }
    del_server(stub_port_);
}

// A payload larger than the first block arrives whole, in pieces, through
// blocks that grow as its bytes arrive, into a block of exactly its size.
TEST_F(Tcp_bounds, LargePayloadArrivesWholeThroughGrowingBlocks) {
    ASSERT_NO_FATAL_FAILURE(establish_stub_side());
    const std::size_t size = 8 * c_payload_first_block + 7;
    const bytes_t payload = pattern(size, 9);
    const std::size_t start = gp_memory->get_alloc_total();
    const std::size_t part = c_payload_first_block + c_payload_first_block / 2;
    ASSERT_TRUE(proxy_->send_all(
        joined(call_header(static_cast<std::uint32_t>(size)), bytes_t(payload.begin(), payload.begin() + part))));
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

// ---- Reading a large payload ---------------------------------------------------

// The payload of the reading test: the largest message, 1 GiB. The sanitizer
// builds make each byte of fresh memory cost many times more (see
// tests/sdk/test_largest_message.cpp): 128 MiB there, seven steps of the
// block's growth, the last from 64 MiB. Wine's sockets are slower still:
// 24 MiB.
#if defined(_WIN32)
constexpr std::size_t c_read_payload = std::size_t{24} << 20;
#elif defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t c_read_payload = std::size_t{128} << 20;
#else
constexpr std::size_t c_read_payload = c_default_max_message_size;
#endif

// The most CPU time a relay's thread may spend between a read of a
// connection and its next read. What it does there: it copies at most one
// read-ahead buffer (32 KiB) out of its own buffer, takes one step of the
// frame reader (parses a header; grows the payload's block, which commits
// memory and copies nothing; hands a message to the core), ends its receive
// step and polls for the next event (spinning 100 µs at most). None of it
// grows with the message; each step takes microseconds, tens of them under
// the sanitizers. Counted in the thread's own CPU time, the bound does not
// grow when the thread waits for the peer's bytes or for a processor of a
// busy machine; but the host of a virtual machine may take the processor
// from a running thread, which counts as the thread's time (up to 45 ms of
// it seen between two reads on a loaded host), and Windows counts a
// thread's time in clock ticks of about 16 ms. A quarter of a second covers
// both five times over. A relay that copied what a block holds into a
// larger block to grow it spent longer than this from the copy of 64 MiB
// on (half a second in a virtual machine whose page faults are slow, a
// third of one under the address sanitizer there), and seconds at the last
// step of the largest message (512 MiB).
constexpr double c_read_gap_bound = 0.250;

// The longest CPU time a relay's thread spent between a read of a
// connection and its next read on the same thread, as the relay tells it.
class Read_gaps final : public Read_probe {
public:
    void read_returned(const void* connection) override {
        const double now = thread_cpu_seconds();
        std::lock_guard<std::mutex> lock(mutex_);
        returned_[connection] = Mark{std::this_thread::get_id(), now};
    }
    void read_begins(const void* connection) override {
        const double now = thread_cpu_seconds();
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = returned_.find(connection);
        if (it == returned_.end() || it->second.thread != std::this_thread::get_id()) return;
        ++gaps_;
        longest_ = std::max(longest_, now - it->second.cpu);
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        returned_.clear();
        longest_ = 0;
        gaps_ = 0;
    }
    double longest() {
        std::lock_guard<std::mutex> lock(mutex_);
        return longest_;
    }
    long gaps() {
        std::lock_guard<std::mutex> lock(mutex_);
        return gaps_;
    }

private:
    struct Mark {
        std::thread::id thread;
        double cpu;
    };
    std::mutex mutex_;
    std::map<const void*, Mark> returned_;
    double longest_ = 0;
    long gaps_ = 0;
};

// The reading test's core: the large message is kept as the relay hands it
// over (copying a gigabyte on the relay's thread would be a gap of the
// test's own making); every other message goes to the sink.
class Large_message_keeper {
public:
    static Large_message_keeper& instance() {
        static Large_message_keeper keeper;
        return keeper;
    }
    static ovra_err_t callback(Token token, Packet* packet, Inbox* inbox) {
        if (packet->get_data_size() != c_read_payload || !token.has_data())
            return Sink::callback(token, packet, inbox);
        Large_message_keeper& k = instance();
        std::lock_guard<std::mutex> lock(k.mutex_);
        k.kept_.free();
        k.kept_ = token;
        return 0;
    }
    // The message, once it came (an empty token after the deadline); the
    // caller releases it.
    Token take() {
        wait_until([this] {
            std::lock_guard<std::mutex> lock(mutex_);
            return kept_.has_data();
        });
        std::lock_guard<std::mutex> lock(mutex_);
        const Token t = kept_;
        kept_.reset();
        return t;
    }
    // Releases a message a failed test left.
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        kept_.free();
    }

private:
    std::mutex mutex_;
    Token kept_;
};

class Tcp_large_read : public Tcp_bounds {
protected:
    void TearDown() override {
        // The relay's threads stop in the fixture's TearDown; the probe
        // lives on (a static) for any read they still tell it of.
        set_read_probe(nullptr);
        Large_message_keeper::instance().clear();
        Tcp_bounds::TearDown();
    }
    send_sdk_t receive_callback() override { return &Large_message_keeper::callback; }
};

// The largest payload, sent as fast as the peer can: the relay reads it
// without stopping between two reads for longer than a few steps of its own
// take, however large its block has grown, and delivers it whole.
TEST_F(Tcp_large_read, LargestPayloadIsReadWithoutStoppingToGrowItsBlock) {
    static Read_gaps gaps;  // outlives the relay's threads
    ASSERT_NO_FATAL_FAILURE(establish_stub_side());
    // Each page a byte of its own: a page out of place shows.
    constexpr std::size_t c_page = 4096;
    bytes_t payload(c_read_payload);
    for (std::size_t at = 0; at < payload.size(); at += c_page)
        std::memset(payload.data() + at, static_cast<int>(at / c_page * 7 + 1), std::min(c_page, payload.size() - at));
    gaps.clear();
    set_read_probe(&gaps);
    ASSERT_TRUE(proxy_->send_all(call_header(static_cast<std::uint32_t>(c_read_payload))));
    ASSERT_TRUE(proxy_->send_all(payload));
    Token got = Large_message_keeper::instance().take();
    set_read_probe(nullptr);
    ASSERT_TRUE(got.has_data()) << "the payload did not arrive";
    EXPECT_EQ(get_data_size(got.data_mm), c_read_payload);
    EXPECT_EQ(std::memcmp(got.get_data(), payload.data(), c_read_payload), 0);
    got.free();
    EXPECT_GT(gaps.gaps(), 1) << "the relay told of no reads";
    EXPECT_LE(gaps.longest(), c_read_gap_bound) << "the relay's thread worked that long between two reads";
    std::printf("%ld gaps between reads, the longest %.2f ms of the thread's CPU time\n", gaps.gaps(),
                gaps.longest() * 1e3);
    del_server(stub_port_);
}

// ---- Send queue bound ----------------------------------------------------------

struct Side_case {
    const char* name;
    bool stub_side;
};

class Tcp_send_bound : public Tcp_bounds, public ::testing::WithParamInterface<Side_case> {};

// A peer that never reads what it is sent: its queue reaches the bound, the
// message that finds it passed is refused, and the connection takes the
// loss path (the core hears of the loss once; queued requests come back
// failed); the other connection of the same side goes on, and the message
// memory of the lost one is given back.
TEST_P(Tcp_send_bound, PeerThatNeverReadsIsLostAtTheBound) {
    const bool stub_side = GetParam().stub_side;
    set_send_queue_limit(1 << 20);
    // The live peer is the fixture's; the stuck one a second of the same side.
    std::unique_ptr<Peer_tcp> stuck_listener, stuck;
    ovra_addr_t stuck_key{};
    if (stub_side) {
        ASSERT_NO_FATAL_FAILURE(establish_stub_side());
    } else {
        ASSERT_NO_FATAL_FAILURE(establish_proxy_side());
    }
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
    const msg_t kind = kind_sent(stub_side);
    int sent = 0;
    ovra_err_t refusal = OVRA_ERR_NONE_;
    for (; sent < 2000; ++sent) {
        Token t = make_message(kind, pattern(64 << 10, static_cast<unsigned>(sent)));
        refusal = send_to(stub_side, stuck_key, t);
        if (refusal != 0) {
            t.free();  // refused: it stays with the caller
            break;
        }
    }
    ASSERT_LT(sent, 2000) << "the queue was never refused";
    EXPECT_EQ(refusal, OVRA_ERR_BUSY_) << "the sender is not told that its peer did not keep up";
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
        return count_control(heard, loss(stub_side)) == 1 && (stub_side || failed_requests() > 0);
    })) << "the connection was not lost";
    Token refused = make_message(kind, pattern(10));
    expect_refused(send_to(stub_side, stuck_key, refused), refused);
    EXPECT_TRUE(stuck->closed_by_peer());

    // The other connection is untouched.
    Token t = make_message(kind, pattern(1000, 7));
    ASSERT_EQ(send_to(stub_side, key(stub_side), t), 0);
    bytes_t header, payload;
    ASSERT_TRUE(peer(stub_side).receive_non_heartbeat(header, payload));
    EXPECT_EQ(payload, pattern(1000, 7));
    // Everything the lost connection held is given back: the proxy side's
    // fresh record for the next attempt holds nothing, its registration
    // only what the UDP socket of its port holds, until it is removed.
    // Each UDP socket of the side (the stub's port; on the proxy side one
    // per stub dialled) may meanwhile have dropped a stray datagram of
    // another process in the namespace, which leaves it holding its
    // header block for the next one.
    const std::size_t registration = stub_side ? 0 : c_udp_socket_blocks * c_packet_size;
    const std::size_t after_a_drop = (c_udp_socket_blocks_after_a_drop - c_udp_socket_blocks) * c_packet_size;
    const auto given_back = [&](std::size_t expected, std::size_t udp_sockets) {
        return wait_until([&] {
            const std::size_t now = gp_memory->get_alloc_total();
            return now >= expected && now <= expected + udp_sockets * after_a_drop;
        });
    };
    EXPECT_TRUE(given_back(start + registration, stub_side ? 1 : 2))
        << gp_memory->get_alloc_total() << " bytes held, " << start << " before";
    if (!stub_side) {
        del_client(stuck_key);
        EXPECT_TRUE(given_back(start, 1)) << gp_memory->get_alloc_total() << " bytes held, " << start << " before";
    }
    for (const Delivered& d : Sink::instance().take_all()) heard.push_back(d);
    EXPECT_EQ(count_control(heard, loss(stub_side)), 1u) << "the loss was reported more than once";
    remove_side(stub_side);
}

// A message larger than the bound is taken when it finds the queue within
// the bound, and stays queued while its peer reads slowly. The ticks
// meanwhile queue no heartbeat behind it (a connection that is sending needs
// none), so nothing finds the queue past its bound, and the message arrives
// whole. Once the queue is empty, the tick's heartbeat goes out again.
TEST_P(Tcp_send_bound, MessageLargerThanTheBoundOutlastsTicks) {
    const bool stub_side = GetParam().stub_side;
    const bytes_t large = pattern(4 << 20, 5);
    ASSERT_NO_FATAL_FAILURE(queue_past_the_bound(stub_side, large));
    ASSERT_NO_FATAL_FAILURE(tick_and_wait(3));
    ASSERT_NO_FATAL_FAILURE(expect_arrives(stub_side, large));
    ASSERT_TRUE(wait_until([&] { return nothing_queued(stub_side, key(stub_side)); }));
    inet_interval_event();
    bytes_t header, payload;
    ASSERT_TRUE(peer(stub_side).receive_message(header, payload));
    EXPECT_EQ(header[1], c_kind_heartbeat) << "the idle connection's heartbeat";
    EXPECT_EQ(count_control(Sink::instance().take_all(), loss(stub_side)), 0u) << "the connection was lost";
    remove_side(stub_side);
}

// A message larger than the bound may be the one leaving; the messages
// queued behind it count against the bound as if it were not there, so a
// peer that takes what it is sent is not cut off for a message the queue
// took. Up to the bound of them are taken while the peer reads nothing yet;
// once it reads, it gets all of them, in order, and the connection stays.
TEST_P(Tcp_send_bound, MessagesBehindOneLargerThanTheBoundAreTakenUpToTheBound) {
    const bool stub_side = GetParam().stub_side;
    const bytes_t large = pattern(4 << 20, 5);
    ASSERT_NO_FATAL_FAILURE(queue_past_the_bound(stub_side, large));
    // Their blocks hold three quarters of the bound.
    constexpr int c_behind = 48;
    for (int i = 0; i < c_behind; ++i) {
        Token t = make_message(kind_sent(stub_side), pattern(c_small_message, static_cast<unsigned>(i)));
        const ovra_err_t sent = send_to(stub_side, key(stub_side), t);
        if (sent != 0) t.free();  // refused: it stays with the caller
        ASSERT_EQ(sent, 0) << "message " << i << " behind the large one was refused";
    }
    ASSERT_NO_FATAL_FAILURE(expect_arrives(stub_side, large));
    for (int i = 0; i < c_behind; ++i) {
        bytes_t header, payload;
        ASSERT_TRUE(peer(stub_side).receive_non_heartbeat(header, payload)) << "message " << i;
        EXPECT_TRUE(payload == pattern(c_small_message, static_cast<unsigned>(i))) << "message " << i;
    }
    EXPECT_EQ(count_control(Sink::instance().take_all(), loss(stub_side)), 0u) << "the connection was lost";
    remove_side(stub_side);
}

// A peer that never reads, sent a message larger than the bound first: the
// messages behind it are taken while they are within the bound, the one
// that finds them past it is refused, and the connection is lost. The
// message memory the connection held for the peer stays within the large
// message, the bound and one message more.
TEST_P(Tcp_send_bound, PeerThatNeverReadsIsLostAtTheBoundBehindALargerMessage) {
    const bool stub_side = GetParam().stub_side;
    const std::uint64_t bound = 1 << 20;
    ASSERT_NO_FATAL_FAILURE(establish_side(stub_side));
    const std::size_t start = gp_memory->get_alloc_total();
    set_send_queue_limit(bound);
    Token first = make_message(kind_sent(stub_side), pattern(4 << 20, 5));
    const std::uint64_t large = get_held_size(first.header_mm) + get_held_size(first.data_mm);
    ASSERT_EQ(send_to(stub_side, key(stub_side), first), 0);

    std::uint64_t behind = 0;  // what the messages taken behind it hold
    std::uint64_t last = 0;    // of them, the last one
    std::size_t most_held = 0;
    ovra_err_t refusal = OVRA_ERR_NONE_;
    int sent = 0;
    for (; sent < 1000; ++sent) {
        Token t = make_message(kind_sent(stub_side), pattern(c_small_message, static_cast<unsigned>(sent)));
        const std::uint64_t holds = get_held_size(t.header_mm) + get_held_size(t.data_mm);
        refusal = send_to(stub_side, key(stub_side), t);
        if (refusal != 0) {
            t.free();  // refused: it stays with the caller
            break;
        }
        behind += holds;
        last = holds;
        most_held = std::max(most_held, held_since(start));
    }
    ASSERT_LT(sent, 1000) << "the queue was never refused";
    EXPECT_EQ(refusal, OVRA_ERR_BUSY_) << "the sender is not told that its peer did not keep up";
    EXPECT_GT(behind, bound) << "refused before the messages behind the large one passed the bound";
    EXPECT_LE(behind - last, bound) << "taken although the messages behind the large one had passed the bound";
    EXPECT_LE(most_held, large + bound + last) << "message memory held for the peer";
    const msg_code_t lost = loss(stub_side);
    EXPECT_FALSE(Sink::instance().wait_for([&](const Delivered& d) { return is_control(d, lost); }).empty())
        << "the connection was not lost";
    EXPECT_TRUE(peer(stub_side).closed_by_peer());
    remove_side(stub_side);
}

// A second message larger than the bound, queued behind the first before
// it has left, finds only what the bound allows behind the first, and is
// taken; the queue then holds more than the bound besides its largest
// message (the second is no message that queues behind the largest while
// it leaves: the peer is a whole message more behind than the bound
// covers), so the next message, of any size, is refused and the connection
// is lost. Once the first has left, a second one is like the first.
TEST_P(Tcp_send_bound, SecondMessageLargerThanTheBoundLeavesNoRoomBehindIt) {
    const bool stub_side = GetParam().stub_side;
    ASSERT_NO_FATAL_FAILURE(queue_past_the_bound(stub_side, pattern(4 << 20, 5)));
    Token second = make_message(kind_sent(stub_side), pattern(4 << 20, 6));
    const ovra_err_t taken = send_to(stub_side, key(stub_side), second);
    if (taken != 0) second.free();  // refused: it stays with the caller
    ASSERT_EQ(taken, 0) << "the second large message was refused";
    Token small = make_message(kind_sent(stub_side), pattern(10));
    const ovra_err_t refusal = send_to(stub_side, key(stub_side), small);
    if (refusal != 0) small.free();
    EXPECT_EQ(refusal, OVRA_ERR_BUSY_) << "taken behind two messages larger than the bound";
    const msg_code_t lost = loss(stub_side);
    EXPECT_FALSE(Sink::instance().wait_for([&](const Delivered& d) { return is_control(d, lost); }).empty())
        << "the connection was not lost";
    remove_side(stub_side);
}

INSTANTIATE_TEST_SUITE_P(Sides, Tcp_send_bound,
                         ::testing::Values(Side_case{"StubSide", true}, Side_case{"ProxySide", false}),
                         [](const ::testing::TestParamInfo<Side_case>& i) { return std::string(i.param.name); });

// The bound counts the memory that queued messages hold, their blocks as
// the message memory allocated them, not the bytes they put on the wire:
// short payloads in blocks far larger than they are pass the bound with
// their second message, as payloads whose blocks fit them do once their
// blocks' memory passes it; short payloads in blocks of their size stay
// within it. The proxy reads nothing until the queue is settled; the small
// buffers of both ends keep what the system takes off the queue small.
TEST_F(Tcp_bounds, SendQueueBoundCountsWhatTheBlocksHold) {
    constexpr std::uint64_t c_limit = 256 << 10;
    constexpr int c_messages = 100;
    struct Case {
        const char* name;
        std::size_t payload;
        std::size_t block;  // of the payload: 0 for its own size
        bool refused;       // before c_messages are queued
    };
    set_send_queue_limit(c_limit);
    ASSERT_EQ(add_server(&stub_port_), 0);
    for (const Case& c : {Case{"100 payloads of 1000 bytes in blocks of their size", 1000, 0, false},
                          Case{"100 payloads of 1000 bytes in blocks of 1 MiB", 1000, 1 << 20, true},
                          Case{"100 payloads of 16 KiB in blocks of their size", 16 << 10, 0, true}}) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(connect_proxy(proxy_, c_small_buffer));
        const ovra_addr_t proxy{OVRA_LOCAL_HOST_, proxy_->local_port()};
        set_relay_send_buffer(true, proxy, c_small_buffer);
        int sent = 0;
        std::uint64_t held = 0;  // by the messages taken
        for (; sent < c_messages; ++sent) {
            const bytes_t payload = pattern(c.payload, static_cast<unsigned>(sent));
            Token t = make_message(msg_t::event, c.block == 0 ? payload : bytes_t{});
            if (c.block != 0) put_payload_in_block(t, payload, c.block);
            const std::uint64_t holds = get_held_size(t.header_mm) + get_held_size(t.data_mm);
            if (send_tcp_server(proxy, t, t.get_header_packet()) != 0) {
                t.free();  // refused: it stays with the caller
                break;
            }
            held += holds;
        }
        if (c.refused) {
            // Not before the blocks' memory passed the bound.
            EXPECT_GT(held, c_limit) << sent << " taken";
            EXPECT_LT(sent, c_messages) << "the queue was never refused";
            EXPECT_TRUE(proxy_->closed_by_peer());
            const msg_code_t lost = c_mccr_tcp_disconnected_from_client;
            EXPECT_FALSE(Sink::instance().wait_for([&](const Delivered& d) { return is_control(d, lost); }).empty());
            continue;
        }
        ASSERT_EQ(sent, c_messages) << "refused although its blocks hold less than the bound, " << held << " bytes";
        for (int i = 0; i < c_messages; ++i) {
            bytes_t header, payload;
            ASSERT_TRUE(proxy_->receive_non_heartbeat(header, payload)) << "message " << i;
            EXPECT_EQ(payload, pattern(c.payload, static_cast<unsigned>(i)));
        }
        ASSERT_NO_FATAL_FAILURE(end_proxy());
    }
    del_server(stub_port_);
}

// The acknowledgements of replies are queued behind a message past the
// bound: the proxy owes them, and a stub that takes a large request slowly
// must not lose its connection for the replies it sends meanwhile. Each
// reply is delivered; their acknowledgements leave after the request, in
// the order of the replies.
TEST_F(Tcp_bounds, AcknowledgementsPassAQueuePastTheBound) {
    const bytes_t large = pattern(4 << 20, 3);
    ASSERT_NO_FATAL_FAILURE(queue_past_the_bound(false, large));
    constexpr int c_replies = 3;
    bytes_t replies;
    for (int i = 0; i < c_replies; ++i) {
        bytes_t one = wire_datagram(c_kind_call_return, 0, 0, 2, 0, c_good_code);
        one[10] = static_cast<unsigned char>(i);  // the sequence number
        replies = joined(replies, one);
    }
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

    ASSERT_NO_FATAL_FAILURE(expect_arrives(false, large));
    bytes_t header, payload;
    for (int i = 0; i < c_replies; ++i) {
        ASSERT_TRUE(stub_side_->receive_non_heartbeat(header, payload)) << "acknowledgement " << i;
        EXPECT_EQ(header[1], c_kind_call_return_ack);
        EXPECT_EQ(port_at(header, 10), i) << "not in the order of the replies";
    }
    EXPECT_EQ(count_control(Sink::instance().take_all(), c_mccr_tcp_disconnected_from_server), 0u)
        << "the connection was lost";
    del_client(stub_);
}

// A proxy that reads every reply and never acknowledges one. Each reply
// stays kept for its acknowledgement after its bytes have left, holding its
// header block, and kept replies count against the bound with the queued
// messages: the connection is lost once they pass it, although nothing is
// queued. (A peer that reads nothing at all acknowledges nothing either:
// every reply its system takes stays kept.)
TEST_F(Tcp_bounds, RepliesNeverAcknowledgedCountAgainstTheBound) {
    constexpr std::uint64_t c_limit = 64 << 10;
    constexpr int c_most = 100000;
    set_send_queue_limit(c_limit);
    ASSERT_NO_FATAL_FAILURE(establish_stub_side());
    int sent = 0;
    std::uint64_t kept = 0;  // what the replies sent hold
    ovra_err_t refusal = OVRA_ERR_NONE_;
    for (; sent < c_most; ++sent) {
        Token reply = make_message(msg_t::call_return, bytes_t{});
        const std::uint64_t holds = get_held_size(reply.header_mm);
        refusal = send_tcp_server(proxy_addr_, reply, reply.get_header_packet());
        if (refusal != 0) {
            reply.free();  // refused: it stays with the caller
            break;
        }
        kept += holds;
        bytes_t header, payload;
        ASSERT_TRUE(proxy_->receive_non_heartbeat(header, payload)) << "reply " << sent;
        ASSERT_EQ(header[1], c_kind_call_return);
        // Its send has completed too: only kept replies are left to count.
        ASSERT_TRUE(wait_until([&] { return nothing_queued(true, proxy_addr_); })) << "reply " << sent;
    }
    ASSERT_LT(sent, c_most) << "replies never acknowledged were never refused";
    EXPECT_EQ(refusal, OVRA_ERR_BUSY_) << "the sender is not told that its peer did not keep up";
    EXPECT_GT(kept, c_limit) << "refused before the kept replies passed the bound";
    const msg_code_t lost = c_mccr_tcp_disconnected_from_client;
    EXPECT_FALSE(Sink::instance().wait_for([&](const Delivered& d) { return is_control(d, lost); }).empty());
    EXPECT_TRUE(proxy_->closed_by_peer());
    del_server(stub_port_);
}

// A stub that streams replies and never reads their acknowledgements loses
// its connection once the acknowledgements pass the bound.
TEST_F(Tcp_bounds, StubThatNeverReadsAcknowledgementsIsLost) {
    set_send_queue_limit(64 << 10);
    Sink::instance().set_quiet(true);
    ASSERT_NO_FATAL_FAILURE(establish_proxy_side());
    // Small socket buffers on the relay's side: the queue fills soon.
    set_relay_send_buffer(false, stub_, 4096);
    bytes_t burst;
    for (int i = 0; i < 1000; ++i) {
        bytes_t one = wire_datagram(c_kind_call_return, 0, 0, 2, 0, c_good_code);
        one[10] = static_cast<unsigned char>(i);
        one[11] = static_cast<unsigned char>(i >> 8);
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

}  // namespace
