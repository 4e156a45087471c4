// Differential libFuzzer target for the codec's shared kernel families that
// have no fuzzer of their own: the block-comparison table (SAD, SATD, SA8D,
// SSD, neighbour SADs and the fixed-size tests), the deblocking filters and
// boundary strengths, the intra predictions, the interpolation and weighted
// prediction kernels, and the reconstruction kernels
// (transforms and adds, scalings, DC transforms, DC-only adds, quads,
// working blocks and copies), the picture detectors' kernels, the mode
// decision's texture measure, picture borders and plane copies. Every row the processor
// runs against row 0 (the plain kernels) on fuzzed blocks, strides and
// thresholds; any difference traps. Inputs sit in buffers of exactly the
// bytes each kernel may read, so AddressSanitizer reports a read past them.
// Built and run by scripts/fuzz; not part of ctest.
//
// Input: byte 0 picks the family, then little-endian int16 fields (sizes,
// strides, table indices) and the bytes of the blocks.
#include <cstdint>
#include <cstring>
#include <vector>

#include "codec/avc/deblock.h"
#include "codec/avc/detect/picture_detectors.h"
#include "codec/avc/interpolation.h"
#include "codec/avc/intra_pred.h"
#include "codec/avc/reconstruction.h"
#include "codec/avc/weighted_predict.h"
#include "codec/util/block_distortion.h"
#include "codec/enc_core/md_texture.h"
#include "codec/util/cpu_flags.h"
#include "codec/util/plane_kernels.h"
#include "codec/util/yuv_picture.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

using reader = fuzz::fuzz_input;

void Same(bool equal) {
    if (!equal) __builtin_trap();
}

// A w x h block at a fuzzed stride, the allocation ending with its last row.
struct Block {
    Block(reader& r, int32_t w, int32_t h) : stride(w + (r.i16() & 31)), bytes(size_t((h - 1) * stride + w)) {
        r.fill(bytes.data(), bytes.size());
    }
    int64_t stride;
    std::vector<uint8_t> bytes;
    uint8_t* at() { return bytes.data(); }
};

// The comparison kernels of every size and the fixed-size tests: the object
// for the processor's word against the plain object, and each level row the
// word allows against row 0.
void Distortion(reader& r, uint32_t word) {
    const ns_util::rvcCDistortion plain(0), d(word);
    const int s = static_cast<int>(r.u8() % ns_util::rvcBlockSizes);
    const int32_t w = ns_util::rvcBlockWidth[s], h = ns_util::rvcBlockHeight[s];
    Block a(r, w, h), b(r, w, h);
    const ns_util::rvcPairKernel* got[] = {d.Sad, d.SadAligned, d.Satd, d.SatdAligned, d.Sa8d, d.Sa8dAligned, d.Ssd};
    const ns_util::rvcPairKernel* want[] = {plain.Sad,  plain.SadAligned,  plain.Satd, plain.SatdAligned,
                                            plain.Sa8d, plain.Sa8dAligned, plain.Ssd};
    for (size_t c = 0; c < sizeof got / sizeof got[0]; ++c)
        Same(got[c][s](a.at(), a.stride, b.at(), b.stride) == want[c][s](a.at(), a.stride, b.at(), b.stride));
    if (s > 0) {
        uint32_t g[4], v[4];
        // The four neighbours of b: one row and one column around it.
        Block around(r, w + 2, h + 2);
        uint8_t* centre = around.at() + around.stride + 1;
        d.SadCross[s](a.at(), a.stride, centre, around.stride, g);
        plain.SadCross[s](a.at(), a.stride, centre, around.stride, v);
        Same(std::memcmp(g, v, sizeof g) == 0);
    }
    const auto& row0 = ns_util::rvc_distortion_level_table(0);
    for (uint32_t k = 1; k <= d.isaLevelCount; ++k) {
        const auto& row = ns_util::rvc_distortion_level_table(k);
        Same(row.Sad[s](a.at(), a.stride, b.at(), b.stride) == row0.Sad[s](a.at(), a.stride, b.at(), b.stride));
        Same(row.Satd[s](a.at(), a.stride, b.at(), b.stride) == row0.Satd[s](a.at(), a.stride, b.at(), b.stride));
        Same(row.Sa8d[s](a.at(), a.stride, b.at(), b.stride) == row0.Sa8d[s](a.at(), a.stride, b.at(), b.stride));
    }
    // The fixed-size tests over 32x16 (each reads at most that); b a copy
    // of a with a few fuzzed changes, so the equality and near tests answer
    // both ways.
    Block x(r, 32, 16), y(r, 32, 16);
    if (r.u8() & 1)
        for (int32_t row = 0; row < 16; ++row) std::memcpy(y.at() + row * y.stride, x.at() + row * x.stride, 32);
    for (uint32_t changes = r.u8() % 4; changes > 0; --changes) {
        const uint32_t at = r.u8() | (r.u8() << 8);
        y.at()[(at >> 5) % 16 * y.stride + at % 32] += static_cast<uint8_t>(r.u8() % 5 - 2);
    }
    const ns_util::rvcPairKernel tests[][2] = {
        {d.Same8x8, plain.Same8x8},
        {d.Same16x16, plain.Same16x16},
        {d.SameAligned16x16, plain.SameAligned16x16},
        {d.DiffMask32x16, plain.DiffMask32x16},
        {d.DiffMask16x8, plain.DiffMask16x8},
        {d.Same8x8Tol1, plain.Same8x8Tol1},
        {d.Same8x8Tol2, plain.Same8x8Tol2},
        {d.Same16x16Tol1, plain.Same16x16Tol1},
        {d.Same16x16Tol2, plain.Same16x16Tol2},
        {d.DiffMask32x16Tol1, plain.DiffMask32x16Tol1},
        {d.DiffMask32x16Tol2, plain.DiffMask32x16Tol2},
        {d.DiffMask16x8Tol1, plain.DiffMask16x8Tol1},
        {d.DiffMask16x8Tol2, plain.DiffMask16x8Tol2},
        {d.MaxAbsDiff8x8, plain.MaxAbsDiff8x8},
        {d.MaxAbsDiff16x16, plain.MaxAbsDiff16x16},
        {d.MaxAbsDiffPair16x8, plain.MaxAbsDiffPair16x8},
        {d.MaxAbsDiffPair32x16, plain.MaxAbsDiffPair32x16},
    };
    for (const auto& t : tests) Same(t[0](x.at(), x.stride, y.at(), y.stride) == t[1](x.at(), x.stride, y.at(), y.stride));
    uint32_t g[4], v[4];
    d.SadQuad16x16(x.at(), x.stride, y.at(), y.stride, g);
    plain.SadQuad16x16(x.at(), x.stride, y.at(), y.stride, v);
    Same(std::memcmp(g, v, sizeof g) == 0);
}

