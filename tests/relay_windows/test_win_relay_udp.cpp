// UDP sockets of the completion-port relay: reference counting, the receive
// cycle's checks and envelope, datagrams sent from the caller's thread, and
// source-specific multicast.
#include <atomic>
#include <thread>

#include "relay_udp_fixture.h"

namespace {

using namespace relay_test;

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Winsock_environment);

TEST_F(Udp, PortIsOpenWhileItHasUsers) {
    EXPECT_TRUE(udp_port_held(port_));
    ASSERT_EQ(add_udp(port_), 0);
    del_udp(port_);
    EXPECT_TRUE(udp_port_held(port_)) << "one user is left";

    Win_udp peer;
    ASSERT_TRUE(peer.send_to(OVRA_LOCAL_HOST_, port_, good_datagram()));
    EXPECT_EQ(Sink::instance().wait_for(is_good).size(), 1u);

    del_udp(port_);
    EXPECT_FALSE(udp_port_held(port_)) << "the last user closed it";
    del_udp(port_);  // no user: nothing happens
    {
        std::lock_guard<std::mutex> lock(g_udp_refs_mutex);
        EXPECT_EQ(g_udp_refs[port_], 0u);
        EXPECT_EQ(g_udp_map.count(port_), 0u);
    }
    // The retired record is freed once its posted receive has completed.
    EXPECT_TRUE(wait_until([] { return g_udp_records_alive.load() == 0; }));

    // A new socket and record on the same port, which receive again.
    ASSERT_EQ(add_udp(port_), 0);
    EXPECT_TRUE(udp_port_held(port_));
    ASSERT_TRUE(peer.send_to(OVRA_LOCAL_HOST_, port_, good_datagram()));
    EXPECT_EQ(Sink::instance().wait_for(is_good).size(), 1u);
}

TEST_F(Udp, BindFailureIsReportedAndCountsNoUser) {
    Win_udp exclusive(0, 0, Win_udp::Reuse::exclusive);
    ASSERT_TRUE(exclusive.bound());
    const port_t taken = exclusive.port();
    EXPECT_NE(add_udp(taken), 0);
    std::lock_guard<std::mutex> lock(g_udp_refs_mutex);
    EXPECT_EQ(g_udp_refs[taken], 0u);
    EXPECT_EQ(g_udp_map.count(taken), 0u);
}

TEST_F(Udp, ReceivedEnvelopeNamesSenderAndSocket) {
    // The gate port in a datagram's header is not consulted: the source
    // port is always the port the datagram came from.
    Win_udp peer;
    struct Case {
        const char* name;
        std::uint16_t gport;
        std::size_t payload;
    };
    for (const Case& c : {Case{"no gate port", 0, 0}, Case{"no gate port, payload", 0, 8},
                          Case{"gate port", 5000, 0}, Case{"gate port, payload", 5000, 8}}) {
        SCOPED_TRACE(c.name);
        const qs_clock_t before = qs_clock();
        ASSERT_TRUE(peer.send_to(OVRA_LOCAL_HOST_, port_,
                                 wire_datagram(c_kind_broadcast, static_cast<std::uint32_t>(c.payload), c.payload, 2,
                                               c.gport, c_good_code)));
        std::vector<Delivered> got = Sink::instance().wait_for(is_good);
        ASSERT_EQ(got.size(), 1u);
        const Packet& e = got[0].envelope;
        EXPECT_EQ(e.dst_ip, OVRA_LOCAL_HOST_);
        EXPECT_EQ(e.dst_port, port_);
        EXPECT_EQ(e.mct_if, OVRA_LOCAL_HOST_);
        EXPECT_EQ(e.src_ip, OVRA_LOCAL_HOST_);
        EXPECT_EQ(e.src_port, peer.port());
        EXPECT_GE(e.arrival_cpu_clock_counter, before);
        EXPECT_EQ(e.header.gport, c.gport);
        EXPECT_EQ(e.header.num, 1);
        EXPECT_TRUE(e.header.limit.is_infinite());
        ASSERT_EQ(got[0].has_data, c.payload != 0);
        if (c.payload != 0) {
            EXPECT_EQ(got[0].data_envelope.src_port, peer.port());
            EXPECT_EQ(got[0].data_envelope.header.size, c.payload);
            const std::vector<unsigned char> sent = wire_datagram(c_kind_broadcast, 0, c.payload);
            EXPECT_EQ(got[0].payload, std::vector<unsigned char>(sent.begin() + 20, sent.end()));
        }
    }
}

