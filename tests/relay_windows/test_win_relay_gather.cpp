// The completion-port relay's sends of queued messages: a burst queued
// behind a busy connection leaves in gathered sends (a few messages per
// send, within the caps on messages and bytes), whole and in order; replies
// in gathered sends are kept for their acknowledgements in the order of the
// wire; and a connection that ends with a gathered send in flight fails
// back what is queued, that send's messages included, each once, and
// releases everything. A send that fails sends nothing more on its
// connection, fails back what is queued, and the connection's loss is
// reported even when its peer goes on as if nothing had happened.
//
// A busy connection is made by a peer that reads nothing yet, small socket
// buffers on both ends, and one large message that the system cannot take
// whole: everything queued behind it waits until the peer reads.
#include <algorithm>
#include <set>

#include "holding_core.h"
#include "relay_tcp_fixture.h"

namespace {

using namespace relay_test;

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Winsock_environment);

using bytes_t = std::vector<unsigned char>;

bytes_t pattern(std::size_t n, unsigned seed) {
    bytes_t b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 11 + seed);
    return b;
}

// A connection's send part as the tests look at it.
struct Send_state {
    std::size_t queued = 0;
    std::size_t in_flight = 0;
    std::uint64_t gathers = 0;
    std::vector<msg_code_t> kept;  // codes of the replies kept for acknowledgement, oldest first
};

class Tcp_gather : public Tcp {
protected:
    void establish(bool stub_side) {
        stub_side_case_ = stub_side;
        if (stub_side) {
            ASSERT_NO_FATAL_FAILURE(establish_stub_side());
        } else {
            ASSERT_NO_FATAL_FAILURE(establish_proxy_side());
        }
        // Buffers far smaller than the large message (block_with_large_message):
        // the system takes little of what is queued while the peer reads
        // nothing, and the peer still reads megabytes fast.
        const int small = 64 << 10;
        setsockopt(peer().socket(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small), sizeof(small));
        with_record([&](struct_overlapped_recv* rec) {
            setsockopt(rec->socket, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&small), sizeof(small));
        });
    }

    // The raw peer that the relay sends to.
    Win_tcp& peer() { return stub_side_case_ ? *proxy_ : *stub_side_; }

    ovra_err_t send(Token t) {
        return stub_side_case_ ? send_tcp_server(proxy_addr_, t, t.get_header_packet())
                               : send_tcp_client(stub_, t, t.get_header_packet());
    }

    // Sends a message that the relay must take.
    void send_taken(msg_t kind, const bytes_t& payload, msg_code_t code) {
        Token t = make_message(kind, payload, code);
        const ovra_err_t sent = send(t);
        ASSERT_EQ(sent, 0) << "refused";
        if (sent != 0) t.free();
    }

    template <typename F>
    void with_record(F f) {
        std::mutex& table_lock = stub_side_case_ ? g_establish_server_map_lock : g_establish_client_map_lock;
        establish_map_t& table = stub_side_case_ ? g_establish_server_map : g_establish_client_map;
        std::lock_guard<std::mutex> table_hold(table_lock);
        f(table.at(stub_side_case_ ? proxy_addr_ : stub_));
    }

    Send_state state() {
        Send_state s;
        with_record([&](struct_overlapped_recv* rec) {
            std::lock_guard<std::mutex> queue(rec->send_queue_lock);
            s.queued = rec->send.send_queue.size();
            s.in_flight = rec->send.in_flight;
            s.gathers = rec->send.gathers_posted;
            rec->kept_replies.visit([&](const Packet* p) { s.kept.push_back(p->header.code); });
        });
        return s;
    }

    // A large message of the side's kind that the peer does not read yet: it
    // stays in flight, alone.
    void block_with_large_message() {
        ASSERT_NO_FATAL_FAILURE(send_taken(large_kind(), pattern(c_large, 1), c_good_code));
        const Send_state s = state();
        ASSERT_EQ(s.queued, 1u);
        ASSERT_EQ(s.in_flight, 1u);
    }

    // The peer reads the large message.
    void read_large_message() {
        bytes_t header, payload;
        ASSERT_TRUE(peer().receive_non_heartbeat(header, payload));
        EXPECT_EQ(payload.size(), c_large);
        EXPECT_TRUE(payload == pattern(c_large, 1));
    }

    msg_t large_kind() const { return stub_side_case_ ? msg_t::event : msg_t::call; }

    // The large message leaves a piece per send: the sends posted after its
    // first piece, the last of which also carries the first messages queued
    // behind it.
    static std::uint64_t sends_of_large_after_first() {
        const std::uint64_t wire = c_header_size + c_large;
        return (wire + c_send_piece - 1) / c_send_piece - 1;
    }

    static constexpr std::size_t c_large = 8 << 20;
    bool stub_side_case_ = true;
};

