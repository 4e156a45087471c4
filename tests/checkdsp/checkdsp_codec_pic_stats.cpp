// The picture statistics in the checker: the SSE2 and AVX2 forms the word
// allows against rvcPicStatsC for every mode with a routine (1, 12, 15,
// 113, 125, 127), on bands of 1 to 3 macroblock rows starting at row 0 or
// later in pictures 1 to 5 macroblocks wide (odd strides, the last row
// ending at the end of its allocation), with random samples, 255 against 0
// and 0 against 255, and references that differ by exactly the change
// threshold or one less; thresholds 6 to 255. Arrays are prefilled with the
// same guard values, so a form that writes another entry is caught; the
// choice for the word is checked too. The slot kernels of rvcCPicStatsASM
// (one per mode, planes and arrays positioned at the band's first row, the
// threshold given directly, the SADs added to the total) are held to the
// same results, and so is the AVX2 slot-0 form that no slot holds.
#include "codec/enc_analysis/pic_stats.h"
#include "codec/enc_analysis/pic_stats_forms.h"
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

std::vector<uint32_t> needs() { return {sse2, sse2 | avx | avx2}; }
void reselect() {}

const char* const kFamily = "codec_pic_stats";

struct Arrays {
    explicit Arrays(int32_t mbs)
        : sad(4 * size_t(mbs), 0x5A5A), ssd(size_t(mbs), 0xA5A5A5A5u), sum(size_t(mbs), 0x5A5A),
          sq(size_t(mbs), 0xA5A5A5A5u), diff(4 * size_t(mbs), 0x2A2A), mx(4 * size_t(mbs), 0x5A),
          changed(size_t(mbs), 0x5A5A) {}
    bool operator==(const Arrays& o) const {
        return sad == o.sad && ssd == o.ssd && sum == o.sum && sq == o.sq && diff == o.diff && mx == o.mx &&
               changed == o.changed;
    }
    std::vector<uint16_t> sad;
    std::vector<uint32_t> ssd;
    std::vector<uint16_t> sum;
    std::vector<uint32_t> sq;
    std::vector<int16_t> diff;
    std::vector<uint8_t> mx;
    std::vector<uint16_t> changed;
    ns_avc::rvcPicStatsData record() {
        ns_avc::rvcPicStatsData r;
        r.sad8x8 = sad.data();
        r.ssd = ssd.data();
        r.sum = sum.data();
        r.sum_sq = sq.data();
        r.diff8x8 = diff.data();
        r.max_diff8x8 = mx.data();
        r.changed = changed.data();
        return r;
    }
};

struct Plane {
    Plane(int32_t wMbs, int32_t hMbs, int64_t stride) : stride(stride) {
        bytes = size_t((16 * hMbs - 1) * stride + 16 * wMbs);
        data.reset(bytes);
    }
    guarded_array<uint8_t> data;
    size_t bytes;
    int64_t stride;
};

