// Packet_time: the 16-bit floating-point seconds of limits and ages.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "Ovra/struct.h"

using namespace Ovra35;

namespace {

std::uint16_t word_of(double t) { return Packet_time(t).word; }
double decoded(std::uint16_t w) { return Packet_time::from_word(w).get_time(); }

struct Worked {
    double seconds;
    std::uint16_t word;
    double decodes_to;
};

// The reference examples of the format, plus the boundaries around them.
const Worked k_worked[] = {
    {0.0, 0x0000, 0.0},
    {-0.0, 0x0000, 0.0},
    {-1.0, 0x0000, 0.0},
    {-1e300, 0x0000, 0.0},
    {1e-10, 0x0000, 0.0},
    {std::numeric_limits<double>::denorm_min(), 0x0000, 0.0},
    {std::ldexp(1.0, -32), 0x8000, std::ldexp(1.0, -32)},
    {std::nextafter(std::ldexp(1.0, -32), 0.0), 0x0000, 0.0},
    {0.001, 0x8316, 0.00099945068359375},
    {0.1, 0xCCDC, 0.0999755859375},
    {0.5, 0x801F, 0.5},
    {1.0, 0x8020, 1.0},
    {1.5, 0xC020, 1.5},
    {10.0, 0xA023, 10.0},
    {60.0, 0xF025, 60.0},
    {100.0, 0xC826, 100.0},
    {3600.0, 0xE12B, 3600.0},
    {2147483647.0, 0xFFFE, 2145386496.0},
    {std::nextafter(2147483648.0, 0.0), 0xFFFE, 2145386496.0},
    {2147483648.0, 0xFFFF, 4290772992.0},
    {4294967295.0, 0xFFFF, 4290772992.0},
    {std::numeric_limits<double>::max(), 0xFFFF, 4290772992.0},
};

TEST(PacketTime, WorkedExamplesEncodeAndDecodeExactly) {
    for (const Worked& w : k_worked) {
        SCOPED_TRACE(testing::Message() << "seconds " << w.seconds);
        const Packet_time p(w.seconds);
        EXPECT_EQ(p.word, w.word);
        EXPECT_EQ(p.get_time(), w.decodes_to);
        EXPECT_EQ(static_cast<double>(p), w.decodes_to);
        Packet_time q;
        q.set_time(w.seconds);
        EXPECT_EQ(q.word, w.word);
        // Little-endian on the wire: exponent and the two low mantissa bits
        // in byte 0, the eight high mantissa bits in byte 1.
        unsigned char bytes[2];
        std::memcpy(bytes, &p, 2);
        EXPECT_EQ(bytes[0], w.word & 0xFF);
        EXPECT_EQ(bytes[1], w.word >> 8);
    }
}

TEST(PacketTime, NonFiniteInputsGiveTheSpecialWords) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(word_of(nan), 0x0000);
    EXPECT_EQ(word_of(-nan), 0x0000);
    EXPECT_EQ(word_of(std::numeric_limits<double>::signaling_NaN()), 0x0000);
    EXPECT_EQ(word_of(inf), 0xFFFF);
    EXPECT_EQ(word_of(-inf), 0x0000);
}

TEST(PacketTime, DefaultIsZeroAndOnlySpecialWordsAreZeroOrInfinite) {
    EXPECT_EQ(Packet_time().word, 0x0000);
    EXPECT_TRUE(Packet_time().is_zerotime());
    for (std::uint32_t w = 0; w <= 0xFFFF; ++w) {
        const Packet_time p = Packet_time::from_word(static_cast<std::uint16_t>(w));
        ASSERT_EQ(p.is_zerotime(), w == 0x0000) << std::hex << w;
        ASSERT_EQ(p.is_infinite(), w == 0xFFFF) << std::hex << w;
    }
    // The smallest positive time is not zero; the largest finite is not infinite.
    EXPECT_FALSE(Packet_time(std::ldexp(1.0, -32)).is_zerotime());
    EXPECT_FALSE(Packet_time(2147483647.0).is_infinite());
}

TEST(PacketTime, DecodingIsTheFormulaForEveryWord) {
    for (std::uint32_t w = 0; w <= 0xFFFF; ++w) {
        const double man = static_cast<double>(w >> 6);
        const int exp = static_cast<int>(w & 0x3F);
        ASSERT_EQ(decoded(static_cast<std::uint16_t>(w)), man / 1024.0 * std::pow(2.0, exp - 31)) << std::hex << w;
    }
}

TEST(PacketTime, EveryNormalisedWordSurvivesARoundTrip) {
    for (std::uint32_t w = 0; w <= 0xFFFF; ++w) {
        const unsigned man = w >> 6;
        const unsigned exp = w & 0x3F;
        if (man < 512 || exp > 62) continue;
        ASSERT_EQ(word_of(decoded(static_cast<std::uint16_t>(w))), w) << std::hex << w;
    }
}

// decode(encode(t)) never exceeds t and falls short by less than one part
// in 512, over the whole finite range; the encoder only produces 0x0000,
// 0xFFFF or normalised words, and it is monotonic.
TEST(PacketTime, SweepOverMagnitudesTruncatesWithinOnePartIn512) {
    const double smallest = std::ldexp(1.0, -32);
    const double infinite_from = std::ldexp(1.0, 31);
    std::uint16_t previous_word = 0;
    double previous_t = 0;
    int checked = 0;
    for (int e = -33; e <= 32; ++e) {
        for (int i = 0; i < 4096; ++i) {
            // Steps that are not powers of two, so every mantissa bit moves.
            const double t = std::ldexp(1.0 + i / 4096.0 + 1.0 / 9973.0, e);
            const std::uint16_t w = word_of(t);
            SCOPED_TRACE(testing::Message() << "t " << t << " word " << std::hex << w);
            ASSERT_GE(t, previous_t);
            ASSERT_GE(decoded(w), decoded(previous_word));  // monotonic in t
            previous_t = t;
            previous_word = w;
            if (t < smallest) {
                ASSERT_EQ(w, 0x0000);
                continue;
            }
            if (t >= infinite_from) {
                ASSERT_EQ(w, 0xFFFF);
                continue;
            }
            const unsigned man = w >> 6;
            const unsigned exp = w & 0x3F;
            ASSERT_GE(man, 512u);
            ASSERT_LE(exp, 62u);
            const double d = decoded(w);
            ASSERT_LE(d, t);
            ASSERT_LT(t - d, t / 512.0);
            ++checked;
        }
    }
    EXPECT_GT(checked, 60 * 4096);
}

TEST(PacketTime, ValuesJustBelowAWordEncodeToThePreviousWord) {
    // Truncation: one ulp below an exactly representable time gives the
    // word below it, never the word above.
    for (std::uint16_t w : {0x8020, 0xC020, 0xA023, 0xE12B, 0x801F, 0xFFFE}) {
        const double exact = decoded(w);
        EXPECT_EQ(word_of(exact), w);
        const double below = std::nextafter(exact, 0.0);
        EXPECT_NE(word_of(below), w);
        EXPECT_LT(decoded(word_of(below)), exact);
        EXPECT_GT(decoded(word_of(below)), exact * (1 - 1.0 / 512));
    }
}

}  // namespace