constexpr msg_code_t c_first_code = 1000;
constexpr std::uint8_t c_kind_signal_return_ack = 36;

// ---- A burst leaves in few sends ------------------------------------------------

struct Burst_case {
    const char* name;
    bool stub_side;
    msg_t kind;
    std::size_t payload;
    std::size_t messages;
    std::size_t per_send;  // what one gathered send covers
};

class Tcp_gather_burst : public Tcp_gather, public ::testing::WithParamInterface<Burst_case> {};

// Every message queued behind the large one arrives whole and in order, and
// each send covers as many as the caps allow: 64 messages, or the messages
// within 256 KiB past the first (15 of 16404 bytes on the wire behind the
// first, 16 in all); the first of them go with the large message's last
// piece.
TEST_P(Tcp_gather_burst, QueuedMessagesLeaveInGatheredSends) {
    const Burst_case& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(establish(c.stub_side));
    // Counted from before the large message: its pieces are posted as the
    // socket takes the ones before, which on a busy machine goes on while
    // the burst is queued.
    const std::uint64_t gathers_before = state().gathers;
    ASSERT_NO_FATAL_FAILURE(block_with_large_message());
    for (std::size_t i = 0; i < c.messages; ++i)
        ASSERT_NO_FATAL_FAILURE(send_taken(c.kind, pattern(c.payload, static_cast<unsigned>(i)),
                                           static_cast<msg_code_t>(c_first_code + i)));
    const Send_state queued = state();
    ASSERT_EQ(queued.queued, c.messages + 1) << "the large message left before the burst was queued";
    EXPECT_EQ(queued.in_flight, 1u) << "a message was posted behind the one in flight";

    ASSERT_NO_FATAL_FAILURE(read_large_message());
    for (std::size_t i = 0; i < c.messages; ++i) {
        bytes_t header, payload;
        ASSERT_TRUE(peer().receive_non_heartbeat(header, payload)) << "message " << i;
        ASSERT_EQ(header[1], static_cast<unsigned char>(c.kind)) << "message " << i;
        ASSERT_EQ(port_at(header, 8), c_first_code + i) << "out of order";
        ASSERT_TRUE(payload == pattern(c.payload, static_cast<unsigned>(i))) << "message " << i;
    }
    ASSERT_TRUE(wait_until([&] { return state().queued == 0; })) << "the last send did not complete";
    const std::uint64_t expected = 1 + sends_of_large_after_first() + (c.messages + c.per_send - 1) / c.per_send - 1;
    EXPECT_EQ(state().gathers - gathers_before, expected) << c.messages << " messages";
    if (c.stub_side) {
        del_server(stub_port_);
    } else {
        del_client(stub_);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bursts, Tcp_gather_burst,
    ::testing::Values(Burst_case{"StubSideSmallEvents", true, msg_t::event, 4, 1000, 64},
                      Burst_case{"ProxySideSmallCalls", false, msg_t::call, 4, 1000, 64},
                      Burst_case{"StubSideEventsOf16KiB", true, msg_t::event, 16 << 10, 100, 16}),
    [](const ::testing::TestParamInfo<Burst_case>& i) { return std::string(i.param.name); });

// ---- Kept replies ------------------------------------------------------------------

// Replies queued between events on the stub side are kept when their send
// is posted, never before, in the order of the wire, and each
// acknowledgement releases the oldest; all the memory comes back.
TEST_F(Tcp_gather, RepliesInGatheredSendsAreKeptInWireOrder) {
    ASSERT_NO_FATAL_FAILURE(establish(true));
    const std::size_t start = gp_memory->get_alloc_total();
    ASSERT_NO_FATAL_FAILURE(block_with_large_message());
    constexpr std::size_t c_pairs = 100;
    for (std::size_t i = 0; i < c_pairs; ++i) {
        const auto code = static_cast<msg_code_t>(c_first_code + 2 * i);
        ASSERT_NO_FATAL_FAILURE(send_taken(i % 2 ? msg_t::signal_return : msg_t::call_return, {}, code));
        ASSERT_NO_FATAL_FAILURE(send_taken(msg_t::event, pattern(8, static_cast<unsigned>(i)), code + 1));
    }
    EXPECT_TRUE(state().kept.empty()) << "a reply was kept before its send was posted";

    ASSERT_NO_FATAL_FAILURE(read_large_message());
    std::vector<msg_code_t> replies_on_the_wire;
    for (std::size_t i = 0; i < 2 * c_pairs; ++i) {
        bytes_t header, payload;
        ASSERT_TRUE(peer().receive_non_heartbeat(header, payload)) << "message " << i;
        ASSERT_EQ(port_at(header, 8), c_first_code + i) << "out of order";
        if (header[1] != c_kind_event) replies_on_the_wire.push_back(port_at(header, 8));
    }
    ASSERT_TRUE(wait_until([&] { return state().queued == 0; }));
    const Send_state sent = state();
    EXPECT_EQ(sent.kept, replies_on_the_wire);
    EXPECT_LE(sent.gathers, sends_of_large_after_first() + (2 * c_pairs + c_gather_messages - 1) / c_gather_messages);

    // The acknowledgements, each with the reply's header.
    for (std::size_t i = 0; i < replies_on_the_wire.size(); ++i) {
        bytes_t ack = wire_datagram(i % 2 ? c_kind_signal_return_ack : c_kind_call_return_ack, 0, 0, 2, 0, replies_on_the_wire[i]);
        ASSERT_TRUE(peer().send_all(ack));
        ASSERT_TRUE(wait_until([&] {
            const std::vector<msg_code_t> kept = state().kept;
            return kept.size() == replies_on_the_wire.size() - i - 1 &&
                   std::equal(kept.begin(), kept.end(), replies_on_the_wire.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        })) << "acknowledgement " << i << " did not release the oldest kept reply";
    }
    EXPECT_TRUE(wait_until([&] { return gp_memory->get_alloc_total() == start; }))
        << gp_memory->get_alloc_total() << " bytes held, " << start << " before";
    del_server(stub_port_);
}

// ---- A send that completes short ----------------------------------------------------

// The bytes of a message on the wire: its header, then its payload.
bytes_t wire_bytes(Token& t) {
    const Packet* p = t.get_header_packet();
    const auto* header = reinterpret_cast<const unsigned char*>(t.get_header_packet()->get_header());
    bytes_t b(header, header + c_header_size);
    if (p->get_data_size() != 0) {
        const auto* data = static_cast<const unsigned char*>(t.get_data());
        b.insert(b.end(), data, data + p->get_data_size());
    }
    return b;
}

struct Short_case {
    const char* name;
    DWORD bytes;  // of the 110 posted: messages of 30, 20 and 60 bytes on the wire
    bool lost;
};

// The system may count fewer bytes for a send than were posted. The relay's
// state is set as after a gathered send of three messages, and the
// completion the system would give is posted by hand with a short count:
// the rest of the send follows (the peer reads exactly the bytes after the
// count, and the next message after them), and the messages whose bytes the
// count covers leave the queue. A count of 0, or more than was posted, loses
// the connection.
TEST_F(Tcp_gather, ShortCompletionPostsTheRestOrLosesTheConnection) {
    ASSERT_EQ(add_server(&stub_port_), 0);
    for (const Short_case& c : {Short_case{"inside the first header", 5, false}, Short_case{"the first header", 20, false},
                                Short_case{"inside the first payload", 24, false},
                                Short_case{"the first message", 30, false},
                                Short_case{"inside the second message", 45, false},
                                Short_case{"the first two messages", 50, false},
                                Short_case{"inside the third payload", 100, false}, Short_case{"no byte", 0, true},
                                Short_case{"more than posted", 111, true}}) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(connect_proxy(proxy_));
        proxy_addr_ = ovra_addr_t{OVRA_LOCAL_HOST_, proxy_->local_port()};
        stub_side_case_ = true;
        Token messages[] = {make_message(msg_t::event, pattern(10, 1), c_first_code),
                            make_message(msg_t::event, {}, c_first_code + 1),
                            make_message(msg_t::event, pattern(40, 3), c_first_code + 2)};
        bytes_t wire;
        for (Token& t : messages) {
            const bytes_t b = wire_bytes(t);
            wire.insert(wire.end(), b.begin(), b.end());
        }
        ASSERT_EQ(wire.size(), 110u);
        const std::uint64_t gathers = state().gathers;
        with_record([&](struct_overlapped_recv* rec) {
            std::lock_guard<std::mutex> lock(rec->send_queue_lock);
            struct_overlapped_send& part = rec->send;
            for (Token& t : messages) {
                part.send_queue.push_back(t);
                part.queued.add(t);
            }
            part.type = c_overlapped_send_header;
            part.in_flight = 3;
            part.posted_bytes = 110;
            part.clear_overlapped();
            ++rec->posted;
            ++g_outstanding_ops;
            ASSERT_TRUE(PostQueuedCompletionStatus(g_iocp, c.bytes, static_cast<ULONG_PTR>(rec->socket), &part.overlapped));
        });
        const msg_code_t lost = c_mccr_tcp_disconnected_from_client;
        if (c.lost) {
            EXPECT_TRUE(proxy_->closed_by_peer());
            EXPECT_EQ(count_control(Sink::instance().wait_for([&](const Delivered& d) { return is_control(d, lost); }), lost),
                      1u);
            continue;
        }
        bytes_t rest;
        ASSERT_TRUE(proxy_->receive(wire.size() - c.bytes, rest));
        EXPECT_TRUE(rest == bytes_t(wire.begin() + c.bytes, wire.end()));
        ASSERT_NO_FATAL_FAILURE(send_taken(msg_t::event, pattern(5, 9), c_first_code + 3));
        bytes_t header, payload;
        ASSERT_TRUE(proxy_->receive_non_heartbeat(header, payload));
        EXPECT_EQ(port_at(header, 8), c_first_code + 3) << "the stream lost its place";
        EXPECT_EQ(payload, pattern(5, 9));
        ASSERT_TRUE(wait_until([&] { return state().queued == 0; }));
        EXPECT_EQ(state().gathers - gathers, 2u) << "the rest in one send, then the next message";
        proxy_->close();
        EXPECT_EQ(count_control(Sink::instance().wait_for([&](const Delivered& d) { return is_control(d, lost); }), lost),
                  1u);
    }
    del_server(stub_port_);
}

// ---- A connection lost with a gathered send in flight ---------------------------

// The proxy side queues calls to a stub that reads nothing until a gathered
// send of several of them stays in flight with more queued behind it (they
// queue behind a large message first, so that the sends after it are
// gathered however fast the relay sends and the test queues); then
// the proxy is removed (del_client) and its connection, which cannot send
// what it holds, ends at its closing limit. The calls of the send and those
// behind it come back failed, each once, in order; everything is released.
TEST_F(Tcp_gather, LossWithAGatheredSendInFlightFailsBackWhatIsQueued) {
    const std::size_t start = gp_memory->get_alloc_total();
    ASSERT_NO_FATAL_FAILURE(establish(false));
    ASSERT_NO_FATAL_FAILURE(block_with_large_message());
    constexpr std::size_t c_calls = 600;
    for (std::size_t i = 0; i < c_calls; ++i)
        ASSERT_NO_FATAL_FAILURE(
            send_taken(msg_t::call, pattern(1000, static_cast<unsigned>(i)), static_cast<msg_code_t>(c_first_code + i)));
    ASSERT_NO_FATAL_FAILURE(read_large_message());
    // Settled: a gathered send in flight, calls behind it, and no send
    // posted or completed for a while.
    Send_state settled;
    auto last_change = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until([&] {
        const Send_state s = state();
        const auto now = std::chrono::steady_clock::now();
        if (s.gathers != settled.gathers || s.queued != settled.queued) {
            settled = s;
            last_change = now;
            return false;
        }
        return s.in_flight >= 2 && s.queued > s.in_flight && now - last_change > std::chrono::milliseconds(300);
    })) << "no gathered send stayed in flight: " << settled.in_flight << " in flight, " << settled.queued << " queued";
    const std::size_t first_in_flight = c_calls - settled.queued;

    del_client(stub_);
    ASSERT_NO_FATAL_FAILURE(tick_past_the_closing_limit());
    std::vector<Delivered> heard;
    const msg_code_t loss = c_mccr_tcp_disconnected_from_server;
    ASSERT_TRUE(wait_until([&] {
        for (const Delivered& d : Sink::instance().take_all()) heard.push_back(d);
        return count_control(heard, loss) == 1;
    }));
    EXPECT_TRUE(wait_until([&] { return gp_memory->get_alloc_total() == start; }))
        << gp_memory->get_alloc_total() << " bytes held, " << start << " before";
    for (const Delivered& d : Sink::instance().take_all()) heard.push_back(d);
    EXPECT_EQ(count_control(heard, loss), 1u);

    std::vector<std::size_t> failed;
    for (const Delivered& d : heard) {
        if (d.envelope.header.type != msg_t::call_error_return) continue;
        EXPECT_EQ(d.envelope.header.error, OVRA_ERR_NOT_CONNECTED_TCP_);
        failed.push_back(d.envelope.header.code - c_first_code);
    }
    ASSERT_FALSE(failed.empty()) << "the queued calls were not failed back";
    // The calls of the send and behind it, in order, each once, up to the last.
    for (std::size_t i = 1; i < failed.size(); ++i) ASSERT_EQ(failed[i], failed[i - 1] + 1) << "at " << i;
    EXPECT_EQ(failed.back(), c_calls - 1);
    EXPECT_EQ(failed.front(), first_in_flight) << "the calls of the send in flight were not failed back";
}


