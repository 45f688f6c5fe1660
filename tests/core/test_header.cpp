// Header: wire layout and the three reply switches.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <set>

#include "Ovra/struct.h"

using namespace Ovra35;

namespace {

TEST(Header, SerialisesByteExactly) {
    Header h;
    std::memset(static_cast<void*>(&h), 0xEE, sizeof h);
    h.init(0x01020304u, 0x0506, msg_t::call, 0x0708, static_cast<ovra_err_t>(0x0A0B0C0Du));
    h.gport = 0x1122;
    h.limit = Packet_time(1.0);   // 0x8020
    h.time = Packet_time(0.5);    // 0x801F
    const unsigned char expected[20] = {
        0x02,                    // version 2, priority 0
        0x30,                    // call (48)
        0x22, 0x11,              // gate port
        0x20, 0x80,              // limit
        0x1F, 0x80,              // age
        0x08, 0x07,              // code
        0x06, 0x05,              // sequence number
        0x0D, 0x0C, 0x0B, 0x0A,  // error
        0x04, 0x03, 0x02, 0x01,  // payload size
    };
    ASSERT_EQ(sizeof h, sizeof expected);
    EXPECT_EQ(0, std::memcmp(&h, expected, sizeof expected));
}

TEST(Header, InitSetsVersionAndKeepsGatePortLimitAndAge) {
    Header h;
    std::memset(static_cast<void*>(&h), 0xFF, sizeof h);  // version 7, priority 31
    h.gport = 4242;
    h.limit = Packet_time(3600.0);
    h.time = Packet_time(0.1);
    h.init(0, 9, msg_t::event, 77, OVRA_ERR_NONE_);
    unsigned char b0;
    std::memcpy(&b0, &h, 1);
    EXPECT_EQ(b0, 0x02);
    EXPECT_EQ(h.ver, c_version);
    EXPECT_EQ(h.prt, c_priority_0);
    EXPECT_EQ(h.gport, 4242);
    EXPECT_EQ(h.limit.word, 0xE12B);
    EXPECT_EQ(h.time.word, 0xCCDC);
}

TEST(Header, VersionAndPriorityShareByteZeroFromTheLowBit) {
    Header h;
    std::memset(static_cast<void*>(&h), 0, sizeof h);
    h.ver = 5;
    h.prt = 0x13;
    unsigned char b0;
    std::memcpy(&b0, &h, 1);
    EXPECT_EQ(b0, 5 + 0x13 * 8);
}

// Expected outcome of one switch: the new kind, or -1 for "not switched".
struct Switches {
    int on_return;     // backward_return_switch
    int on_error;      // backward_error_switch
    bool infinite;     // backward_error_switch sets limit 0xFFFF
    int on_forward;    // forward_error_switch
};

// Every kind that any switch rewrites; all other kinds are left alone.
const std::map<int, Switches> k_switch_table = {
    {32, {33, 34, false, 35}},    {33, {-1, 35, true, 34}},    {48, {49, 50, false, 51}},
    {49, {-1, 51, true, 50}},     {64, {65, 66, false, 67}},   {65, {-1, 67, true, 66}},
    {80, {82, 83, false, 84}},    {82, {-1, 84, true, 83}},    {96, {97, 98, false, 100}},
    {97, {-1, 100, true, 98}},    {113, {114, 115, false, 117}}, {114, {-1, 117, true, 115}},
};

Header sample_header(int kind) {
    Header h;
    std::memset(static_cast<void*>(&h), 0, sizeof h);
    h.init(777, 0x4321, static_cast<msg_t>(kind), 0xABCD, static_cast<ovra_err_t>(0x11111111));
    h.gport = 0x1234;
    h.limit = Packet_time::from_word(0x8020);
    h.time = Packet_time::from_word(0x801F);
    return h;
}

enum class Which { ret, error, forward };

void check_switch(int kind, Which which) {
    const ovra_err_t err = OVRA_ERR_REMOTE_TIMEOUT_;
    Header h = sample_header(kind);
    bool switched = false;
    switch (which) {
        case Which::ret: switched = h.backward_return_switch(); break;
        case Which::error: switched = h.backward_error_switch(err); break;
        case Which::forward: switched = h.forward_error_switch(err); break;
    }

    Header expected = sample_header(kind);
    const auto row = k_switch_table.find(kind);
    int new_kind = -1;
    if (row != k_switch_table.end()) {
        const Switches& s = row->second;
        new_kind = which == Which::ret ? s.on_return : which == Which::error ? s.on_error : s.on_forward;
        if (new_kind >= 0) {
            expected.type = static_cast<msg_t>(new_kind);
            if (which == Which::ret) {
                // A success reply keeps its size for the reply payload,
                // except a signal's, which has none.
                if (kind == 32) expected.size = 0;
            } else {
                expected.error = err;
                expected.size = 0;
                if (which == Which::error && s.infinite) expected.limit = Packet_time::from_word(0xFFFF);
            }
        }
    }
    EXPECT_EQ(switched, new_kind >= 0);
    // Every field, byte for byte: what the table does not name stays as it was.
    EXPECT_EQ(0, std::memcmp(&h, &expected, sizeof h))
        << "type " << int(h.type) << " size " << h.size << " error " << h.error << " limit " << std::hex
        << h.limit.word;
}

TEST(Header, ReplySwitchesOverAllKinds) {
    for (int kind = 0; kind < 256; ++kind) {
        SCOPED_TRACE(testing::Message() << "kind " << kind);
        {
            SCOPED_TRACE("backward_return_switch");
            check_switch(kind, Which::ret);
        }
        {
            SCOPED_TRACE("backward_error_switch");
            check_switch(kind, Which::error);
        }
        {
            SCOPED_TRACE("forward_error_switch");
            check_switch(kind, Which::forward);
        }
    }
}

TEST(Header, SwitchedRepliesAreRepliesAndWithdrawalsAreNot) {
    // The return switch and the error switch on a request make a reply,
    // which the processor routes to the return table; the withdrawals do not.
    for (const auto& row : k_switch_table) {
        const Switches& s = row.second;
        if (s.on_return >= 0) {
            EXPECT_TRUE(is_reply_kind(static_cast<msg_t>(s.on_return))) << row.first;
            EXPECT_TRUE(is_reply_kind(static_cast<msg_t>(s.on_error))) << row.first;
            EXPECT_FALSE(is_reply_kind(static_cast<msg_t>(s.on_forward))) << row.first;
        } else {
            EXPECT_FALSE(is_reply_kind(static_cast<msg_t>(s.on_error))) << row.first;
            EXPECT_TRUE(is_reply_kind(static_cast<msg_t>(s.on_forward))) << row.first;
        }
    }
    const std::set<int> replies = {33, 34, 49, 50, 65, 66, 82, 83, 97, 98, 114, 115};
    for (int kind = 0; kind < 256; ++kind)
        EXPECT_EQ(is_reply_kind(static_cast<msg_t>(kind)), replies.count(kind) == 1) << kind;
}

}  // namespace
