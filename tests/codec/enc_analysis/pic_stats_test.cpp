// Picture statistics: every mode against a Python oracle on random and
// extreme pictures with several bands on a real thread manager, partial
// macroblocks left out, the change threshold, the band split, the request
// mapping and the failure codes.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "codec/enc_analysis/pic_stats.h"
#include "codec/enc_analysis/pic_stats_forms.h"
#include "codec/util/cpu_flags.h"
#include "tests/support/hex.h"
#include "tests/support/python.h"

namespace {

using namespace ns_avc;

// Reading stops at the first token that is not a number, so damaged oracle output gives a shorter
// vector; the size check in the oracle test catches that before any value is indexed.
std::vector<long> Numbers(const std::string& s) {
    std::istringstream in(s);
    std::vector<long> v;
    long x;
    while (in >> x) v.push_back(x);
    return v;
}

// One current and one reference picture, both stored without padding, so the stride equals w. The
// generator is seeded by the caller and mt19937 gives the same sequence on every platform, so a
// failing picture can be rebuilt from its seed, size and kind.
struct Pictures {
    int w, h;
    std::vector<uint8_t> cur, ref;
    Pictures(int w_, int h_, uint32_t seed, int kind) : w(w_), h(h_), cur(size_t(w_ * h_)), ref(size_t(w_ * h_)) {
        std::mt19937 rng(seed);
        for (size_t i = 0; i < cur.size(); ++i) {
            switch (kind) {
                case 0:
                    cur[i] = uint8_t(rng());
                    ref[i] = uint8_t(rng());
                    break;
                case 1:
                    cur[i] = 255;
                    ref[i] = 0;
                    break;  // extreme differences
                case 2:
                    cur[i] = uint8_t(rng());
                    ref[i] = cur[i];
                    break;  // identical
                default:
                    // The current sample lies in 100..119 and the reference adds 0, 4 or 8, so the
                    // largest value is 127 and the cast never wraps. Differences stay small,
                    // unlike the noise of kind 0.
                    cur[i] = uint8_t(100 + rng() % 20);
                    ref[i] = uint8_t(cur[i] + (rng() % 3) * 4);
                    break;
            }
        }
    }
};

// Owns the thread manager and the statistics object made on it. The wrapper is declared first, so
// it is destroyed last and outlives the object that was given its address; swapping the two
// members would reverse that. Word 0, the default, selects the plain object.
struct Rig {
    ns_util::rvcCThreadMgrWrapper wrapper;
    std::unique_ptr<rvcCPicStats> ps;
    // Threads are acquired here, but bands are not set up: a test still calls Alloc, then
    // SetupThreads, then Compute. The band count passed in is a request, and band_count() can come
    // out lower for pictures with few macroblock rows.
    Rig(int bands, int w, int h, uint32_t word = 0) {
        wrapper.SetCoresForTest(8);
        wrapper.ThreadsForJob(bands, ns_util::rvcPackSize(16, 16), ns_util::rvcPackSize(uint32_t(w), uint32_t(h)));
        ns_util::rvcResult r = 0;
        wrapper.Acquire(wrapper.job_threads(), &r);
        ps.reset(rvcCPicStats::Create(word, &wrapper, &r));
        // EXPECT rather than ASSERT, because a fatal GoogleTest assertion returns from the
        // function and cannot be used in a constructor.
        EXPECT_EQ(r, 0);
    }
};

// The plain object (word 0) and the vector object with the SSE2 slots and,
// where the machine has AVX2, the AVX2 slots.
std::vector<uint32_t> Words() {
    // The SSE2 word goes in without asking the machine, since every x86-64 processor has SSE2.
    // AVX2 is checked first because its instructions fault on a processor without them.
    std::vector<uint32_t> w = {0, ns_util::cpuflag::present | ns_util::cpuflag::sse2};
    if (ns_util::rvc_detect_cpu_flags() & ns_util::cpuflag::avx2)
        w.push_back(ns_util::cpuflag::present | ns_util::cpuflag::sse2 | ns_util::cpuflag::avx2);
    return w;
}

// Switches on the three settings that together make the statistics of every request in these tests
// available, so the wanted word alone decides what Compute does.
rvcEncLayerConfig AllOn() {
    rvcEncLayerConfig c;
    c.ratectrl_mode = 1;
    c.aq_mode = 1;
    c.bgd_mode = 1;
    return c;
}

TEST(PicStats, EveryModeEqualsTheOracle) {
    // 72 x 80: four whole macroblocks and a partial column, five rows.
    const int W = 72, H = 80;
    std::vector<Pictures> pics;
    std::string req;
    // Indexed by kind, so each picture pair meets one noise level. Kind 0 gets level 0, where the
    // threshold is at its minimum of 6.
    const uint16_t levels[] = {0, 300, 2000, 60000};
    for (int kind = 0; kind < 4; ++kind) {
        pics.emplace_back(W, H, 40 + kind, kind);
        // One request line per pair: width, height, level, then both pictures in hex. The oracle
        // receives the raw level, not the threshold, so it has to derive the threshold by itself.
        req += std::to_string(W) + " " + std::to_string(H) + " " + std::to_string(levels[kind]) + " " +
               test_support::to_hex(pics.back().cur) + " " + test_support::to_hex(pics.back().ref) + "\n";
    }
    test_support::run_options o;
    o.input = req;
    auto out =
        test_support::run_python_file(test_support::source_path("tests/codec/enc_analysis/stats_oracle.py"), {}, o);
    ASSERT_EQ(out.status, 0);
    std::istringstream lines(out.out);
    const auto cfg = AllOn();
    // Whole macroblocks only: 72 / 16 gives 4 columns with 8 samples left over, and 80 / 16 gives
    // 5 rows, so 20 in all.
    const int mbs = 4 * 5;
    for (int kind = 0; kind < 4; ++kind) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        const auto want = Numbers(line);
        // Sixteen values per macroblock plus the total: 16 * 20 + 1 = 321. The order is four SADs,
        // then ssd, sum and sum_sq, four differences, four maxima, the changed count and the
        // picture total. Each statistic is stored for the whole picture before the next begins, so
        // ssd starts at index 80.
        ASSERT_EQ(want.size(), size_t(4 * mbs + 3 * mbs + 4 * mbs + 4 * mbs + mbs + 1));
        for (uint32_t word : Words())
            for (uint32_t wanted : {0x02u, 0x01u, 0x0Fu, 0x1Fu, 0x12u, 0x1Eu}) {
                SCOPED_TRACE("word " + std::to_string(word));
                // A new rig for every wanted word, so no array contents or total can carry over
                // from the previous mode.
                Rig rig(4, W, H, word);
                ASSERT_EQ(rig.ps->Alloc(rvcCPicStats::ArraysForStats(0x1F), W, H), 0);
                ASSERT_EQ(rig.ps->SetupThreads(), 0);
                EXPECT_EQ(rig.ps->band_count(), 2);  // five rows, four bands asked: rows 0-1 and 2-4
                rvcStatsPicture cur{pics[kind].cur.data(), W, 0}, ref{pics[kind].ref.data(), W, levels[kind]};
                ASSERT_EQ(rig.ps->Compute(&cur, &ref, &cfg, 0x1F, wanted), 0);
                // This mask is taken from the wanted word without the AND with AvailableStats, so
                // it relies on AllOn() offering the wanted bits.
                const uint32_t mode = rvcCPicStats::ArraysForStats(wanted);
                const rvcPicStatsData* d = rig.ps->record();
                size_t k = 0;
                // k moves on even when a statistic is off, which keeps the later ones aligned with
                // the oracle line. The calls below must therefore follow the order of that line. A
                // failed ASSERT leaves only the lambda, with k where it stopped, so the first
                // failure reported is the one to read.
                auto check = [&](bool on, auto* arr, int per, const char* name) {
                    for (int i = 0; i < per * mbs; ++i, ++k) {
                        if (on) {
                            ASSERT_EQ(long(arr[i]), want[k]) << name << " " << i << " kind " << kind;
                        }
                    }
                };
                check(mode & ps_bits::kSad8x8, d->sad8x8, 4, "sad8x8");
                check(mode & ps_bits::kSsd, d->ssd, 1, "ssd");
                check(mode & ps_bits::kSum, d->sum, 1, "sum");
                check(mode & ps_bits::kSumSq, d->sum_sq, 1, "sum_sq");
                check(mode & ps_bits::kDiff8x8, d->diff8x8, 4, "diff8x8");
                check(mode & ps_bits::kMaxDiff8x8, d->max_diff8x8, 4, "max_diff8x8");
                check(mode & ps_bits::kChanged, d->changed, 1, "changed");
                // After the seven checks k is 320, the index of the total. The total is a sum of
                // SADs, so a mode without the SAD array must report 0.
                EXPECT_EQ(rig.ps->total(), (mode & ps_bits::kSad8x8) ? want[k] : 0) << "mode " << mode;
            }
    }
}

