// The jitter buffer's fixed-point signal processing: known answers, and the
// numeric functions against numpy/scipy on seeded random inputs.
#include "audio/jitter/sig_proc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "audio/jitter/sig_proc_tables.h"
#include "tests/support/python.h"

namespace simpleWren {
namespace {

// Feeds the input to a Python script on stdin and returns its stdout. A failing script is recorded
// with its stderr but does not stop the caller, which then fails when it asserts on reading the
// lines it expects. Scripts must print one result line per input line, in the same order, because
// callers match them by position.
std::string RunOracle(const std::string& script, const std::string& input) {
    test_support::run_options options;
    options.input = input;
    options.capture_err = true;
    const auto r = test_support::run_python(script, {}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

TEST(SigProc, KnownAnswers) {
    const int16_t withMin[] = {5, -32768, 7};
    // The magnitude of -32768 does not fit in 16 bits, so it saturates to 32767; the 32-bit
    // version does the same with INT32_MIN.
    EXPECT_EQ(SigProc_MaxAbs16(withMin, 3), 32767);
    EXPECT_EQ(SigProc_MaxAbs16(withMin, 0), 0);
    const int32_t withMin32[] = {1, INT32_MIN};
    EXPECT_EQ(SigProc_MaxAbs32(withMin32, 2), INT32_MAX);

    struct NormCase {
        int32_t value;
        int norm;
    };
    // The norm is the number of left shifts a value takes before its sign bit would change: 255 <<
    // 23 is 0x7F800000 and still positive, one more shift is not. Zero could be shifted forever
    // and is defined as 0.
    for (const NormCase c : {NormCase{1, 30}, {-1, 31}, {0, 0}, {0x40000000, 0}, {INT32_MIN, 0}, {-2, 30}, {255, 23}})
        EXPECT_EQ(SigProc_Norm32(c.value), c.norm) << c.value;
    EXPECT_EQ(SigProc_NormU32(1), 31);
    EXPECT_EQ(SigProc_NormU32(0), 0);
    EXPECT_EQ(SigProc_NormU32(0x80000000u), 0);
    EXPECT_EQ(SigProc_BitCount(0), 0);
    // This is the length in bits, not the number of ones: 160 is 10100000, 8 bits long with two
    // ones.
    EXPECT_EQ(SigProc_BitCount(160), 8);

    EXPECT_EQ(SigProc_Sqrt(0), 0);
    // The root of INT32_MAX is 46340.95, so the result is rounded up here and its square no longer
    // fits in 32 bits.
    EXPECT_EQ(SigProc_Sqrt(INT32_MAX), 46341);
    EXPECT_EQ(SigProc_DivW32W16(100, 0), INT32_MAX);
    EXPECT_EQ(SigProc_DivW32W16Res16(100, 0), 32767);
    EXPECT_EQ(SigProc_DivU32U16(100, 0x10000), 0xFFFFFFFFu);  // only the low 16 bits count
    // The low 16 bits of 0x10007 are 7, and 100 / 7 is 14.
    EXPECT_EQ(SigProc_DivU32U16(100, 0x10007), 14u);
    EXPECT_EQ(SigProc_DivW32W16(-100, 7), -14);
    EXPECT_EQ(SigProc_AddSat32(INT32_MAX, 1), INT32_MAX);
    EXPECT_EQ(SigProc_AddSat32(INT32_MIN, -1), INT32_MIN);
    // The quotient is Q31, so one half is 1 << 30.
    EXPECT_EQ(SigProc_DivFraction(1, 2), 1 << 30);
    EXPECT_EQ(SigProc_DivFraction(-1, 4), -(1 << 29));
    // 0.125 over 0.5 (Q31, split into high and low words) is 0.25.
    EXPECT_EQ(SigProc_DivW32HiLow(1 << 28, 0x4000, 0), 1 << 29);
    // The low word of the denominator holds 15 bits and weighs double in Q31, which is why 0x1234
    // appears as 0x2468 in the expected value.
    EXPECT_NEAR(SigProc_DivW32HiLow(-(1 << 28), 0x6000, 0x1234), -(1LL << 31) * 0.125 / (0.75 + 0x2468 / 2147483648.0), 2);

    const int16_t a[] = {3, -9, 9, 1};
    // -9 and 9 have the same magnitude; the first one wins.
    EXPECT_EQ(SigProc_MaxAbsIndex16(a, 4), 1);
    EXPECT_EQ(SigProc_MaxAbsIndex16(a, 1), 0);
    EXPECT_EQ(SigProc_MaxIndex16(a, 4), 2);
    EXPECT_EQ(SigProc_MinIndex16(a, 4), 1);
    EXPECT_EQ(SigProc_MaxValue16(a, 4), 9);
    EXPECT_EQ(SigProc_MinValue16(a, 4), -9);
    int16_t tail[2];
    // The copied pair is a[1] and a[2]: it ends on index 2, that element included.
    SigProc_CopyEnding(a, 2, 2, tail);
    EXPECT_EQ(tail[0], -9);
    EXPECT_EQ(tail[1], 9);
    int16_t shifted[4];
    // A negative shift goes left: -9 * 4 is -36.
    SigProc_Shift16(shifted, a, 4, -2);
    EXPECT_EQ(shifted[1], -36);
    SigProc_Shift16(shifted, a, 4, 1);
    EXPECT_EQ(shifted[1], -5);  // arithmetic shift rounds toward minus infinity
}

TEST(SigProc, DownsampleRefusesShortInputWithoutWriting) {
    std::vector<int16_t> in(42, 1000);  // two values of history, then 40
    // The taps add up to 4096, 1.0 in Q12, so a constant input of 1000 comes out as exactly 1000.
    // Three taps also reach two samples back, hence the history in front of the input pointer.
    const int16_t filter[] = {1024, 2048, 1024};
    std::vector<int16_t> out(10, 77);
    // factor 4, 10 outputs, delay 3 need 4 * 9 + 3 + 1 = 40 samples.
    EXPECT_EQ(SigProc_Downsample(in.data() + 2, 39, out.data(), 10, filter, 3, 4, 3), -1);
    // The 77s show that the length is checked before the first output is written.
    for (int16_t v : out) EXPECT_EQ(v, 77);
    EXPECT_EQ(SigProc_Downsample(in.data() + 2, 40, out.data(), 10, filter, 3, 4, 3), 0);
    EXPECT_EQ(out[0], 1000);
}

TEST(SigProc, LevinsonDurbinOfASinusoidSucceedsAndOfAnIndefiniteSequenceFails) {
    // Autocorrelation of a sinusoid at w: R[k] = cos(k w) (scaled); order 2
    // is the last order it stays positive definite for (barely): its
    // predictor is 1 - 2cos(w) z^-1 + z^-2, reflection 2 at the edge, so use
    // a sinusoid in a little noise.
    const double w = 2 * M_PI * 0.05;
    int32_t r[3];
    // Adding 1 % to R[0] alone acts as white noise and keeps the sequence clearly positive
    // definite.
    for (int k = 0; k < 3; ++k) r[k] = static_cast<int32_t>(1e8 * std::cos(k * w) + (k == 0 ? 1e6 : 0));
    int16_t A[3], K[2];
    EXPECT_EQ(SigProc_LevinsonDurbin(r, A, K, 2), 1);
    EXPECT_EQ(A[0], 4096);
    // The normal equations of order 2, solved directly.
    const double r0 = r[0], r1 = r[1], r2 = r[2], det = r0 * r0 - r1 * r1;
    // A holds 1 followed by the negated predictor coefficients. With these values A[1] comes to
    // about -6773 and A[2] to about 3097, both in Q12.
    EXPECT_NEAR(A[1], -4096 * (r1 * r0 - r1 * r2) / det, 2);
    EXPECT_NEAR(A[2], -4096 * (r0 * r2 - r1 * r1) / det, 2);
    EXPECT_GT(A[2], 3000);  // the predictor's zeros sit near the unit circle

    // The first reflection would have magnitude 1.5. Anything above 1 means no stable predictor,
    // so the recursion reports 0; so does the all-zero sequence below, which has no energy to
    // divide by.
    const int32_t indefinite[] = {1000, 1500, 200};  // |R1| > R0
    EXPECT_EQ(SigProc_LevinsonDurbin(indefinite, A, K, 2), 0);
    const int32_t zero[] = {0, 0, 0};
    EXPECT_EQ(SigProc_LevinsonDurbin(zero, A, K, 2), 0);
}

// Random stable all-pole processes; the oracle is scipy's Toeplitz solver on
// the same integer autocorrelation.
TEST(SigProc, LevinsonDurbinAndStepUpAgreeWithScipy) {
    // The fixed seed makes a failing case come back on the next run.
    std::mt19937 rng(130);
    std::ostringstream in;
    struct Case {
        std::vector<int32_t> r;
        int order;
    };
    std::vector<Case> cases;
    for (int c = 0; c < 60; ++c) {
        const int order = 2 + static_cast<int>(rng() % 11);  // 2..12
        // Reflection coefficients within 0.9 give a stable model.
        std::uniform_real_distribution<double> u(-0.9, 0.9);
        std::vector<double> poly = {1.0};
        for (int i = 0; i < order; ++i) {
            const double k = u(rng);
            std::vector<double> next(poly.size() + 1, 0.0);
            for (size_t j = 0; j < poly.size(); ++j) next[j] += poly[j];
            // Together with the line above this raises the order by one, adding k times the
            // reversed polynomial. From {1, 0.5} with k = 0.2 it gives {1, 0.6, 0.2}. The
            // reflections stay below 1 in magnitude, so the finished filter is stable.
            for (size_t j = 0; j < poly.size(); ++j) next[poly.size() - j] += k * poly[j];
            poly = next;
        }
        std::normal_distribution<double> g(0, 300);
        std::vector<double> y(2000, 0.0);
        for (size_t n = 0; n < y.size(); ++n) {
            double v = g(rng);
            // Runs noise through 1 / poly: each output is the new noise value minus the weighted
            // earlier outputs. Outputs before the start count as zero, which the test on n - j
            // takes care of.
            for (int j = 1; j <= order && static_cast<int>(n) - j >= 0; ++j) v -= poly[j] * y[n - j];
            y[n] = v;
        }
        // Starting at 1 keeps the scaling below from dividing by zero, and the signal then peaks
        // at no more than 20000, inside the 16-bit range.
        double peak = 1;
        for (double v : y) peak = std::max(peak, std::fabs(v));
        std::vector<int16_t> x(y.size());
        for (size_t n = 0; n < y.size(); ++n) x[n] = static_cast<int16_t>(std::lround(y[n] * 20000 / peak));
        Case cs{std::vector<int32_t>(order + 1), order};
        int shift = 0;
        // The shift is not used afterwards: scaling all lags by one factor changes neither the
        // predictor nor the reflections.
        SigProc_AutoCorrelation(x.data(), static_cast<int>(x.size()), order, cs.r.data(), &shift);
        in << order;
        for (int32_t v : cs.r) in << " " << v;
        in << "\n";
        cases.push_back(cs);
    }
    // The script solves the normal equations and negates the solution to match the sign of A. The
    // last coefficient at each order is that order's reflection, so stepping down from p to 1
    // finds them in reverse. It prints the predictor without its leading 1 in Q12, a bar, then the
    // reflections in Q15.
    const std::string out = RunOracle(R"(
import sys
import numpy as np
from scipy.linalg import solve_toeplitz
for line in sys.stdin:
    v = list(map(int, line.split()))
    p, r = v[0], np.array(v[1:], dtype=float)
    c = solve_toeplitz(r[:p], r[1:p + 1])
    a = [-x for x in c]
    # reflection coefficients by the step-down recursion
    k = []
    cur = list(a)
    for i in range(p, 0, -1):
        ki = cur[i - 1]
        k.append(ki)
        if i > 1:
            cur = [(cur[j] - ki * cur[i - 2 - j]) / (1 - ki * ki) for j in range(i - 1)]
    k.reverse()
    print(" ".join(str(round(x * 4096)) for x in a), "|", " ".join(str(round(x * 32768)) for x in k))
)",
                                      in.str());
    std::istringstream lines(out);
    for (const Case& c : cases) {
        std::string line;
        ASSERT_TRUE(static_cast<bool>(std::getline(lines, line)));
        std::istringstream f(line);
        std::vector<int> expectA(c.order), expectK(c.order);
        for (int& v : expectA) f >> v;
        std::string bar;
        f >> bar;
        for (int& v : expectK) f >> v;
        // Sized for the largest order, 12, plus the leading 1 in A.
        int16_t A[13], K[12];
        ASSERT_EQ(SigProc_LevinsonDurbin(c.r.data(), A, K, c.order), 1) << line;
        EXPECT_EQ(A[0], 4096);
        for (int j = 0; j < c.order; ++j) {
            EXPECT_NEAR(A[j + 1], expectA[j], 3) << "order " << c.order << " coefficient " << j + 1;
            EXPECT_NEAR(K[j], expectK[j], 8) << "order " << c.order << " reflection " << j;
        }
        // The step-up recursion rebuilds the predictor from the reflections.
        int16_t fromK[13];
        SigProc_ReflectionToLpc(K, c.order, fromK);
        EXPECT_EQ(fromK[0], 4096);
        // Each order of the recursion adds rounding of its own, so the tolerance grows with it,
        // from 3 at order 2 to 8 at order 12.
        for (int j = 1; j <= c.order; ++j) EXPECT_NEAR(fromK[j], A[j], 2 + c.order / 2) << "step-up " << j;
    }
}

TEST(SigProc, SqrtWithinOneOfIsqrt) {
    std::mt19937 rng(7);
    std::vector<int32_t> values = {1, 2, 3, 4, 15, 16, 17, 65535, 65536, INT32_MAX, INT32_MAX - 1, 1 << 30};
    // Shifting by 1 to 31 bits keeps the values non-negative and spreads them over small and large
    // magnitudes alike, where plain random words would nearly all be large.
    for (int i = 0; i < 2000; ++i) values.push_back(static_cast<int32_t>(rng() >> (1 + rng() % 31)));
    std::ostringstream in;
    for (int32_t v : values) in << v << "\n";
    const std::string out = RunOracle("import sys, math\nfor l in sys.stdin: print(math.isqrt(int(l)))\n", in.str());
    std::istringstream expect(out);
    for (int32_t v : values) {
        int64_t root = 0;
        ASSERT_TRUE(static_cast<bool>(expect >> root));
        // The function may round up where isqrt rounds down: for INT32_MAX it gives 46341 against
        // 46340.
        EXPECT_LE(std::llabs(SigProc_Sqrt(v) - root), 1) << v;
    }
}

// Filters and decimation against scipy.signal.lfilter on random signals.
TEST(SigProc, FiltersAndDecimationAgreeWithLfilter) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> sample(-12000, 12000);
    constexpr int kCount = 400;
    struct Case {
        std::string kind;
        std::vector<int16_t> coeffs;
        std::vector<int16_t> x;  // with taps - 1 values of history for MA and decimation
        int factor = 1, delay = 0, outputs = 0;
    };
    std::vector<Case> cases;
    for (int c = 0; c < 12; ++c) {
        Case ma{"ma", {}, {}};
        const int taps = 3 + c % 5;
        // Coefficients stay within 2000 and inputs within 3000, so even with 7 taps the output
        // cannot pass 7 * 2000 * 3000 / 4096, about 10254, and saturation stays out of the
        // comparison.
        for (int k = 0; k < taps; ++k) ma.coeffs.push_back(static_cast<int16_t>(sample(rng) / 6));
        for (int i = 0; i < kCount + taps - 1; ++i) ma.x.push_back(static_cast<int16_t>(sample(rng) / 4));
        ma.outputs = kCount;
        cases.push_back(ma);

        Case ds = ma;
        ds.kind = "ds";
        ds.factor = 2 + c % 5;
        ds.delay = c % 3;
        // The largest count whose last input sample still lies inside the 400. With factor 3 and
        // delay 1 that is 398 / 3 + 1 = 133, and the last sample read is 1 + 3 * 132 = 397.
        ds.outputs = (kCount - 1 - ds.delay) / ds.factor + 1;
        cases.push_back(ds);

        // Resonant all-pole filter: poles at radius 0.97 and 0.9.
        Case ar{"ar", {}, {}};
        const double w1 = 0.1 + 0.2 * c, w2 = 1.3 + 0.1 * c;
        const double p1 = -2 * 0.97 * std::cos(w1), p2 = 0.97 * 0.97;
        const double q1 = -2 * 0.9 * std::cos(w2), q2 = 0.81;
        // The product of the two second-order sections. None of its coefficients can pass about
        // 5.3, so they fit in 16 bits as Q12, whose limit is just under 8.
        const double a[5] = {1, p1 + q1, p2 + q2 + p1 * q1, p1 * q2 + p2 * q1, p2 * q2};
        for (double v : a) ar.coeffs.push_back(static_cast<int16_t>(std::lround(v * 4096)));
        // The input stays within 30 because poles this close to the unit circle amplify it many
        // times over.
        for (int i = 0; i < kCount; ++i) ar.x.push_back(static_cast<int16_t>(sample(rng) / 400));
        ar.outputs = kCount;
        cases.push_back(ar);
    }
    std::ostringstream in;
    for (const Case& c : cases) {
        in << c.kind << " " << c.factor << " " << c.delay << " " << c.outputs << " " << c.coeffs.size();
        for (int16_t v : c.coeffs) in << " " << v;
        in << " " << c.x.size();
        for (int16_t v : c.x) in << " " << v;
        in << "\n";
    }
    // Each line holds the five header numbers, the coefficients, the signal length and the signal.
    // Passing c[0] as numerator makes the all-pole case 1 / A. The other kinds drop the first nc -
    // 1 outputs, which belong to the history, so output 0 lines up with the pointer given to the
    // C++ filter; decimation then starts at the delay and steps by the factor.
    const std::string out = RunOracle(R"(
import sys
import numpy as np
from scipy.signal import lfilter
for line in sys.stdin:
    f = line.split()
    kind, factor, delay, outputs, nc = f[0], int(f[1]), int(f[2]), int(f[3]), int(f[4])
    c = np.array(list(map(int, f[5:5 + nc])), dtype=float) / 4096
    x = np.array(list(map(int, f[6 + nc:])), dtype=float)
    if kind == "ar":
        y = lfilter([c[0]], c, x)
    else:
        y = lfilter(c, [1.0], x)[nc - 1:]
        if kind == "ds":
            y = y[delay::factor][:outputs]
    y = np.clip(np.round(y), -32768, 32767)
    print(" ".join(str(int(v)) for v in y))
)",
                                      in.str());
    std::istringstream lines(out);
    for (const Case& c : cases) {
        std::string line;
        ASSERT_TRUE(static_cast<bool>(std::getline(lines, line)));
        std::istringstream f(line);
        std::vector<int> expect(c.outputs);
        for (int& v : expect) f >> v;
        const int taps = static_cast<int>(c.coeffs.size());
        std::vector<int16_t> got(c.outputs);
        if (c.kind == "ma") {
            // The filter reads taps - 1 samples before its input pointer, so the pointer skips
            // that much history.
            SigProc_FilterMa(c.x.data() + taps - 1, got.data(), c.coeffs.data(), taps, c.outputs);
        } else if (c.kind == "ds") {
            ASSERT_EQ(SigProc_Downsample(c.x.data() + taps - 1, kCount, got.data(), c.outputs, c.coeffs.data(), taps,
                                         c.factor, c.delay),
                      0);
        } else {
            // The precise all-pole filter stays within 1 of the exact one; the
            // plain one feeds its rounding back through the resonance.
            std::vector<int16_t> plain(kCount + taps - 1, 0);
            SigProc_FilterAr(c.x.data(), plain.data() + taps - 1, c.coeffs.data(), taps, kCount);
            int16_t sh[kFilterArPreciseState] = {}, sl[kFilterArPreciseState] = {};
            std::vector<int16_t> low(kCount);
            // In two pieces, so that the state carries over.
            SigProc_FilterArPrecise(c.coeffs.data(), taps, c.x.data(), 150, sh, sl, got.data(), low.data());
            SigProc_FilterArPrecise(c.coeffs.data(), taps, c.x.data() + 150, kCount - 150, sh, sl, got.data() + 150,
                                    low.data() + 150);
            int worstPlain = 0;
            for (int i = 0; i < kCount; ++i) worstPlain = std::max(worstPlain, std::abs(plain[taps - 1 + i] - expect[i]));
            EXPECT_LE(worstPlain, 64) << "plain all-pole filter drifted far";
        }
        for (int i = 0; i < c.outputs; ++i) ASSERT_NEAR(got[i], expect[i], 1) << c.kind << " sample " << i;
    }
}

TEST(SigProc, EnergyAndCorrelationUseTheAutomaticShift) {
    std::mt19937 rng(5);
    std::vector<int16_t> x(480);
    for (auto& v : x) v = static_cast<int16_t>(static_cast<int>(rng() % 65536) - 32768);
    int shift = -1;
    const int32_t e = SigProc_Energy(x.data(), 480, &shift);
    // 480 values need 9 bits; a full-scale square has norm 0 or 1.
    EXPECT_GE(shift, 8);
    EXPECT_LE(shift, 9);
    int64_t exact = 0;
    // Each product is shifted before it is added, so the model must do the same; shifting the
    // finished sum would keep fractions that the function drops. With 480 samples the shifted sum
    // fits in 32 bits.
    for (int16_t v : x) exact += (static_cast<int32_t>(v) * v) >> shift;
    EXPECT_EQ(e, exact);
    int32_t r[5];
    int s2 = -1;
    // The return value is the number of lags, order + 1, and lag 0 is the energy with the same
    // shift.
    EXPECT_EQ(SigProc_AutoCorrelation(x.data(), 480, 4, r, &s2), 5);
    EXPECT_EQ(s2, shift);
    EXPECT_EQ(r[0], e);
    std::vector<int16_t> silent(100, 0);
    SigProc_AutoCorrelation(silent.data(), 100, 4, r, &s2);
    // The norm of 0 is 0, the same as for full scale, so silence must not be mistaken for a signal
    // that needs scaling down.
    EXPECT_EQ(s2, 0);

    int32_t cc[3];
    const int16_t p[] = {1, 2, 3, 4, 5, 6};
    // The step of -1 moves the second sequence back one sample per lag: lag 0 starts at the 4, lag
    // 2 at the 2.
    SigProc_CrossCorrelation(cc, p, p + 3, 3, 3, 0, -1);
    EXPECT_EQ(cc[0], 1 * 4 + 2 * 5 + 3 * 6);
    EXPECT_EQ(cc[2], 1 * 2 + 2 * 3 + 3 * 4);
}

TEST(SigProc, HanningHalfFollowsTheWindowAtEveryLength) {
    int16_t w[1024];
    SigProc_HanningHalf(w, 256);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(w[i], kHanningHalf256[i]);
    EXPECT_EQ(w[255], 16384);
    for (int n : {32, 64, 80, 128, 160, 240, 480, 1024}) {
        SigProc_HanningHalf(w, n);
        for (int i = 0; i < n; ++i) {
            // Index i stands for the angle of i + 1, so the window never starts at zero and its
            // last value is exactly 16384.
            const double exact = 16384 * std::pow(std::sin(M_PI * (i + 1) / (2.0 * n)), 2);
            // The table has 256 steps: a step of the table is the tolerance.
            EXPECT_NEAR(w[i], exact, 16384 * M_PI / 256 + 1) << n << " " << i;
            if (i > 0) {
                // At 480 and 1024 there are more samples than table steps, so neighbours may be
                // equal but must not fall.
                EXPECT_GE(w[i], w[i - 1]);
            }
        }
    }
}

TEST(SigProc, RandomSequencesFollowTheCongruentialRule) {
    uint32_t seed = 777, model = 777;
    for (int i = 0; i < 1000; ++i) {
        // The sequence is seed * 69069 + 1 modulo 2^31, computed here in 64 bits. The first value
        // after 777 is 53666614. The return value is also the next seed.
        model = static_cast<uint32_t>((static_cast<uint64_t>(model) * 69069 + 1) % 2147483648u);
        ASSERT_EQ(SigProc_Random(&seed), model);
    }
    uint32_t s1 = 12345, s2 = 12345;
    int16_t v[4];
    SigProc_RandomVector(v, 4, &s1);
    // A 31-bit value shifted by 16 leaves 15 bits, so the vector holds only values from 0 to
    // 32767.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(v[i], static_cast<int16_t>(SigProc_Random(&s2) >> 16));
    uint32_t g = 1;
    const uint32_t next = (69069u + 1u) & 0x7FFFFFFFu;
    // The top 8 of the 31 bits choose one of 256 entries. Here the next state is 69070, far below
    // 1 << 23, so entry 0 is read.
    EXPECT_EQ(SigProc_RandomGauss(&g), kGaussExcitation256[next >> 23]);
    EXPECT_EQ(kGaussExcitation256[0], 9178);
    EXPECT_EQ(SigProc_MinValue16(kGaussExcitation256, 256), -22760);
    EXPECT_EQ(SigProc_MaxValue16(kGaussExcitation256, 256), 23319);
}

}  // namespace
}  // namespace simpleWren
