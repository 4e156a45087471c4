// The integer primitives against a Python model of their formulas
// (tests/audio/silk/silk_fix_oracle.py), case by case over edge values and
// random ones: leading zeros, square root, reciprocal and division in every
// Q, log/linear, energy from either alignment, bandwidth expansion, the
// stability test in its three coefficient formats, NLSF stabilisation and
// conversion, the biquad, LPC analysis and synthesis filters, and the sorts.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "audio/silk/silk_fix.h"
#include "audio/silk/silk_nlsf.h"
#include "audio/silk/silk_tables.h"
#include "silk_oracle_support.h"

namespace {

template <typename T>
std::string Joined(const T* values, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) text += ' ' + std::to_string(static_cast<int64_t>(values[i]));
    return text;
}

template <typename T>
std::string Joined(const std::vector<T>& values) {
    return Joined(values.data(), values.size());
}

struct Case {
    std::string input;     // the oracle's line
    std::string expected;  // our answers, as words
};

Case Scalar(int32_t x, int32_t b, int q) {
    int32_t lz = 0, frac = 0;
    SilkFix_ClzFrac(x, &lz, &frac);
    std::vector<int64_t> r = {SilkFix_Clz16(static_cast<int16_t>(x)),
                              SilkFix_Clz32(x),
                              lz,
                              frac,
                              SilkFix_SqrtApprox(x),
                              SilkFix_Log2Lin(((x % 4096) + 4096) % 4096 - 64),
                              x > 0 ? SilkFix_Lin2Log(x) : 0,
                              b != 0 ? SilkFix_Inverse32VarQ(b, q) : 0,
                              b != 0 ? SilkFix_Div32VarQ(x, b, q) : 0};
    return {"scalar | " + std::to_string(x) + ' ' + std::to_string(b) + ' ' + std::to_string(q), Joined(r)};
}

