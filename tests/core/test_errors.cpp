// Error codes and their names.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <set>
#include <string>

#include <Ovra35/ovra_error.h>

using namespace Ovra35;

namespace {

// One expected error code: its bit pattern as an unsigned value, the library constant, and the
// text get_err_str must return for it.
struct Code {
    std::uint32_t value;
    ovra_err_t constant;
    const char* name;
};

// Besides 0, the codes fall in three bands with the top bit set (0x8000000x, 0xC000000x,
// 0xD000000x), each counting up without gaps. The first value past each band is therefore checked
// below as unknown.
const Code k_codes[] = {
    {0x00000000u, OVRA_ERR_NONE_, "OVRA_ERR_NONE_"},
    {0x80000001u, OVRA_ERR_ALREADY_USED_NAME_, "OVRA_ERR_ALREADY_USED_NAME_"},
    {0x80000002u, OVRA_ERR_OBJECT_IS_NOT_EXIST_, "OVRA_ERR_OBJECT_IS_NOT_EXIST_"},
    {0x80000003u, OVRA_ERR_NOT_SUPPORT_CODE_, "OVRA_ERR_NOT_SUPPORT_CODE_"},
    {0x80000004u, OVRA_ERR_NOT_IMPLEMENT_, "OVRA_ERR_NOT_IMPLEMENT_"},
    {0x80000005u, OVRA_ERR_REMOTE_TIMEOUT_, "OVRA_ERR_REMOTE_TIMEOUT_"},
    {0x80000006u, OVRA_ERR_BUSY_, "OVRA_ERR_BUSY_"},
    {0x80000007u, OVRA_ERR_SHUTDOWN_, "OVRA_ERR_SHUTDOWN_"},
    {0xC0000000u, OVRA_ERR_LOCAL_TIMEOUT_, "OVRA_ERR_LOCAL_TIMEOUT_"},
    {0xC0000001u, OVRA_ERR_NOT_CONNECTED_TCP_, "OVRA_ERR_NOT_CONNECTED_TCP_"},
    {0xC0000002u, OVRA_ERR_BOUNDOUT_BUFFER_, "OVRA_ERR_BOUNDOUT_BUFFER_"},
    {0xC0000003u, OVRA_ERR_BUSY_LOCALHOST_, "OVRA_ERR_BUSY_LOCALHOST_"},
    {0xC0000004u, OVRA_ERR_TOO_BIG_SIZE_, "OVRA_ERR_TOO_BIG_SIZE_"},
    {0xC0000005u, OVRA_ERR_IS_NOT_CREATED_, "OVRA_ERR_IS_NOT_CREATED_"},
    {0xC0000006u, OVRA_ERR_NULL_RETURN_OBJECT_, "OVRA_ERR_NULL_RETURN_OBJECT_"},
    {0xC0000007u, OVRA_ERR_ALREADY_CONNECTED_, "OVRA_ERR_ALREADY_CONNECTED_"},
    {0xC0000008u, OVRA_ERR_ALREADY_CREATED_, "OVRA_ERR_ALREADY_CREATED_"},
    {0xC0000009u, OVRA_ERR_DISCONNECTED_TCP_, "OVRA_ERR_DISCONNECTED_TCP_"},
    {0xC000000Au, OVRA_ERR_DURTY_MEMORY_, "OVRA_ERR_DURTY_MEMORY_"},
    {0xC000000Bu, OVRA_ERR_OVERLAPED_PACKET_, "OVRA_ERR_OVERLAPED_PACKET_"},
    {0xD0000000u, OVRA_ERR_DONT_GET_, "OVRA_ERR_DONT_GET_"},
    {0xD0000001u, OVRA_ERR_EMPTY_OVRA_MEMORY_, "OVRA_ERR_EMPTY_OVRA_MEMORY_"},
    {0xD0000002u, OVRA_ERR_EMPTY_PROCESS_MEMORY_, "OVRA_ERR_EMPTY_PROCESS_MEMORY_"},
    {0xD0000003u, OVRA_ERR_NOT_EXIST_SYNC_DATA_, "OVRA_ERR_NOT_EXIST_SYNC_DATA_"},
    {0xD0000004u, OVRA_ERR_EMPTY_HISTORY_, "OVRA_ERR_EMPTY_HISTORY_"},
    {0xD0000005u, OVRA_ERR_ALREADY_USED_ADDR_, "OVRA_ERR_ALREADY_USED_ADDR_"},
    {0xD0000006u, OVRA_ERR_NOT_INITIALIZE_, "OVRA_ERR_NOT_INITIALIZE_"},
};

// Copies the bits of v into ovra_err_t instead of converting, so patterns above 0x7FFFFFFF arrive
// as the library's negative constants; for example, 0xC0000002 yields OVRA_ERR_BOUNDOUT_BUFFER_.
ovra_err_t as_err(std::uint32_t v) {
    ovra_err_t e;
    std::memcpy(&e, &v, sizeof e);
    return e;
}

// For each row, the test checks that the constant equals its bit pattern and that get_err_str
// gives back its own name. It also checks that no two rows share a value and that every non-zero
// code is negative.
TEST(Errors, EveryConstantHasItsValueAndItsOwnName) {
    std::set<ovra_err_t> seen;
    for (const Code& c : k_codes) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.constant, as_err(c.value));
        EXPECT_STREQ(get_err_str(c.constant), c.name);
        EXPECT_TRUE(seen.insert(c.constant).second) << "value used twice";
        if (c.value != 0) {
            EXPECT_LT(c.constant, 0);  // as ovra_err_t every failure is negative
        }
    }
    // OVRA_ERR_UNKNOWN_ is not in the table. Its value of -1 has the bit pattern 0xFFFFFFFF, next
    // to the boundary value 0xFFFFFFFE checked below.
    EXPECT_EQ(OVRA_ERR_UNKNOWN_, -1);
    EXPECT_STREQ(get_err_str(OVRA_ERR_UNKNOWN_), "OVRA_ERR_UNKNOWN_");
    // A static text: the same pointer every time, nothing to free.
    EXPECT_EQ(get_err_str(OVRA_ERR_BUSY_), get_err_str(OVRA_ERR_BUSY_));
}