TEST_F(Udp, DatagramWithoutMemoryIsDroppedAndTheNextOneArrives) {
    Win_udp peer;
    // Once a datagram has been delivered, the next peek holds a fresh header
    // block; the heartbeat holds the other one.
    ASSERT_TRUE(peer.send_to(OVRA_LOCAL_HOST_, port_, good_datagram(0)));
    ASSERT_EQ(Sink::instance().wait_for(is_good).size(), 1u);
    ASSERT_TRUE(wait_until([] { return gp_memory->get_alloc_total() == 2 * c_packet_size; }));

    // Room for a header block, none for a 1000-byte payload.
    gp_memory->set_alloc_limit(gp_memory->get_alloc_total() + 2 * c_packet_size);
    ASSERT_TRUE(peer.send_to(OVRA_LOCAL_HOST_, port_, wire_datagram(c_kind_broadcast, 1000, 1000)));
    ASSERT_TRUE(peer.send_to(OVRA_LOCAL_HOST_, port_, good_datagram(0)));
    std::vector<Delivered> got = Sink::instance().wait_for(is_good);
    gp_memory->set_alloc_limit(static_cast<std::size_t>(-1));
    EXPECT_EQ(got.size(), 1u);

    ASSERT_TRUE(peer.send_to(OVRA_LOCAL_HOST_, port_, good_datagram(1000)));
    got = Sink::instance().wait_for(is_good);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload.size(), 1000u);
}

TEST_F(Udp, PortOpenedAndClosedDuringTrafficLeaksNothing) {
    // Each del_udp retires a record while its receive is posted, or while
    // the completion-port thread is handling it; datagrams are sent on the
    // port from another thread meanwhile.
    const port_t churn = free_udp_port();
    std::atomic<bool> done{false};
    std::thread inbound([&] {
        Win_udp peer;
        const std::vector<unsigned char> d = wire_datagram(c_kind_broadcast, 32, 32);
        while (!done) peer.send_to(OVRA_LOCAL_HOST_, churn, d);
    });
    std::thread outbound([&] {
        while (!done) {
            Token t = make_udp_token(msg_t::broadcast, OVRA_LOCAL_HOST_, churn, std::vector<unsigned char>(32, 3));
            if (send_udp(t, t.get_header_packet()) != 0) t.free();
        }
    });
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(add_udp(churn), 0);
        if (i % 3 == 0) {
            ASSERT_EQ(add_udp(churn), 0);
            del_udp(churn);
        }
        del_udp(churn);
    }
    done = true;
    inbound.join();
    outbound.join();
    EXPECT_FALSE(udp_port_held(churn));
    // Only the fixture's port is left.
    EXPECT_TRUE(wait_until([] { return g_udp_records_alive.load() == 1; }));

    Win_udp peer;
    ASSERT_TRUE(peer.send_to(OVRA_LOCAL_HOST_, port_, good_datagram()));
    EXPECT_FALSE(Sink::instance().wait_for(is_good).empty());
}

// A receiver bound to a loopback address and the relay's port: it is
// preferred to the relay's own wildcard socket for datagrams to that address.
class Udp_send : public Udp {
protected:
    void SetUp() override {
        Udp::SetUp();
        for (ip_t ip : {make_ip(127, 0, 0, 2), OVRA_LOCAL_HOST_}) {
            receiver_.reset(new Win_udp(port_, ip));
            if (receiver_->bound()) {
                peer_ip_ = ip;
                return;
            }
        }
        FAIL() << "no receiver could bind the relay's port";
    }
    void TearDown() override {
        receiver_.reset();
        Udp::TearDown();
    }
    std::unique_ptr<Win_udp> receiver_;
    ip_t peer_ip_ = 0;
};