// Checks selection only: slots are compared as function pointers and no kernel runs, so the AVX2
// word can be used on a machine without AVX2. The wrapper needs no threads for this, as Run gets a
// null job.
TEST(PicStats, CreateChoosesTheVectorSlots) {
    ns_util::rvcCThreadMgrWrapper wrapper;
    const uint32_t present = ns_util::cpuflag::present, sse2 = ns_util::cpuflag::sse2, avx2 = ns_util::cpuflag::avx2;
    const struct {
        uint32_t word;
        bool vector;
        const rvcPicStatsKernels* slots;
    } cases[] = {
        {0, false, nullptr},
        {sse2, false, nullptr},               // no family field
        {present, false, nullptr},            // no SSE2
        {0x3000000u | sse2, false, nullptr},  // family 3
        {present | sse2, true, &rvcPicStatsKernelsSse2()},
        {0x2000000u | sse2, true, &rvcPicStatsKernelsSse2()},
        {present | sse2 | avx2, true, &rvcPicStatsKernelsAvx2()},
    };
    for (const auto& c : cases) {
        // Starts at -1 so that the check for 0 fails if Create leaves the result unwritten.
        ns_util::rvcResult r = -1;
        std::unique_ptr<rvcCPicStats> ps(rvcCPicStats::Create(c.word, &wrapper, &r));
        ASSERT_NE(ps, nullptr);
        EXPECT_EQ(r, 0);
        auto* v = dynamic_cast<rvcCPicStatsASM*>(ps.get());
        EXPECT_EQ(v != nullptr, c.vector) << std::hex << c.word;
        // The plain object has no slots to compare, and its table entry holds a null pointer that
        // must not be followed. Its null-job code also differs from that of the vector object.
        if (v == nullptr) {
            EXPECT_EQ(ps->Run(nullptr), ps_error::kNullJob);
            continue;
        }
        EXPECT_EQ(v->Run(nullptr), ps_error::kNullJobAsm);
        EXPECT_EQ(v->SadStats, c.slots->SadStats);
        EXPECT_EQ(v->VarStats, c.slots->VarStats);
        EXPECT_EQ(v->SadVarStats, c.slots->SadVarStats);
        EXPECT_EQ(v->DiffStats, c.slots->DiffStats);
        EXPECT_EQ(v->DiffVarStats, c.slots->DiffVarStats);
        EXPECT_EQ(v->AllStats, c.slots->AllStats);
    }
    // Ties the first and last slot of each table to the named kernels; the loop above compares
    // against the tables themselves and would not notice a table filled with the wrong functions.
    EXPECT_EQ(rvcPicStatsKernelsSse2().SadStats, &rvcCPicStatsASM_kernel0_sse2);
    EXPECT_EQ(rvcPicStatsKernelsSse2().AllStats, &rvcCPicStatsASM_kernel5_sse2);
    EXPECT_EQ(rvcPicStatsKernelsAvx2().SadStats, &rvcCPicStatsASM_kernel0_avx2);
    EXPECT_EQ(rvcPicStatsKernelsAvx2().AllStats, &rvcCPicStatsASM_kernel5_avx2);
}