// The deblocking rows against row 0: strengths from fuzzed coefficient
// flags, vectors and references; luma and chroma edges at fuzzed strides
// with thresholds from the standard's tables (tC0 255: an unfiltered
// segment), the filtered area ending its allocation.
void Deblocking(reader& r, uint32_t word) {
    const uint32_t level = ns_avc::rvcCDeblock(0, word, nullptr).level();
    const ns_avc::rvcDeblockKernelRow& row0 = ns_avc::rvcDeblockKernelTable(0);
    uint8_t nz[2][16];
    ns_avc::rvcMv mv[2][16];
    int8_t ref[2][4];
    r.fill(&nz[0][0], sizeof nz);
    for (auto& m : mv)
        for (auto& v : m) v.x = static_cast<int16_t>(r.i16()), v.y = static_cast<int16_t>(r.i16());
    for (auto& m : ref)
        for (auto& v : m) v = static_cast<int8_t>(r.u8() % 3);
    const int32_t indexA = static_cast<int32_t>(r.u8() % 52), indexB = static_cast<int32_t>(r.u8() % 52);
    const int32_t alpha = ns_avc::kDeblockAlpha[indexA], beta = ns_avc::kDeblockBeta[indexB];
    uint8_t tc0[4];
    for (auto& t : tc0) {
        const uint32_t pick = r.u8() % 4;
        t = pick == 0 ? 255 : ns_avc::kDeblockTc0[indexA][pick];
    }
    const bool vertical = r.u8() & 1;
    Block luma(r, vertical ? 8 : 16, vertical ? 16 : 8), chroma(r, vertical ? 4 : 8, vertical ? 8 : 4),
        chroma2(r, vertical ? 4 : 8, vertical ? 8 : 4);
    chroma2.stride = chroma.stride;
    chroma2.bytes.resize(chroma.bytes.size());
    const int64_t lumaAt = vertical ? 4 : 4 * luma.stride, chromaAt = vertical ? 2 : 2 * chroma.stride;
    for (uint32_t k = 1; k <= level; ++k) {
        const ns_avc::rvcDeblockKernelRow& row = ns_avc::rvcDeblockKernelTable(k);
        uint8_t a[32], b[32];
        std::memset(a, 0x5A, sizeof a), std::memset(b, 0x5A, sizeof b);
        row.internal16x16(a, nz[0], mv[0], ref[0]);
        row0.internal16x16(b, nz[0], mv[0], ref[0]);
        Same(std::memcmp(a, b, sizeof a) == 0);
        row.internalInter(a, nz[0], mv[0], ref[0]);
        row0.internalInter(b, nz[0], mv[0], ref[0]);
        Same(std::memcmp(a, b, sizeof a) == 0);
        row.leftEdge(a, nz[0], mv[0], ref[0], nz[1], mv[1], ref[1]);
        row0.leftEdge(b, nz[0], mv[0], ref[0], nz[1], mv[1], ref[1]);
        row.topEdge(a + 16, nz[0], mv[0], ref[0], nz[1], mv[1], ref[1]);
        row0.topEdge(b + 16, nz[0], mv[0], ref[0], nz[1], mv[1], ref[1]);
        Same(std::memcmp(a, b, sizeof a) == 0);

        std::vector<uint8_t> l0 = luma.bytes, l1 = luma.bytes;
        (vertical ? row.lumaStrongV : row.lumaStrongH)(l0.data() + lumaAt, luma.stride, alpha, beta);
        (vertical ? row0.lumaStrongV : row0.lumaStrongH)(l1.data() + lumaAt, luma.stride, alpha, beta);
        Same(l0 == l1);
        l0 = luma.bytes, l1 = luma.bytes;
        (vertical ? row.lumaNormalV : row.lumaNormalH)(l0.data() + lumaAt, luma.stride, alpha, beta, tc0);
        (vertical ? row0.lumaNormalV : row0.lumaNormalH)(l1.data() + lumaAt, luma.stride, alpha, beta, tc0);
        Same(l0 == l1);
        std::vector<uint8_t> cb0 = chroma.bytes, cb1 = chroma.bytes, cr0 = chroma2.bytes, cr1 = chroma2.bytes;
        (vertical ? row.chromaStrongV : row.chromaStrongH)(cb0.data() + chromaAt, cr0.data() + chromaAt, chroma.stride,
                                                             alpha, beta);
        (vertical ? row0.chromaStrongV : row0.chromaStrongH)(cb1.data() + chromaAt, cr1.data() + chromaAt,
                                                               chroma.stride, alpha, beta);
        Same(cb0 == cb1 && cr0 == cr1);
        cb0 = chroma.bytes, cb1 = chroma.bytes, cr0 = chroma2.bytes, cr1 = chroma2.bytes;
        (vertical ? row.chromaNormalV : row.chromaNormalH)(cb0.data() + chromaAt, cr0.data() + chromaAt, chroma.stride,
                                                             alpha, beta, tc0);
        (vertical ? row0.chromaNormalV : row0.chromaNormalH)(cb1.data() + chromaAt, cr1.data() + chromaAt,
                                                               chroma.stride, alpha, beta, tc0);
        Same(cb0 == cb1 && cr0 == cr1);
    }
}

