// Deblocking: whole pictures of mixed macroblocks (intra, I_PCM, 8x8
// transform, P_Skip, inter partitions with vector differences of 3 and 4
// quarter samples and different references, coefficients or none), slices
// with disable_deblocking_filter_idc 0, 1 and 2 and offsets -6..6, random
// QPs, against the oracle written from the standard's boundary-strength and
// filter rules; the slice-boundary repair for concurrent slices; row jobs
// on several threads; the tables' known answers.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "codec/avc/deblock.h"
#include "codec/util/cpu_flags.h"
#include "tests/codec/avc/pixel_oracle_support.h"

namespace {

using namespace ns_avc;

// One macroblock as the oracle reads it. Slice settings are repeated in each macroblock; nz and mv
// hold one entry per 4x4 block in raster order, ref one per 8x8 quarter.
struct Mb {
    uint8_t kind, qp, qpc, t8;
    uint32_t slice;
    int idc, a, b;
    std::array<uint8_t, 16> nz;
    std::array<int8_t, 4> ref;
    std::array<rvcMv, 16> mv;
};

// Keeps one random picture in two forms: mbs for the oracle, and flat per-field vectors for the
// filter. The pointers in arrays refer to the vectors of the object that was constructed, so a
// copied Scene still points at its source's records until they are set again.
struct Scene {
    int W, H;
    std::vector<Mb> mbs;
    std::vector<uint8_t> luma, cb, cr;
    // The records as the decoder keeps them.
    std::vector<uint32_t> sliceIds;
    std::vector<uint8_t> kinds, qps, qpcs;
    std::vector<std::array<uint8_t, 24>> nzCounts;
    std::vector<std::array<rvcMv, 16>> mvs;
    std::vector<std::array<int8_t, 4>> refIdx;
    rvcMbInfoArrays arrays;