// The slot kernels of every set the machine runs on opposite flat pictures
// (all 255 against all 0, and the reverse), 1, 2, 3 and 5 macroblocks wide
// (the AVX2 slot 0 alone, a pair, a pair and one, two pairs and one) and two
// rows: every 8x8 SAD and difference sum +-16,320, every maximum 255, every
// sample changed at T = 255, sums and squares of 255 or 0, and the band total
// grown by 65,280 a macroblock.
TEST(PicStats, SlotKernelsOnOppositeFlatPictures) {
    const uint32_t word = ns_util::rvc_detect_cpu_flags();
    std::vector<std::pair<std::string, const rvcPicStatsKernels*>> sets;
    if (word & ns_util::cpuflag::sse2) sets.push_back({"sse2", &rvcPicStatsKernelsSse2()});
    if ((word & ns_util::cpuflag::sse2) && (word & ns_util::cpuflag::avx2))
        sets.push_back({"avx2", &rvcPicStatsKernelsAvx2()});
    // Without any set the loops below would do nothing and the test would pass untested.
    ASSERT_FALSE(sets.empty());
    constexpr int32_t kRows = 2;
    for (const auto& [name, k] : sets)
        for (const int32_t w : {1, 2, 3, 5})
            for (const bool curBright : {true, false}) {
                SCOPED_TRACE(name + " width " + std::to_string(w) + (curBright ? " 255 on 0" : " 0 on 255"));
                // Each row has one macroblock of padding, filled with the same samples as the
                // picture. A kernel that takes it in would add another 65,280 to the total.
                const int64_t stride = 16 * w + 16;
                std::vector<uint8_t> cur(size_t(stride) * 16 * kRows, curBright ? 255 : 0);
                std::vector<uint8_t> ref(cur.size(), curBright ? 0 : 255);
                const size_t mbs = size_t(w) * kRows;
                // Every output starts at 1, a value that is never expected, so an entry the kernel
                // skips shows up even where the right answer is 0.
                std::vector<uint16_t> sad(4 * mbs, 1), sum(mbs, 1), changed(mbs, 1);
                std::vector<uint32_t> sq(mbs, 1), ssd(mbs, 1);
                std::vector<int16_t> diff(4 * mbs, 1);
                std::vector<uint8_t> mx(4 * mbs, 1);
                // A start of 100 proves that the kernel adds to the total instead of overwriting
                // it.
                int32_t total = 100;
                k->AllStats(cur.data(), stride, ref.data(), stride, w, kRows, &total, sad.data(), sum.data(), sq.data(),
                            ssd.data(), diff.data(), mx.data(), changed.data(), 255);
                // A macroblock has 256 samples that differ by 255, which gives 65,280; five wide
                // and two rows make 652,800 on top of the 100.
                EXPECT_EQ(total, 100 + 65280 * int32_t(mbs));
                for (size_t m = 0; m < mbs; ++m) {
                    for (size_t b = 0; b < 4; ++b) {
                        EXPECT_EQ(sad[4 * m + b], 16320) << m;
                        EXPECT_EQ(diff[4 * m + b], curBright ? 16320 : -16320) << m;
                        EXPECT_EQ(mx[4 * m + b], 255) << m;
                    }
                    // Every difference equals the threshold of 255, so 256 changed samples show
                    // that the comparison includes equality.
                    EXPECT_EQ(changed[m], 256) << m;
                    // 255 * 255 * 256 = 16,646,400. The sum beside it, 65,280, still fits 16 bits,
                    // whose limit is 65,535.
                    EXPECT_EQ(ssd[m], 16646400u) << m;
                    EXPECT_EQ(sq[m], curBright ? 16646400u : 0u) << m;
                    EXPECT_EQ(sum[m], curBright ? 65280 : 0) << m;
                }
                // One spare macroblock of entries at the end. With an odd width, a store meant for
                // a pair of macroblocks would spill into it on the last row.
                std::vector<uint16_t> sad0(4 * mbs + 4, 1);
                total = 0;
                k->SadStats(cur.data(), stride, ref.data(), stride, w, kRows, &total, sad0.data());
                EXPECT_EQ(total, 65280 * int32_t(mbs));
                for (size_t i = 0; i < 4 * mbs; ++i) EXPECT_EQ(sad0[i], 16320) << i;
                EXPECT_EQ(sad0[4 * mbs], 1);  // nothing past the band
            }
}

