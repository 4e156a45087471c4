// The codec's inter-prediction kernels in the checker: every row of the
// interpolation level table the CPU word allows against row 0, entry by
// entry (copies, averages, half, centre and quarter samples at widths 4, 8, 9, 16
// and 17, the kept half sums and the centre from them, chroma), and the
// weighted-prediction object built for the word against the plain kernels,
// over weights -128..127, denominators 0..7 and offsets -128..127. Sources
// sit at odd offsets with odd strides, the last row's filter support ending
// at the end of its allocation (the test build's address sanitizer sees any
// read beyond).
#include "codec/avc/interpolation.h"
#include "codec/avc/weighted_predict.h"
#include "codec/util/cpu_flags.h"
#include "common/platform/util/h/cpu_features.h"
#include "tests/checkdsp/checkdsp.h"
#include "tests/checkdsp/guarded_array.h"

#include <memory>
#include <string>
#include <vector>

namespace checkdsp {
namespace {

// The second word holds AVX2 together with AVX and SSE2, so that level is run with the lower
// features present too.
std::vector<uint32_t> needs() { return {kpl::cpu::sse2, kpl::cpu::sse2 | kpl::cpu::avx | kpl::cpu::avx2}; }
void reselect() {}  // objects read the word when they are built

// A w x h source with `before` / `after` samples of support on each side
// (rows and columns), ending exactly at its allocation's end.
struct Source {
    Source(context& ctx, int32_t w, int32_t h, int32_t before, int32_t after) {
        stride = w + before + after + static_cast<int64_t>(ctx.rng() % 13);
        const int64_t offset = 1 + static_cast<int64_t>(ctx.rng() % 7);
        // The sum ends exactly with the last supporting sample of the last row. For w = 4, h = 2,
        // before = 2, after = 3, stride 9 and offset 1 it is 1 + 6 * 9 + 9 = 64 bytes.
        bytes = static_cast<size_t>(offset + (h + before + after - 1) * stride + w + before + after);
        data.reset(bytes);
        ctx.fill(data.get(), bytes);
        // The six-tap filter (1, -5, 20, 20, -5, 1) can reach 42 * 255 = 10710 on such data, which
        // rounds and shifts to 335, and falls to -2550 the other way, so both clips are exercised.
        if (ctx.rng() % 3 == 0)  // extremes that drive the sums out of range
            for (size_t i = 0; i < bytes; ++i) data[i] = (ctx.rng() & 1) ? 255 : 0;
        // Skips the offset, then `before` rows and `before` columns, so negative indexes down to
        // -before stay inside the data. With the numbers above, origin is byte 1 + 2 * 9 + 2 = 21.
        origin = data.get() + offset + before * stride + before;
    }
    guarded_array<uint8_t> data;
    size_t bytes = 0;
    int64_t stride = 0;
    uint8_t* origin = nullptr;
};

// Whole buffers are compared, the gaps between rows included, so callers must give both the same
// content before the kernels run.
void compare(context& ctx, const std::string& what, const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
    ++ctx.cases;
    if (got != want) ctx.fail("codec_avc_inter", what);
}

void check(context& ctx, uint32_t) {
    const uint32_t word = ns_util::rvc_detect_cpu_flags();
    const uint8_t level = ns_avc::rvcMcLevel(word);
    ns_util::rvcResult result = 0;
    std::unique_ptr<ns_avc::rvcCInterPolate> mc(ns_avc::rvcCInterPolate::Create(0, &result, 16, word));
    ++ctx.cases;
    // The object has to arrive at the same level as rvcMcLevel, since that level is the upper
    // bound of the rows tested below.
    if (!mc || mc->level() != level) ctx.fail("codec_avc_inter", "interpolation level");
    const ns_avc::rvcMcKernelRow& row0 = ns_avc::rvcInterPolateKernels(0);
    for (uint32_t k = 1; k <= level; ++k) {
        const ns_avc::rvcMcKernelRow& row = ns_avc::rvcInterPolateKernels(k);
        for (int round = 0; round < 40; ++round) {
            // The width is also the index into the kernel tables, so the slots used are those
            // numbered 4, 8, 9, 16 and 17.
            for (int32_t w : {4, 8, 9, 16, 17}) {
                // Heights are even, from 2 to 16.
                const int32_t h = 2 * (1 + static_cast<int32_t>(ctx.rng() % 8));
                const std::string at = "row " + std::to_string(k) + " w " + std::to_string(w) + " h " + std::to_string(h);
                const int64_t ds = w + static_cast<int64_t>(ctx.rng() % 9);
                std::vector<uint8_t> got(static_cast<size_t>(ds * h)), want(got.size());
                // The width test comes first so that 17 is not used as an index here. Only row 0's
                // slot is tested for null, so a higher row must fill each slot that row 0 fills.
                if (w <= 16 && row0.CopyBlock[w]) {
                    Source a(ctx, w, h, 0, 0);
                    // Random content copied to both buffers makes writes into the gap between
                    // width and stride visible.
                    ctx.fill(got.data(), got.size());
                    want = got;
                    row.CopyBlock[w](got.data(), a.origin, a.stride, ds, h);
                    row0.CopyBlock[w](want.data(), a.origin, a.stride, ds, h);
                    compare(ctx, "copy " + at, got, want);
                }
                if (w <= 16 && row0.AvgBlock[w]) {
                    Source a(ctx, w, h, 0, 0), b(ctx, w, h, 0, 0);
                    // This slot takes both sources and their strides first and the destination
                    // after them, unlike the copy above. The buffers are not refilled; they hold
                    // the copy's output, or zeros if there was no copy slot.
                    row.AvgBlock[w](a.origin, b.origin, a.stride, b.stride, got.data(), ds, h);
                    row0.AvgBlock[w](a.origin, b.origin, a.stride, b.stride, want.data(), ds, h);
                    compare(ctx, "average " + at, got, want);
                }
                {
                    // A half sample between x and x + 1 needs x - 2 to x + 3, hence 2 samples of
                    // support before and 3 after, in both directions.
                    Source s(ctx, w, h, 2, 3);
                    ctx.fill(got.data(), got.size());
                    want = got;
                    // There is no null test here, so each row needs an entry for all five widths,
                    // 9 and 17 included.
                    row.LumaHalfHor[w](got.data(), ds, s.origin, s.stride, w, h);
                    row0.LumaHalfHor[w](want.data(), ds, s.origin, s.stride, w, h);
                    compare(ctx, "halfH " + at, got, want);
                    if (w <= 16 && row0.LumaHalfVer[w]) {
                        row.LumaHalfVer[w](got.data(), ds, s.origin, s.stride, w, h);
                        row0.LumaHalfVer[w](want.data(), ds, s.origin, s.stride, w, h);
                        compare(ctx, "halfV " + at, got, want);
                    }
                    // Centre and quarter positions with their own scratch rows.
                    const int64_t tmpStride = 2 * (w + 5 + static_cast<int64_t>(ctx.rng() % 4));
                    // tmpStride counts bytes, so half of it is the number of 16-bit entries per
                    // row. With w = 8 and no extra it is 26 bytes, or 13 entries, and h = 4 needs
                    // 13 * 9 = 117 of them.
                    std::vector<int16_t> tmp(static_cast<size_t>(tmpStride / 2 * (h + 5)));
                    row.LumaHalfCentre[w](got.data(), ds, s.origin, s.stride, tmp.data(), tmpStride, w, h);
                    // Both rows share the scratch area, so this call starts with what the other
                    // left there. Only the output is compared; the scratch layout may differ
                    // between rows.
                    row0.LumaHalfCentre[w](want.data(), ds, s.origin, s.stride, tmp.data(), tmpStride, w, h);
                    compare(ctx, "halfHV " + at, got, want);
                    // Each width has two quarter variants in neighbouring slots: w = 8 uses 16 and
                    // 17. Just the first vertical slot is tested, so the second and both
                    // horizontal ones must be present whenever it is.
                    for (int v = 0; v < 2 && w <= 16 && row0.LumaQuarterCentreVer[2 * w]; ++v) {
                        row.LumaQuarterCentreVer[2 * w + v](got.data(), ds, s.origin, s.stride, tmp.data(), tmpStride,
                                                            w, h);
                        row0.LumaQuarterCentreVer[2 * w + v](want.data(), ds, s.origin, s.stride, tmp.data(), tmpStride,
                                                             w, h);
                        compare(ctx, "quarterXHalfY " + std::to_string(v) + " " + at, got, want);
                        row.LumaQuarterCentreHor[2 * w + v](got.data(), ds, s.origin, s.stride, tmp.data(), tmpStride,
                                                            w, h);
                        row0.LumaQuarterCentreHor[2 * w + v](want.data(), ds, s.origin, s.stride, tmp.data(), tmpStride,
                                                             w, h);
                        compare(ctx, "halfXQuarterY " + std::to_string(v) + " " + at, got, want);
                    }
                }
                if (row0.LumaHalfHorSave[w]) {
                    // Half samples kept as sums (rows 0 .. h + 5 of the source) and
                    // the centre samples from them.
                    Source padded(ctx, w, h + 6, 2, 3);
                    // The sums are stored 32 entries to a row whatever the width, which leaves
                    // room for the widest block of 17.
                    std::vector<int16_t> keptGot(static_cast<size_t>(32 * (h + 6))), keptWant(keptGot.size());
                    ctx.fill(got.data(), got.size());
                    want = got;
                    row.LumaHalfHorSave[w](got.data(), ds, padded.origin, padded.stride, w, h, keptGot.data());
                    row0.LumaHalfHorSave[w](want.data(), ds, padded.origin, padded.stride, w, h, keptWant.data());
                    compare(ctx, "halfHKeep " + at, got, want);
                    ++ctx.cases;
                    // Only the first w sums of each row are compared, so a kernel may write extra
                    // entries up to the row's end.
                    for (int32_t r = 0; r < h + 6; ++r)
                        for (int32_t x = 0; x < w; ++x)
                            if (keptGot[static_cast<size_t>(32 * r + x)] != keptWant[static_cast<size_t>(32 * r + x)]) {
                                ctx.fail("codec_avc_inter", "halfHKeep sums " + at);
                                // The break leaves just the inner loop; moving r to the end stops
                                // the outer one too, so one bad block gives one report.
                                r = h + 6;
                                break;
                            }
                    // Both calls read the reference sums, so an error in the row's own saving step
                    // is reported above and does not spoil this comparison.
                    row.LumaHalfCentreUp[w](got.data(), ds, w, h, keptWant.data());
                    row0.LumaHalfCentreUp[w](want.data(), ds, w, h, keptWant.data());
                    compare(ctx, "halfHVFromKept " + at, got, want);
                }
                // Chroma (widths 2, 4, 8): one sample of support after the block.
                for (int32_t cw : {2, 4, 8}) {
                    // Chroma runs once for each luma width that can hold it, and 9 and 17 are
                    // skipped: w = 4 tests chroma 2 and 4, while 8 and 16 test all three.
                    if (cw > w || w == 9 || w == 17) continue;
                    // Bilinear filtering reads the next column and the next row, so one sample of
                    // support after the block is enough and none is needed before it.
                    Source s(ctx, cw, h, 0, 1);
                    const std::string cat = "row " + std::to_string(k) + " chroma w " + std::to_string(cw) + " h " +
                                            std::to_string(h);
                    std::vector<uint8_t> cg(static_cast<size_t>(ds * h)), cwant(cg.size());
                    ctx.fill(cg.data(), cg.size());
                    cwant = cg;
                    // Fractions are eighths from 1 to 7. Zero is left out because it means no
                    // interpolation in that direction.
                    const int32_t xf = 1 + static_cast<int32_t>(ctx.rng() % 7), yf = 1 + static_cast<int32_t>(ctx.rng() % 7);
                    row.ChromaHor[cw](cg.data(), ds, s.origin, s.stride, cw, h, xf);
                    row0.ChromaHor[cw](cwant.data(), ds, s.origin, s.stride, cw, h, xf);
                    compare(ctx, "chromaH " + cat, cg, cwant);
                    row.ChromaVer[cw](cg.data(), ds, s.origin, s.stride, cw, h, yf);
                    row0.ChromaVer[cw](cwant.data(), ds, s.origin, s.stride, cw, h, yf);
                    compare(ctx, "chromaV " + cat, cg, cwant);
                    // The weights come from the object built for the current word, and both rows
                    // get the same value, so this comparison is about the kernels and not about
                    // how the weights are made.
                    const uint32_t weights = mc->chromaWeights(xf, yf);
                    row.ChromaBoth[cw](cg.data(), ds, s.origin, s.stride, cw, h, xf, yf, weights);
                    row0.ChromaBoth[cw](cwant.data(), ds, s.origin, s.stride, cw, h, xf, yf, weights);
                    compare(ctx, "chromaHV " + cat, cg, cwant);
                }
            }
        }
    }
    // Weighted prediction: the object for the word against the plain kernels.
    const ns_avc::rvcCWeightedPredict wp(word), plain(0);
    for (int round = 0; round < 200; ++round) {
        for (int32_t w : {2, 4, 8, 16}) {
            // Heights here run from 1 to 16 and may be odd, unlike those of the interpolation
            // blocks.
            const int32_t h = 1 + static_cast<int32_t>(ctx.rng() % 16);
            const int32_t logWD = static_cast<int32_t>(ctx.rng() % 8);
            int32_t weight = static_cast<int32_t>(ctx.rng() % 256) - 128, offset = static_cast<int32_t>(ctx.rng() % 256) - 128;
            // Pinned extremes bring the products close to the 16-bit limits: 255 * -128 = -32640
            // and 255 * 127 = 32385, against -32768 and 32767. Adding rounding or an offset in a
            // different order could then overflow.
            if (round % 10 == 0) weight = -128;
            if (round % 10 == 1) weight = 127, offset = 127;
            Source s(ctx, w, h, 0, 0);
            const int64_t ds = w + static_cast<int64_t>(ctx.rng() % 5);
            std::vector<uint8_t> got(static_cast<size_t>(ds * h)), want(got.size());
            ctx.fill(got.data(), got.size());
            want = got;
            // ForWidth picks the kernel for the block width. Both objects get identical arguments,
            // so the CPU word they were built with is the only difference.
            wp.ForWidth(w)(got.data(), ds, s.origin, s.stride, h, logWD, weight, offset);
            plain.ForWidth(w)(want.data(), ds, s.origin, s.stride, h, logWD, weight, offset);
            compare(ctx, "weight w " + std::to_string(w) + " logWD " + std::to_string(logWD) + " weight " +
                             std::to_string(weight) + " offset " + std::to_string(offset),
                    got, want);
        }
    }
}

void bench(context&) {}

}  // namespace

family codec_avc_inter_family() { return {"codec_avc_inter", needs, reselect, check, bench}; }

}  // namespace checkdsp