void check(context& ctx, uint32_t) {
    const uint32_t word = ns_util::rvc_detect_cpu_flags();
    struct Form {
        const char* name;
        ns_avc::rvcPicStatsFn fn;
        uint32_t bit;
    };
    const Form forms[] = {{"sse2", ns_avc::ps_forms::PicStatsSse2, ns_util::cpuflag::sse2},
                          {"avx2", ns_avc::ps_forms::PicStatsAvx2, ns_util::cpuflag::avx2}};
    const ns_avc::rvcPicStatsFn chosen = ns_avc::rvcSelectPicStats(word);
    ++ctx.cases;
    if (chosen != ((word & ns_util::cpuflag::avx2)   ? forms[1].fn
                   : (word & ns_util::cpuflag::sse2) ? forms[0].fn
                                                     : ns_avc::rvcPicStatsC))
        ctx.fail(kFamily, "choice for the word");
    const int32_t modes[] = {1, 12, 15, 113, 125, 127};
    for (int round = 0; round < 300; ++round) {
        const int32_t wMbs = 1 + int32_t(ctx.rng() % 5), hMbs = 1 + int32_t(ctx.rng() % 4);
        Plane cur(wMbs, hMbs, 16 * wMbs + int64_t(ctx.rng() % 21)), ref(wMbs, hMbs, 16 * wMbs + int64_t(ctx.rng() % 21));
        const uint16_t level = round % 5 == 0 ? uint16_t{65535} : static_cast<uint16_t>(ctx.rng() % 11000);
        const int32_t threshold = ns_avc::rvcCPicStats::ChangeThreshold(level);
        switch (round % 4) {
            case 0:
                ctx.fill(cur.data.get(), cur.bytes);
                ctx.fill(ref.data.get(), ref.bytes);
                break;
            case 1:
                std::memset(cur.data.get(), round % 8 == 1 ? 255 : 0, cur.bytes);
                std::memset(ref.data.get(), round % 8 == 1 ? 0 : 255, ref.bytes);
                break;
            default:  // differences of exactly T or T - 1, either sign
                ctx.fill(cur.data.get(), cur.bytes);
                for (size_t i = 0; i < ref.bytes; ++i) {
                    const int c = i < cur.bytes ? cur.data[i] : 0;
                    const int d = threshold - int(ctx.rng() % 2);
                    ref.data[i] = static_cast<uint8_t>(c - d >= 0 ? c - d : std::min(255, c + d));
                }
                break;
        }
        const int32_t firstRow = int32_t(ctx.rng() % uint32_t(hMbs));
        const int32_t lastRow = firstRow + int32_t(ctx.rng() % uint32_t(hMbs - firstRow));
        for (int32_t mode : modes) {
            Arrays want(wMbs * hMbs);
            ns_avc::rvcPicStatsData wr = want.record();
            int32_t wantTotal = -1;
            ns_avc::rvcPicStatsC(mode, cur.data.get(), cur.stride, ref.data.get(), ref.stride, firstRow, lastRow, wMbs,
                                 &wr, &wantTotal, level);
            for (const Form& f : forms) {
                if (!(word & f.bit)) continue;
                Arrays got(wMbs * hMbs);
                ns_avc::rvcPicStatsData gr = got.record();
                int32_t gotTotal = -1;
                f.fn(mode, cur.data.get(), cur.stride, ref.data.get(), ref.stride, firstRow, lastRow, wMbs, &gr,
                     &gotTotal, level);
                ++ctx.cases;
                if (!(got == want) || gotTotal != wantTotal)
                    ctx.fail(kFamily, std::string(f.name) + " mode " + std::to_string(mode) + " width " +
                                          std::to_string(wMbs) + " rows " + std::to_string(firstRow) + ".." +
                                          std::to_string(lastRow) + " T " + std::to_string(threshold));
                // The slot kernel of the mode.
                const ns_avc::rvcPicStatsKernels& k = f.bit == ns_util::cpuflag::avx2 ? ns_avc::rvcPicStatsKernelsAvx2()
                                                                                     : ns_avc::rvcPicStatsKernelsSse2();
                Arrays slot(wMbs * hMbs);
                const size_t m = size_t(firstRow) * size_t(wMbs);
                const uint8_t* c = cur.data.get() + 16 * firstRow * cur.stride;
                const uint8_t* r = ref.data.get() + 16 * firstRow * ref.stride;
                const int32_t rows = lastRow - firstRow + 1;
                const auto t = static_cast<uint32_t>(threshold);
                int32_t slotTotal = 7;  // the kernels add to it
                switch (mode) {
                    case 1: k.SadStats(c, cur.stride, r, ref.stride, wMbs, rows, &slotTotal, &slot.sad[4 * m]); break;
                    case 12: k.VarStats(c, cur.stride, wMbs, rows, &slot.sum[m], &slot.sq[m]); break;
                    case 15:
                        k.SadVarStats(c, cur.stride, r, ref.stride, wMbs, rows, &slotTotal, &slot.sad[4 * m],
                                      &slot.sum[m], &slot.sq[m], &slot.ssd[m]);
                        break;
                    case 113:
                        k.DiffStats(c, cur.stride, r, ref.stride, wMbs, rows, &slotTotal, &slot.sad[4 * m],
                                    &slot.diff[4 * m], &slot.mx[4 * m], &slot.changed[m], t);
                        break;
                    case 125:
                        k.DiffVarStats(c, cur.stride, r, ref.stride, wMbs, rows, &slotTotal, &slot.sad[4 * m],
                                       &slot.sum[m], &slot.sq[m], &slot.diff[4 * m], &slot.mx[4 * m],
                                       &slot.changed[m], t);
                        break;
                    default:
                        k.AllStats(c, cur.stride, r, ref.stride, wMbs, rows, &slotTotal, &slot.sad[4 * m],
                                   &slot.sum[m], &slot.sq[m], &slot.ssd[m], &slot.diff[4 * m], &slot.mx[4 * m],
                                   &slot.changed[m], t);
                        break;
                }
                ++ctx.cases;
                if (mode == 1 && f.bit == ns_util::cpuflag::avx2) {
                    // The AVX2 slot-0 form that no constructor stores.
                    Arrays one(wMbs * hMbs);
                    int32_t oneTotal = 7;
                    ns_avc::rvcPicStatsSadStatsOneMb_avx2(c, cur.stride, r, ref.stride, wMbs, rows, &oneTotal,
                                                          &one.sad[4 * m]);
                    ++ctx.cases;
                    if (!(one == want) || oneTotal != 7 + wantTotal)
                        ctx.fail(kFamily, "one-macroblock avx2 slot 0 width " + std::to_string(wMbs));
                }
                if (!(slot == want) || slotTotal != 7 + (mode == 12 ? 0 : wantTotal))
                    ctx.fail(kFamily, std::string(f.name) + " slot kernel of mode " + std::to_string(mode) +
                                          " width " + std::to_string(wMbs) + " rows " + std::to_string(firstRow) +
                                          ".." + std::to_string(lastRow) + " T " + std::to_string(threshold));
            }
        }
    }
}

void bench(context&) {}

}  // namespace

family codec_pic_stats_family() { return {kFamily, needs, reselect, check, bench}; }

}  // namespace checkdsp