TEST(SilkFixModel, PrimitivesMatchTheFormulaModel) {
    std::mt19937 rng(99);
    std::vector<Case> cases;
    std::ostringstream cosLine;
    cosLine << "cos |" << Joined(kSilkCosineQ12, 129);
    // Scalars: edges, powers of two and their neighbours, random values of
    // every magnitude, and the Q formats the codec uses (and some beyond).
    std::vector<int32_t> xs = {1,     2,       3,         127, 128, 255,       256,           65535,  65536,
                               65537, 1 << 24, INT32_MAX, -1,  -2,  INT32_MIN, INT32_MIN + 1, -65536, 0};
    for (int k = 0; k < 31; ++k) {
        xs.push_back(int32_t{1} << k);
        xs.push_back((int32_t{1} << k) + 1);
        xs.push_back(-(int32_t{1} << k) - 1);
    }
    for (int i = 0; i < 400; ++i) xs.push_back(static_cast<int32_t>(rng()) >> (rng() % 31));
    const int qs[] = {0, 14, 16, 24, 29, 30, 32, 46, 60};
    for (size_t i = 0; i < xs.size(); ++i) {
        const int32_t b = xs[(i * 7 + 3) % xs.size()];
        cases.push_back(Scalar(xs[i], b, qs[i % std::size(qs)]));
    }
    // Energy of vectors of every length parity, from both alignments, loud
    // enough for the running down-shift to start at different places.
    for (int i = 0; i < 80; ++i) {
        std::vector<int16_t> x(1 + rng() % 300);
        const int amplitude = i % 4 == 0 ? 32768 : 1 << (rng() % 16);
        for (auto& v : x) v = static_cast<int16_t>(static_cast<int32_t>(rng() % (2 * amplitude)) - amplitude);
        // The same samples from a 4-byte boundary and from the odd address after one.
        alignas(4) int16_t aligned[302];
        alignas(4) int16_t shifted[302];
        std::copy(x.begin(), x.end(), aligned);
        std::copy(x.begin(), x.end(), shifted + 1);
        std::vector<int64_t> r(4);
        int32_t e = 0, sh = 0;
        SilkFix_SumSqrShift(&e, &sh, aligned, static_cast<int>(x.size()));
        r[0] = e;
        r[1] = sh;
        SilkFix_SumSqrShift(&e, &sh, shifted + 1, static_cast<int>(x.size()));
        r[2] = e;
        r[3] = sh;
        cases.push_back({"energy |" + Joined(x), Joined(r)});
    }
    // Bandwidth expansion: 16-bit and 32-bit coefficients, chirps from the
    // decoder's and the stabiliser's series and random ones.
    for (int i = 0; i < 60; ++i) {
        const int order = i % 2 ? 16 : 10;
        const int32_t chirp =
            i < 10 ? 65536 - (i + 10) * i : (i < 20 ? 63570 + i : 40000 + static_cast<int32_t>(rng() % 25536));
        std::vector<int16_t> a(static_cast<size_t>(order));
        std::vector<int32_t> a32(static_cast<size_t>(order));
        for (auto& v : a) v = static_cast<int16_t>(rng());
        for (auto& v : a32) v = static_cast<int32_t>(rng()) >> (rng() % 12);
        std::vector<int16_t> ours16 = a;
        std::vector<int32_t> ours32 = a32;
        SilkFix_BwExpander(ours16.data(), order, chirp);
        SilkFix_BwExpander32(ours32.data(), order, chirp);
        cases.push_back(
            {"bw | " + std::to_string(chirp) + " |" + Joined(a) + " |" + Joined(a32), Joined(ours16) + Joined(ours32)});
    }
    // The stability test: filters from mild to far past stable, orders 2..16,
    // each in Q12, Q16 and Q24.
    for (int i = 0; i < 120; ++i) {
        const int order = 2 + static_cast<int>(rng() % 15);
        const int spread = 200 << (rng() % 6);
        std::vector<int16_t> a12(static_cast<size_t>(order));
        std::vector<int32_t> a16(static_cast<size_t>(order)), a24(static_cast<size_t>(order));
        for (int k = 0; k < order; ++k) {
            a12[static_cast<size_t>(k)] = static_cast<int16_t>(static_cast<int32_t>(rng() % (2 * spread)) - spread);
            a16[static_cast<size_t>(k)] = static_cast<int32_t>(rng() % (32 * spread)) - 16 * spread;
            a24[static_cast<size_t>(k)] = (static_cast<int32_t>(rng() % (2 * spread)) - spread) << 12;
        }
        std::vector<int64_t> r(6);
        int32_t inv = 0;
        r[0] = SilkFix_LpcInversePredGain(&inv, a12.data(), order);
        r[1] = r[0] ? 0 : inv;
        inv = 0;
        r[2] = SilkFix_LpcInversePredGainQ16(&inv, a16.data(), order);
        r[3] = r[2] ? 0 : inv;
        inv = 0;
        r[4] = SilkFix_LpcInversePredGainQ24(&inv, a24.data(), order);
        r[5] = r[4] ? 0 : inv;
        cases.push_back({"stability |" + Joined(a12) + " |" + Joined(a16) + " |" + Joined(a24), Joined(r)});
    }
    // NLSFs: the codebooks' spacings with vectors crowded, crossed, all zero
    // or spread; stabilised, converted, and converted stably.
    const SilkNlsfCodebook* books[] = {&kSilkNlsfCodebookOrder16Voiced, &kSilkNlsfCodebookOrder16Unvoiced,
                                       &kSilkNlsfCodebookOrder10Voiced, &kSilkNlsfCodebookOrder10Unvoiced};
    for (int i = 0; i < 120; ++i) {
        const SilkNlsfCodebook& cb = *books[i % 4];
        const int order = cb.order;
        std::vector<int32_t> nlsf(static_cast<size_t>(order));
        for (int k = 0; k < order; ++k) {
            switch (i % 5) {
                case 0: nlsf[static_cast<size_t>(k)] = 0; break;
                case 1: nlsf[static_cast<size_t>(k)] = 2000 + 40 * k; break;                        // crowded
                case 2: nlsf[static_cast<size_t>(k)] = static_cast<int32_t>(rng() % 32768); break;  // crossed
                case 3: nlsf[static_cast<size_t>(k)] = (k + 1) * 32768 / (order + 1); break;
                default: nlsf[static_cast<size_t>(k)] = 31000 + static_cast<int32_t>(rng() % 1800); break;
            }
        }
        std::vector<int32_t> stable = nlsf;
        SilkNlsf_Stabilize(stable.data(), cb.minSpacing, order);
        std::vector<int16_t> lpc(static_cast<size_t>(order)), lpcStable(static_cast<size_t>(order));
        SilkNlsf_ToLpc(lpc.data(), stable.data(), order);
        SilkNlsf_ToLpcStable(lpcStable.data(), stable.data(), order);
        cases.push_back({"nlsf |" + Joined(nlsf) + " |" + Joined(cb.minSpacing, static_cast<size_t>(order + 1)),
                         Joined(stable) + Joined(lpc) + Joined(lpcStable)});
    }
    // Filters: the biquad from a given state, LPC analysis with a 32-bit and
    // a 16-bit state, LPC synthesis with a gain and a state, on loud input
    // that saturates.
    for (int i = 0; i < 40; ++i) {
        const int order = i % 2 ? 16 : 10;
        std::vector<int16_t> x(40 + rng() % 200), b(static_cast<size_t>(order));
        for (auto& v : x)
            v = static_cast<int16_t>(rng() % 4 == 0 ? (rng() % 2 ? 32767 : -32768)
                                                    : static_cast<int16_t>(rng()) >> (rng() % 8));
        for (auto& v : b) v = static_cast<int16_t>(static_cast<int16_t>(rng()) >> (2 + rng() % 4));
        std::vector<int32_t> params = {static_cast<int32_t>(rng()) >> 8, static_cast<int32_t>(rng()) >> 8,
                                       -16000 - static_cast<int32_t>(rng() % 300),
                                       7700 + static_cast<int32_t>(rng() % 400), (1 << 26) >> (rng() % 4)};
        std::vector<int32_t> synthState(static_cast<size_t>(order));
        for (auto& v : synthState) v = static_cast<int32_t>(rng()) >> 6;
        std::vector<int16_t> out(x.size());
        std::vector<int64_t> r;
        int32_t hpState[2] = {params[0], params[1]};
        const int32_t num[3] = {8000, -16000, 8000};
        const int32_t den[2] = {params[2], params[3]};
        SilkFix_Biquad(x.data(), num, den, hpState, out.data(), static_cast<int>(x.size()));
        r.insert(r.end(), out.begin(), out.end());
        r.push_back(hpState[0]);
        r.push_back(hpState[1]);
        std::vector<int32_t> s32(static_cast<size_t>(order), 0);
        SilkFix_LpcAnalysis(x.data(), b.data(), s32.data(), out.data(), static_cast<int>(x.size()), order);
        r.insert(r.end(), out.begin(), out.end());
        std::vector<int16_t> s16(static_cast<size_t>(order), 0);
        SilkFix_LpcAnalysis16(x.data(), b.data(), s16.data(), out.data(), static_cast<int>(x.size()), order);
        r.insert(r.end(), out.begin(), out.end());
        std::vector<int32_t> synth = synthState;
        if (order == 16) {
            SilkFix_LpcSynthesisOrder16(x.data(), b.data(), params[4], synth.data(), out.data(),
                                        static_cast<int>(x.size()));
        } else {
            SilkFix_LpcSynthesis(x.data(), b.data(), params[4], synth.data(), out.data(), static_cast<int>(x.size()),
                                 order);
        }
        r.insert(r.end(), out.begin(), out.end());
        r.insert(r.end(), synth.begin(), synth.end());
        cases.push_back({"filters |" + Joined(x) + " |" + Joined(b) + " |" + Joined(params) + " |" + Joined(synthState),
                         Joined(r)});
    }
    // Sorting: the K smallest (or largest) with their positions, and a whole
    // sort, over values with many ties.
    for (int i = 0; i < 40; ++i) {
        const int length = 1 + static_cast<int>(rng() % 40);
        const int k = 1 + static_cast<int>(rng() % static_cast<uint32_t>(length));
        std::vector<int32_t> a32(static_cast<size_t>(length));
        std::vector<int16_t> a16(static_cast<size_t>(length));
        const int range = i % 2 ? 5 : 1 << 20;
        for (auto& v : a32) v = static_cast<int32_t>(rng() % static_cast<uint32_t>(range)) - range / 2;
        for (auto& v : a16)
            v = static_cast<int16_t>(static_cast<int32_t>(rng() % static_cast<uint32_t>(std::min(range, 60000))) -
                                     std::min(range, 60000) / 2);
        std::vector<int32_t> inc = a32, all = a32, incIndex(static_cast<size_t>(length));
        std::vector<int16_t> dec = a16;
        std::vector<int32_t> decIndex(static_cast<size_t>(length));
        SilkFix_InsertionSortIncreasing(inc.data(), incIndex.data(), length, k);
        SilkFix_InsertionSortDecreasing16(dec.data(), decIndex.data(), length, k);
        SilkFix_InsertionSortIncreasingAll(all.data(), length);
        const auto first = [k](auto v) {
            v.resize(static_cast<size_t>(k));
            return v;
        };
        cases.push_back({"sort |" + Joined(a32) + " |" + Joined(a16) + " | " + std::to_string(k),
                         Joined(first(inc)) + Joined(first(incIndex)) + Joined(first(dec)) + Joined(first(decIndex)) +
                             Joined(all)});
    }
    std::string input = cosLine.str() + '\n';
    for (const Case& c : cases) input += c.input + '\n';
    const auto run = silk_test::RunOracle("silk_fix_oracle.py", input);
    ASSERT_EQ(run.status, 0) << run.error;
    ASSERT_EQ(run.lines.size(), cases.size());
    for (size_t k = 0; k < cases.size(); ++k) {
        EXPECT_EQ(silk_test::Words(cases[k].expected), run.lines[k]) << cases[k].input.substr(0, 200);
    }
}

}  // namespace
