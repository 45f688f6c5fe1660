// Many messages on one connection at once: threads that queue together (the
// one that finds the queue idle writes what is queued in one go, the others
// append; events and updates are left to the send thread, which gathers
// them), writes that stop part-way and go on later, and bursts of replies
// whose acknowledgements leave together. Seen from a raw peer: every message
// whole, each sender's messages in order, every acknowledgement once.
#include <atomic>
#include <map>
#include <thread>

#include "test_tcp_peer.h"

namespace {

using namespace tcp_test;

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Private_netns_environment);

// Payload sizes the senders cycle through: none, less than a header, a
// header's worth, small, a page, and more than one write of the socket takes.
const std::size_t c_sizes[] = {0, 1, 20, 333, 4096, 70000};

unsigned seed_of(unsigned thread, unsigned num) { return thread * 1000 + num; }

// What the senders queue.
enum class Sent {
    requests_or_replies,  // replies from the stub side (kept until acknowledged), requests from the proxy side
    stream,               // events from the stub side, command updates from the proxy side: the send thread writes them
    mixed,                // both, alternately: writers of both kinds share the queue and keep its order
};

struct Writers_case {
    const char* name;
    bool stub_side;
    bool small_buffers;  // a small send buffer: writes stop part-way and the send thread goes on
    Sent sent;
};

msg_t kind_sent(const Writers_case& c, unsigned num) {
    const bool stream = c.sent == Sent::stream || (c.sent == Sent::mixed && num % 2 == 0);
    if (stream) return c.stub_side ? msg_t::event : msg_t::command_tcp;
    return c.stub_side ? msg_t::call_return : msg_t::call;
}

class Tcp_writers : public Relay_fixture, public ::testing::WithParamInterface<Writers_case> {};
class Tcp_writers_end : public Relay_fixture {};

// Messages still queued, and replies kept for their acknowledgement, on the
// record of an established connection.
struct Held {
    std::size_t queued;
    std::size_t kept;
};

Held held_by(bool stub_side, ovra_addr_t key) {
    std::unique_lock<Relay_mutex> table(stub_side ? g_establish_server_map_lock : g_client_lock);
    auto& map = stub_side ? g_establish_server_map : g_establish_client_map;
    auto it = map.find(key);
    if (it == map.end()) return Held{0, 0};
    std::lock_guard<Relay_mutex> queue(it->second->send_queue_lock);
    return Held{it->second->send_queue.size(), it->second->kept_replies.size()};
}

TEST_P(Tcp_writers, EveryMessageArrivesWholeAndInItsSendersOrder) {
    const Writers_case& param = GetParam();
    constexpr unsigned c_threads = 8;
    constexpr unsigned c_per_thread = 48;
    port_t port = 0;
    Raw_listener stub;
    if (param.stub_side) {
        ASSERT_EQ(add_server(&port), 0);
    }
    Connection c = param.stub_side ? connect_stub_side(port) : connect_proxy_side(stub);
    if (param.small_buffers) shrink_buffers(param.stub_side, c);

    std::atomic<unsigned> refused{0};
    std::vector<std::thread> senders;
    for (unsigned thread = 1; thread <= c_threads; ++thread) {
        senders.emplace_back([&, thread] {
            for (unsigned num = 1; num <= c_per_thread; ++num) {
                const std::size_t size = c_sizes[(thread + num) % (sizeof c_sizes / sizeof c_sizes[0])];
                Token t = make_tcp_token(kind_sent(param, num), static_cast<msg_code_t>(thread),
                                         static_cast<Msg_num>(num), pattern(size, seed_of(thread, num)));
                if (send_to(param.stub_side, c, t) != 0) {
                    t.free();
                    ++refused;
                }
            }
        });
    }

    // The peer reads everything (acknowledging each reply on the stub side)
    // while the senders go on.
    std::map<unsigned, unsigned> last_num;
    unsigned received = 0;
    for (; received < c_threads * c_per_thread; ++received) {
        Wire w;
        bytes_t payload;
        if (!c.peer.read_message(w, payload)) break;
        ASSERT_EQ(w.num, last_num[w.code] + 1) << "sender " << w.code;
        ASSERT_EQ(w.type, static_cast<unsigned>(kind_sent(param, w.num))) << "sender " << w.code << " #" << w.num;
        last_num[w.code] = w.num;
        ASSERT_EQ(payload, pattern(payload.size(), seed_of(w.code, w.num))) << "sender " << w.code << " #" << w.num;
        ASSERT_EQ(payload.size(), c_sizes[(w.code + w.num) % (sizeof c_sizes / sizeof c_sizes[0])]);
        if (w.type == static_cast<unsigned>(msg_t::call_return)) {
            Wire ack = w;
            ack.type = 52;
            ack.size = 0;
            ASSERT_TRUE(c.peer.send_all(encode(ack)));
        }
    }
    for (std::thread& t : senders) t.join();
    EXPECT_EQ(refused.load(), 0u);
    EXPECT_EQ(received, c_threads * c_per_thread);
    EXPECT_TRUE(c.peer.quiet());
    // Nothing is left queued, and no reply kept: one keep per reply, released
    // by its acknowledgement. (Lost references show at the fixture's end.)
    EXPECT_TRUE(wait_until([&] {
        const Held h = held_by(param.stub_side, c.key);
        return h.queued == 0 && h.kept == 0;
    })) << held_by(param.stub_side, c.key).queued << " queued, " << held_by(param.stub_side, c.key).kept << " kept";
    if (param.stub_side) {
        del_server(port);
    } else {
        del_client(c.key);
    }
}

