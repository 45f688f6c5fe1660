// UDP sockets of the relay: reference counting, the receive step's checks
// and envelope, the send step's datagrams.
#include <atomic>

#include "Ovra/INet_Relay/EPoll/epoll_udp_method.h"
#include "relay_udp_fixture.h"

namespace {

using namespace relay_test;

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Private_netns_environment);

TEST_F(Udp, PortIsOpenWhileItHasUsers) {
    // One user from SetUp.
    EXPECT_TRUE(udp_port_held(port_));
    ASSERT_EQ(add_udp(port_), 0);
    del_udp(port_);
    EXPECT_TRUE(udp_port_held(port_)) << "one user is left";

    // The socket still receives.
    Raw_udp peer;
    ASSERT_TRUE(peer.send_to(OVRA_LOCAL_HOST_, port_, datagram(msg_t::broadcast, 0, 0, c_version, 0, c_good_code)));
    EXPECT_EQ(Sink::instance().wait_for(is_good).size(), 1u);

    del_udp(port_);
    // The socket closes at once, or when the receive thread ends the step it
    // may still be in for it.
    EXPECT_TRUE(wait_until([&] { return !udp_port_held(port_); })) << "the last user closed it";
    del_udp(port_);  // no user: nothing happens
    EXPECT_FALSE(udp_port_held(port_));
    {
        std::lock_guard<std::mutex> lock(g_udp_refs_mutex);
        EXPECT_EQ(g_udp_refs[port_], 0u);
        EXPECT_EQ(g_udp_map.count(port_), 0u);
    }
    ASSERT_EQ(add_udp(port_), 0);  // reopens, for TearDown's del_udp
    EXPECT_TRUE(udp_port_held(port_));
}

TEST_F(Udp, BindFailureIsReportedAndCountsNoUser) {
    Raw_udp exclusive(0, 0, Raw_udp::Reuse::never);  // held without address reuse
    const port_t taken = exclusive.port();
    EXPECT_EQ(add_udp(taken), EADDRINUSE);
    std::lock_guard<std::mutex> lock(g_udp_refs_mutex);
    EXPECT_EQ(g_udp_refs[taken], 0u);
    EXPECT_EQ(g_udp_map.count(taken), 0u);
}

TEST_F(Udp, DatagramWithoutMemoryIsDroppedAndTheNextOneArrives) {
    Raw_udp peer;
    // Prime: the receive side holds a header block once a datagram was dropped.
    ASSERT_TRUE(peer.send_to(OVRA_LOCAL_HOST_, port_, datagram(msg_t::null, 0, 0)));
    ASSERT_TRUE(peer.send_to(OVRA_LOCAL_HOST_, port_, datagram(msg_t::broadcast, 0, 0, c_version, 0, c_good_code)));
    ASSERT_EQ(Sink::instance().wait_for(is_good).size(), 1u);

    // Room for a header block, none for a 1000-byte payload.
    gp_memory->set_alloc_limit(gp_memory->get_alloc_total() + 2 * c_packet_size);
    ASSERT_TRUE(peer.send_to(OVRA_LOCAL_HOST_, port_, datagram(msg_t::broadcast, 1000, 1000)));
    ASSERT_TRUE(peer.send_to(OVRA_LOCAL_HOST_, port_, datagram(msg_t::broadcast, 0, 0, c_version, 0, c_good_code)));
    std::vector<Delivered> got = Sink::instance().wait_for(is_good);
    gp_memory->set_alloc_limit(static_cast<std::size_t>(-1));
    EXPECT_EQ(got.size(), 1u);

    ASSERT_TRUE(peer.send_to(OVRA_LOCAL_HOST_, port_, datagram(msg_t::broadcast, 1000, 1000, c_version, 0, c_good_code)));
    got = Sink::instance().wait_for(is_good);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload.size(), 1000u);
}

TEST_F(Udp, ReceivedEnvelopeNamesSenderAndSocket) {
    Raw_udp peer;
    struct Case {
        const char* name;
        port_t gport;
        std::size_t payload;
    };
    for (const Case& c : {Case{"no gate port", 0, 0}, Case{"no gate port, payload", 0, 8},
                          Case{"gate port", 5000, 0}, Case{"gate port, payload", 5000, 8}}) {
        SCOPED_TRACE(c.name);
        const qs_clock_t before = qs_clock();
        ASSERT_TRUE(peer.send_to(OVRA_LOCAL_HOST_, port_,
                                 datagram(msg_t::broadcast, static_cast<pksize_t>(c.payload), c.payload, c_version,
                                          c.gport, c_good_code)));
        std::vector<Delivered> got = Sink::instance().wait_for(is_good);
        ASSERT_EQ(got.size(), 1u);
        const Packet& e = got[0].envelope;
        EXPECT_EQ(e.dst_ip, OVRA_LOCAL_HOST_);
        EXPECT_EQ(e.dst_port, port_);
        EXPECT_EQ(e.mct_if, OVRA_LOCAL_HOST_);
        EXPECT_EQ(e.src_ip, OVRA_LOCAL_HOST_);
        EXPECT_EQ(e.src_port, c.gport != 0 ? c.gport : peer.port());
        EXPECT_GE(e.arrival_cpu_clock_counter, before);
        EXPECT_EQ(e.header.gport, c.gport);
        EXPECT_EQ(e.header.num, 1);
        EXPECT_TRUE(e.header.limit.is_infinite());
        EXPECT_GT(e.packet_limit_time, 1e9);
        ASSERT_EQ(got[0].has_data, c.payload != 0);
        if (c.payload != 0) {
            // The data block's envelope keeps the sender's real port.
            EXPECT_EQ(got[0].data_envelope.src_port, peer.port());
            EXPECT_EQ(got[0].data_envelope.header.size, c.payload);
            const std::vector<unsigned char> sent = datagram(msg_t::broadcast, 0, c.payload);
            EXPECT_EQ(got[0].payload, std::vector<unsigned char>(sent.begin() + sizeof(Header), sent.end()));
        }
    }
}