// The intra rows against row 0: packed predictions from a work buffer cut
// to the bytes each block size reads (from the top-left neighbour to the
// last left sample), the 8x8 predictions from 33 reference bytes.
void Intra(reader& r, uint32_t word) {
    constexpr int64_t kW = ns_avc::kIntraWorkStride;
    const uint32_t level = ns_avc::rvcIntraLevel(word);
    std::vector<uint8_t> work(16 * kW + 1), refs(33);
    r.fill(work.data(), work.size());
    r.fill(refs.data(), refs.size());
    // The extents the plain kernels of a size read.
    const std::vector<uint8_t> w4(work.begin(), work.begin() + 4 * kW + 1), w8(work.begin(), work.begin() + 8 * kW + 1);
    const ns_avc::rvcIntraKernelRow& row0 = ns_avc::rvc_intra_level_table(0);
    const auto packed = [](ns_avc::rvcIntraPackedKernel f, ns_avc::rvcIntraPackedKernel g, size_t n,
                           const std::vector<uint8_t>& src) {
        std::vector<uint8_t> a(n, 0x5A), b(n, 0x5A);
        f(a.data(), src.data() + kW + 1);
        g(b.data(), src.data() + kW + 1);
        Same(a == b);
    };
    for (uint32_t k = 1; k <= level; ++k) {
        const ns_avc::rvcIntraKernelRow& row = ns_avc::rvc_intra_level_table(k);
        for (int m = 0; m < 12; ++m) {
            packed(row.Pred4x4[m], row0.Pred4x4[m], 16, w4);
            std::vector<uint8_t> a(64, 0x5A), b(64, 0x5A);
            row.Pred8x8Edge[m](a.data(), refs.data());
            row0.Pred8x8Edge[m](b.data(), refs.data());
            Same(a == b);
        }
        for (int m = 0; m < 7; ++m) {
            packed(row.Pred16x16Blk[m], row0.Pred16x16Blk[m], 256, work);
            packed(row.PredChromaBlk[m], row0.PredChromaBlk[m], 64, w8);
        }
    }
}

// A w x h source with `before` / `after` samples of filter support on each
// side (rows and columns) at a fuzzed stride, ending its allocation.
struct Support {
    Support(reader& r, int32_t w, int32_t h, int32_t before, int32_t after)
        : block(r, w + before + after, h + before + after), origin(block.at() + before * block.stride + before) {}
    Block block;
    uint8_t* origin;
    int64_t stride() const { return block.stride; }
};

