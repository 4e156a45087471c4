// The speech encoder's small float helpers: the scaled copy, the sigmoid and
// log2 (against Python's math in double), the saturating minima and the
// fixed-size block copies with their missing-pointer answers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "audio/silk/silk_encoder.h"
#include "audio/silk/silk_encoder_state.h"
#include "tests/support/python.h"

namespace {

// Evaluates a Python expression in x for each value and returns the results in order. On failure
// it reports the error and returns an empty vector, so callers must check the size before
// indexing.
std::vector<double> PythonValues(const std::string& expression, const std::vector<double>& xs) {
    std::ostringstream args;
    // Seventeen significant digits carry a double through text unchanged, so both sides work on
    // the same x.
    args.precision(17);
    for (double x : xs) args << x << ' ';
    const std::string script =
        "import math, sys\n"
        "for a in sys.argv[2].split():\n"
        "    x = float(a)\n"
        "    print(repr(float(eval(sys.argv[1]))))\n";
    // All values travel as one space-separated argument, which the script splits again.
    const auto r = test_support::run_python(script, {expression, args.str()});
    std::vector<double> out;
    if (r.status != 0) {
        ADD_FAILURE() << "python: " << r.err;
        return out;
    }
    std::istringstream in(r.out);
    // Stops at the first word that does not parse as a number, which leaves the result short and
    // trips the caller's size check.
    for (double v; in >> v;) out.push_back(v);
    return out;
}

TEST(SilkFloatHelpers, SigmoidAndLog2AgreeWithPythonMath) {
    const std::vector<double> sig_x{0.0, 1.0, -1.0, 2.5, -7.25, 0.125, 18.0, -30.0};
    const auto sig = PythonValues("1.0 / (1.0 + math.exp(-x))", sig_x);
    ASSERT_EQ(sig.size(), sig_x.size());
    for (size_t i = 0; i < sig_x.size(); ++i) {
        const float got = SilkFlp_Sigmoid(static_cast<float>(sig_x[i]));
        // The fixed part covers results near zero: at -30 the sigmoid is about 1e-13 and the
        // relative part vanishes. At 0 the two add up to 7e-7.
        EXPECT_NEAR(got, sig[i], 2e-7 + 1e-6 * sig[i]) << "sigmoid " << sig_x[i];
    }
    EXPECT_EQ(SilkFlp_Sigmoid(0.0f), 0.5f);

    const std::vector<double> log_x{1.0, 2.0, 8.0, 0.5, 1000.0, 3.0, 1e-9, 65536.0, 12345.678};
    const auto lg = PythonValues("math.log2(x)", log_x);
    ASSERT_EQ(lg.size(), log_x.size());
    for (size_t i = 0; i < log_x.size(); ++i) {
        const float got = SilkFlp_Log2(log_x[i]);
        // At x = 1 the logarithm is 0, so only the fixed part is left there. At 1e-9 the result is
        // about -29.9 and the tolerance about 3.1e-5.
        EXPECT_NEAR(got, lg[i], 1e-6 * std::fabs(lg[i]) + 1e-6) << "log2 " << log_x[i];
    }
    EXPECT_EQ(SilkFlp_Log2(1.0), 0.0f);
}

TEST(SilkFloatHelpers, ScaleCopyRows) {
    struct row {
        float gain;
        std::vector<float> in, out;
    };
    // Gains and samples are chosen so that the products are exact in float, which allows
    // comparison without a tolerance. The empty row checks that a length of 0 writes nothing.
    const row rows[] = {
        {2.0f, {1.0f, -0.5f, 0.0f, 3.25f, 100.0f}, {2.0f, -1.0f, 0.0f, 6.5f, 200.0f}},
        {0.0f, {1.0f, -2.0f}, {0.0f, -0.0f}},
        {-0.25f, {4.0f, -8.0f, 1.0f}, {-1.0f, 2.0f, -0.25f}},
        {1.5f, {}, {}},
    };
    for (const row& r : rows) {
        // One extra element with the value 7 serves as a guard behind the output.
        std::vector<float> out(r.in.size() + 1, 7.0f);
        SilkFlp_ScaleCopy(out.data(), r.in.data(), r.gain, int(r.in.size()));
        for (size_t n = 0; n < r.in.size(); ++n) EXPECT_EQ(out[n], r.out[n]) << r.gain << " " << n;
        EXPECT_EQ(out.back(), 7.0f) << "nothing past the length";
        // In place.
        std::vector<float> same = r.in;
        // Source and destination may be the same buffer, so the copy must not read a sample again
        // after writing it.
        SilkFlp_ScaleCopy(same.data(), same.data(), r.gain, int(same.size()));
        EXPECT_EQ(same, r.out);
    }
}

TEST(SilkFloatHelpers, SaturatingMinimaRows) {
    struct row {
        int32_t v, to_int16_max, to_ten;
    };
    // Rows on both sides of each limit. The cap works from above only: INT32_MIN passes through
    // both functions, so a caller that narrows the result must bound it from below itself.
    for (const row& r : {row{0, 0, 0}, row{9, 9, 9}, row{10, 10, 10}, row{11, 11, 10}, row{32766, 32766, 10},
                         row{32767, 32767, 10}, row{32768, 32767, 10}, row{INT32_MAX, 32767, 10},
                         row{-5, -5, -5}, row{INT32_MIN, INT32_MIN, INT32_MIN}}) {
        EXPECT_EQ(SilkFlp_MinInt16Max(r.v), r.to_int16_max) << r.v;
        EXPECT_EQ(SilkFlp_MinTen(r.v), r.to_ten) << r.v;
    }
}

TEST(SilkFloatHelpers, BlockCopiesCopyTheirSizeAndClearOnAMissingSource) {
    struct copier {
        size_t size;
        int (*copy)(void*, const void*);
    };
    enum class source { present, missing };
    enum class dest { present, missing };
    struct row {
        source s;
        dest d;
        int result;
    };
    const int invalid = SilkFlp_kInvalidArgument;
    for (const copier c : {copier{16, SilkFlp_Copy16}, copier{128, SilkFlp_Copy128}, copier{1280, SilkFlp_Copy1280}}) {
        // Either missing pointer gives the error code, but a missing source also clears the
        // destination, so the caller never keeps stale bytes.
        for (const row r : {row{source::present, dest::present, 0}, row{source::missing, dest::present, invalid},
                            row{source::present, dest::missing, invalid},
                            row{source::missing, dest::missing, invalid}}) {
            SCOPED_TRACE(c.size);
            std::vector<uint8_t> src(c.size);
            // Neighbouring bytes differ and the block starts with 1, so a shifted or cleared copy
            // does not compare equal.
            for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 7 + 1);
            // The destination with a guard byte after the block.
            std::vector<uint8_t> dst(c.size + 1, 0xEE);
            const int got = c.copy(r.d == dest::present ? dst.data() : nullptr,
                                   r.s == source::present ? src.data() : nullptr);
            EXPECT_EQ(got, r.result);
            // Without a destination there is nothing to inspect beyond the return value.
            if (r.d == dest::present) {
                const std::vector<uint8_t> block(dst.begin(), dst.end() - 1);
                if (r.s == source::present) {
                    EXPECT_EQ(block, src);
                } else {
                    EXPECT_EQ(block, std::vector<uint8_t>(c.size, 0));
                }
                EXPECT_EQ(dst.back(), 0xEE) << "nothing past the block";
            }
        }
    }
}

}  // namespace

