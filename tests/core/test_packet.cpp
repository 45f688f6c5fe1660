// Packet (the local envelope), Tcp_header and the ordering of addresses.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "Ovra/struct.h"

using namespace Ovra35;

namespace {

// A packet whose every byte is set, from a seed, so that copies show.
Packet filled_packet(unsigned char seed) {
    // Writes seed + 7*i into each byte, truncated to a byte, so two different seeds give differing
    // bytes at most offsets and any field a copy skips keeps the target's old pattern.
    Packet p;
    unsigned char* b = reinterpret_cast<unsigned char*>(&p);
    for (std::size_t i = 0; i < sizeof p; ++i) b[i] = static_cast<unsigned char>(seed + i * 7);
    return p;
}

bool same_bytes_except_reserves(const Packet& a, const Packet& b) {
    const auto* x = reinterpret_cast<const unsigned char*>(&a);
    const auto* y = reinterpret_cast<const unsigned char*>(&b);
    for (std::size_t i = 0; i < sizeof(Packet); ++i) {
        // Each reserve field spans two bytes from its offset; those four bytes are skipped and
        // every other byte must match.
        const bool reserved = (i >= offsetof(Packet, reserve1) && i < offsetof(Packet, reserve1) + 2) ||
                              (i >= offsetof(Packet, reserve2) && i < offsetof(Packet, reserve2) + 2);
        if (!reserved && x[i] != y[i]) return false;
    }
    return true;
}

TEST(Packet, AssignmentCopiesAllButTheReservedFields) {
    const Packet source = filled_packet(1);
    Packet target = filled_packet(100);
    const port_t keep1 = target.reserve1;
    const port_t keep2 = target.reserve2;
    // Without these checks the two fills could agree at the reserves, and the later keep checks
    // would pass even if assignment copied them.
    ASSERT_NE(keep1, source.reserve1);
    ASSERT_NE(keep2, source.reserve2);

    target = source;
    EXPECT_TRUE(same_bytes_except_reserves(target, source));
    EXPECT_EQ(target.reserve1, keep1);
    EXPECT_EQ(target.reserve2, keep2);

    // Assigning a packet to itself changes nothing.
    Packet self = filled_packet(7);
    // An independent fill with the same seed holds the expected bytes, because self is the one
    // being assigned through its alias.
    const Packet before = filled_packet(7);
    Packet& alias = self;
    self = alias;
    EXPECT_EQ(0, std::memcmp(&self, &before, sizeof self));
}

TEST(Packet, DirectionSettersFixAddressesAndGatePort) {
    const ovra_addr_t proxy{make_ip(10, 0, 0, 2), 40001};
    const ovra_addr_t stub{make_ip(10, 0, 0, 1), 5000};
    Packet p = filled_packet(3);

    // To the stub, the destination is the stub, the source is the proxy, and the gate port is the
    // proxy's port (40001). Toward the proxy, the ends reverse and the gate port becomes 0.
    p.set_to_stub(proxy, stub);
    EXPECT_EQ(p.get_dst_addr(), stub);
    EXPECT_EQ(p.get_src_addr(), proxy);
    EXPECT_EQ(p.get_client_gate_port(), proxy.port);

    p.set_to_proxy(proxy, stub);
    EXPECT_EQ(p.get_dst_addr(), proxy);
    EXPECT_EQ(p.get_src_addr(), stub);
    EXPECT_EQ(p.get_client_gate_port(), 0);

    Packet q = filled_packet(9);
    q.set_client_gate_port(777);
    // Only the two ends are swapped in from p; q keeps the gate port it was given, 777.
    q.set_swap_address(&p);
    EXPECT_EQ(q.get_src_addr(), p.get_dst_addr());
    EXPECT_EQ(q.get_dst_addr(), p.get_src_addr());
    EXPECT_EQ(q.get_client_gate_port(), 777);
}

TEST(Packet, ReplySwitchesExchangeTheEnds) {
    const ovra_addr_t proxy{make_ip(127, 0, 0, 1), 40001};
    const ovra_addr_t stub{make_ip(127, 0, 0, 1), 5000};
    Packet p = filled_packet(5);
    p.initialize_header(12, 3, msg_t::call, 1, OVRA_ERR_NONE_);
    p.set_to_stub(proxy, stub);

    // A call turns into a call_return with the ends exchanged, and the 12-byte payload size is
    // kept.
    ASSERT_TRUE(p.backward_return_switch());
    EXPECT_EQ(p.get_msg_type(), msg_t::call_return);
    EXPECT_EQ(p.get_src_addr(), stub);
    EXPECT_EQ(p.get_dst_addr(), proxy);
    EXPECT_EQ(p.get_data_size(), 12u);

    // A late call reply is withdrawn by a cancel that never expires, and the
    // envelope's limit is reloaded from it.
    p.packet_limit_time = 0.25;
    // The limit becomes word 0xFFFF: mantissa 1023, exponent 63, so 1023/1024 * 2^32 = 4290772992
    // seconds is reloaded into packet_limit_time. The payload size is dropped to 0 and the ends
    // swap back.
    ASSERT_TRUE(p.backward_error_switch(OVRA_ERR_REMOTE_TIMEOUT_));
    EXPECT_EQ(p.get_msg_type(), msg_t::call_cancel);
    EXPECT_TRUE(p.header.limit.is_infinite());
    EXPECT_EQ(p.packet_limit_time, 4290772992.0);
    EXPECT_EQ(p.header.error, OVRA_ERR_REMOTE_TIMEOUT_);
    EXPECT_EQ(p.get_data_size(), 0u);
    EXPECT_EQ(p.get_src_addr(), proxy);
    EXPECT_EQ(p.get_dst_addr(), stub);
}

TEST(Packet, ErrorSwitchRefusesKindsOutsideTheTable) {
    for (msg_t kind : {msg_t::ctrl_broadcast, msg_t::signal_error_return, msg_t::call_error_return, msg_t::event,
                       msg_t::null, msg_t::broadcast}) {
        // For each listed kind, both switches must return false and leave the header, and the
        // envelope's limit, byte for byte as they were.
        Packet p = filled_packet(11);
        p.initialize_header(5, 1, kind, 2, OVRA_ERR_NONE_);
        const Header before = p.header;
        const double limit_before = p.packet_limit_time;
        EXPECT_FALSE(p.backward_error_switch(OVRA_ERR_BUSY_)) << int(kind);
        EXPECT_EQ(0, std::memcmp(&p.header, &before, sizeof before)) << int(kind);
        EXPECT_EQ(std::memcmp(&p.packet_limit_time, &limit_before, sizeof limit_before), 0);
        EXPECT_FALSE(p.forward_error_switch(OVRA_ERR_BUSY_)) << int(kind);
        EXPECT_EQ(0, std::memcmp(&p.header, &before, sizeof before)) << int(kind);
    }
}

TEST(Packet, AcknowledgementKindOnlyForSuccessReplies) {
    // Every byte value is tried as a kind. Only 33 and 49 are rewritten, to 36 and 52; all others
    // pass through unchanged.
    for (int kind = 0; kind < 256; ++kind) {
        Packet p = filled_packet(2);
        p.header.type = static_cast<msg_t>(kind);
        p.set_swap_acktype();
        const int expected = kind == 33 ? 36 : kind == 49 ? 52 : kind;
        EXPECT_EQ(static_cast<int>(p.get_msg_type()), expected) << kind;
    }
}

TEST(Packet, SizesFollowTheHeader) {
    Packet p = filled_packet(4);
    p.set_data_size(1000);
    // The 20-byte header gives 1000 + 20 = 1020 for the packet and 1020 + 44 = 1064 for the total.
    EXPECT_EQ(Packet::get_header_size(), 20u);
    EXPECT_EQ(p.get_packet_size(), 1020u);
    EXPECT_EQ(p.get_total_size(), 1064u);
    p.set_data_size(0xFFFFFFFFu);  // no wrap in the 64-bit sums
    EXPECT_EQ(p.get_packet_size(), 0xFFFFFFFFull + 20);
    EXPECT_EQ(p.get_total_size(), 0xFFFFFFFFull + 64);
}

TEST(Packet, SenderAndReceiverSidesOfTheTimes) {
    const qs_clock_t now = qs_clock();
    Packet p = filled_packet(6);
    // Sender side: the limit 10.0 encodes as 0xA023, which is mantissa 640 and exponent 35, so
    // 640/1024 * 2^(35-31) = 10. The age starts at zero.
    p.initialize_packet(OVRA_LOCAL_HOST_, now, 10.0);
    EXPECT_EQ(p.get_mct_if(), OVRA_LOCAL_HOST_);
    EXPECT_EQ(p.arrival_cpu_clock_counter, now);
    EXPECT_EQ(p.packet_limit_time, 10.0);
    EXPECT_EQ(p.packet_live_time, 0.0);
    EXPECT_EQ(p.header.limit.word, 0xA023);
    EXPECT_EQ(p.header.time.word, 0x0000);

    // The receiver rebuilds the envelope's times from the header.
    Packet r = filled_packet(8);
    r.header.limit = Packet_time(1.5);
    r.header.time = Packet_time(0.5);
    // Receiver side: the envelope's doubles are decoded from the header words, and the arrival
    // clock is set from the argument.
    r.determine_arrival_clock(now);
    EXPECT_EQ(r.arrival_cpu_clock_counter, now);
    EXPECT_EQ(r.packet_limit_time, 1.5);
    EXPECT_EQ(r.packet_live_time, 0.5);
}

TEST(Packet, ChargingMovesTimeFromTheLimitToTheAge) {
    Packet p = filled_packet(10);
    // Arrived two seconds ago with ten seconds to go.
    const qs_clock_t arrived = qs_clock() - std::chrono::seconds(2);
    // Charging moves the elapsed seconds, at least 2, from the limit into the age. Their sum stays
    // 10, and both header words are re-encoded from the new doubles.
    p.initialize_packet(OVRA_LOCAL_HOST_, arrived, 10.0);
    EXPECT_FALSE(p.is_timeout());
    EXPECT_FALSE(p.update_packet_time_and_return_timeout());
    EXPECT_GT(p.arrival_cpu_clock_counter, arrived);
    EXPECT_LE(p.packet_limit_time, 8.0);
    EXPECT_GT(p.packet_limit_time, 5.0);  // generous: a loaded machine
    EXPECT_GE(p.packet_live_time, 2.0);
    EXPECT_DOUBLE_EQ(p.packet_limit_time + p.packet_live_time, 10.0);
    EXPECT_EQ(p.header.limit.word, Packet_time(p.packet_limit_time).word);
    EXPECT_EQ(p.header.time.word, Packet_time(p.packet_live_time).word);

    // Used up: the limit word becomes zero and the charge reports it.
    Packet q = filled_packet(12);
    // Three seconds have elapsed against a one-second limit, so is_timeout is already true before
    // charging, and the charge clamps the limit word to 0x0000.
    q.initialize_packet(OVRA_LOCAL_HOST_, qs_clock() - std::chrono::seconds(3), 1.0);
    EXPECT_TRUE(q.is_timeout());
    EXPECT_TRUE(q.update_packet_time_and_return_timeout());
    EXPECT_EQ(q.header.limit.word, 0x0000);
    EXPECT_GE(q.packet_live_time, 3.0);
}

TEST(Packet, ZeroLimitExpiresAtTheFirstChargeAndInfiniteNever) {
    Packet zero = filled_packet(13);
    // A zero limit reports a timeout even with no elapsed time. The all-ones word stays infinite
    // after a year's charge.
    zero.header.limit = Packet_time::from_word(0x0000);
    zero.header.time = Packet_time();
    zero.determine_arrival_clock(qs_clock());
    EXPECT_TRUE(zero.update_packet_time_and_return_timeout());

    Packet endless = filled_packet(14);
    endless.header.limit = Packet_time::from_word(0xFFFF);
    endless.header.time = Packet_time();
    endless.determine_arrival_clock(qs_clock() - std::chrono::hours(24 * 365));
    EXPECT_FALSE(endless.is_timeout());
    EXPECT_FALSE(endless.update_packet_time_and_return_timeout());
    EXPECT_TRUE(endless.header.limit.is_infinite());
}

TEST(TcpHeader, IdentificationThenZerosThenPorts) {
    // The 1024 bytes are 40 printable characters, zeros up to offset 1020, then the sender and
    // receiver ports, each stored low byte first (0x1234 as 34 12).
    Tcp_header t;
    t.set_port_of_sender(0x1234);
    t.set_port_of_receiver(0xBEEF);
    const auto* b = reinterpret_cast<const unsigned char*>(&t);
    ASSERT_EQ(sizeof t, 1024u);
    EXPECT_EQ(Tcp_header::get_size(), 1024u);
    std::size_t text = 0;
    while (text < 1020 && b[text] != 0) {
        EXPECT_TRUE(b[text] >= 0x20 && b[text] < 0x7F) << text;
        ++text;
    }
    EXPECT_EQ(text, 40u);
    for (std::size_t i = text; i < 1020; ++i) ASSERT_EQ(b[i], 0) << i;
    EXPECT_EQ(b[1020], 0x34);
    EXPECT_EQ(b[1021], 0x12);
    EXPECT_EQ(b[1022], 0xEF);
    EXPECT_EQ(b[1023], 0xBE);
    EXPECT_EQ(t.get_port_of_sender(), 0x1234);
    EXPECT_EQ(t.get_port_of_receiver(), 0xBEEF);

    // Writing the text again restores a scribbled area.
    std::memset(t.dummy, 'x', sizeof t.dummy);
    t.set_string();
    EXPECT_EQ(0, std::memcmp(t.dummy, Tcp_header().dummy, 1019));
}

TEST(OvraAddr, OrderedByPortThenByStoredAddress) {
    // The port is compared first, so port 1 sorts before port 2 even with the largest ip value.
    const ovra_addr_t low_port_high_ip{0xFFFFFFFFu, 1};
    const ovra_addr_t high_port_low_ip{0u, 2};
    // make_ip(10,0,0,2) is stored as 0x0200000A and make_ip(11,0,0,1) as 0x0100000B. The smaller
    // stored value puts b first, although 10.x comes before 11.x in dotted order.
    const ovra_addr_t same_port_a{make_ip(10, 0, 0, 2), 7};  // stored 0x0200000A
    const ovra_addr_t same_port_b{make_ip(11, 0, 0, 1), 7};  // stored 0x0100000B
    EXPECT_TRUE(low_port_high_ip < high_port_low_ip);
    EXPECT_FALSE(high_port_low_ip < low_port_high_ip);
    // The stored value decides, not the dotted order.
    EXPECT_TRUE(same_port_b < same_port_a);
    EXPECT_FALSE(same_port_a < same_port_b);
    EXPECT_FALSE(same_port_a < same_port_a);
    EXPECT_EQ(same_port_a, (ovra_addr_t{make_ip(10, 0, 0, 2), 7}));
    EXPECT_NE(same_port_a, same_port_b);

    // Iteration follows that order: port 1 (4), port 2 (3), then port 7 with b (2) before a (1).
    std::map<ovra_addr_t, int> m{{same_port_a, 1}, {same_port_b, 2}, {high_port_low_ip, 3}, {low_port_high_ip, 4}};
    std::vector<int> order;
    for (const auto& e : m) order.push_back(e.second);
    EXPECT_EQ(order, (std::vector<int>{4, 3, 2, 1}));
}

TEST(Constants, AddressesAsInetAddrStoresThem) {
    // The bytes in memory read 127, 0, 0, 1, the order inet_addr stores.
    const ip_t local = OVRA_LOCAL_HOST_;
    unsigned char b[4];
    std::memcpy(b, &local, 4);
    EXPECT_EQ(b[0], 127);
    EXPECT_EQ(b[1], 0);
    EXPECT_EQ(b[2], 0);
    EXPECT_EQ(b[3], 1);
    EXPECT_EQ(OVRA_BROADCAST_IP_, 0xFFFFFFFFu);
    EXPECT_EQ(OVRA_BROADCAST_PORT_, 9845);
    Packet p = filled_packet(1);
    // dst_is_broadcast is true for the all-ones destination ip and false for the local host.
    p.set_dst_ip(OVRA_BROADCAST_IP_);
    EXPECT_TRUE(p.dst_is_broadcast());
    p.set_dst_ip(OVRA_LOCAL_HOST_);
    EXPECT_FALSE(p.dst_is_broadcast());
}

}  // namespace