// The interpolation rows against row 0 at a fuzzed width (4, 8, 9, 16, 17)
// and even height, every position the width has, and the weighted
// prediction object for the word against the plain one.
void Interpolation(reader& r, uint32_t word) {
    static constexpr int32_t kWidths[5] = {4, 8, 9, 16, 17};
    const int32_t w = kWidths[r.u8() % 5], h = 2 * (1 + static_cast<int32_t>(r.u8() % 8));
    const int64_t ds = w + (r.u8() % 9);
    ns_util::rvcResult result = 0;
    ns_avc::rvcCInterPolate* mc = ns_avc::rvcCInterPolate::Create(0, &result, 16, word);
    const uint32_t level = mc ? mc->level() : 0;
    const int32_t xf = 1 + static_cast<int32_t>(r.u8() % 7), yf = 1 + static_cast<int32_t>(r.u8() % 7);
    const uint32_t weights = mc ? mc->chromaWeights(xf, yf) : 0;
    delete mc;
    Support a(r, w, h, 0, 0), b(r, w, h, 0, 0), s(r, w, h, 2, 3), padded(r, w, h + 6, 2, 3), c(r, 8, h, 0, 1);
    std::vector<uint8_t> initial(static_cast<size_t>(ds * h));
    r.fill(initial.data(), initial.size());
    const int64_t tmpStride = 2 * (w + 5 + (r.u8() % 4));
    std::vector<int16_t> tmp(static_cast<size_t>(tmpStride / 2 * (h + 5)));
    const ns_avc::rvcMcKernelRow& row0 = ns_avc::rvcInterPolateKernels(0);
    for (uint32_t k = 1; k <= level; ++k) {
        const ns_avc::rvcMcKernelRow& row = ns_avc::rvcInterPolateKernels(k);
        const auto same = [&](auto got, auto want) {
            std::vector<uint8_t> g = initial, v = initial;
            got(g.data());
            want(v.data());
            Same(g == v);
        };
        if (w <= 16 && row0.CopyBlock[w])
            same([&](uint8_t* d) { row.CopyBlock[w](d, a.origin, a.stride(), ds, h); },
                 [&](uint8_t* d) { row0.CopyBlock[w](d, a.origin, a.stride(), ds, h); });
        if (w <= 16 && row0.AvgBlock[w])
            same([&](uint8_t* d) { row.AvgBlock[w](a.origin, b.origin, a.stride(), b.stride(), d, ds, h); },
                 [&](uint8_t* d) { row0.AvgBlock[w](a.origin, b.origin, a.stride(), b.stride(), d, ds, h); });
        same([&](uint8_t* d) { row.LumaHalfHor[w](d, ds, s.origin, s.stride(), w, h); },
             [&](uint8_t* d) { row0.LumaHalfHor[w](d, ds, s.origin, s.stride(), w, h); });
        if (w <= 16 && row0.LumaHalfVer[w])
            same([&](uint8_t* d) { row.LumaHalfVer[w](d, ds, s.origin, s.stride(), w, h); },
                 [&](uint8_t* d) { row0.LumaHalfVer[w](d, ds, s.origin, s.stride(), w, h); });
        same([&](uint8_t* d) { row.LumaHalfCentre[w](d, ds, s.origin, s.stride(), tmp.data(), tmpStride, w, h); },
             [&](uint8_t* d) { row0.LumaHalfCentre[w](d, ds, s.origin, s.stride(), tmp.data(), tmpStride, w, h); });
        for (int v = 0; v < 2 && w <= 16 && row0.LumaQuarterCentreVer[2 * w]; ++v) {
            same(
                [&](uint8_t* d) {
                    row.LumaQuarterCentreVer[2 * w + v](d, ds, s.origin, s.stride(), tmp.data(), tmpStride, w, h);
                },
                [&](uint8_t* d) {
                    row0.LumaQuarterCentreVer[2 * w + v](d, ds, s.origin, s.stride(), tmp.data(), tmpStride, w, h);
                });
            same(
                [&](uint8_t* d) {
                    row.LumaQuarterCentreHor[2 * w + v](d, ds, s.origin, s.stride(), tmp.data(), tmpStride, w, h);
                },
                [&](uint8_t* d) {
                    row0.LumaQuarterCentreHor[2 * w + v](d, ds, s.origin, s.stride(), tmp.data(), tmpStride, w, h);
                });
        }
        if (row0.LumaHalfHorSave[w]) {
            // Half samples kept as sums (rows 0 .. h + 5) and the centre from them.
            std::vector<int16_t> keptGot(static_cast<size_t>(32 * (h + 6))), keptWant(keptGot.size());
            same(
                [&](uint8_t* d) {
                    row.LumaHalfHorSave[w](d, ds, padded.origin, padded.stride(), w, h, keptGot.data());
                },
                [&](uint8_t* d) {
                    row0.LumaHalfHorSave[w](d, ds, padded.origin, padded.stride(), w, h, keptWant.data());
                });
            for (int32_t y = 0; y < h + 6; ++y)
                Same(std::memcmp(&keptGot[size_t(32 * y)], &keptWant[size_t(32 * y)], size_t(2 * w)) == 0);
            same([&](uint8_t* d) { row.LumaHalfCentreUp[w](d, ds, w, h, keptWant.data()); },
                 [&](uint8_t* d) { row0.LumaHalfCentreUp[w](d, ds, w, h, keptWant.data()); });
        }
        for (int32_t cw : {2, 4, 8}) {
            if (cw > w || w == 9 || w == 17) continue;
            same([&](uint8_t* d) { row.ChromaHor[cw](d, ds, c.origin, c.stride(), cw, h, xf); },
                 [&](uint8_t* d) { row0.ChromaHor[cw](d, ds, c.origin, c.stride(), cw, h, xf); });
            same([&](uint8_t* d) { row.ChromaVer[cw](d, ds, c.origin, c.stride(), cw, h, yf); },
                 [&](uint8_t* d) { row0.ChromaVer[cw](d, ds, c.origin, c.stride(), cw, h, yf); });
            same([&](uint8_t* d) { row.ChromaBoth[cw](d, ds, c.origin, c.stride(), cw, h, xf, yf, weights); },
                 [&](uint8_t* d) { row0.ChromaBoth[cw](d, ds, c.origin, c.stride(), cw, h, xf, yf, weights); });
        }
    }
    // Weighted prediction: any weight and offset of -128..127, denominators 0..7.
    const ns_avc::rvcCWeightedPredict wp(word), plain(0);
    static constexpr int32_t kWeightWidths[4] = {2, 4, 8, 16};
    const int32_t ww = kWeightWidths[r.u8() % 4], wh = 1 + static_cast<int32_t>(r.u8() % 16);
    const int32_t logWD = static_cast<int32_t>(r.u8() % 8);
    const int32_t weight = static_cast<int32_t>(r.u8()) - 128, offset = static_cast<int32_t>(r.u8()) - 128;
    Support ws(r, ww, wh, 0, 0);
    const int64_t wds = ww + (r.u8() % 5);
    std::vector<uint8_t> g(static_cast<size_t>(wds * wh)), v;
    r.fill(g.data(), g.size());
    v = g;
    wp.ForWidth(ww)(g.data(), wds, ws.origin, ws.stride(), wh, logWD, weight, offset);
    plain.ForWidth(ww)(v.data(), wds, ws.origin, ws.stride(), wh, logWD, weight, offset);
    Same(g == v);
}

