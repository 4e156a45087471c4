// Range coder: carry, fill bits, error codes and random round trips.
#include <gtest/gtest.h>

#include <random>
#include <cstring>
#include <vector>

#include "audio/silk/silk_range_coder.h"

namespace {

// Drives the SILK range encoder and decoder directly, without the rest of the codec. EncodeRandom
// codes symbols under tables from RandomCdf and returns everything in a Coded, which the
// round-trip and fill-bit tests decode in the same order, because each symbol can only be read
// with the table it was written with. The other tests set up a state or payload by hand and pin
// down the carry, reads past the end and the error codes.
TEST(SilkRangeCoder, CarryRipplesThroughTrailingFFBytes) {
    SilkRangeCoderState s;
    SilkRangeEncoder_Init(&s);
    s.buffer[0] = 0x12;
    s.buffer[1] = 0xFF;
    s.buffer[2] = 0xFF;
    s.position = 3;
    // The base is 16 below 2^32, so adding symbol 1's lower bound of 100 times the range must
    // wrap. The carry then walks back from position 3: both 0xFF bytes become 0x00 and 0x12
    // becomes 0x13.
    s.base = 0xFFFFFFF0u;
    const uint16_t cdf[3] = {0, 100, 65535};
    SilkRangeEncoder_EncodeSymbol(&s, 1, cdf);
    EXPECT_EQ(s.error, 0);
    EXPECT_EQ(s.buffer[0], 0x13);
    EXPECT_EQ(s.buffer[1], 0x00);
    EXPECT_EQ(s.buffer[2], 0x00);
}

// Entry i of tables, symbols and bitsAfter belongs to the i-th coded symbol, while payload holds
// the bytes of all of them.
struct Coded {
    std::vector<uint8_t> payload;
    std::vector<std::vector<uint16_t>> tables;
    std::vector<int> symbols;
    std::vector<int32_t> bitsAfter;
};

// Builds n + 1 strictly increasing entries from 0 to 65535. Repeated cuts are redrawn, so every
// symbol has a width of at least 1 and can be coded.
std::vector<uint16_t> RandomCdf(std::mt19937& rng, int n) {
    std::vector<uint16_t> cdf(n + 1);
    std::vector<int> cuts;
    std::uniform_int_distribution<int> d(1, 65534);
    std::vector<int> points;
    while (static_cast<int>(points.size()) < n - 1) {
        const int v = d(rng);
        bool seen = false;
        for (int p : points) seen = seen || p == v;
        if (!seen) points.push_back(v);
    }
    std::sort(points.begin(), points.end());
    cdf[0] = 0;
    for (int i = 0; i < n - 1; ++i) cdf[i + 1] = static_cast<uint16_t>(points[i]);
    cdf[n] = 65535;
    return cdf;
}

Coded EncodeRandom(std::mt19937& rng, int count) {
    Coded c;
    SilkRangeCoderState s;
    SilkRangeEncoder_Init(&s);
    for (int i = 0; i < count; ++i) {
        // Gives 2 to 31 symbols per table, so RandomCdf has at least one cut to draw.
        const int n = 2 + static_cast<int>(rng() % 30);
        c.tables.push_back(RandomCdf(rng, n));
        const int sym = static_cast<int>(rng() % n);
        c.symbols.push_back(sym);
        SilkRangeEncoder_EncodeSymbol(&s, sym, c.tables.back().data());
        c.bitsAfter.push_back(SilkRangeCoder_GetLength(&s, nullptr));
    }
    EXPECT_EQ(s.error, 0);
    int32_t bytes = 0;
    // The byte count is taken before WrapUp and already includes a partly used last byte, which
    // WrapUp then pads with fill bits.
    SilkRangeCoder_GetLength(&s, &bytes);
    SilkRangeEncoder_WrapUp(&s);
    c.payload.assign(s.buffer, s.buffer + bytes);
    return c;
}

TEST(SilkRangeCoder, RandomTablesRoundTripWithEqualLengthsOnBothSides) {
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        const Coded c = EncodeRandom(rng, 1 + static_cast<int>(rng() % 300));
        SilkRangeCoderState d;
        SilkRangeDecoder_Init(&d, c.payload.data(), static_cast<int32_t>(c.payload.size()));
        for (size_t i = 0; i < c.symbols.size(); ++i) {
            const int n = static_cast<int>(c.tables[i].size()) - 1;
            // The start index is only where the table search begins, so a random one in 0 to n - 1
            // must not change the decoded symbol.
            const int start = static_cast<int>(rng() % n);
            ASSERT_EQ(SilkRangeDecoder_DecodeSymbol(&d, c.tables[i].data(), start), c.symbols[i]) << round << " " << i;
            ASSERT_EQ(SilkRangeCoder_GetLength(&d, nullptr), c.bitsAfter[i]);
        }
        EXPECT_EQ(d.error, 0);
        SilkRangeDecoder_CheckAfterDecoding(&d);
        EXPECT_EQ(d.error, 0) << "fill bits";
    }
}