// Every 16-bit integer is exact in float, so the round trip must be lossless, including both ends
// of the range.
TEST(SilkFloatHelpers, ShortToFloatAndBack) {
    const int16_t in[5] = {0, 1, -1, 32767, -32768};
    float f[5];
    SilkFlp_ShortToFloat(f, in, 5);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(f[i], static_cast<float>(in[i]));
        EXPECT_EQ(SilkFlp_FloatToShort(f[i]), in[i]);
    }
}

// The control steps by themselves: packet durations, the SNR of a bitrate
// and the in-band redundancy switch.
TEST(SilkFloatHelpers, EncoderControlSteps) {
    auto mem = std::make_unique<SilkEncoderState>();
    SilkEncoderState* s = mem.get();
    std::memset(s, 0, sizeof *s);
    SilkEncoder_InitDefaults(s);
    SilkEncoder_SetInternalRate(s, 16);
    for (int32_t ms : {20, 40, 60, 80, 100}) {
        EXPECT_EQ(SilkEncoder_SetupPacketSize(s, ms), 0);
        EXPECT_EQ(s->packetMs, ms);
    }
    // Unsupported durations give -3 and leave the state alone: packetMs still holds 100, the last
    // value accepted by the loop above.
    for (int32_t ms : {0, 10, 30, 120}) {
        EXPECT_EQ(SilkEncoder_SetupPacketSize(s, ms), -3) << ms;
        EXPECT_EQ(s->packetMs, 100);
    }
    // 16 kHz table: 14,000 bit/s is a table point at 35 / 2 dB; halfway to
    // 17,000 lies halfway to 39 / 2 dB.
    SilkEncoder_SetupRate(s, 14000);
    EXPECT_FLOAT_EQ(s->bitrateSnrDb, 17.5f);
    // 15,500 is halfway between 14,000 and 17,000, so the result is (17.5 + 19.5) / 2 = 18.5.
    SilkEncoder_SetupRate(s, 15500);
    EXPECT_FLOAT_EQ(s->bitrateSnrDb, 18.5f);
    // Carrying on the slope of the segment above would give about 75 dB; the expected 32 shows
    // that high bitrates level off.
    SilkEncoder_SetupRate(s, 100000);
    EXPECT_FLOAT_EQ(s->bitrateSnrDb, 32.f);
    // Redundancy needs the flag, loss above 1 % and a bitrate above the
    // rate's threshold (17,500 bit/s at 16 kHz).
    s->inbandFecFlag = 1;
    // The last two arguments are the bitrate and the loss in percent. Leaving redundancy off is a
    // normal outcome that also returns 0; the call at 12,000 checks that an earlier 1 is cleared.
    EXPECT_EQ(SilkEncoder_SetupFec(s, 30000, 10), 0);
    EXPECT_EQ(s->redundancyEnabled, 1);
    EXPECT_EQ(SilkEncoder_SetupFec(s, 12000, 10), 0);
    EXPECT_EQ(s->redundancyEnabled, 0);
    // A loss of exactly 1 % is not enough, since the comparison is strict.
    EXPECT_EQ(SilkEncoder_SetupFec(s, 30000, 1), 0);
    EXPECT_EQ(s->redundancyEnabled, 0);
    // A flag of 2 is refused with a negative code even though bitrate and loss would qualify.
    s->inbandFecFlag = 2;
    EXPECT_LT(SilkEncoder_SetupFec(s, 30000, 10), 0);
}