// The reconstruction rows against row 0: levels over the whole 16-bit range
// (the forms wrap as the plain kernels do), table entries over the unsigned
// range, destinations at fuzzed strides, in place (on the prediction) or
// not; the DC transforms within the scales and levels the objects use.
void Reconstruction(reader& r, uint32_t word) {
    ns_avc::rvcCoeffBlock luma[17], chroma[10];
    const ns_avc::rvcCReconstruction* object = ns_avc::rvcCReconstruction::Create(0, 0, word, 0, luma, chroma);
    const uint32_t level = object ? object->level() : 0;
    delete object;
    const ns_avc::rvcReconKernelRow& row0 = ns_avc::rvcReconstructionKernels(0);
    std::vector<int16_t> levels(256);
    std::vector<uint16_t> table(64);
    r.fill(reinterpret_cast<uint8_t*>(levels.data()), levels.size() * 2);
    r.fill(reinterpret_cast<uint8_t*>(table.data()), table.size() * 2);
    const int32_t range = static_cast<int32_t>(r.u8() % 3);
    int32_t values[4];
    // Mostly 16-bit values; one in eight spread over the 32-bit range.
    for (auto& v : values) {
        const int32_t low = r.i16();
        v = r.u8() % 8 == 0 ? static_cast<int32_t>(static_cast<uint32_t>(low) * 65537u) : low;
    }
    const bool inPlace = r.u8() & 1;
    Block pred(r, 16, 16), dst(r, 16, 16);
    if (inPlace) dst = pred;
    std::vector<int16_t> dcLevels(16);
    for (auto& v : dcLevels) v = static_cast<int16_t>(r.i16() % 2049);
    const int32_t scale = (r.i16() & 0x7FFF) % 8192, dcForm = static_cast<int32_t>(r.u8() % 3), chromaShift = r.u8() % 6;
    static constexpr int32_t kDcForms[3][2] = {{0, 0}, {2, 2}, {32, 6}};
    std::vector<int16_t> signs(16), shifts(16), corrections(16);
    for (size_t i = 0; i < 16; ++i) {
        signs[i] = (r.u8() & 1) ? -1 : 0;
        shifts[i] = static_cast<int16_t>(r.u8() % 3);
        corrections[i] = static_cast<int16_t>(r.i16());
    }
    std::vector<uint8_t> block(256);
    r.fill(block.data(), block.size());

    for (uint32_t k = 1; k <= level; ++k) {
        const ns_avc::rvcReconKernelRow& row = ns_avc::rvcReconstructionKernels(k);
        // The adds onto a picture: the destination (or the prediction, in place)
        // of both rows compared whole, so a byte written outside the block shows.
        const auto picture = [&](auto got, auto want) {
            Block a = dst, b = dst, pa = pred, pb = pred;
            uint8_t* da = inPlace ? pa.at() : a.at();
            uint8_t* db = inPlace ? pb.at() : b.at();
            got(da, a.stride, pa.at(), pa.stride);
            want(db, b.stride, pb.at(), pb.stride);
            Same(a.bytes == b.bytes && pa.bytes == pb.bytes);
        };
        picture(
            [&](uint8_t* d, int64_t ds, const uint8_t* p, int64_t ps) { row.IdctAdd4x4(d, ds, p, ps, levels.data()); },
            [&](uint8_t* d, int64_t ds, const uint8_t* p, int64_t ps) {
                row0.IdctAdd4x4(d, ds, p, ps, levels.data());
            });
        picture(
            [&](uint8_t* d, int64_t ds, const uint8_t* p, int64_t ps) { row.IdctAdd8x8(d, ds, p, ps, levels.data()); },
            [&](uint8_t* d, int64_t ds, const uint8_t* p, int64_t ps) {
                row0.IdctAdd8x8(d, ds, p, ps, levels.data());
            });
        picture(
            [&](uint8_t* d, int64_t ds, const uint8_t* p, int64_t ps) { row.IdctAddQuad(d, ds, p, ps, levels.data()); },
            [&](uint8_t* d, int64_t ds, const uint8_t* p, int64_t ps) {
                row0.IdctAddQuad(d, ds, p, ps, levels.data());
            });
        picture([&](uint8_t* d, int64_t ds, const uint8_t* p, int64_t ps) { row.addDc4x4(d, ds, p, ps, values[0]); },
                [&](uint8_t* d, int64_t ds, const uint8_t* p, int64_t ps) { row0.addDc4x4(d, ds, p, ps, values[0]); });
        picture([&](uint8_t* d, int64_t ds, const uint8_t* p, int64_t ps) { row.addDc8x8(d, ds, p, ps, values[1]); },
                [&](uint8_t* d, int64_t ds, const uint8_t* p, int64_t ps) { row0.addDc8x8(d, ds, p, ps, values[1]); });
        picture([&](uint8_t* d, int64_t ds, const uint8_t* p, int64_t ps) { row.AddQuadDc8x8(d, ds, p, ps, values); },
                [&](uint8_t* d, int64_t ds, const uint8_t* p, int64_t ps) { row0.AddQuadDc8x8(d, ds, p, ps, values); });
        picture([&](uint8_t* d, int64_t ds, const uint8_t* p,
                    int64_t ps) { row.AddSingleCoef4x4(d, ds, p, ps, signs.data(), shifts.data(), values[2]); },
                [&](uint8_t* d, int64_t ds, const uint8_t* p, int64_t ps) {
                    row0.AddSingleCoef4x4(d, ds, p, ps, signs.data(), shifts.data(), values[2]);
                });
        picture(
            [&](uint8_t* d, int64_t ds, const uint8_t* p, int64_t ps) {
                row.AddSingleCoef4x4Corrected(d, ds, p, ps, signs.data(), shifts.data(), values[3], corrections.data());
            },
            [&](uint8_t* d, int64_t ds, const uint8_t* p, int64_t ps) {
                row0.AddSingleCoef4x4Corrected(d, ds, p, ps, signs.data(), shifts.data(), values[3],
                                               corrections.data());
            });
        // Copies never run in place.
        if (!inPlace) {
            picture([&](uint8_t* d, int64_t ds, const uint8_t* p, int64_t ps) { row.CopyBlock4x4(d, ds, p, ps); },
                    [&](uint8_t* d, int64_t ds, const uint8_t* p, int64_t ps) { row0.CopyBlock4x4(d, ds, p, ps); });
            picture([&](uint8_t* d, int64_t ds, const uint8_t* p, int64_t ps) { row.CopyBlock8x8(d, ds, p, ps); },
                    [&](uint8_t* d, int64_t ds, const uint8_t* p, int64_t ps) { row0.CopyBlock8x8(d, ds, p, ps); });
            picture([&](uint8_t* d, int64_t ds, const uint8_t* p, int64_t ps) { row.CopyBlock16x16(d, ds, p, ps); },
                    [&](uint8_t* d, int64_t ds, const uint8_t* p, int64_t ps) { row0.CopyBlock16x16(d, ds, p, ps); });
            uint8_t g0[256], g1[256];
            row.GatherBlock16x16(g0, pred.at(), pred.stride);
            row0.GatherBlock16x16(g1, pred.at(), pred.stride);
            Same(std::memcmp(g0, g1, 256) == 0);
            row.GatherBlock8x8(g0, pred.at(), pred.stride);
            row0.GatherBlock8x8(g1, pred.at(), pred.stride);
            Same(std::memcmp(g0, g1, 64) == 0);
            // Source rows 32 bytes apart, the last one ending the allocation.
            std::vector<uint8_t> pitch32(15 * 32 + 16);
            for (size_t i = 0; i < pitch32.size(); ++i) pitch32[i] = block[i % block.size()];
            Block a = dst, b = dst;
            row.CopyBlock16x16FromPitch32(a.at(), a.stride, pitch32.data());
            row0.CopyBlock16x16FromPitch32(b.at(), b.stride, pitch32.data());
            Same(a.bytes == b.bytes);
        }
        // Scalings in place on the levels.
        const auto scaled = [&](size_t n, auto got, auto want) {
            std::vector<int16_t> a(levels.begin(), levels.begin() + static_cast<int64_t>(n)), b = a;
            got(a.data());
            want(b.data());
            Same(a == b);
        };
        scaled(
            16, [&](int16_t* l) { row.Dequant4x4(l, table.data()); },
            [&](int16_t* l) { row0.Dequant4x4(l, table.data()); });
        scaled(
            64, [&](int16_t* l) { row.Dequant8x8(l, table.data()); },
            [&](int16_t* l) { row0.Dequant8x8(l, table.data()); });
        scaled(
            16, [&](int16_t* l) { row.ScreenDequantQm4x4Shr4(l, table.data()); },
            [&](int16_t* l) { row0.ScreenDequantQm4x4Shr4(l, table.data()); });
        scaled(16, [&](int16_t* l) { row.scaleMatrix4x4(l, table.data(), range); },
               [&](int16_t* l) { row0.scaleMatrix4x4(l, table.data(), range); });
        scaled(64, [&](int16_t* l) { row.scaleMatrix8x8(l, table.data(), range); },
               [&](int16_t* l) { row0.scaleMatrix8x8(l, table.data(), range); });
        scaled(
            64, [&](int16_t* l) { row.DequantQuad(l, table.data()); },
            [&](int16_t* l) { row0.DequantQuad(l, table.data()); });
        scaled(64, [&](int16_t* l) { row.scaleMatrixQuad(l, table.data(), range); },
               [&](int16_t* l) { row0.scaleMatrixQuad(l, table.data(), range); });
        // DC transforms and single-value DC blocks.
        int16_t o0[32], o1[32];
        std::memset(o0, 7, sizeof o0), std::memset(o1, 7, sizeof o1);
        row.lumaDcTransform(o0, dcLevels.data(), scale, kDcForms[dcForm][0], kDcForms[dcForm][1]);
        row0.lumaDcTransform(o1, dcLevels.data(), scale, kDcForms[dcForm][0], kDcForms[dcForm][1]);
        Same(std::memcmp(o0, o1, sizeof o0) == 0);
        row.chromaDcTransform(o0, dcLevels.data(), scale, chromaShift);
        row0.chromaDcTransform(o1, dcLevels.data(), scale, chromaShift);
        Same(std::memcmp(o0, o1, sizeof o0) == 0);
        // The corrected form reads its corrections 256 entries after the masks.
        std::vector<int16_t> masks(256 + 16);
        for (size_t i = 0; i < 16; ++i) masks[i] = signs[i], masks[256 + i] = corrections[i];
        row.LumaDcSingle(o0, masks.data(), values[0]);
        row0.LumaDcSingle(o1, masks.data(), values[0]);
        Same(std::memcmp(o0, o1, sizeof o0) == 0);
        row.LumaDcSingleCorrected(o0, masks.data(), values[1]);
        row0.LumaDcSingleCorrected(o1, masks.data(), values[1]);
        Same(std::memcmp(o0, o1, sizeof o0) == 0);
        // The 16x16 working block (pitch 16), in place.
        std::vector<uint8_t> w0 = block, w1 = block;
        row.IdctAddInPlace16x16(w0.data(), levels.data());
        row0.IdctAddInPlace16x16(w1.data(), levels.data());
        Same(w0 == w1);
        row.AddDcInPlace16x16(w0.data(), levels.data());
        row0.AddDcInPlace16x16(w1.data(), levels.data());
        Same(w0 == w1);
    }
}