TEST(SilkRangeCoder, FillBitsAreOnesAndClearingOneFailsTheCheck) {
    std::mt19937 rng(11);
    int checked = 0;
    for (int round = 0; round < 100; ++round) {
        const Coded c = EncodeRandom(rng, 20);
        SilkRangeCoderState d;
        SilkRangeDecoder_Init(&d, c.payload.data(), static_cast<int32_t>(c.payload.size()));
        for (size_t i = 0; i < c.symbols.size(); ++i)
            SilkRangeDecoder_DecodeSymbol(&d, c.tables[i].data(), 0);
        const int32_t bits = SilkRangeCoder_GetLength(&d, nullptr);
        // A stream that ends on a byte boundary has no fill bits to damage.
        if (bits % 8 == 0) continue;
        // The mask covers the unused low bits of the last byte: 13 bits leave 13 % 8 = 5 used, and
        // 0xFF >> 5 = 0x07 marks the other three.
        const uint8_t mask = static_cast<uint8_t>(0xFF >> (bits % 8));
        ASSERT_EQ(c.payload.back() & mask, mask);
        std::vector<uint8_t> broken = c.payload;
        broken.back() = static_cast<uint8_t>(broken.back() & ~(mask & -mask));  // clear the lowest fill bit
        SilkRangeDecoder_Init(&d, broken.data(), static_cast<int32_t>(broken.size()));
        for (size_t i = 0; i < c.symbols.size(); ++i)
            SilkRangeDecoder_DecodeSymbol(&d, c.tables[i].data(), 0);
        SilkRangeDecoder_CheckAfterDecoding(&d);
        EXPECT_EQ(d.error, -5);
        ++checked;
    }
    // Guards against a pass in which nearly every round was skipped.
    EXPECT_GT(checked, 50);
}

TEST(SilkRangeCoder, OverlongPayloadGivesMinus8AndZeros) {
    std::vector<uint8_t> payload(1025, 0x5A);
    SilkRangeCoderState d{};
    SilkRangeDecoder_Init(&d, payload.data(), 1025);
    EXPECT_EQ(d.error, -8);
    const uint16_t cdf[4] = {0, 20000, 40000, 65535};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(SilkRangeDecoder_DecodeSymbol(&d, cdf, 2), 0);
    EXPECT_EQ(d.error, -8);
    SilkRangeDecoder_Init(&d, payload.data(), -1);  // negative lengths compare as huge
    EXPECT_EQ(d.error, -8);
}

// A refused payload must not leave an earlier (or never initialised) state
// behind: the length check after decoding would read past the buffer.
TEST(SilkRangeCoder, RefusedPayloadLeavesAnEmptyStateBehind) {
    std::vector<uint8_t> payload(1025, 0x5A);
    SilkRangeCoderState d;
    // The 0xA5 pattern makes any field that Init leaves untouched show up in the checks below.
    std::memset(&d, 0xA5, sizeof d);
    SilkRangeDecoder_Init(&d, payload.data(), 1025);
    EXPECT_EQ(d.error, -8);
    EXPECT_EQ(d.bufferLength, 0);
    EXPECT_EQ(d.position, 0);
    int32_t bytes = -1;
    EXPECT_LE(SilkRangeCoder_GetLength(&d, &bytes), 8);
    EXPECT_LE(bytes, 1);
    SilkRangeDecoder_CheckAfterDecoding(&d);
    EXPECT_NE(d.error, 0);
}

TEST(SilkRangeCoder, ShortPayloadReadsZerosPastItsEnd) {
    const uint8_t shortPayload[2] = {0x9C, 0x41};
    const uint8_t padded[8] = {0x9C, 0x41, 0, 0, 0, 0, 0, 0};
    SilkRangeCoderState a, b;
    SilkRangeDecoder_Init(&a, shortPayload, 2);
    SilkRangeDecoder_Init(&b, padded, 8);
    const uint16_t cdf[6] = {0, 9000, 21000, 40000, 52000, 65535};
    // The widest symbol spans 19000 of 65535, about 1.8 bits, so twelve symbols need over 21 bits,
    // more than the 16 in the short payload.
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(SilkRangeDecoder_DecodeSymbol(&a, cdf, 2), SilkRangeDecoder_DecodeSymbol(&b, cdf, 2)) << i;
    }
}

TEST(SilkRangeCoder, BaseBeyondTheLastEntryGivesMinus2AtAnyStart) {
    const uint8_t payload[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    const uint16_t cdf[5] = {0, 16000, 32000, 48000, 65535};
    // Covers searches that begin at either end of the table as well as in the middle.
    for (int start = 0; start < 4; ++start) {
        SilkRangeCoderState d;
        SilkRangeDecoder_Init(&d, payload, 4);
        EXPECT_EQ(SilkRangeDecoder_DecodeSymbol(&d, cdf, start), 0);
        EXPECT_EQ(d.error, -2);
        EXPECT_EQ(SilkRangeDecoder_DecodeSymbol(&d, cdf, 0), 0);
    }
}

TEST(SilkRangeCoder, WritingPast1024BytesGivesMinus1) {
    SilkRangeCoderState s;
    SilkRangeEncoder_Init(&s);
    const uint16_t cdf[3] = {0, 1, 65535};
    // Symbol 0 has a width of 1 in 65535 and costs about 16 bits, so roughly 512 symbols fill 1024
    // bytes, well within the 2000 tries.
    for (int i = 0; i < 2000 && s.error == 0; ++i) SilkRangeEncoder_EncodeSymbol(&s, 0, cdf);
    EXPECT_EQ(s.error, -1);
    EXPECT_LE(s.position, 1024);
    const int32_t position = s.position;
    SilkRangeEncoder_EncodeSymbol(&s, 0, cdf);
    EXPECT_EQ(s.position, position);
}

}  // namespace