    Scene(std::mt19937& rng, int w, int h) : W(w), H(h) {
        // At least 3 macroblocks are needed, since the first cut is drawn modulo n - 2. With n =
        // 12 it lies in 1..10. The second may equal the first, which leaves the middle slice empty
        // and only ids 1 and 3 in the picture.
        const int n = W * H;
        // Two or three slices in address order.
        const int cut1 = 1 + int(rng() % uint32_t(n - 2)), cut2 = (rng() & 1) ? cut1 + int(rng() % uint32_t(n - cut1)) : n;
        int sliceIdc[3], sliceA[3], sliceB[3];
        for (int s = 0; s < 3; ++s) {
            const uint32_t r = rng() % 8;
            // Five draws in eight filter everything, one turns the filter off and two stop it at
            // slice boundaries.
            sliceIdc[s] = r < 5 ? 0 : r < 6 ? 1 : 2;
            sliceA[s] = int(rng() % 13) - 6;
            sliceB[s] = int(rng() % 13) - 6;
        }
        // The base lies in 16..51 and each macroblock moves up to 4 from it, so neighbours differ
        // in QP and the averaging across an edge matters.
        const int baseQp = 16 + int(rng() % 36);
        for (int addr = 0; addr < n; ++addr) {
            Mb m{};
            const int s = addr < cut1 ? 0 : addr < cut2 ? 1 : 2;
            m.slice = uint32_t(s + 1);
            m.idc = sliceIdc[s];
            m.a = sliceA[s];
            m.b = sliceB[s];
            static constexpr uint8_t kKinds[] = {mbkind::kP16x16, mbkind::kP16x8, mbkind::kP8x16, mbkind::kP8x8,
                                                 mbkind::kPSkip,  mbkind::kI4x4,  mbkind::kI16x16, mbkind::kIPcm,
                                                 mbkind::kI8x8,   mbkind::kP16x16, mbkind::kP8x8, mbkind::kPSkip};
            // Three inter kinds are listed twice and so come up twice as often as the others.
            m.kind = kKinds[rng() % std::size(kKinds)];
            m.qp = uint8_t(std::clamp(baseQp + int(rng() % 9) - 4, 0, 51));
            // Chroma QP is drawn 0 to 3 below luma rather than derived from it; filter and oracle
            // both receive the value as given.
            m.qpc = uint8_t(std::clamp(int(m.qp) - int(rng() % 4), 0, 51));
            // I_PCM enters the filter with QP 0 under the standard, whatever was drawn above.
            if (m.kind == mbkind::kIPcm) m.qp = 0, m.qpc = 0;
            // The comparison picks out the partitioned inter kinds by numeric value, so it depends
            // on the order of the mbkind constants.
            m.t8 = (m.kind == mbkind::kI8x8 || ((m.kind <= mbkind::kP8x8) && (rng() % 3 == 0))) ? 1 : 0;
            const bool intra = rvcIsIntraKind(m.kind);
            // Intra and skipped macroblocks keep zero counts: a skip carries no coefficients, and
            // an intra edge gets its strength without looking at them.
            for (auto& c : m.nz) c = (!intra && m.kind != mbkind::kPSkip && rng() % 4 == 0) ? uint8_t(1 + rng() % 5) : 0;
            if (intra) {
                m.ref.fill(-1);
                m.mv.fill(rvcMv{});
            } else if (m.kind == mbkind::kPSkip || m.kind == mbkind::kP16x16) {
                // P_Skip uses reference 0 by definition; a 16x16 partition may take either
                // reference. Both have one vector for all sixteen blocks.
                const int8_t r = m.kind == mbkind::kPSkip ? 0 : int8_t(rng() % 2);
                m.ref.fill(r);
                const rvcMv v{int16_t(int(rng() % 9) - 4), int16_t(int(rng() % 9) - 4)};
                m.mv.fill(v);
            } else {
                for (auto& r : m.ref) r = int8_t(rng() % 3 == 0 ? 1 : 0);
                const rvcMv base{int16_t(int(rng() % 9) - 4), int16_t(int(rng() % 9) - 4)};
                // Each block strays from a common base by steps around the standard's limit of 4
                // quarter samples. Two blocks with x steps 0 and 3 differ by 3, which alone gives
                // no filtering, while 0 and 4 reach the limit and give strength 1.
                for (auto& v : m.mv) {
                    static constexpr int kSteps[] = {0, 0, 3, -3, 4, -4, 5};
                    v = base;
                    if (rng() % 2) v.x = int16_t(v.x + kSteps[rng() % 7]);
                    if (rng() % 2) v.y = int16_t(v.y + kSteps[rng() % 7]);
                }
            }
            mbs.push_back(m);
        }
        // Samples: 4x4 blocks of gentle texture with steps at the block edges.
        luma.resize(size_t(256 * n));
        cb.resize(size_t(64 * n));
        cr.resize(size_t(64 * n));
        // Block levels of 60..179 become 105..134 after l / 4 + 90, so steps between blocks stay
        // below 30 and often pass the filter's thresholds. One sample in ten gets wider noise and
        // one in fifty a jump of 100, which gives edges that should be left alone.
        auto fill = [&](std::vector<uint8_t>& plane, int pw, int ph, int block) {
            std::vector<int> level(size_t((pw / block + 1) * (ph / block + 1)));
            for (auto& l : level) l = 60 + int(rng() % 120);
            for (int y = 0; y < ph; ++y)
                for (int x = 0; x < pw; ++x) {
                    const int l = level[size_t((y / block) * (pw / block + 1) + x / block)];
                    const int noise = (rng() % 10 == 0) ? int(rng() % 60) - 30 : int(rng() % 5) - 2;
                    plane[size_t(y * pw + x)] = uint8_t(std::clamp(l / 4 + 90 + noise + (rng() % 50 == 0 ? 100 : 0), 0, 255));
                }
        };
        fill(luma, 16 * W, 16 * H, 4);
        fill(cb, 8 * W, 8 * H, 4);
        // Blocks of 2 put level steps between the filtered chroma edges as well as on them.
        fill(cr, 8 * W, 8 * H, 2);
        // Records.
        sliceIds.resize(size_t(n));
        kinds.resize(size_t(n));
        qps.resize(size_t(n));
        qpcs.resize(size_t(n));
        nzCounts.resize(size_t(n));
        mvs.resize(size_t(n));
        refIdx.resize(size_t(n));
        for (int addr = 0; addr < n; ++addr) {
            const Mb& m = mbs[size_t(addr)];
            sliceIds[size_t(addr)] = m.slice;
            kinds[size_t(addr)] = m.kind;
            qps[size_t(addr)] = m.qp;
            qpcs[size_t(addr)] = m.qpc;
            // The first 16 entries take the luma counts; the remaining eight stay zero.
            nzCounts[size_t(addr)].fill(0);
            for (int b = 0; b < 16; ++b) nzCounts[size_t(addr)][size_t(b)] = m.nz[size_t(b)];
            if (m.t8)  // the macroblock's counts: each 8x8 block's OR in its four entries
                for (int q = 0; q < 4; ++q) {
                    // First raster index of quarter q. For q = 3 it is 8 + 2 = 10, covering blocks
                    // 10, 11, 14 and 15; a lone count of 3 in block 14 then appears in all four.
                    // The oracle gets the unmerged counts together with t8.
                    const int base = 8 * (q >> 1) + 2 * (q & 1);
                    const uint8_t any = m.nz[size_t(base)] | m.nz[size_t(base + 1)] | m.nz[size_t(base + 4)] | m.nz[size_t(base + 5)];
                    for (int k : {0, 1, 4, 5}) nzCounts[size_t(addr)][size_t(base + k)] = any;
                }
            mvs[size_t(addr)] = m.mv;
            refIdx[size_t(addr)] = m.ref;
        }
        // Taken only after the vectors have their final size, because a later reallocation would
        // leave these pointers dangling.
        arrays.sliceIds = sliceIds.data();
        arrays.mbKinds = kinds.data();
        arrays.qps = qps.data();
        arrays.chromaQps = qpcs.data();
        arrays.nzCounts = reinterpret_cast<uint8_t(*)[24]>(nzCounts.data());
        arrays.mvs = reinterpret_cast<rvcMv(*)[16]>(mvs.data());
        arrays.refIdx = reinterpret_cast<int8_t(*)[4]>(refIdx.data());
    }

