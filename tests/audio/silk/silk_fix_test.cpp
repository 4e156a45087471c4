// Fixed-point primitives: the known answers, the multiply conventions against
// a Python model with 32-bit masking, and stability against a float step-down.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "audio/silk/silk_fix.h"
#include "audio/silk/silk_nlsf.h"
#include "tests/support/python.h"

namespace {

// Exact answers that pin the scales: the log domain has 128 steps per doubling, so 65536 = 2^16
// maps to 16 * 128 = 2048, and 128 maps back to 2.
TEST(SilkFix, KnownAnswers) {
    EXPECT_EQ(SilkFix_Clz32(0), 32);
    EXPECT_EQ(SilkFix_Clz16(1), 15);
    EXPECT_EQ(SilkFix_SqrtApprox(1 << 24), 4096);
    // 3968 = 31 * 128 stands for 2^31, one more than int32_t can hold, so the answer has to
    // saturate.
    EXPECT_EQ(SilkFix_Log2Lin(3968), INT32_MAX);
    EXPECT_EQ(SilkFix_Log2Lin(0), 1);
    EXPECT_EQ(SilkFix_Log2Lin(128), 2);
    EXPECT_EQ(SilkFix_Lin2Log(1), 0);
    EXPECT_EQ(SilkFix_Lin2Log(65536), 2048);
    const int16_t zeros[4] = {};
    int16_t out[4];
    int32_t state[2] = {};
    const int32_t b[3] = {8000, -16000, 8000};
    const int32_t a[2] = {-16127, 7940};
    SilkFix_Biquad(zeros, b, a, state, out, 4);
    // Silence through a cleared state is expected to give 1, not 0, so a rewrite of the biquad
    // that returns 0 here changes its output.
    for (int16_t v : out) EXPECT_EQ(v, 1);
}

TEST(SilkFix, UnstableFilterIsExpandedWithTheChirpSeries) {
    // Reflection coefficient 0.9999 at the top: far past 65,520 in Q16 after step-down.
    int32_t nlsf[16];
    for (int i = 0; i < 16; ++i) nlsf[i] = 2000 + 40 * i;  // crowded low NLSFs: a very peaky filter
    int16_t a[16];
    SilkNlsf_ToLpc(a, nlsf, 16);
    int32_t inv = 0;
    // A non-zero return means unstable. The test needs such a start, otherwise the loop below
    // would run no expansion and compare nothing of interest.
    ASSERT_EQ(SilkFix_LpcInversePredGain(&inv, a, 16), 1);
    // Expanding by the series 65,536, 65,525, 65,512 ... must reach the stable result.
    int16_t expected[16];
    std::copy(a, a + 16, expected);
    int passes = 0;
    while (passes < 20 && SilkFix_LpcInversePredGain(&inv, expected, 16) != 0) {
        // The expander works in place, so the chirps compound from pass to pass. Pass 0 uses
        // 65536, which is 1.0 in Q16; pass 1 uses 65536 - 11 * 1 = 65525, pass 2 uses 65536 - 12 *
        // 2 = 65512.
        SilkFix_BwExpander(expected, 16, 65536 - (passes + 10) * passes);
        ++passes;
    }
    int16_t stable[16];
    SilkNlsf_ToLpcStable(stable, nlsf, 16);
    // The loop stops after 20 expansions without testing the last result, and in that case the
    // stable conversion must have given up and returned an all-zero filter.
    if (passes == 20) {
        for (int16_t v : stable) EXPECT_EQ(v, 0);
    } else {
        for (int i = 0; i < 16; ++i) EXPECT_EQ(stable[i], expected[i]);
        EXPECT_EQ(SilkFix_LpcInversePredGain(&inv, stable, 16), 0);
    }
    EXPECT_GE(passes, 1);
}

TEST(SilkFix, MultiplyConventionsMatchThePythonModel) {
    std::mt19937 rng(3);
    std::vector<std::pair<int32_t, int32_t>> cases = {
        {INT32_MAX, INT32_MAX}, {INT32_MIN, INT32_MIN}, {INT32_MIN, INT32_MAX}, {-1, -1}, {0, INT32_MIN},
        {65535, 32767},         {-65536, -32768},       {123456789, -987654321}};
    // The two rng() calls may be evaluated in either order, so pairs can be swapped between
    // compilers. That does no harm, because the model gets the same pairs through the input text.
    for (int i = 0; i < 400; ++i) cases.emplace_back(static_cast<int32_t>(rng()), static_cast<int32_t>(rng()));
    std::ostringstream in;
    // The leading word selects the kind of case in the oracle; the answers come back in input
    // order, five numbers per pair.
    for (auto [a, b] : cases) in << "mul | " << a << " " << b << "\n";
    test_support::run_options options;
    options.input = in.str();
    options.capture_err = true;
    const auto r =
        test_support::run_python_file(test_support::source_path("tests/audio/silk/silk_fix_oracle.py"), {}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream outs(r.out);
    for (auto [a, b] : cases) {
        // Read as 64-bit so that a model value outside the 32-bit range shows up as a mismatch and
        // not as a failed read.
        int64_t wb, ww, r16, r1, mm;
        ASSERT_TRUE(static_cast<bool>(outs >> wb >> ww >> r16 >> r1 >> mm));
        EXPECT_EQ(SilkSmulwb(a, b), wb) << a << " " << b;
        EXPECT_EQ(SilkSmulww(a, b), ww) << a << " " << b;
        EXPECT_EQ(SilkRshiftRound(a, 16), r16) << a;
        EXPECT_EQ(SilkRshiftRound(a, 1), r1) << a;
        EXPECT_EQ(SilkSmmul(a, b), mm) << a << " " << b;
    }
}

TEST(SilkFix, StabilityVerdictsAgreeWithAFloatStepDown) {
    std::mt19937 rng(5);
    std::ostringstream in;
    std::vector<std::vector<int16_t>> sets;
    // Each set is built from reflection coefficients, rounded to Q12, and then judged twice: by
    // the float step-down in Python and by the fixed-point test.
    for (int i = 0; i < 300; ++i) {
        const int order = (i % 2) ? 16 : 10;
        // Build from random reflection coefficients, some beyond 1 in magnitude.
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        // Stable sets keep every reflection within 0.85; unstable ones put one
        // beyond 1.05 (filters right at the limit are decided by rounding).
        const int outside = (i % 3 == 0) ? static_cast<int>(rng() % order) : -1;
        std::vector<double> a;
        for (int k = 0; k < order; ++k) {
            double rc = u(rng) * 0.85;
            // Keeps the sign and moves the magnitude to between 1.05 and 1.305, since the value
            // before it is at most 0.85.
            if (k == outside) rc = (rc < 0 ? -1.0 : 1.0) * (1.05 + std::fabs(rc) * 0.3);
            std::vector<double> next(a.size() + 1);
            // Step-up recursion, the inverse of the script's step-down. With a = {0.5} and rc =
            // 0.4 it gives {0.3, 0.4}; stepping down gives (0.3 + 0.4 * 0.3) / (1 - 0.16) = 0.5
            // again.
            for (size_t n = 0; n < a.size(); ++n) next[n] = a[n] - rc * a[a.size() - 1 - n];
            next[a.size()] = rc;
            a = next;
        }
        std::vector<int16_t> q(order);
        bool fits = true;
        for (int k = 0; k < order; ++k) {
            const double v = std::round(a[k] * 4096);
            if (v > 32767 || v < -32768) fits = false;
            // Clamp before the cast, as converting an out-of-range double to int16_t is undefined.
            // A clamped set is a different filter and is dropped below.
            q[k] = static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, v)));
        }
        if (!fits) continue;
        sets.push_back(q);
        // Python gets the rounded coefficients, so its verdict is on the filter the codec function
        // sees, not on the reflections drawn above.
        for (int16_t v : q) in << v << " ";
        in << "\n";
    }
    const std::string script = R"(