TEST_F(Udp, PortOpenedAndClosedDuringTraffic) {
    // The relay threads may still hold an event for a socket that del_udp
    // retires meanwhile; under AddressSanitizer a record freed too early
    // shows here. Queued datagrams of a retired socket are released.
    const port_t churn = free_udp_port();
    Traffic inbound(inbound_datagrams(churn, 32));
    Traffic outbound(outbound_datagrams(churn, 32));
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(add_udp(churn), 0);
        if (i % 3 == 0) {
            ASSERT_EQ(add_udp(churn), 0);
            del_udp(churn);
        }
        del_udp(churn);
    }
    inbound.stop();
    outbound.stop();
    EXPECT_TRUE(wait_until([&] { return !udp_port_held(churn); }));

    // The relay still works on its other port.
    Raw_udp peer;
    ASSERT_TRUE(peer.send_to(OVRA_LOCAL_HOST_, port_, datagram(msg_t::broadcast, 0, 0, c_version, 0, c_good_code)));
    EXPECT_FALSE(Sink::instance().wait_for(is_good).empty());
}

// A receiver on 127.0.0.2 and the relay's port: it is preferred to the
// relay's own wildcard socket for datagrams to that address.
class Udp_send : public Udp {
protected:
    static constexpr ip_t c_peer_ip = make_ip(127, 0, 0, 2);
};

TEST_F(Udp_send, DatagramIsHeaderThenPayloadFromThePortItself) {
    Raw_udp receiver(port_, c_peer_ip);
    ASSERT_TRUE(receiver.bound());
    for (std::size_t size : {0u, 1u, 1000u, 60000u}) {
        SCOPED_TRACE(size);
        std::vector<unsigned char> payload(size);
        for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<unsigned char>(i * 31 + 5);
        Token t = make_udp_token(msg_t::broadcast, c_peer_ip, port_, payload, 77);
        ASSERT_EQ(send_udp(t, t.get_header_packet()), 0);
        std::vector<unsigned char> bytes;
        sockaddr_in from{};
        ASSERT_TRUE(receiver.receive(bytes, &from));
        ASSERT_EQ(bytes.size(), sizeof(Header) + size);
        Header h;
        std::memcpy(&h, bytes.data(), sizeof(h));
        EXPECT_EQ(h.ver, c_version);
        EXPECT_EQ(h.type, msg_t::broadcast);
        EXPECT_EQ(h.code, 77);
        EXPECT_EQ(h.num, 3);
        EXPECT_EQ(h.size, size);
        EXPECT_FALSE(h.limit.is_infinite());
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), bytes.begin() + sizeof(Header)));
        EXPECT_EQ(ntohs(from.sin_port), port_) << "sent from the socket of the destination port";
    }
}

TEST_F(Udp_send, QueueLeavesInOrder) {
    Raw_udp receiver(port_, c_peer_ip);
    ASSERT_TRUE(receiver.bound());
    constexpr int n = 50;
    for (int i = 0; i < n; ++i) {
        Token t = make_udp_token(msg_t::broadcast, c_peer_ip, port_, {}, static_cast<msg_code_t>(i));
        ASSERT_EQ(send_udp(t, t.get_header_packet()), 0);
    }
    for (int i = 0; i < n; ++i) {
        std::vector<unsigned char> bytes;
        ASSERT_TRUE(receiver.receive(bytes));
        Header h;
        std::memcpy(&h, bytes.data(), sizeof(h));
        EXPECT_EQ(h.code, i);
    }
}

TEST_F(Udp_send, SharedDataBlockIsNeverWritten) {
    Raw_udp receiver(port_, c_peer_ip);
    ASSERT_TRUE(receiver.bound());
    check_shared_data_block_is_never_written(receiver, c_peer_ip, port_);
}

TEST_F(Udp_send, PayloadTheDataBlockDoesNotHoldIsNotSent) {
    Raw_udp receiver(port_, c_peer_ip);
    ASSERT_TRUE(receiver.bound());
    // Announces 500 bytes with a 100-byte block, then 50 bytes with none.
    Token big = make_udp_token(msg_t::broadcast, c_peer_ip, port_, std::vector<unsigned char>(100, 1), 1);
    big.get_header_packet()->set_data_size(500);
    ASSERT_EQ(send_udp(big, big.get_header_packet()), 0);
    Token bare = make_udp_token(msg_t::broadcast, c_peer_ip, port_, {}, 2);
    bare.get_header_packet()->set_data_size(50);
    ASSERT_EQ(send_udp(bare, bare.get_header_packet()), 0);
    Token good = make_udp_token(msg_t::broadcast, c_peer_ip, port_, {9}, 3);
    ASSERT_EQ(send_udp(good, good.get_header_packet()), 0);
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(receiver.receive(bytes));
    Header h;
    std::memcpy(&h, bytes.data(), sizeof(h));
    EXPECT_EQ(h.code, 3) << "a message whose payload lies outside its block went out";
    EXPECT_EQ(bytes.size(), sizeof(Header) + 1);
}

}  // namespace