// The pitch decimators: an all-pass section passes a constant through once
// its state has settled; both 2:1 decimators halve a constant's length and
// keep its level; the section's first outputs follow its formula.
TEST(SilkFloatHelpers, PitchDecimators) {
    float st = 0, out[4];
    const float x[4] = {1, 1, 1, 1};
    SilkPitch_AllPass(x, &st, 0.5f, out, 4);
    // y = s + c (x - s), then s = x + c (x - s): the output rings towards 1.
    const float want[4] = {0.5f, 1.25f, 0.875f, 1.0625f};
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(out[i], want[i]) << i;
    EXPECT_FLOAT_EQ(st, 0.9375f);
    std::vector<float> in(400, 100.f), dec(200), scratch(400);
    float s2[2] = {0, 0}, s4[4] = {0, 0, 0, 0};
    // The last argument counts output samples, so 200 consumes all 400 inputs. Only the final
    // sample is checked, because the zero state makes the first ones ring.
    SilkPitch_Decimate2(in.data(), s2, dec.data(), scratch.data(), 200);
    EXPECT_NEAR(dec[199], 100.f, 1e-3f);
    SilkPitch_Decimate2Hq(in.data(), s4, dec.data(), scratch.data(), 200);
    EXPECT_NEAR(dec[199], 100.f, 1e-3f);
}