// The detectors' kernels the word chooses against the plain ones: changed
// blocks, block sum and weight scaling of planes 0 to 80 by 0 to 20 at
// fuzzed strides, and row matching of rows 0 to 69 long at tolerances 0-2,
// every input ending its allocation.
void Detectors(reader& r, uint32_t word) {
    namespace detk = ns_codec::detk;
    const int32_t w = static_cast<int32_t>(r.u8() % 81), h = static_cast<int32_t>(r.u8() % 21);
    const int64_t stride = w + 1 + (r.u8() % 9);
    const size_t bytes = h > 0 ? size_t((h - 1) * stride + w) : 1;
    std::vector<uint8_t> a(bytes), b(bytes);
    r.fill(a.data(), bytes);
    r.fill(b.data(), bytes);
    if (r.u8() & 1)  // b near a, so that block SADs fall around the threshold
        for (size_t i = 0; i < bytes; ++i) b[i] = static_cast<uint8_t>(a[i] + b[i] % 11 > 255 ? 255 : a[i] + b[i] % 11);
    Same(detk::SelectCountChangedBlocks(word)(a.data(), stride, b.data(), stride, w, h) ==
         detk::CountChangedBlocksC(a.data(), stride, b.data(), stride, w, h));
    Same(detk::SelectPixelSum(word)(a.data(), stride, w, h) == detk::rvc_plane_sum_c(a.data(), stride, w, h));
    const int32_t weight = r.i16() % 301, shift = static_cast<int32_t>(r.u8() % 8);
    std::vector<uint8_t> got(bytes, 0x5A), want(bytes, 0x5A);
    detk::SelectWeightScale(word)(got.data(), a.data(), stride, w, h, weight, shift);
    detk::rvc_weight_scale_c(want.data(), a.data(), stride, w, h, weight, shift);
    Same(got == want);
    const int32_t n = static_cast<int32_t>(r.u8() % 70), tolerance = static_cast<int32_t>(r.u8() % 3);
    std::vector<uint8_t> ra(size_t(n) + 1), rb(size_t(n) + 1);
    r.fill(ra.data(), ra.size());
    r.fill(rb.data(), rb.size());
    for (size_t i = 0; i < rb.size(); ++i) {  // rows differing by at most 3
        const int d = rb[i] % 7 - 3, v = ra[i] + d;
        rb[i] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
    }
    const detk::RowKernels rk = detk::SelectRowKernels(word);
    const detk::RowsFn rows[3] = {rk.RowsEqual, rk.RowsMatchTol1, rk.RowsMatchTol2};
    const detk::RowsFn plain_rows[3] = {detk::rvc_rows_equal_c, detk::rvc_rows_match_tol1_c,
                                        detk::rvc_rows_match_tol2_c};
    Same(rows[tolerance](ra.data() + 1, rb.data() + 1, n) == plain_rows[tolerance](ra.data() + 1, rb.data() + 1, n));
}