INSTANTIATE_TEST_SUITE_P(Sides, Tcp_writers,
                         ::testing::Values(Writers_case{"StubSide", true, false, Sent::requests_or_replies},
                                           Writers_case{"StubSideSmallBuffers", true, true, Sent::requests_or_replies},
                                           Writers_case{"ProxySide", false, false, Sent::requests_or_replies},
                                           Writers_case{"ProxySideSmallBuffers", false, true, Sent::requests_or_replies},
                                           Writers_case{"StubSideEvents", true, false, Sent::stream},
                                           Writers_case{"StubSideEventsSmallBuffers", true, true, Sent::stream},
                                           Writers_case{"ProxySideCommandsSmallBuffers", false, true, Sent::stream},
                                           Writers_case{"StubSideMixed", true, false, Sent::mixed},
                                           Writers_case{"StubSideMixedSmallBuffers", true, true, Sent::mixed},
                                           Writers_case{"ProxySideMixedSmallBuffers", false, true, Sent::mixed}),
                         [](const ::testing::TestParamInfo<Writers_case>& i) { return std::string(i.param.name); });

// The proxy side's connection is reset while threads keep queuing requests
// and writing them: now and then the connection ends while one of them is in
// its write (the queue is then failed by that writer, once it is done).
// Every request still queued then comes back once as its error reply, never
// twice, and nothing is left behind (TearDown: every block released).
TEST_F(Tcp_writers_end, QueuedRequestsFailOnceWhenTheConnectionEndsUnderWriters) {
    constexpr unsigned c_threads = 4;
    constexpr unsigned c_per_thread = 300;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        Raw_listener stub;
        Connection c = connect_proxy_side(stub);
        std::vector<std::thread> senders;
        for (unsigned thread = 1; thread <= c_threads; ++thread) {
            senders.emplace_back([&, thread] {
                for (unsigned num = 1; num <= c_per_thread; ++num) {
                    // Codes of this round only: late reports of an earlier round are told apart.
                    Token t = make_tcp_token(msg_t::call, static_cast<msg_code_t>(round * 16 + thread),
                                             static_cast<Msg_num>(num), pattern(60000, seed_of(thread, num)));
                    if (send_to(false, c, t) != 0) {
                        t.free();  // the connection has gone
                        return;
                    }
                }
            });
        }
        // The stub reads for a while, so that the senders keep writing, then
        // resets the connection under them.
        std::size_t taken = 0;
        while (taken < (std::size_t{2} << 20)) {
            const bytes_t b = c.peer.read_exact(64 << 10);
            if (b.empty()) break;
            taken += b.size();
        }
        c.peer.abort();
        for (std::thread& t : senders) t.join();
        auto got = Sink::instance().wait_for([](const Delivered& d) { return is_control(d, c_mccr_tcp_disconnected_from_server); });
        ASSERT_FALSE(got.empty());
        del_client(c.key);
        for (const Delivered& d : Sink::instance().take_all()) got.push_back(d);
        std::map<std::pair<unsigned, unsigned>, int> failed;
        for (const Delivered& d : got) {
            const Header& h = d.envelope.header;
            if (h.type != msg_t::call_error_return || h.code / 16 != static_cast<unsigned>(round)) continue;
            EXPECT_EQ(h.error, OVRA_ERR_NOT_CONNECTED_TCP_);
            EXPECT_EQ(++failed[std::make_pair(h.code, h.num)], 1) << "request " << h.code << "#" << h.num << " failed twice";
        }
    }
}

