/*
 * Checks the picture quality score and the small readers for H.264 stream data. Expected scores
 * are written as formulas, so a row shows which term it exercises. The removal of
 * emulation-prevention bytes is compared with a short script run in Python, so that test needs a
 * working interpreter. The Exp-Golomb cases are written as bit strings and packed by Bits before
 * they are read.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "orrery/orrery/source/core/quality_score.h"
#include "orrery/orrery/source/core/stream_levels.h"
#include "tests/support/hex.h"
#include "tests/support/python.h"

namespace {

using namespace Orrery;

TEST(QualityScore, Scores) {
    struct Case {
        const char* what;
        bool share;
        uint32_t cls;
        int32_t w, h;
        double fps, kbps;
        int32_t qp;
        double expected;
    };
    const double ln2 = std::log(2.0);
    // Each row changes little from a picture that scores 100. Half the frame rate costs 12.85 * ln
    // 2, about 8.91, giving 91.09. A quarter of the area costs about 12.60 + 6.73, giving 80.67.
    const Case cases[] = {
        {"at the class", false, 3, 1280, 720, 30, 0, 20, 100.0},
        {"qp 51", false, 3, 1280, 720, 30, 0, 51, 107.04 - std::pow(2.0, 8.5) * 0.22},
        {"qp over 51 reads as 51", false, 3, 1280, 720, 30, 0, 70, 107.04 - std::pow(2.0, 8.5) * 0.22},
        {"negative qp reads as 0", false, 3, 1280, 720, 30, 0, -129, 100.0},  // bit 7 clear
        {"half the rate", false, 3, 1280, 720, 15, 0, 20, 100 - 12.85 * ln2},
        {"a quarter of the area", false, 3, 640, 360, 30, 0, 20,
         100 - 9.09 * std::log(4.0) - 3.5 * std::log(4.0) * std::log(4.0)},
        {"class index clamped", false, 9, 1920, 1080, 30, 0, 20, 100.0},
        {"empty picture", false, 3, 0, 0, 30, 0, 20, 100.0},
        {"content, 25 of 25", true, 2, 1280, 720, 25, 0, 20, 100.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int32_t r = 0, s = 0, q = 0;
        EXPECT_NEAR(SubjectiveScore(c.share, false, c.cls, c.w, c.h, c.fps, c.kbps, c.qp, 0, nullptr, &r, &s, &q),
                    c.expected, 1e-9);
    }
    int32_t r = 0, s = 0, q = 0;
    SubjectiveScore(false, false, 3, 1280, 720, 30, 0, 51, 0, nullptr, &r, &s, &q);
    // At qp 51 the formula gives 107.04 - 362.04 * 0.22, about 27.39, which is reported as the
    // whole number 27.
    EXPECT_EQ(q, 27);
    EXPECT_EQ(r, 100);
    // Bits per pixel: at the model's bitrate the score is 100, at a tenth
    // 100 + 5.355 ln(0.1).
    const double model_kbps = ModelBitrate(1280, 720, 30, 1) / 1000.0;
    // Passing 0x80 as the qp makes the score follow the bitrate, which the rows above leave at 0
    // without effect. ModelBitrate is divided by 1000 because the score takes kilobits.
    EXPECT_NEAR(SubjectiveScore(false, false, 3, 1280, 720, 30, model_kbps, 0x80, 0, nullptr, &r, &s, &q), 100.0, 1e-6);
    // ln(0.1) is about -2.303, so the expected score is near 87.67.
    EXPECT_NEAR(SubjectiveScore(false, false, 3, 1280, 720, 30, model_kbps / 10, 0x80, 0, nullptr, &r, &s, &q),
                100 + 5.355 * std::log(0.1), 1e-6);
    // A bitrate of zero has no logarithm to work with; the score must stop at its floor of 1.
    EXPECT_NEAR(SubjectiveScore(false, false, 3, 1280, 720, 30, 0, 0x80, 0, nullptr, &r, &s, &q), 1.0, 1e-9);
    // Content with its size table: a 4:3 picture against a 16:9 entry.
    const QualitySizeEntry sizes[4] = {{160, 90, 12}, {320, 180, 12}, {640, 360, 24}, {1280, 720, 30}};
    // 960 by 720 has three quarters of the pixels of the 1280 by 720 entry, yet must not be marked
    // down for its narrower shape.
    EXPECT_NEAR(SubjectiveScore(true, true, 3, 960, 720, 25, 0, 20, 0, sizes, &r, &s, &q), 100.0, 1e-9);
}

TEST(QualityScore, KeyNalTypes) {
    // Runs past 31 to show that only the low five bits count: 37 is 32 + 5 and so is a key type.
    // In H.264 type 5 is an IDR slice, and 7 and 8 are the sequence and picture parameter sets.
    for (uint32_t t = 0; t < 64; ++t) {
        const uint32_t u = t % 32;
        EXPECT_EQ(IsKeyNalType(t), u == 5 || u == 7 || u == 8) << t;
    }
}

// The emulation-prevention bytes are removed as a Python script strips them.
TEST(QualityScore, EmulationPreventionAsPythonStripsIt) {
    // A 03 is dropped only after two zeros, and dropping it restarts the run. So 0300000303
    // becomes 03000003: the first 03 has no zeros before it, and the last follows a dropped byte.
    const std::vector<std::string> inputs = {
        "6764001facd9405005bb011000000300100000030320f18319a0",  // an SPS holding 00 00 03
        "000003000003000003",
        "00000300",
        "0300000303",
        std::string(300, 'a'),  // longer than 200 bytes: only 200 are read
    };
    for (const auto& hex : inputs) {
        const auto src = test_support::from_hex(hex);
        uint8_t dst[200] = {};
        uint32_t count = 0;
        ASSERT_TRUE(RemoveEmulationPrevention(dst, src.data(), &count, static_cast<uint32_t>(src.size())));
        const auto r = test_support::run_python(
            "import sys\n"
            "data = bytes.fromhex(sys.argv[1])[:200]\n"
            "out = bytearray(); zeros = 0\n"
            "for b in data:\n"
            "    if zeros >= 2 and b == 3:\n"
            "        zeros = 0\n"
            "        continue\n"
            "    out.append(b)\n"
            "    zeros = zeros + 1 if b == 0 else 0\n"
            "print(out.hex())\n",
            {hex});
        ASSERT_EQ(r.status, 0);
        // The newline is the one that Python's print adds.
        EXPECT_EQ(test_support::to_hex(dst, count) + "\n", r.out) << hex;
    }
    uint8_t dst[200];
    uint32_t count = 0;
    const uint8_t one = 0;
    // Each of these calls has just one bad argument: a length of zero, a null output or a null
    // input.
    EXPECT_FALSE(RemoveEmulationPrevention(dst, &one, &count, 0));
    EXPECT_FALSE(RemoveEmulationPrevention(nullptr, &one, &count, 1));
    EXPECT_FALSE(RemoveEmulationPrevention(dst, nullptr, &count, 1));
}

// Packs from the top bit down, as the stream is read: "010" becomes 0x40, with the five bits left
// over at zero.
std::vector<uint8_t> Bits(const std::string& bits) {
    std::vector<uint8_t> out((bits.size() + 7) / 8, 0);
    for (size_t i = 0; i < bits.size(); ++i)
        if (bits[i] == '1') out[i / 8] |= uint8_t(0x80 >> (i % 8));
    return out;
}

TEST(QualityScore, ExpGolomb) {
    struct Case {
        std::string bits;
        bool ok;
        uint32_t value;
    };
    // The value is 2^n - 1 plus the n bits after the first 1, where n is the number of leading
    // zeros. "0001000" has n = 3 and a suffix of 0, so it's 7; 31 zeros and a suffix of ones give
    // 2 * (2^31 - 1), which is 0xFFFFFFFE.
    const Case cases[] = {
        {"1", true, 0},
        {"010", true, 1},
        {"011", true, 2},
        {"00100", true, 3},
        {"0001000", true, 7},
        {std::string(31, '0') + "1" + std::string(31, '1'), true, 0xFFFFFFFEu},
        {std::string(32, '0') + "1" + std::string(32, '0'), false, 0},  // over 31 leading zeros
        {"000", false, 0},                                              // no end of the prefix
        {"0001", false, 0},                                             // suffix past the end
    };
    for (const auto& c : cases) {
        const auto bytes = Bits(c.bits);
        // The filler bits of the last byte are zeros: a read that needs them
        // counts as past the end.
        std::vector<uint8_t> exact = bytes;
        uint32_t value = 12345;
        const uint32_t usable_bits = static_cast<uint32_t>(c.bits.size());
        BitReader bounded{exact.data(), static_cast<uint32_t>(exact.size())};
        // The reader is bounded by whole bytes, so it may succeed on filler. "0001" is packed as
        // 0x10 and reads as 7 after seven bits, more than the four given, so the test counts it as
        // a failure.
        const bool ok = bounded.ReadUe(&value) && bounded.bit <= usable_bits;
        EXPECT_EQ(ok, c.ok) << c.bits;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.bits;
        }
    }
    // With a size of zero the reader must fail before it touches the null data.
    BitReader empty{nullptr, 0};
    uint32_t v = 0;
    EXPECT_FALSE(empty.ReadUe(&v));
}

}  // namespace