    // The oracle reads a flat list, so this order is a contract: the size, then 60 numbers for
    // each macroblock (8 settings, 16 counts, 4 references, 32 vector components), then the
    // unfiltered planes.
    std::vector<int> OracleInput() const {
        std::vector<int> v = {W, H};
        for (const Mb& m : mbs) {
            v.insert(v.end(), {m.kind, m.qp, m.qpc, m.t8, int(m.slice), m.idc, m.a, m.b});
            v.insert(v.end(), m.nz.begin(), m.nz.end());
            v.insert(v.end(), m.ref.begin(), m.ref.end());
            for (const rvcMv& x : m.mv) v.insert(v.end(), {x.x, x.y});
        }
        v.insert(v.end(), luma.begin(), luma.end());
        v.insert(v.end(), cb.begin(), cb.end());
        v.insert(v.end(), cr.begin(), cr.end());
        return v;
    }

    // Finds the runs of equal slice id and passes each on as first address and length. The end of
    // the picture closes the last run, and it is tested first so that mbs is not read past its
    // end. With ids 1 at 0..4 and 3 at 5..11 the runs are (0, 5) and (5, 7). A failed ASSERT
    // leaves only this function.
    void Setup(rvcCDeblock& d) const {
        d.SetGeometry(16 * W, 8 * W, W);
        ASSERT_EQ(d.Alloc(W * H), 0);
        int first = 0;
        for (int addr = 1; addr <= W * H; ++addr)
            if (addr == W * H || mbs[size_t(addr)].slice != mbs[size_t(first)].slice) {
                const Mb& m = mbs[size_t(first)];
                d.SetSliceParams(first, addr - first, m.idc, m.a, m.b);
                first = addr;
            }
    }