// The texture measure of a 16x16 block (256 bytes ending the allocation).
void Texture(reader& r, uint32_t word) {
    std::vector<uint8_t> block(256);
    r.fill(block.data(), block.size());
    Same(ns_avc::rvcSelectMbActivityKernel(word)(block.data(), 16) == ns_avc::MbActivity16x16(block.data(), 16));
}

// Picture borders (the SSE2 kernel against the generic one at any width,
// borders 8, 16 and 32) and every plane-copy form the word allows against
// the first, copies at fuzzed strides (0 included) and right extensions.
void Planes(reader& r, uint32_t word) {
#if defined(__x86_64__)
    if (word & ns_util::cpuflag::sse2) {
        static constexpr int32_t kBorders[3] = {8, 16, 32};
        const int32_t border = kBorders[r.u8() % 3], width = 1 + static_cast<int32_t>(r.u8() % 130),
                      height = 1 + static_cast<int32_t>(r.u8() % 5);
        const int64_t stride = width + 2 * border + (r.u8() % 17);
        const size_t bytes = size_t((height + 2 * border - 1) * stride + width + 2 * border);
        std::vector<uint8_t> a(bytes), b;
        r.fill(a.data(), bytes);
        b = a;
        ns_util::rvcPadBorderSse2(a.data() + border * stride + border, width, height, stride, border, border);
        ns_util::rvcPadBorderGeneric(b.data() + border * stride + border, width, height, stride, border, border);
        Same(a == b);
    }
#endif
    namespace pk = ns_util::kernels::plane;
    const pk::table& ref = *pk::forms()[0].fn;
    const int32_t w = static_cast<int32_t>(r.i16() & 0x1FF), rows = 1 + static_cast<int32_t>(r.u8() % 4);
    const bool oneRow = r.u8() % 4 == 0;
    const int64_t ss = oneRow ? 0 : w + (r.u8() % 40), ds = w + (r.u8() % 40);
    std::vector<uint8_t> src(size_t(oneRow ? w : ss * (rows - 1) + w) + 1);
    r.fill(src.data(), src.size());
    std::vector<uint8_t> initial(size_t(ds * rows + 64));
    r.fill(initial.data(), initial.size());
    const int32_t extra = static_cast<int32_t>(r.u8() % 101);
    const int64_t es = w + extra + (r.u8() % 24);
    std::vector<uint8_t> plane(size_t(es * (rows - 1) + w + extra));
    r.fill(plane.data(), plane.size());
    for (const auto& f : pk::forms()) {
        if ((f.needs & word) != f.needs) continue;
        std::vector<uint8_t> a = initial, b = initial;
        f.fn->copy(a.data() + 1, ds, src.data() + 1, ss, w, rows);
        ref.copy(b.data() + 1, ds, src.data() + 1, ss, w, rows);
        Same(a == b);
        if (w == 0) continue;
        a = plane, b = plane;
        f.fn->extend_right(a.data(), es, w, rows, extra);
        ref.extend_right(b.data(), es, w, rows, extra);
        Same(a == b);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint32_t word = ns_util::rvc_detect_cpu_flags();
    reader r{data + 1, size - 1};
    switch (data[0] % 8) {
        case 0: Distortion(r, word); break;
        case 1: Deblocking(r, word); break;
        case 2: Intra(r, word); break;
        case 3: Reconstruction(r, word); break;
        case 4: Interpolation(r, word); break;
        case 5: Detectors(r, word); break;
        case 6: Texture(r, word); break;
        default: Planes(r, word); break;
    }
    return 0;
}
