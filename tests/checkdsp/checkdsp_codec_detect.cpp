// The picture detectors' kernels in the checker: the forms the word selects
// (changed-block count, block sum, weight scaling, row matching, and the
// content detector's line tests and step statistics) against the
// plain forms at every width from 0 to 80 and heights 0 to 20, odd strides,
// each plane ending at the end of its allocation; block SADs around the
// 320 threshold (320 does not count, 321 does); weights -300..300 and the
// scene detector's 16..127 with shifts 0 to 7; rows differing by exactly the
// tolerance or one more, and rows shorter than 16 (which match at
// tolerances 1 and 2, as the plain form says).
#include "codec/avc/detect/content_kernels.h"
#include "codec/avc/detect/picture_detectors.h"
#include "codec/util/cpu_flags.h"
#include "common/platform/util/h/cpu_features.h"
#include "tests/checkdsp/checkdsp.h"
#include "tests/checkdsp/guarded_array.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace checkdsp {
namespace {

using namespace kpl::cpu;

std::vector<uint32_t> needs() { return {sse2, sse2 | sse41, sse2 | sse41 | avx | avx2}; }
void reselect() {}

const char* const kFamily = "codec_detect";

struct Plane {
    Plane(context& ctx, int32_t w, int32_t h) {
        stride = w + int64_t(ctx.rng() % 9) + 1;
        bytes = h > 0 ? size_t((h - 1) * stride + w) : 1;
        data.reset(bytes);
        ctx.fill(data.get(), bytes);
    }
    guarded_array<uint8_t> data;
    size_t bytes = 0;
    int64_t stride = 0;
};

void check_content(context& ctx);

void check(context& ctx, uint32_t) {
    namespace detk = ns_codec::detk;
    const uint32_t word = ns_util::rvc_detect_cpu_flags();
    const detk::CountFn count = detk::SelectCountChangedBlocks(word);
    const detk::SumFn sum = detk::SelectPixelSum(word);
    const detk::ScaleFn scale = detk::SelectWeightScale(word);
    const detk::RowKernels rk = detk::SelectRowKernels(word);
    const detk::RowsFn rows[3] = {rk.RowsEqual, rk.RowsMatchTol1, rk.RowsMatchTol2};
    const detk::RowsFn plain_rows[3] = {detk::rvc_rows_equal_c, detk::rvc_rows_match_tol1_c,
                                        detk::rvc_rows_match_tol2_c};
    ++ctx.cases;
    if ((count == detk::CountChangedBlocksC) == ((word & ns_util::cpuflag::sse2) != 0) ||
        (rows[1] == plain_rows[1]) == ((word & ns_util::cpuflag::sse2) != 0) || rows[0] != plain_rows[0])
        ctx.fail(kFamily, "choice for the word");
    for (int round = 0; round < 400; ++round) {
        const int32_t w = int32_t(ctx.rng() % 81), h = int32_t(ctx.rng() % 21);
        Plane a(ctx, w, h), b(ctx, w, h);
        if (round % 3 == 0 && h > 0) {
            // b = a with a few samples moved so that block SADs fall near 320.
            for (int32_t y = 0; y < h; ++y)
                for (int32_t x = 0; x < w; ++x) {
                    const uint8_t v = a.data[size_t(y * a.stride + x)];
                    b.data[size_t(y * b.stride + x)] = uint8_t(std::min(255, v + int(ctx.rng() % 11)));
                }
        }
        ++ctx.cases;
        if (count(a.data.get(), a.stride, b.data.get(), b.stride, w, h) !=
            detk::CountChangedBlocksC(a.data.get(), a.stride, b.data.get(), b.stride, w, h))
            ctx.fail(kFamily, "changed blocks " + std::to_string(w) + "x" + std::to_string(h));
        ++ctx.cases;
        if (sum(a.data.get(), a.stride, w, h) != detk::rvc_plane_sum_c(a.data.get(), a.stride, w, h))
            ctx.fail(kFamily, "block sum " + std::to_string(w) + "x" + std::to_string(h));
        const int32_t weight = round % 2 ? 16 + int32_t(ctx.rng() % 112) : int32_t(ctx.rng() % 601) - 300;
        const int32_t shift = int32_t(ctx.rng() % 8);
        std::vector<uint8_t> got(a.bytes, 0x5A), want(a.bytes, 0x5A);
        scale(got.data(), a.data.get(), a.stride, w, h, weight, shift);
        detk::rvc_weight_scale_c(want.data(), a.data.get(), a.stride, w, h, weight, shift);
        ++ctx.cases;
        if (got != want)
            ctx.fail(kFamily, "scale " + std::to_string(w) + "x" + std::to_string(h) + " weight " +
                                  std::to_string(weight) + " shift " + std::to_string(shift));
    }
    // A block SAD of exactly 320 does not count; 321 does.
    {
        std::vector<uint8_t> x(64, 0), y(64, 0);
        for (int i = 0; i < 64; ++i) y[size_t(i)] = 5;
        ++ctx.cases;
        if (count(x.data(), 8, y.data(), 8, 8, 8) != 0) ctx.fail(kFamily, "SAD 320 counted");
        y[0] = 6;
        ++ctx.cases;
        if (count(x.data(), 8, y.data(), 8, 8, 8) != 1) ctx.fail(kFamily, "SAD 321 not counted");
    }
    for (int round = 0; round < 600; ++round) {
        const int32_t w = int32_t(ctx.rng() % 70);
        const int32_t tolerance = int32_t(ctx.rng() % 3);
        guarded_array<uint8_t> ra(size_t(w) + 1), rb(size_t(w) + 1);
        ctx.fill(ra.get(), size_t(w) + 1);
        for (int32_t i = 0; i <= w; ++i) {
            const int d = int(ctx.rng() % (round % 4 == 0 ? 4u : 2u)) * ((ctx.rng() & 1) ? 1 : -1);
            rb[size_t(i)] = uint8_t(std::clamp(int(ra[size_t(i)]) + d, 0, 255));
        }
        const uint8_t* pa = ra.get() + 1;  // rows end at their allocations' ends
        const uint8_t* pb = rb.get() + 1;
        ++ctx.cases;
        if (rows[tolerance](pa, pb, w) != plain_rows[tolerance](pa, pb, w))
            ctx.fail(kFamily, "rows match width " + std::to_string(w) + " tolerance " + std::to_string(tolerance));
    }
    check_content(ctx);
}

// The content detector's block kernels: 8x8 and 16x16 blocks (and a 4x4 one,
// which every form leaves to the plain code) of samples from narrow ranges,
// so that steps of 0, 1 and 2 are common, with a row or a column made
// constant or smooth in some; the block's last row ends at its allocation's end.
void check_content(context& ctx) {
    namespace contk = ns_codec::contk;
    const uint32_t word = ns_util::rvc_detect_cpu_flags();
    const contk::Kernels k = contk::SelectKernels(word);
    ++ctx.cases;
    if ((k.HasConstantLine == contk::HasConstantLineC) == ((word & ns_util::cpuflag::sse2) != 0) ||
        (k.GradientStats == contk::GradientStatsC) == ((word & ns_util::cpuflag::sse41) != 0) ||
        (k.GradientStatsAll == contk::GradientStatsAllC) == ((word & ns_util::cpuflag::sse41) != 0))
        ctx.fail(kFamily, "content kernels' choice for the word");
    const int32_t sizes[3] = {8, 16, 4};
    for (int round = 0; round < 1200; ++round) {
        const int32_t size = sizes[round % 3];
        const int64_t stride = size + int64_t(ctx.rng() % 9);
        const size_t bytes = size_t((size - 1) * stride + size);
        guarded_array<uint8_t> block(bytes);
        const uint32_t range = round % 5 == 0 ? 256u : 1u + uint32_t(ctx.rng() % 4);
        const uint8_t base = uint8_t(ctx.rng() % 250);
        for (size_t i = 0; i < bytes; ++i) block[i] = uint8_t(base + ctx.rng() % range);
        const int32_t line = int32_t(ctx.rng() % uint64_t(size));
        const int32_t shape = int32_t(ctx.rng() % 5);  // 0-1 constant row/column, 2-3 smooth, 4 none
        for (int32_t j = 0; j < size && shape < 4; ++j) {
            const size_t at = shape % 2 == 0 ? size_t(line * stride + j) : size_t(j * stride + line);
            block[at] = uint8_t(shape < 2 ? base : base + (j & 1));
        }
        const uint8_t* p = block.get();
        const std::string at =
            " " + std::to_string(size) + "x" + std::to_string(size) + " round " + std::to_string(round);
        ++ctx.cases;
        if (k.HasConstantLine(p, stride, size) != contk::HasConstantLineC(p, stride, size))
            ctx.fail(kFamily, "constant line" + at);
        ++ctx.cases;
        if (k.HasSmoothLine(p, stride, size) != contk::HasSmoothLineC(p, stride, size))
            ctx.fail(kFamily, "smooth line" + at);
        for (int all = 0; all < 2; ++all) {
            ns_codec::rvcStepStats gh, gv, wh, wv;
            (all ? k.GradientStatsAll : k.GradientStats)(p, stride, size, &gh, &gv);
            (all ? contk::GradientStatsAllC : contk::GradientStatsC)(p, stride, size, &wh, &wv);
            ++ctx.cases;
            if (gh.sum != wh.sum || gh.count != wh.count || gh.max != wh.max || gv.sum != wv.sum ||
                gv.count != wv.count || gv.max != wv.max)
                ctx.fail(kFamily, std::string(all ? "step statistics (all)" : "step statistics") + at);
        }
    }
}

void bench(context&) {}

}  // namespace

family codec_detect_family() { return {kFamily, needs, reselect, check, bench}; }

}  // namespace checkdsp