import sys
for line in sys.stdin:
    a = [int(v) / 4096.0 for v in line.split()]
    unstable = 0
    worst = 0.0
    for k in range(len(a) - 1, -1, -1):
        rc = a[k]
        worst = max(worst, abs(rc))
        if abs(rc) >= 65520 / 65536.0:
            unstable = 1
            break
        d = 1 - rc * rc
        a = [(a[n] + rc * a[k - n - 1]) / d for n in range(k)]
    print(unstable, worst)
)";
    test_support::run_options options;
    options.input = in.str();
    options.capture_err = true;
    const auto r = test_support::run_python(script, {}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream outs(r.out);
    int disagreements = 0, unstable = 0, total = 0;
    for (const auto& q : sets) {
        int expected = 0;
        double worst = 0;
        ASSERT_TRUE(static_cast<bool>(outs >> expected >> worst));
        int32_t inv = 0;
        const int got = SilkFix_LpcInversePredGain(&inv, q.data(), static_cast<int>(q.size()));
        unstable += expected;
        ++total;
        // Rounding to Q12 can leave a reflection right at the limit: no verdict there.
        if (got != expected && std::fabs(worst - 1.0) > 0.01) {
            ++disagreements;
            std::ostringstream coefs;
            for (int16_t v : q) coefs << v << " ";
            ADD_FAILURE() << "largest reflection " << worst << " verdict " << got << " coefficients " << coefs.str();
        }
    }
    // Sets that do not fit Q12 are skipped, so check that enough of both kinds remain; otherwise a
    // function with a constant verdict could pass.
    EXPECT_GT(unstable, 10);
    EXPECT_GT(total - unstable, 10);
    EXPECT_EQ(disagreements, 0);
}

TEST(SilkFix, StabilisedNlsfsKeepTheirSpacings) {
    // Eleven spacings for ten values: d[0] is the distance from 0, d[10] the distance below 32768,
    // the others the gaps between neighbours. They add up to 2273, so a valid placement exists.
    const int32_t d[11] = {563, 3, 22, 20, 3, 3, 132, 119, 358, 86, 964};
    int32_t zeros[10] = {};
    SilkNlsf_Stabilize(zeros, d, 10);
    EXPECT_GE(zeros[0], d[0]);
    for (int i = 1; i < 10; ++i) EXPECT_GE(zeros[i] - zeros[i - 1], d[i]) << i;
    EXPECT_LE(zeros[9], 32768 - d[10]);
    std::mt19937 rng(9);
    for (int round = 0; round < 500; ++round) {
        int32_t v[10];
        // Values from -4000 to 35999, unsorted and beyond both ends of the range. The cast comes
        // before the subtraction so that negative results stay negative.
        for (auto& x : v) x = static_cast<int32_t>(rng() % 40000) - 4000;
        SilkNlsf_Stabilize(v, d, 10);
        EXPECT_GE(v[0], d[0]);
        for (int i = 1; i < 10; ++i) EXPECT_GE(v[i] - v[i - 1], d[i]);
        EXPECT_LE(v[9], 32768 - d[10]);
    }
}

}  // namespace