TEST(PicStats, ChangeThreshold) {
    // The expected values fit 6 * level / 256 rounded down and held within 6..255: 1000 gives
    // 23.4, so 23; 10922 gives 255.98, so 255; 10923 gives 256.01 and is cut to 255.
    EXPECT_EQ(rvcCPicStats::ChangeThreshold(0), 6);
    EXPECT_EQ(rvcCPicStats::ChangeThreshold(255), 6);
    EXPECT_EQ(rvcCPicStats::ChangeThreshold(256), 6);
    EXPECT_EQ(rvcCPicStats::ChangeThreshold(10922), 255);
    EXPECT_EQ(rvcCPicStats::ChangeThreshold(10923), 255);
    EXPECT_EQ(rvcCPicStats::ChangeThreshold(65535), 255);
    EXPECT_EQ(rvcCPicStats::ChangeThreshold(1000), 23);
    // Exactly T changes every sample; T - 1 none.
    for (int delta : {23, 22}) {
        std::vector<uint8_t> cur(256, 100), ref(256, uint8_t(100 + delta));
        Rig rig(1, 16, 16);
        const auto cfg = AllOn();
        ASSERT_EQ(rig.ps->Alloc(0x7F, 16, 16), 0);
        ASSERT_EQ(rig.ps->SetupThreads(), 0);
        // The level that sets the threshold is the reference's. The current picture carries 0,
        // which would mean a threshold of 6 and make a difference of 22 count as changed.
        rvcStatsPicture c{cur.data(), 16, 0}, r{ref.data(), 16, 1000};
        ASSERT_EQ(rig.ps->Compute(&c, &r, &cfg, 0x1F, 0x10), 0);
        EXPECT_EQ(rig.ps->record()->changed[0], delta == 23 ? 256 : 0);
    }
}