TEST_F(Udp_send, DatagramIsHeaderThenPayloadFromThePortItself) {
    for (std::size_t size : {0u, 1u, 1000u, 60000u}) {
        SCOPED_TRACE(size);
        std::vector<unsigned char> payload(size);
        for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<unsigned char>(i * 31 + 5);
        Token t = make_udp_token(msg_t::broadcast, peer_ip_, port_, payload, 77);
        ASSERT_EQ(send_udp(t, t.get_header_packet()), 0);
        std::vector<unsigned char> bytes;
        sockaddr_in from{};
        ASSERT_TRUE(receiver_->receive(bytes, &from));
        ASSERT_EQ(bytes.size(), 20 + size);
        EXPECT_EQ(bytes[0], 0x02);
        EXPECT_EQ(bytes[1], c_kind_broadcast);
        EXPECT_EQ(bytes[8] | bytes[9] << 8, 77);
        EXPECT_EQ(bytes[10] | bytes[11] << 8, 3);
        EXPECT_EQ(static_cast<std::uint32_t>(bytes[16] | bytes[17] << 8 | bytes[18] << 16 | bytes[19] << 24), size);
        EXPECT_NE(bytes[4] | bytes[5] << 8, 0xFFFF) << "the limit charged";
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), bytes.begin() + 20));
        EXPECT_EQ(ntohs(from.sin_port), port_) << "sent from the socket of the destination port";
    }
}

TEST_F(Udp_send, SharedDataBlockIsNeverWritten) {
    check_shared_data_block_is_never_written(*receiver_, peer_ip_, port_);
}

TEST_F(Udp_send, PayloadTheDataBlockDoesNotHoldIsNotSent) {
    Token big = make_udp_token(msg_t::broadcast, peer_ip_, port_, std::vector<unsigned char>(100, 1), 1);
    big.get_header_packet()->set_data_size(500);
    ASSERT_EQ(send_udp(big, big.get_header_packet()), 0);
    Token bare = make_udp_token(msg_t::broadcast, peer_ip_, port_, {}, 2);
    bare.get_header_packet()->set_data_size(50);
    ASSERT_EQ(send_udp(bare, bare.get_header_packet()), 0);
    Token good = make_udp_token(msg_t::broadcast, peer_ip_, port_, {9}, 3);
    ASSERT_EQ(send_udp(good, good.get_header_packet()), 0);
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(receiver_->receive(bytes));
    EXPECT_EQ(bytes[8], 3) << "a message whose payload lies outside its block went out";
    EXPECT_EQ(bytes.size(), 20u + 1);
}

// Source-specific multicast over loopback. Wine hands the source and the
// interface of the request to the system the other way round, so the
// source is the interface itself here: the request works either way.
TEST_F(Udp, JoinedSocketReceivesTheGroupAndLeavesIt) {
    constexpr ip_t c_group = make_ip(232, 1, 2, 3);
    ASSERT_EQ(udp_membership(IP_ADD_SOURCE_MEMBERSHIP, c_group, OVRA_LOCAL_HOST_, OVRA_LOCAL_HOST_, port_), 0);
    EXPECT_EQ(udp_membership(IP_ADD_SOURCE_MEMBERSHIP, c_group, OVRA_LOCAL_HOST_, OVRA_LOCAL_HOST_, free_udp_port()), -1)
        << "a port without a socket";

    // An update leaves through the interface of its envelope, from the
    // relay's own socket, and comes back to it through the group.
    Token t = make_udp_token(msg_t::information_udp, c_group, port_, {1, 2, 3, 4}, c_good_code);
    t.get_header_packet()->set_mct_if(OVRA_LOCAL_HOST_);
    ASSERT_EQ(send_udp(t, t.get_header_packet()), 0);
    std::vector<Delivered> got = Sink::instance().wait_for(is_good);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].envelope.src_port, port_);
    EXPECT_EQ(got[0].payload.size(), 4u);

    // After leaving, a datagram to the group no longer arrives; a unicast
    // marker sent after it does.
    drop_membership(c_group, OVRA_LOCAL_HOST_, OVRA_LOCAL_HOST_, port_);
    Token again = make_udp_token(msg_t::information_udp, c_group, port_, {5}, 1);
    again.get_header_packet()->set_mct_if(OVRA_LOCAL_HOST_);
    ASSERT_EQ(send_udp(again, again.get_header_packet()), 0);
    Win_udp peer;
    ASSERT_TRUE(peer.send_to(OVRA_LOCAL_HOST_, port_, good_datagram()));
    got = Sink::instance().wait_for(is_good);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.size(), 1u) << "a group datagram arrived after leaving";
}

}  // namespace