// ---- A send that fails ---------------------------------------------------------------

namespace failing_send {

// NtSetIoCompletion: queues a completion of the given status on a port (a
// failed one, unlike PostQueuedCompletionStatus's).
using nt_set_io_completion_t = LONG(NTAPI*)(HANDLE, ULONG_PTR, ULONG_PTR, LONG, ULONG_PTR);
constexpr LONG c_status_insufficient_resources = static_cast<LONG>(0xC000009A);  // WSAENOBUFS

std::atomic<bool> armed{false};
std::atomic<bool> failed{false};
std::atomic<int> sends_after_failure{0};
std::size_t prefix = 0;
SOCKET socket = INVALID_SOCKET;
DWORD prefix_sent = 0;
std::atomic<LPWSAOVERLAPPED> held{nullptr};  // set last: the send whose completion fail() queues

// Armed, the send puts the first `prefix` bytes it was given on the wire
// (a plain send on the socket) and stays posted; fail() completes it.
int WSAAPI send(SOCKET s, LPWSABUF buffers, DWORD count, LPDWORD sent, DWORD flags, LPWSAOVERLAPPED overlapped,
                LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) {
    if (failed.load()) ++sends_after_failure;
    if (!armed.exchange(false)) return WSASend(s, buffers, count, sent, flags, overlapped, routine);
    std::vector<char> bytes;
    for (DWORD i = 0; i < count && bytes.size() < prefix; ++i)
        bytes.insert(bytes.end(), buffers[i].buf, buffers[i].buf + std::min<std::size_t>(buffers[i].len, prefix - bytes.size()));
    prefix_sent = static_cast<DWORD>(::send(s, bytes.data(), static_cast<int>(bytes.size()), 0));
    socket = s;
    held.store(overlapped);
    WSASetLastError(WSA_IO_PENDING);
    return SOCKET_ERROR;
}

}  // namespace failing_send