TEST(PicStats, RequestsAndFailures) {
    rvcEncLayerConfig none;
    EXPECT_EQ(rvcCPicStats::AvailableStats(&none), 0u);
    rvcEncLayerConfig rc;
    rc.ratectrl_mode = 1;
    // The 0x0D here is an array mask, while the 0x0D in the next line selects request bits. The
    // next two lines split the same request into 12 and 1, which add up to this 13.
    EXPECT_EQ(rvcCPicStats::ArraysForStats(rvcCPicStats::AvailableStats(&rc)), 0x0Du);
    EXPECT_EQ(rvcCPicStats::ArraysForStats(rvcCPicStats::AvailableStats(&rc) & 0x0D), 12u);
    EXPECT_EQ(rvcCPicStats::ArraysForStats(rvcCPicStats::AvailableStats(&rc) & 0x12), 1u);
    rvcEncLayerConfig wp;
    wp.wp.wp_detect = 1;
    EXPECT_EQ(rvcCPicStats::AvailableStats(&wp), 0x02u);
    rvcEncLayerConfig aqbg;
    aqbg.aq_mode = 1;
    aqbg.bgd_mode = 1;
    // 127 is all seven arrays. 113 is 1 + 16 + 32 + 64, the SADs plus three more, without the
    // arrays of bits 2, 4 and 8.
    EXPECT_EQ(rvcCPicStats::ArraysForStats(rvcCPicStats::AvailableStats(&aqbg) & 0x1E), 127u);
    EXPECT_EQ(rvcCPicStats::ArraysForStats(rvcCPicStats::AvailableStats(&aqbg) & 0x12), 113u);

    // The flat pictures differ by 2 in every sample, so a total of 0 below means nothing was
    // computed, not that the pictures were equal.
    std::vector<uint8_t> a(32 * 32, 9), b(32 * 32, 7);
    rvcStatsPicture c{a.data(), 32, 0}, r{b.data(), 32, 0};
    {
        // Nothing available: mode 0, total 0.
        Rig rig(1, 32, 32);
        ASSERT_EQ(rig.ps->Alloc(rvcCPicStats::ArraysForStats(rvcCPicStats::AvailableStats(&none)), 32, 32), 0);
        EXPECT_EQ(rig.ps->allocated(), 0u);
        ASSERT_EQ(rig.ps->SetupThreads(), 0);
        EXPECT_EQ(rig.ps->Compute(&c, &r, &none, 0x1F, 0x1F), 0);
        EXPECT_EQ(rig.ps->total(), 0);
    }
    {
        // Wanted beyond needed: the arrays are not there.
        Rig rig(1, 32, 32);
        ASSERT_EQ(rig.ps->Alloc(0, 32, 32), 0);
        ASSERT_EQ(rig.ps->SetupThreads(), 0);
        // The fourth argument is the needed set, the fifth the wanted one. Results are signed, so
        // failure codes are cast to unsigned to compare with their hex form.
        EXPECT_EQ(static_cast<uint32_t>(rig.ps->Compute(&c, &r, &aqbg, 0x0C, 0x1F)), 0xFE95FF9Bu);
        // A wanted set with no routine (mask 3) computes nothing, total 0.
        EXPECT_EQ(rig.ps->Compute(&c, &r, &aqbg, 0x1F, 0x08), 0);
        EXPECT_EQ(rig.ps->total(), 0);
    }
    {
        // This wrapper never acquired threads, so SetupThreads and Compute each fail with their
        // own code. That differs from a rig with threads whose SetupThreads was not called, where
        // Compute returns 0.
        ns_util::rvcCThreadMgrWrapper empty;
        ns_util::rvcResult res = 0;
        std::unique_ptr<rvcCPicStats> ps(rvcCPicStats::Create(0, &empty, &res));
        ASSERT_EQ(ps->Alloc(0x7F, 32, 32), 0);
        EXPECT_EQ(static_cast<uint32_t>(ps->SetupThreads()), 0xFF86FFBFu);
        EXPECT_EQ(static_cast<uint32_t>(ps->Compute(&c, &r, &aqbg, 0x1F, 0x1F)), 0xFE89FFBFu);
        EXPECT_EQ(static_cast<uint32_t>(ps->Run(nullptr)), 0xFE53FFBFu);
    }
    {
        // One macroblock row: one band [0, 0].
        Rig rig(4, 48, 20);
        ASSERT_EQ(rig.ps->Alloc(0x7F, 48, 20), 0);
        ASSERT_EQ(rig.ps->SetupThreads(), 0);
        EXPECT_EQ(rig.ps->band_count(), 1);
        // Band pairs hold the first and last row, both inclusive, so a single row ends at 0. The
        // height of 20 has one whole row and 4 lines left over.
        EXPECT_EQ(rig.ps->bands().pairs()[0].second, 0u);
    }
}