// The stub side drops an idle connection while a reply is written part-way
// (the peer stopped reading): the replies that went out whole come back as
// their cancels from the kept-reply queue. The one written part-way comes
// back when the connection ends: from the send queue (not connected) when
// the peer never takes it, from the kept replies (disconnected) when the
// peer takes it after the drop and then closes. No reply is reported twice,
// and every cancel carries the connection's gate port (the proxy's TCP
// port), so that the core hands it to the stub.
TEST_F(Tcp_writers_end, IdleDropReportsEachUnacknowledgedReplyOnce) {
    for (const bool peer_takes_the_rest : {false, true}) {
        SCOPED_TRACE(peer_takes_the_rest ? "the peer takes the rest after the drop" : "the peer never reads again");
        port_t port = 0;
        ASSERT_EQ(add_server(&port), 0);
        Connection c = connect_stub_side(port);
        shrink_buffers(true, c);
        for (unsigned num = 1; num <= 3; ++num) {
            Token t = make_tcp_token(msg_t::call_return, 7, static_cast<Msg_num>(num), pattern(100, num));
            ASSERT_EQ(send_to(true, c, t), 0);
            Wire w;
            bytes_t payload;
            ASSERT_TRUE(c.peer.read_message(w, payload));
            ASSERT_EQ(w.num, num);
        }
        // More than the peer's receive window and the relay's send buffer take.
        Token big = make_tcp_token(msg_t::call_return, 7, 4, pattern(std::size_t{16} << 20, 4));
        ASSERT_EQ(send_to(true, c, big), 0);
        ASSERT_TRUE(wait_until([&] {
            const Held h = held_by(true, c.key);
            return h.queued == 1 && h.kept == 4;
        })) << held_by(true, c.key).queued << " queued, " << held_by(true, c.key).kept << " kept";

        // The drop, then ticks until the connection has ended: its end
        // marker waits behind the reply part-way, until the peer takes it or
        // the closing limit has passed.
        using std::chrono::seconds;
        const auto later = [] {
            return qs_clock() + seconds(static_cast<long>(c_default_session_limit) + 5) +
                   seconds(static_cast<long>(get_closing_limit()) + 5);
        };
        if (peer_takes_the_rest) {
            // Dropped by a tick at the real time: a tick at a later time
            // would also end the closing connection at once, when its end
            // marker happens to be queued before the tick looks at it.
            struct Idle_at_once {
                Idle_at_once() { set_session_limit(0.0); }
                ~Idle_at_once() { set_session_limit(c_default_session_limit); }
            } idle_at_once;
            inet_interval_event();
        } else {
            inet_interval_event_at(qs_clock() + seconds(static_cast<long>(c_default_session_limit) + 5));
        }
        if (peer_takes_the_rest) {
            Wire w;
            bytes_t payload;
            ASSERT_TRUE(c.peer.read_message(w, payload));
            ASSERT_EQ(w.num, 4u);
            EXPECT_TRUE(c.peer.wait_end());
            c.peer.reset();
        }
        const ovra_err_t big_error = peer_takes_the_rest ? OVRA_ERR_DISCONNECTED_TCP_ : OVRA_ERR_NOT_CONNECTED_TCP_;
        std::vector<Delivered> got;
        const auto big_cancelled = [&] {
            for (const Delivered& d : got)
                if (d.envelope.header.type == msg_t::call_cancel && d.envelope.header.num == 4) return true;
            return false;
        };
        ASSERT_TRUE(wait_until([&] {
            if (!peer_takes_the_rest) inet_interval_event_at(later());
            for (const Delivered& d : Sink::instance().take_all()) got.push_back(d);
            return big_cancelled();
        })) << "the reply written part-way was never reported";
        if (!peer_takes_the_rest) {
            EXPECT_TRUE(c.peer.wait_end());
        }
        for (const Delivered& d : Sink::instance().take_all()) got.push_back(d);
        std::map<unsigned, int> cancels;
        for (const Delivered& d : got) {
            const Header& h = d.envelope.header;
            if (h.type != msg_t::call_cancel) continue;
            ++cancels[h.num];
            EXPECT_EQ(h.error, h.num == 4 ? big_error : OVRA_ERR_DISCONNECTED_TCP_) << "reply " << h.num;
            EXPECT_EQ(h.gport, c.key.port) << "reply " << h.num << ": no gate port, so no stub would hear of it";
        }
        EXPECT_EQ(cancels, (std::map<unsigned, int>{{1, 1}, {2, 1}, {3, 1}, {4, 1}}));
        del_server(port);
    }
}