// Stands in for the platform's stream send (g_wsa_send) while it lives:
// armed, the next send puts only the first bytes of what it was given on
// the wire, and fail() completes it as a send that failed for want of
// buffer space, which says nothing about the connection: its peer goes on
// as before. Every send posted after the failure is counted.
class Failing_send {
public:
    Failing_send() {
        failing_send::armed = false;
        failing_send::failed = false;
        failing_send::sends_after_failure = 0;
        failing_send::held = nullptr;
        saved_ = g_wsa_send.exchange(&failing_send::send);
    }
    ~Failing_send() { g_wsa_send.store(saved_); }
    Failing_send(const Failing_send&) = delete;
    Failing_send& operator=(const Failing_send&) = delete;

    void arm(std::size_t prefix) {
        failing_send::prefix = prefix;
        failing_send::armed = true;
    }
    // The armed send is posted by the thread that queued its message, or by
    // the completion of the send before it.
    void fail() {
        ASSERT_TRUE(wait_until([] { return failing_send::held.load() != nullptr; })) << "no send was posted";
        failing_send::failed = true;
        const auto set_completion = reinterpret_cast<failing_send::nt_set_io_completion_t>(
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtSetIoCompletion")));
        ASSERT_NE(set_completion, nullptr);
        ASSERT_EQ(set_completion(g_iocp, static_cast<ULONG_PTR>(failing_send::socket),
                                 reinterpret_cast<ULONG_PTR>(failing_send::held.load()),
                                 failing_send::c_status_insufficient_resources, failing_send::prefix_sent),
                  0);
    }
    int sends_after_failure() const { return failing_send::sends_after_failure.load(); }

private:
    wsa_send_t saved_ = nullptr;
};

struct Failure_case {
    const char* name;
    bool stub_side;
    std::size_t prefix;  // bytes of the failed message that reach the wire
};

class Tcp_failed_send : public Tcp_gather, public ::testing::WithParamInterface<Failure_case> {};

// A message leaves in part and its send fails, with more queued behind it;
// the peer stays and sends nothing, so the relay's receive side learns
// nothing. The peer reads the message before whole and in step, then the
// part of the failed one, then the end of the stream: nothing is posted
// after the failure, heartbeats included. The failed message and those
// queued behind it come back to the core failed, each once (a request as
// its error reply, a stub side's reply as its cancel); a later message is
// refused; and the tick reports the connection's loss, once.
TEST_P(Tcp_failed_send, SendsNothingMoreAndReportsTheLoss) {
    const Failure_case& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(establish(c.stub_side));
    const msg_t kind = c.stub_side ? msg_t::call_return : msg_t::call;
    const msg_t failed_kind = c.stub_side ? msg_t::call_cancel : msg_t::call_error_return;
    const msg_code_t loss = c.stub_side ? c_mccr_tcp_disconnected_from_client : c_mccr_tcp_disconnected_from_server;

    ASSERT_NO_FATAL_FAILURE(send_taken(msg_t::event, pattern(10, 1), c_first_code));
    bytes_t header, payload;
    ASSERT_TRUE(peer().receive_message(header, payload));
    EXPECT_EQ(port_at(header, 8), c_first_code);
    EXPECT_EQ(payload, pattern(10, 1));
    // Its send has completed: the failing message is posted at once, alone.
    ASSERT_TRUE(wait_until([&] { return state().queued == 0; }));

    Failing_send sends;
    sends.arm(c.prefix);
    Token failing = make_message(kind, pattern(100, 2), c_first_code + 1);
    // The gate port that the relay writes into a proxy side's header.
    if (!c.stub_side) failing.get_header_packet()->set_client_gate_port(get_gate_port_of_local(stub_));
    const bytes_t failing_wire = wire_bytes(failing);
    ASSERT_EQ(send(failing), 0);
    for (msg_code_t code : {c_first_code + 2, c_first_code + 3})
        ASSERT_NO_FATAL_FAILURE(send_taken(kind, pattern(50, code), code));
    ASSERT_NO_FATAL_FAILURE(sends.fail());

    std::vector<Delivered> heard;
    auto failed_back = [&] {
        return std::count_if(heard.begin(), heard.end(),
                             [&](const Delivered& d) { return d.envelope.header.type == failed_kind; });
    };
    ASSERT_TRUE(wait_until([&] {
        for (const Delivered& d : Sink::instance().take_all()) heard.push_back(d);
        return failed_back() == 3;
    })) << "the queued messages were not failed back";
    std::vector<msg_code_t> codes;
    for (const Delivered& d : heard) {
        if (d.envelope.header.type != failed_kind) continue;
        EXPECT_EQ(d.envelope.header.error, OVRA_ERR_NOT_CONNECTED_TCP_);
        codes.push_back(d.envelope.header.code);
    }
    EXPECT_EQ(codes, (std::vector<msg_code_t>{c_first_code + 1, c_first_code + 2, c_first_code + 3}));
    EXPECT_EQ(count_control(heard, loss), 0u) << "the loss came before the tick";
    Token later = make_message(kind, {}, c_first_code + 4);
    expect_refused(send(later), later);

    // No connection is made again to the stub that stays (the proxy side
    // tries again after a loss): its preamble would be a send too.
    if (!c.stub_side) listener_->close();
    for (const Delivered& d : tick_until(loss)) heard.push_back(d);
    ASSERT_NO_FATAL_FAILURE(tick_and_wait(2));
    for (const Delivered& d : Sink::instance().take_all()) heard.push_back(d);
    EXPECT_EQ(count_control(heard, loss), 1u);

    bytes_t part;
    ASSERT_TRUE(peer().receive(c.prefix, part));
    EXPECT_TRUE(part == bytes_t(failing_wire.begin(), failing_wire.begin() + static_cast<std::ptrdiff_t>(c.prefix)));
    EXPECT_TRUE(peer().ends_in_order()) << "bytes after the failed send";
    EXPECT_EQ(sends.sends_after_failure(), 0);
    if (c.stub_side) {
        del_server(stub_port_);
    } else {
        del_client(stub_);
    }
}

// The same failure on a stub side's connection whose core holds what it
// delivered, while its peer has sent more than that: the connection is
// paused with messages waiting in its socket. The tick does not end it
// while they wait; once the core lets go they are read, and the loss is
// reported after them (the peer, which goes on sending, may have more on
// its way by then: those are lost with the connection). Nothing is
// delivered after the loss, and what is delivered comes in order.
using Tcp_failed_send_held = Holding<Tcp_gather>;

TEST_F(Tcp_failed_send_held, WhatTheSocketHoldsIsReadBeforeTheLoss) {
    ASSERT_NO_FATAL_FAILURE(establish(true));
    Holding_core& core = Holding_core::instance();
    constexpr unsigned c_messages = 200;  // of 4 KiB: far more than the bound and the buffers
    constexpr std::size_t c_wire = c_header_size + 4096;
    const Win_tcp& proxy = *proxy_;
    std::thread sender([&proxy] {
        for (unsigned num = 1; num <= c_messages; ++num) {
            bytes_t m = wire_datagram(86, 4096, 4096, 2, proxy.local_port(), c_good_code);
            m[10] = static_cast<unsigned char>(num);
            m[11] = static_cast<unsigned char>(num >> 8);
            if (!proxy.send_all(m)) return;
        }
    });
    ASSERT_TRUE(core.wait_for([&] { return core.paused_locked(); })) << "the connection was not held";

    Failing_send sends;
    sends.arm(7);
    ASSERT_NO_FATAL_FAILURE(send_taken(msg_t::event, pattern(100, 2), c_first_code));
    ASSERT_NO_FATAL_FAILURE(sends.fail());
    ASSERT_TRUE(wait_until([&] {
        bool failed = false;
        with_record([&](struct_overlapped_recv* rec) {
            std::lock_guard<std::mutex> lock(rec->send_queue_lock);
            failed = rec->send.failed;
        });
        return failed;
    }));
    const msg_code_t loss = c_mccr_tcp_disconnected_from_client;
    ASSERT_NO_FATAL_FAILURE(tick_and_wait(3));
    EXPECT_EQ(count_control(Sink::instance().take_all(), loss), 0u) << "lost with messages waiting to be read";
    // Paused after a whole message: the socket holds whole messages first.
    u_long unread = 0;
    with_record([&](struct_overlapped_recv* rec) { ioctlsocket(rec->socket, FIONREAD, &unread); });
    const std::size_t waiting = core.delivered() + unread / c_wire;
    EXPECT_GT(unread, 0u) << "nothing waited in the socket";

    std::size_t losses = 0;
    std::size_t delivered_at_the_loss = 0;
    ASSERT_TRUE(wait_until([&] {
        core.release_all();
        inet_interval_event();
        losses += count_control(Sink::instance().take_all(), loss);
        if (losses != 0) delivered_at_the_loss = core.delivered();
        return losses != 0;
    })) << "delivered " << core.delivered() << " of " << c_messages;
    sender.join();
    EXPECT_GE(delivered_at_the_loss, waiting) << "the loss came before what the socket held";
    ASSERT_NO_FATAL_FAILURE(tick_and_wait(2));
    EXPECT_EQ(losses + count_control(Sink::instance().take_all(), loss), 1u);
    const std::vector<unsigned> nums = core.numbers();
    EXPECT_EQ(nums.size(), delivered_at_the_loss) << "delivered after the loss";
    for (unsigned i = 0; i < nums.size(); ++i) ASSERT_EQ(nums[i], i + 1) << "at " << i;
    EXPECT_EQ(sends.sends_after_failure(), 0);
    del_server(stub_port_);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, Tcp_failed_send,
    ::testing::Values(Failure_case{"StubSideInsideTheHeader", true, 7},
                      Failure_case{"StubSideInsideThePayload", true, 50},
                      Failure_case{"ProxySideInsideTheHeader", false, 7},
                      Failure_case{"ProxySideInsideThePayload", false, 50}),
    [](const ::testing::TestParamInfo<Failure_case>& i) { return std::string(i.param.name); });

}  // namespace