// What Compute does to arrays and totals around a computation, for the plain
// and the vector objects: a request without a routine (array masks 3, 13,
// 115) leaves the arrays as they were with a total of 0; a skip request
// (mode 0) zeroes every allocated array; a request that outgrows the
// allocation replaces the arrays by those it needs; a band count of 0 (no
// thread set-up) starts no job; a null job fails with the object's code.
TEST(PicStats, ComputeKeepsClearsAndGrowsArrays) {
    for (const uint32_t word : Words()) {
        const bool vector = word != 0;
        Pictures p(32, 32, 5, 0);
        rvcStatsPicture c{p.cur.data(), 32, 0}, r{p.ref.data(), 32, 0};
        const rvcEncLayerConfig all = AllOn();
        {
            Rig rig(1, 32, 32, word);
            EXPECT_EQ(static_cast<uint32_t>(rig.ps->Run(nullptr)), vector ? 0xFDEDFFBFu : 0xFE53FFBFu);
            // Only the 8x8 SADs allocated; the full request brings all seven arrays.
            ASSERT_EQ(rig.ps->Alloc(0x01, 32, 32), 0);
            ASSERT_EQ(rig.ps->SetupThreads(), 0);
            ASSERT_EQ(rig.ps->Compute(&c, &r, &all, 0x1F, 0x1E), 0);
            EXPECT_EQ(rig.ps->allocated(), 0x7Fu);
            // Taken after the request that grew the allocation. Arrays are read through the record
            // each time, and the values to compare later are copied into vectors.
            const rvcPicStatsData* rec = rig.ps->record();
            int32_t sads = 0;
            for (int k = 0; k < 16; ++k) sads += rec->sad8x8[k];
            // Nonzero SADs are needed for the rest of the block: otherwise kept arrays and zeroed
            // arrays would look the same.
            ASSERT_NE(sads, 0);
            EXPECT_EQ(rig.ps->total(), sads);
            const std::vector<uint16_t> before(rec->sad8x8, rec->sad8x8 + 16);
            const std::vector<uint16_t> sumsBefore(rec->sum, rec->sum + 4);
            // Wanted words whose array masks have no routine: 0x08 gives 3, 0x03
            // gives 13, 0x18 gives 115.
            for (const uint32_t wanted : {0x08u, 0x03u, 0x18u}) {
                const uint32_t mode = rvcCPicStats::ArraysForStats(rvcCPicStats::AvailableStats(&all) & wanted);
                ASSERT_TRUE(mode == 3 || mode == 13 || mode == 115) << mode;
                ASSERT_EQ(rig.ps->Compute(&c, &r, &all, 0x1F, wanted), 0) << wanted;
                // The total belongs to the latest request, so it drops to 0 although the arrays
                // still hold the earlier picture's values.
                EXPECT_EQ(rig.ps->total(), 0) << wanted;
                EXPECT_EQ(std::vector<uint16_t>(rec->sad8x8, rec->sad8x8 + 16), before) << wanted;
                EXPECT_EQ(std::vector<uint16_t>(rec->sum, rec->sum + 4), sumsBefore) << wanted;
            }
            // A skip picture: every array zeroed, total 0.
            ASSERT_EQ(rig.ps->Compute(&c, &r, &all, 0x1F, 0), 0);
            EXPECT_EQ(rig.ps->total(), 0);
            for (int k = 0; k < 16; ++k) {
                EXPECT_EQ(rec->sad8x8[k], 0);
                EXPECT_EQ(rec->diff8x8[k], 0);
                EXPECT_EQ(rec->max_diff8x8[k], 0);
            }
            for (int m = 0; m < 4; ++m) {
                EXPECT_EQ(rec->ssd[m], 0u);
                EXPECT_EQ(rec->sum[m], 0);
                EXPECT_EQ(rec->sum_sq[m], 0u);
                EXPECT_EQ(rec->changed[m], 0);
            }
        }
        {
            // No thread set-up: no job runs, the arrays keep their contents, total 0.
            Rig rig(1, 32, 32, word);
            ASSERT_EQ(rig.ps->Alloc(0x7F, 32, 32), 0);
            // 77 is a marker: clearing would turn the entries to 0 and a computation would replace
            // them, so finding it again shows that Compute touched nothing.
            std::fill(rig.ps->record()->sad8x8, rig.ps->record()->sad8x8 + 16, uint16_t{77});
            ASSERT_EQ(rig.ps->Compute(&c, &r, &all, 0x1F, 0x1E), 0);
            EXPECT_EQ(rig.ps->band_count(), 0);
            EXPECT_EQ(rig.ps->total(), 0);
            for (int k = 0; k < 16; ++k) EXPECT_EQ(rig.ps->record()->sad8x8[k], 77);
        }
    }
}

}  // namespace