    // The availability arguments tell only whether a neighbour lies within the picture; one in
    // another slice still counts as present. Strengths read neighbours' records through arrays, so
    // those must be current for the result to be final.
    void Strengths(rvcCDeblock& d, const std::vector<int>& order) const {
        for (int addr : order) {
            rvcMbCursor c;
            rvcSeekMbCursor(&c, arrays, uint32_t(addr));
            d.CalcMbStrength(&c, addr, mbs[size_t(addr)].t8, addr % W > 0, addr / W > 0);
        }
    }
};

// The scene comes by value because the filter works in place, and the caller still needs the
// unfiltered samples. Output is luma, Cb, Cr, the order in which the oracle's answer is compared.
std::vector<int> Filtered(Scene s, rvcCDeblock& d) {
    d.FilterRows(s.luma.data(), s.cb.data(), s.cr.data(), s.qps.data(), s.qpcs.data(), s.kinds.data(), s.H);
    std::vector<int> out(s.luma.begin(), s.luma.end());
    out.insert(out.end(), s.cb.begin(), s.cb.end());
    out.insert(out.end(), s.cr.begin(), s.cr.end());
    return out;
}

TEST(Deblock, PicturesAgreeWithTheOracle) {
    std::mt19937 rng(30132);
    avc_test::PixelOracle oracle;
    std::vector<std::unique_ptr<Scene>> scenes;
    for (int i = 0; i < 60; ++i) {
        scenes.push_back(std::make_unique<Scene>(rng, 3 + int(rng() % 3), 2 + int(rng() % 3)));
        // Each scene adds one query, so the scene's index is also the index of its answer.
        oracle.Add("deblock", scenes.back()->OracleInput());
    }
    ASSERT_TRUE(oracle.Run());
    int changed = 0;
    for (size_t i = 0; i < scenes.size(); ++i) {
        const Scene& s = *scenes[i];
        // Odd scenes with the plain kernels, even ones with the forms this machine selects.
        std::unique_ptr<rvcCDeblock> d(rvcCDeblock::Create(1, i % 2 ? 0 : ns_util::rvc_cpu_flags(), nullptr));
        s.Setup(*d);
        std::vector<int> order(size_t(s.W * s.H));
        for (size_t a = 0; a < order.size(); ++a) order[a] = int(a);
        s.Strengths(*d, order);
        const std::vector<int> got = Filtered(s, *d);
        const std::vector<int>& want = oracle.Answer(i);
        ASSERT_EQ(got.size(), want.size());
        for (size_t k = 0; k < got.size(); ++k) {
            const size_t lumaSize = s.luma.size();
            ASSERT_EQ(got[k], want[k]) << "scene " << i << (k < lumaSize ? " luma" : " chroma") << " sample "
                                       << (k < lumaSize ? k : k - lumaSize) << " (" << s.W << "x" << s.H << ")";
        }
        // The result starts with luma, so comparing that prefix shows whether the picture changed.
        // Without this count, a run in which nothing was filtered could agree with the oracle and
        // prove little.
        std::vector<int> before(s.luma.begin(), s.luma.end());
        changed += std::equal(before.begin(), before.end(), got.begin()) ? 0 : 1;
    }
    EXPECT_GT(changed, 40);  // the scenes do get filtered
}

// Slices decoded concurrently: strengths computed before the earlier slice's
// macroblocks exist are repaired by CalcRowStrength, per slice in address order.
TEST(Deblock, SliceBoundaryRepairGivesTheSameStrengths) {
    std::mt19937 rng(1320);
    for (int i = 0; i < 30; ++i) {
        Scene s(rng, 4, 3);
        // The reference sees true records in address order; the other filter goes through the
        // out-of-order path and has to end up the same.
        rvcCDeblock reference(0, 0, nullptr), concurrent(0, 0, nullptr);
        s.Setup(reference);
        s.Setup(concurrent);
        std::vector<int> order(12);
        for (int a = 0; a < 12; ++a) order[size_t(a)] = a;
        s.Strengths(reference, order);
        // The later slices first, while the earlier ones still hold another picture's records.
        Scene stale = s;
        // Only slice 1 is falsified, in its kinds, counts and references. Its vectors stay true.
        for (int a = 0; a < 12; ++a)
            if (s.sliceIds[size_t(a)] == 1) {
                stale.kinds[size_t(a)] = (rng() & 1) ? mbkind::kI4x4 : mbkind::kP8x8;
                stale.nzCounts[size_t(a)].fill(uint8_t(rng() % 2));
                stale.refIdx[size_t(a)].fill(int8_t(rng() % 3));
            }
        // The copied pointers still refer to s, so without this the false records would not be
        // seen. The QP pointers are left alone, since those values are equal in both scenes.
        stale.arrays.sliceIds = stale.sliceIds.data();
        stale.arrays.mbKinds = stale.kinds.data();
        stale.arrays.nzCounts = reinterpret_cast<uint8_t(*)[24]>(stale.nzCounts.data());
        stale.arrays.mvs = reinterpret_cast<rvcMv(*)[16]>(stale.mvs.data());
        stale.arrays.refIdx = reinterpret_cast<int8_t(*)[4]>(stale.refIdx.data());
        std::vector<int> later, earlier;
        for (int a = 0; a < 12; ++a) (s.sliceIds[size_t(a)] == 1 ? earlier : later).push_back(a);
        // Macroblocks bordering slice 1 get strengths from false neighbours here. The next call
        // gives slice 1 its true strengths but does not touch the others.
        stale.Strengths(concurrent, later);
        s.Strengths(concurrent, earlier);
        int first = 0;
        for (int a = 1; a <= 12; ++a)
            if (a == 12 || s.sliceIds[size_t(a)] != s.sliceIds[size_t(first)]) {
                // Only a slice's first 4 macroblocks, one picture width, can border an earlier
                // slice. For a slice starting at 5, macroblocks 5 to 8 have tops 1 to 4, and 5
                // also has left 4; macroblock 9 already has its own slice above.
                ASSERT_EQ(concurrent.CalcRowStrength(&s.arrays, first, std::min(a - first, 4)), 0);
                first = a;
            }
        for (int a = 0; a < 12; ++a)
            for (int k = 0; k < 32; ++k)
                ASSERT_EQ(concurrent.Strength(a)[k], reference.Strength(a)[k]) << "mb " << a << " entry " << k;
    }
    rvcCDeblock d(0, 0, nullptr);
    d.SetGeometry(64, 32, 4);
    ASSERT_EQ(d.Alloc(12), 0);
    // Macroblocks 10 to 12 run past the twelve allocated, and the next call starts before the
    // first.
    EXPECT_EQ(uint32_t(d.CalcRowStrength(nullptr, 10, 3)), 0xFE3DFFF1u);
    EXPECT_EQ(uint32_t(d.CalcRowStrength(nullptr, -1, 1)), 0xFE3DFFF1u);
}

TEST(Deblock, RowJobsOnThreadsMatchFilterRows) {
    std::mt19937 rng(77);
    for (int i = 0; i < 8; ++i) {
        Scene s(rng, 45, 4);  // 720 samples wide: a lag of 4 macroblocks
        rvcCDeblock d(0, 0, nullptr);
        s.Setup(d);
        std::vector<int> order(size_t(s.W * s.H));
        for (size_t a = 0; a < order.size(); ++a) order[a] = int(a);
        s.Strengths(d, order);
        // The single-threaded result is taken on a copy, so s is still unfiltered when t is made
        // from it.
        const std::vector<int> want = Filtered(s, d);
        Scene t = s;
        // The same filter object now runs the picture a second time, so the row progress is
        // cleared before any job starts.
        d.ResetProgress();
        // The filter's own job records, zeroed until the owner fills them.
        rvcCDeblock::Job* jobs = d.Jobs();
        for (int r = 0; r < rvcCDeblock::kJobCount; ++r) {
            EXPECT_EQ(jobs[r].row, 0);
            EXPECT_EQ(jobs[r].luma, nullptr);
            EXPECT_EQ(jobs[r].mbType, nullptr);
        }
        std::vector<std::thread> threads;
        // Rows start from the bottom, so a lower row is often ready before the one above it and
        // has to wait. Filtering a row's top edge changes samples of the row above, which makes
        // the order matter.
        for (int r = s.H - 1; r >= 0; --r) {
            rvcCDeblock::Job& j = jobs[r];
            j.row = r;
            // Row r starts 16 * r lines down: for r = 1 and 45 macroblocks that is 16 * 720 =
            // 11520 samples. Chroma uses half the height and half the stride.
            j.luma = t.luma.data() + 16 * r * 16 * s.W;
            j.cb = t.cb.data() + 8 * r * 8 * s.W;
            j.cr = t.cr.data() + 8 * r * 8 * s.W;
            j.qpY = t.qps.data() + r * s.W;
            j.qpC = t.qpcs.data() + r * s.W;
            j.mbType = t.kinds.data() + r * s.W;
            // The reference names an entry of the filter's own job array, so it stays valid after
            // the loop body ends, and each thread has its own entry.
            threads.emplace_back([&d, &j] { EXPECT_EQ(d.Run(&j), 0); });
        }
        for (auto& th : threads) th.join();
        std::vector<int> got(t.luma.begin(), t.luma.end());
        got.insert(got.end(), t.cb.begin(), t.cb.end());
        got.insert(got.end(), t.cr.begin(), t.cr.end());
        ASSERT_EQ(got, want);
    }
    // A stopped filter releases a waiting row with its code; a null job fails.
    rvcCDeblock d(0, 0, nullptr);
    d.SetGeometry(16 * 4, 8 * 4, 4);
    ASSERT_EQ(d.Alloc(8), 0);
    d.ResetProgress();
    std::vector<uint8_t> plane(16 * 4 * 32), qp(8, 30), kind(8, mbkind::kI4x4);
    // This is row 1, and row 0 is never run, so the job cannot finish by itself. Stop may come
    // before or after the thread begins to wait; the code returned has to be the same.
    rvcCDeblock::Job j{1, plane.data() + 16 * 64, plane.data(), plane.data(), qp.data() + 4, qp.data() + 4, kind.data() + 4};
    std::thread waiter([&] { EXPECT_EQ(uint32_t(d.Run(&j)), 0xFDA7FEFEu); });
    d.Stop();
    waiter.join();
    EXPECT_EQ(uint32_t(d.Run(nullptr)), 0xFDC8FFBFu);
}

TEST(Deblock, TablesAndEdgeFlags) {
    EXPECT_EQ(kDeblockAlpha[15], 0);
    EXPECT_EQ(kDeblockAlpha[16], 4);
    EXPECT_EQ(kDeblockAlpha[51], 255);
    EXPECT_EQ(kDeblockBeta[51], 18);
    EXPECT_EQ(kDeblockTc0[0][0], 255);
    EXPECT_EQ(kDeblockTc0[51][3], 25);
    EXPECT_EQ(kDeblockIndexClip[0], 0);
    // The table is offset by 12, so that QP plus a filter offset can index it when negative: entry
    // 0 stands for -12 and clips to 0, entry 75 stands for 63 and clips to 51.
    EXPECT_EQ(kDeblockIndexClip[12 + 30], 30);
    EXPECT_EQ(kDeblockIndexClip[75], 51);
    const uint32_t slices[6] = {1, 2, 2, 1, 2, 2};  // 3 wide: macroblock 4 has left 3 (slice 1), top 1 (slice 2)
    // The top edge counts 1 and the left edge 2. With idc 2 the left neighbour drops out, being in
    // slice 1, and only the top's 1 remains.
    EXPECT_EQ(rvcCDeblock::EdgeFlags(1, 1, slices + 4, 0, 3), 3);
    EXPECT_EQ(rvcCDeblock::EdgeFlags(1, 1, slices + 4, 2, 3), 1);
    EXPECT_EQ(rvcCDeblock::EdgeFlags(0, 1, slices + 4, 2, 3), 1);
    // CPU word bit 0 (SSE2) selects the vector row; the object keeps a copy.
    for (uint32_t cpu : {0u, uint32_t(ns_util::cpuflag::sse2)}) {
        std::unique_ptr<rvcCDeblock> k(rvcCDeblock::Create(0, cpu, nullptr));
        ASSERT_TRUE(k);
        EXPECT_EQ(k->level(), cpu ? 1 : 0);
        EXPECT_EQ(std::memcmp(&k->kernels(), &rvcDeblockKernelTable(k->level()), sizeof(rvcDeblockKernelRow)), 0);
    }
    // If both rows held the same routine, checking the two levels would test one kernel twice.
    EXPECT_NE(rvcDeblockKernelTable(0).lumaNormalV, rvcDeblockKernelTable(1).lumaNormalV);
    rvcCDeblock d(0, 0, nullptr);
    // Mode 1 is stored as 2 until parallel slices are switched on; after that the same request is
    // kept as 1.
    d.SetFilterMode(1);
    EXPECT_EQ(d.filterMode(), 2);
    d.SetParallelSlices(1);
    d.SetFilterMode(1);
    EXPECT_EQ(d.filterMode(), 1);
    d.SetFilterMode(0);
    EXPECT_EQ(d.filterMode(), 0);
}

}  // namespace