TEST(Errors, AnyOtherValueIsUnknown) {
    std::set<ovra_err_t> known;
    for (const Code& c : k_codes) known.insert(c.constant);
    // Known codes are skipped, so a neighbour that is itself a table entry, such as 0x80000001 +
    // 1, is not misreported. An ASSERT inside the lambda returns only from the lambda, so one
    // failure does not stop the remaining checks.
    auto check = [&](ovra_err_t e) {
        if (known.count(e)) return;
        ASSERT_STREQ(get_err_str(e), "OVRA_ERR_UNKNOWN_") << std::hex << static_cast<std::uint32_t>(e);
    };
    // Neighbours of every code, the ends of the range, and the system error
    // numbers (positive) that the relay passes through, on either platform.
    for (const Code& c : k_codes) {
        // Unsigned arithmetic: for the 0 row, the lower neighbour wraps to 0xFFFFFFFF, which is
        // OVRA_ERR_UNKNOWN_ itself and still must map to that name.
        check(as_err(c.value - 1));
        check(as_err(c.value + 1));
    }
    for (std::uint32_t v : {0x80000000u, 0x80000008u, 0xC000000Cu, 0xD0000007u, 0xFFFFFFFEu, 0x7FFFFFFFu})
        check(as_err(v));
    check(std::numeric_limits<ovra_err_t>::min());
    for (ovra_err_t e = 1; e <= 12000; ++e) check(e);  // errno values and WSA codes (10004..11031)
    for (int e : {EPERM, EAGAIN, EINTR, ECONNREFUSED, EADDRINUSE, ECONNRESET, ETIMEDOUT, EPIPE}) check(e);
    EXPECT_STREQ(get_err_str(as_err(0xD0000007u)), "OVRA_ERR_UNKNOWN_");
    EXPECT_STREQ(get_err_str(5), "OVRA_ERR_UNKNOWN_");
}

}  // namespace
