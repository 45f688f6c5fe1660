// Stub-name discovery: the announcement datagram, learning from received
// announcements within their bounds, ageing, get_address.
#include <cstring>
#include <string>

#include "processor_fixture.h"

namespace Ovra35 {
namespace test {
namespace {

// Every announcement built here comes from this address, and learnt() expects each learnt entry to
// carry it: the payload holds only ports, so the learnt IP is the datagram's source.
constexpr ip_t c_host = make_ip(192, 168, 7, 3);

class Discovery : public Processor_test {
protected:
    void SetUp() override {
        // The base set-up runs before start(1), so each test begins with a processor that has one
        // worker; tests needing a fresh name table reset and start again.
        Processor_test::SetUp();
        start(1);
    }
    Sent_message tick_and_take() {
        // Reads the relay's send count before the tick, so the check below asks for exactly one
        // datagram per tick, and back() is that datagram.
        const std::size_t before = Test_relay::instance().sent_count();
        proc().tick();
        EXPECT_EQ(Test_relay::instance().sent_count(), before + 1);
        return Test_relay::instance().sent().back();
    }
    // A received announcement carrying `payload`; `size` overrides the
    // header's payload size when >= 0; no data block when `no_data`.
    Token announcement(const std::vector<unsigned char>& payload, long size = -1) {
        Message_spec s;
        s.type = msg_t::ctrl_broadcast;
        s.code = c_mccr_named_stubes;
        s.num = 0;
        s.gport = 0;
        // The source port is the broadcast port, as in the processor's own announcement checked in
        // EmptyAnnouncementIsExactly28Bytes.
        s.src = ovra_addr_t{c_host, OVRA_BROADCAST_PORT_};
        s.dst = ovra_addr_t{OVRA_BROADCAST_IP_, OVRA_BROADCAST_PORT_};
        s.limit = 1e300;
        s.payload = payload;
        // With size_override the header's payload size can claim more or fewer bytes than are
        // carried, which is how the malformed cases below test reading bounds.
        if (size >= 0) {
            s.size_override = true;
            s.size = static_cast<pksize_t>(size);
        }
        return make_message(s);
    }
    void learn(const std::vector<unsigned char>& payload, long size = -1) {
        // Calls recv_broadcast_stubes_info directly on the test thread, bypassing the pipe, so the
        // table is updated when learn returns; the token stays the test's to free.
        Token t = announcement(payload, size);
        proc().recv_broadcast_stubes_info(t, t.get_header_packet());
        t.free();
    }
    std::map<std::string, port_t> learnt() {
        // Flattens the remote-stub snapshot to name and port, so a whole case can be compared
        // against one expected map.
        std::map<std::string, port_t> out;
        for (const auto& e : proc().snapshot_remote_stubes()) {
            EXPECT_EQ(e.second.stub_addr.ip, c_host);
            out[e.first] = e.second.stub_addr.port;
        }
        return out;
    }
};

void put16(std::vector<unsigned char>& v, std::size_t at, unsigned value) {
    // Little-endian: low byte first, so 0x1B59 is written as 0x59 then 0x1B, matching the expected
    // bytes in the naming test.
    v[at] = static_cast<unsigned char>(value & 0xFF);
    v[at + 1] = static_cast<unsigned char>(value >> 8);
}

// A payload: count, record size, then records of `record_size` bytes each
// with a port and a name (truncated to what the record holds, no zero added
// when it fills the record).
std::vector<unsigned char> payload(unsigned count, unsigned record_size,
                                   const std::vector<std::pair<port_t, std::string>>& records) {
    // An 8-byte head and then the records, zero-filled; for example, two records of 32 bytes give
    // 72 bytes, which is also the size in the announcement header.
    std::vector<unsigned char> v(8 + record_size * records.size(), 0);
    put16(v, 0, count);
    put16(v, 2, record_size);
    for (std::size_t i = 0; i < records.size(); ++i) {
        const std::size_t at = 8 + i * record_size;
        put16(v, at + 8, records[i].first);
        const std::string& name = records[i].second;
        // A name starts at record offset 10 and fills at most record_size - 10 bytes, so a 32-byte
        // record holds 22 characters and an 11-byte record holds one.
        for (std::size_t k = 0; k < name.size() && 10 + k < record_size; ++k) v[at + 10 + k] = static_cast<unsigned char>(name[k]);
    }
    return v;
}

TEST_F(Discovery, EmptyAnnouncementIsExactly28Bytes) {
    const Sent_message m = tick_and_take();
    EXPECT_EQ(m.via, Sent_via::udp);
    EXPECT_EQ(m.envelope.get_dst_addr(), (ovra_addr_t{OVRA_BROADCAST_IP_, OVRA_BROADCAST_PORT_}));
    EXPECT_EQ(m.envelope.get_src_addr(), (ovra_addr_t{OVRA_LOCAL_HOST_, OVRA_BROADCAST_PORT_}));
    EXPECT_EQ(m.envelope.mct_if, OVRA_LOCAL_HOST_);
    const std::vector<unsigned char> expected = {0x02, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x01, 0x00,
                                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00,
                                                 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(m.wire, expected);
    EXPECT_EQ(Test_relay::instance().calls("inet_interval_event"), 1);
}

TEST_F(Discovery, NamedStubsAreAnnouncedInNameOrderCutTo21Characters) {
    Test_stub a, b, unnamed;
    // Longer than a record can hold, so both the sender's cut and what a receiver learns from the
    // cut name are checked.
    const std::string long_name = "abcdefghijklmnopqrstuvwxyz0123";  // 30 characters
    ASSERT_EQ(register_stub(a, 0x1B58, "zeta"), 0);
    ASSERT_EQ(register_stub(b, 0x1B59, long_name.c_str()), 0);
    // Registered without a name, so it is not announced: the datagram carries two records, not
    // three.
    ASSERT_EQ(register_stub(unnamed, 0x1B5A), 0);
    const Sent_message m = tick_and_take();
    // 20 header bytes, the 8-byte head, and two 32-byte records.
    ASSERT_EQ(m.wire.size(), 20u + 8 + 64);
    EXPECT_EQ(m.wire[16], 72);  // size 8 + 2 records
    std::vector<unsigned char> expected(8 + 64, 0);
    // The count is at byte 0 and the record size at byte 2 of the head.
    expected[0] = 2;
    expected[2] = 32;
    // Record 0: the long name (it orders before "zeta").
    expected[8 + 8] = 0x59;
    expected[8 + 9] = 0x1B;
    std::memcpy(&expected[8 + 10], long_name.data(), 21);
    // Record 1.
    expected[40 + 8] = 0x58;
    expected[40 + 9] = 0x1B;
    std::memcpy(&expected[40 + 10], "zeta", 4);
    EXPECT_EQ(std::vector<unsigned char>(m.wire.begin() + 20, m.wire.end()), expected);

    // What a receiver learns from it: the first 21 characters only.
    learn(std::vector<unsigned char>(m.wire.begin() + 20, m.wire.end()));
    ovra_addr_t addr;
    EXPECT_EQ(proc().get_address(long_name.substr(0, 21).c_str(), &addr), 1u);
    EXPECT_EQ(addr, (ovra_addr_t{c_host, 0x1B59}));
    // The full 30-character name is not found: lookup is by whole name, and only the 21-character
    // cut was learnt.
    EXPECT_EQ(proc().get_address(long_name.c_str(), &addr), 0u);
}

TEST_F(Discovery, OneDatagramCarriesAtMost2046Names) {
    std::vector<std::unique_ptr<Test_stub>> stubs;
    for (int i = 0; i < 2047; ++i) {
        stubs.push_back(std::make_unique<Test_stub>());
        // All names have the same length and numbers from 10000 up, so their name order matches
        // their registration order.
        const std::string name = "s" + std::to_string(10000 + i);
        ASSERT_EQ(register_stub(*stubs.back(), 0, name.c_str()), 0);
    }
    const Sent_message m = tick_and_take();
    ASSERT_EQ(m.wire.size(), 20u + 8 + 32 * 2046);  // 65500 bytes: one IPv4 datagram
    EXPECT_EQ(m.wire[20] | (m.wire[21] << 8), 2046);
    // The names in table order: the last one is left out.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&m.wire[20 + 8 + 32 * 2045 + 10])), "s12045");
}

TEST_F(Discovery, RefusedAnnouncementIsReleased) {
    // The relay refuses the send; the datagram counts as sent, and its token must still come back
    // to the memory.
    Test_relay::instance().set_send_result(-1);
    proc().tick();
    EXPECT_EQ(Test_relay::instance().sent_count(), 1u);
    // TearDown checks the memory.
}

TEST_F(Discovery, NoMemoryNoAnnouncement) {
    gp_memory->set_alloc_limit(gp_memory->get_alloc_total() + 100);  // a header fits, the data block not
    proc().tick();
    gp_memory->set_alloc_limit(static_cast<std::size_t>(-1));
    // The data block could not be allocated, so nothing was sent, yet the relay's interval event
    // was still called once.
    EXPECT_EQ(Test_relay::instance().sent_count(), 0u);
    EXPECT_EQ(Test_relay::instance().calls("inet_interval_event"), 1);
}

TEST_F(Discovery, MalformedAnnouncementsAreReadOnlyWithinBounds) {
    const std::string name22(22, 'x');
    struct Case {
        const char* what;
        std::vector<unsigned char> bytes;
        long size;  // header size; -1: the payload's size
        std::map<std::string, port_t> expected;
    };
    auto two = payload(2, 32, {{1, "one"}, {2, "two"}});
    // Bounds by example: a 10-byte record has no room for a name, so nothing is learnt; an 11-byte
    // record keeps "a" of "abc"; a count larger than the records is cut to the data present; a
    // header size of 8 + 32 + 31 leaves the second record one byte short.
    const Case cases[] = {
        {"well formed", two, -1, {{"one", 1}, {"two", 2}}},
        {"payload shorter than 8 bytes", {1, 0, 32, 0, 0, 0}, -1, {}},
        {"no data block", {}, 40, {}},
        {"header size below 8", two, 7, {}},
        {"record size 10", payload(1, 10, {{1, "a"}}), -1, {}},
        {"record size 0", payload(1, 0, {}), -1, {}},
        {"record size 11", payload(1, 11, {{5, "abc"}}), -1, {{"a", 5}}},
        {"record size 40", payload(2, 40, {{1, "one"}, {2, "two"}}), -1, {{"one", 1}, {"two", 2}}},
        {"count larger than the payload", payload(5, 32, {{1, "one"}, {2, "two"}}), -1, {{"one", 1}, {"two", 2}}},
        {"count larger than 16 bits of records", payload(0xFFFF, 32, {{1, "one"}}), -1, {{"one", 1}}},
        {"name without a zero", payload(1, 32, {{3, name22}}), -1, {{name22, 3}}},
        {"header size beyond the data", two, 8 + 64 + 32, {{"one", 1}, {"two", 2}}},
        {"header size cuts the second record", two, 8 + 32 + 31, {{"one", 1}}},
        {"count zero", payload(0, 32, {{1, "one"}}), -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts a new processor, so names learnt in one case cannot appear in the next.
        processor_.reset();
        start(1);
        learn(c.bytes, c.size);
        EXPECT_EQ(learnt(), c.expected);
    }
}

TEST_F(Discovery, NameLapsesAtTheEighthTickUnlessRenewed) {
    learn(payload(1, 32, {{7000, "alpha"}}));
    ovra_addr_t addr;
    // The name is learnt before tick 1 and survives seven ticks; the eighth drops it.
    for (int t = 1; t <= 7; ++t) {
        proc().tick();
        EXPECT_EQ(proc().get_address("alpha", &addr), 1u) << "tick " << t;
    }
    proc().tick();
    EXPECT_EQ(proc().get_address("alpha", &addr), 0u);

    // Renewal restarts the count; a later announcement from another host wins.
    learn(payload(1, 32, {{7000, "beta"}}));
    for (int t = 1; t <= 5; ++t) proc().tick();
    // Renewal with another port after five ticks replaces the entry and restarts its age, so seven
    // more ticks keep it and the eighth drops it.
    learn(payload(1, 32, {{7001, "beta"}}));
    for (int t = 1; t <= 7; ++t) proc().tick();
    ASSERT_EQ(proc().get_address("beta", &addr), 1u);
    EXPECT_EQ(addr.port, 7001);
    proc().tick();
    EXPECT_EQ(proc().get_address("beta", &addr), 0u);
}

TEST_F(Discovery, GetAddressArguments) {
    learn(payload(1, 32, {{7000, "alpha"}}));
    // A known non-zero value, so a lookup that fails can be shown to write nothing.
    ovra_addr_t addr{1, 1};
    EXPECT_EQ(proc().get_address(nullptr, &addr), 0u);
    EXPECT_EQ(proc().get_address("alpha", nullptr), 0u);
    // A prefix of a learnt name does not match.
    EXPECT_EQ(proc().get_address("alph", &addr), 0u);
    EXPECT_EQ(addr, (ovra_addr_t{1, 1})) << "nothing written when not found";
    EXPECT_EQ(proc().get_address("alpha", &addr), 1u);
    EXPECT_EQ(addr, (ovra_addr_t{c_host, 7000}));
}

TEST_F(Discovery, AnnouncementThroughThePipeIsLearnt) {
    Token t = announcement(payload(1, 32, {{7000, "piped"}}));
    // Through the relay the announcement enters the pipe and is handled by a worker, so the test
    // polls with eventually instead of checking at once.
    ASSERT_EQ(Test_relay::instance().deliver(t), 0);
    ovra_addr_t addr;
    EXPECT_TRUE(eventually([&] { return proc().get_address("piped", &addr) == 1; }));
    EXPECT_EQ(addr, (ovra_addr_t{c_host, 7000}));
    // Destroying the processor stops its worker before the send count is read, so an answer sent
    // late would still be counted.
    processor_.reset();
    EXPECT_EQ(Test_relay::instance().sent_count(), 0u) << "an announcement is not answered";
}

}  // namespace
}  // namespace test
}  // namespace Ovra35