// A burst of replies, heartbeats between them, reaches the proxy side in
// pieces of many sizes: each reply is delivered whole and in order, each is
// acknowledged once (the acknowledgements in the same order, with the
// reply's fields), and the heartbeats are dropped.
struct Burst_case {
    const char* name;
    std::size_t piece;  // bytes per write of the peer; 0: the whole burst in one
};

class Tcp_reply_burst : public Relay_fixture, public ::testing::WithParamInterface<Burst_case> {};

TEST_P(Tcp_reply_burst, EachReplyDeliveredAndAcknowledgedOnceInOrder) {
    constexpr unsigned c_replies = 120;
    Raw_listener stub;
    Connection c = connect_proxy_side(stub);

    bytes_t burst;
    std::vector<Wire> sent;
    for (unsigned num = 1; num <= c_replies; ++num) {
        Wire w;
        w.type = num % 3 == 0 ? 33 : 49;  // signal and call replies
        w.code = 7;
        w.num = num;
        w.error = static_cast<std::int32_t>(num % 5);
        w.time = num;
        const std::size_t size = c_sizes[num % (sizeof c_sizes / sizeof c_sizes[0])];
        const bytes_t one = message(w, pattern(size, num));
        w.size = static_cast<std::uint32_t>(size);
        sent.push_back(w);
        burst.insert(burst.end(), one.begin(), one.end());
        if (num % 10 == 0) {
            const bytes_t beat = encode(Wire{});
            burst.insert(burst.end(), beat.begin(), beat.end());
        }
    }
    const std::size_t piece = GetParam().piece == 0 ? burst.size() : GetParam().piece;
    for (std::size_t at = 0; at < burst.size(); at += piece) {
        const std::size_t n = std::min(piece, burst.size() - at);
        ASSERT_TRUE(c.peer.send_all(bytes_t(burst.begin() + static_cast<std::ptrdiff_t>(at),
                                            burst.begin() + static_cast<std::ptrdiff_t>(at + n))));
    }

    for (const Wire& w : sent) {
        const bytes_t h = c.peer.read_exact(c_wire_header);
        ASSERT_EQ(h.size(), c_wire_header);
        const Wire ack = decode(h.data());
        EXPECT_EQ(ack.type, w.type == 33 ? 36u : 52u);
        EXPECT_EQ(ack.num, w.num);
        EXPECT_EQ(ack.code, w.code);
        EXPECT_EQ(ack.error, w.error);
        EXPECT_EQ(ack.time, w.time);
        EXPECT_EQ(ack.size, 0u);
    }
    EXPECT_TRUE(c.peer.quiet());

    auto got = Sink::instance().wait_for([](const Delivered& d) { return d.envelope.header.num == c_replies; });
    std::vector<Delivered> replies;
    for (const Delivered& d : got)
        if (d.envelope.header.type != msg_t::ctrl) replies.push_back(d);
    ASSERT_EQ(replies.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(replies[i].envelope.header.num, sent[i].num);
        EXPECT_EQ(replies[i].envelope.header.size, sent[i].size);
        EXPECT_EQ(replies[i].payload, pattern(sent[i].size, sent[i].num)) << "reply " << sent[i].num;
    }
    del_client(c.key);
    EXPECT_TRUE(c.peer.wait_end());
}

INSTANTIATE_TEST_SUITE_P(Pieces, Tcp_reply_burst,
                         ::testing::Values(Burst_case{"Whole", 0}, Burst_case{"Pieces7", 7},
                                           Burst_case{"Pieces1500", 1500}, Burst_case{"Pieces40000", 40000}),
                         [](const ::testing::TestParamInfo<Burst_case>& i) { return std::string(i.param.name); });

}  // namespace
