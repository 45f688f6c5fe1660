// A connection whose messages the core holds past the bound is not read
// until the core takes them off (its bytes wait in TCP meanwhile): nothing
// is lost, and the order holds. On both sides of a connection. A proxy
// side's connection is read on past the bound, up to a cap, while a reply
// from its stub is awaited. A held connection whose peer comes back from
// the same port is displaced.
#include <atomic>
#include <thread>

#include "holding_core.h"
#include "relay_tcp_fixture.h"

namespace relay_test {
namespace {

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Platform_environment);

using Tcp_hold = Holding<Tcp>;

// Numbered messages of 4 KiB from the raw peer, as fast as it can send.
void send_numbered(const Peer_tcp& peer, unsigned messages, std::uint8_t type, std::uint16_t gport) {
    for (unsigned num = 1; num <= messages; ++num) {
        std::vector<unsigned char> m = wire_datagram(type, 4096, 4096, 2, gport, c_good_code);
        m[10] = static_cast<unsigned char>(num);
        m[11] = static_cast<unsigned char>(num >> 8);
        if (!peer.send_all(m)) return;
    }
}

// What the core answers when the relay asks whether a reply from the stub
// is awaited, and the cap up to which a connection is then read (0: the
// library's own): set for the test, put back after it.
class Awaited_replies {
public:
    explicit Awaited_replies(std::uint64_t cap) {
        set_inbox_cap(cap);
        set_awaits_reply(&answer);
    }
    ~Awaited_replies() {
        set_awaits_reply(nullptr);
        awaited().store(false);
        set_inbox_cap(0);
    }
    Awaited_replies(const Awaited_replies&) = delete;
    Awaited_replies& operator=(const Awaited_replies&) = delete;
    void set(bool on) { awaited().store(on); }

private:
    static std::atomic<bool>& awaited() {
        static std::atomic<bool> flag{false};
        return flag;
    }
    static bool answer(ovra_addr_t) { return awaited().load(); }
};

TEST_F(Tcp_hold, HeldConnectionIsNotReadUntilTheCoreLetsGo) {
    for (const bool stub_side : {true, false}) {
        SCOPED_TRACE(stub_side ? "stub side" : "proxy side");
        Holding_core::instance().clear();
        // A stub side's connection carries no replies to this process: it
        // is held whatever replies are awaited.
        Awaited_replies replies(0);
        replies.set(stub_side);
        if (stub_side) {
            ASSERT_NO_FATAL_FAILURE(establish_stub_side());
        } else {
            ASSERT_NO_FATAL_FAILURE(establish_proxy_side());
        }
        const Peer_tcp& peer = stub_side ? *proxy_ : *stub_side_;
        // A reliable update toward the stub, an event toward the proxy.
        std::thread sender(send_numbered, std::cref(peer), c_hold_messages, stub_side ? 86 : 69,
                           stub_side ? proxy_->local_port() : 0);
        expect_reading_held_at_the_bound(c_hold_messages, c_limit, c_hold_read_ahead);
        sender.join();
        Holding_core::instance().release_all();
        if (stub_side) {
            proxy_.reset();
            del_server(stub_port_);
        } else {
            del_client(stub_);
            stub_side_.reset();
            listener_.reset();
        }
    }
}

// A proxy side's connection also carries the replies its callers await,
// behind the messages the core holds. With none awaited it is held at the
// bound. A request sent over it then has it read again, past the bound, for
// as long as its reply is awaited, but no further than the cap: past it the
// connection is lost (the peer's send queue would have passed its bound had
// it not been read on), and what it delivered before stays, in order.
TEST_F(Tcp_hold, ProxySideIsReadOnForAnAwaitedReplyUpToTheCap) {
    constexpr std::uint64_t c_cap = 4 * c_limit;
    const std::chrono::milliseconds quiet(100);
    Holding_core& core = Holding_core::instance();
    Awaited_replies replies(c_cap);
    ASSERT_NO_FATAL_FAILURE(establish_proxy_side());
    std::thread sender(send_numbered, std::cref(*stub_side_), c_hold_messages, 69, 0);
    [&] {
        ASSERT_TRUE(core.wait_for([&] { return core.paused_locked(); }));
        EXPECT_FALSE(core.wait_for([&] { return core.most_held_locked() > c_limit + c_hold_read_ahead; }, quiet))
            << "read past the bound with no reply awaited";
        replies.set(true);
        Token call = make_message(msg_t::call, {1, 2, 3});
        const ovra_err_t sent = send_tcp_client(stub_, call, call.get_header_packet());
        if (sent != 0) call.free();
        ASSERT_EQ(sent, 0);
        EXPECT_TRUE(core.wait_for([&] { return core.most_held_locked() > c_cap; }))
            << "not read again for the awaited reply: held " << core.most_held() << " bytes";
        const msg_code_t lost = c_mccr_tcp_disconnected_from_server;
        EXPECT_FALSE(Sink::instance().wait_for([&](const Delivered& d) { return is_control(d, lost); }).empty())
            << "a connection past the cap with a reply awaited was not lost";
        EXPECT_LE(core.most_held(), c_cap + c_hold_read_ahead) << "read past the cap";
    }();
    replies.set(false);
    sender.join();  // its writes fail once the connection is closed
    stub_side_.reset();
    const std::vector<unsigned> nums = core.numbers();
    for (unsigned i = 0; i < nums.size(); ++i) ASSERT_EQ(nums[i], (i + 1) & 0xFFFF) << "at " << i;
    Holding_core::instance().release_all();
    del_client(stub_);
    listener_.reset();
}

// A proxy whose connection the core holds (so nothing is read from it, and
// its end is not seen) resets it and comes back from the same port: the
// held connection is displaced, reported lost before the new one is
// reported, and ended; the new one carries the messages for that port.
TEST_F(Tcp_hold, NewConnectionFromTheSamePeerPortDisplacesTheHeldOne) {
    Holding_core& core = Holding_core::instance();
    ASSERT_NO_FATAL_FAILURE(establish_stub_side());
    const port_t peer_port = proxy_->local_port();
    send_numbered(*proxy_, 80, 86, peer_port);  // past the bound: reading stops
    ASSERT_TRUE(core.wait_for([&] { return core.paused_locked(); }));
    const std::size_t records = records_alive();  // the held connection and the accept posted
    proxy_->reset();

    Peer_tcp again;
    ASSERT_TRUE(again.bind_to(OVRA_LOCAL_HOST_, peer_port));
    ASSERT_TRUE(again.connect_to(OVRA_LOCAL_HOST_, stub_port_));
    ASSERT_TRUE(again.send_all(wire_preamble(peer_port, stub_port_)));
    std::vector<unsigned char> preamble;
    ASSERT_TRUE(again.receive(1024, preamble));
    const msg_code_t up = c_mccr_tcp_connected_from_client;
    const msg_code_t lost = c_mccr_tcp_disconnected_from_client;
    std::vector<Delivered> got = Sink::instance().wait_for([&](const Delivered& d) { return is_control(d, up); });
    ASSERT_EQ(got.size(), 2u) << "the displaced connection was not reported lost";
    EXPECT_TRUE(is_control(got[0], lost)) << "not reported lost before the new connection";
    EXPECT_EQ(got[0].envelope.src_port, peer_port);
    EXPECT_TRUE(wait_until([&] { return records_alive() == records; })) << "the displaced record stays";

    Token t = make_message(msg_t::event, {1, 2, 3});
    ASSERT_EQ(send_tcp_server(proxy_addr_, t, t.get_header_packet()), 0);
    std::vector<unsigned char> header, payload;
    ASSERT_TRUE(again.receive_non_heartbeat(header, payload));
    EXPECT_EQ(payload, (std::vector<unsigned char>{1, 2, 3}));
    core.release_all();
    del_server(stub_port_);
}

}  // namespace
}  // namespace relay_test
