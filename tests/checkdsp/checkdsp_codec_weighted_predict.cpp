// Weighted prediction in the checker: the SSE2 forms of WeightPredW4,
// WeightPredW8 and WeightPredW16 (and the 2-wide kernel the word leaves
// plain) against the plain kernels, in place and from a separate source, on
// random samples, flat extremes, weights -128..127 with their ends, logWD
// 0..7, offsets -128..127, heights 1..16 and unaligned blocks with odd
// strides, the last row ending right before an unreadable page; the samples
// beside each block stay as they were.
#include "codec/avc/weighted_predict.h"
#include "codec/util/cpu_flags.h"
#include "common/platform/util/h/cpu_features.h"
#include "tests/checkdsp/checkdsp.h"
#include "tests/checkdsp/guarded_array.h"

#include <algorithm>
#include <string>
#include <vector>

namespace checkdsp {
namespace {

constexpr const char* kFamily = "codec_weighted_predict";

std::vector<uint32_t> needs() { return {kpl::cpu::sse2}; }
void reselect() {}  // each object chooses its forms when it is made

void check(context& ctx, uint32_t) {
    const uint32_t word = ns_util::rvc_detect_cpu_flags();
    const ns_avc::rvcCWeightedPredict plain(0);
    const ns_avc::rvcCWeightedPredict chosen(word);
    for (int n = 0; n < 2000; ++n) {
        const int32_t width = 2 << (n % 4);  // 2, 4, 8, 16
        const int32_t height = 1 + static_cast<int32_t>(ctx.next32() % 16);
        const int32_t logWD = static_cast<int32_t>(ctx.next32() % 8);
        int32_t weight = static_cast<int32_t>(ctx.next32() % 256) - 128;
        int32_t offset = static_cast<int32_t>(ctx.next32() % 256) - 128;
        if (n % 7 == 1) weight = -128;
        if (n % 7 == 2) weight = 127;
        if (n % 11 == 3) offset = (n & 16) ? 127 : -128;
        const bool inPlace = (n / 4) % 2 == 0;
        const int64_t stride = width + static_cast<int64_t>(ctx.next32() % 19);
        const size_t lead = ctx.next32() % 16;
        const size_t bytes = lead + static_cast<size_t>((height - 1) * stride + width);
        guarded_array<uint8_t> src(bytes), a(bytes), b(bytes);
        switch ((n / 8) % 3) {
            case 0: ctx.fill(src.get(), bytes); break;
            case 1: std::fill(src.get(), src.get() + bytes, uint8_t(255)); break;
            default: std::fill(src.get(), src.get() + bytes, uint8_t(0)); break;
        }
        ctx.fill(a.get(), bytes);
        if (inPlace) std::copy(src.get(), src.get() + bytes, a.get());
        std::copy(a.get(), a.get() + bytes, b.get());
        const uint8_t* from = inPlace ? nullptr : src.get() + lead;
        plain.ForWidth(width)(a.get() + lead, stride, from ? from : a.get() + lead, stride, height, logWD, weight,
                              offset);
        chosen.ForWidth(width)(b.get() + lead, stride, from ? from : b.get() + lead, stride, height, logWD, weight,
                               offset);
        ++ctx.cases;
        if (!std::equal(a.get(), a.get() + bytes, b.get()))
            ctx.fail(kFamily, "width " + std::to_string(width) + " height " + std::to_string(height) + " logWD " +
                                  std::to_string(logWD) + " weight " + std::to_string(weight) + " offset " +
                                  std::to_string(offset) + (inPlace ? " in place" : ""));
    }
    // The word's forms: SSE2 for the widths 4, 8 and 16, the 2-wide kernel plain.
    ++ctx.cases;
    const bool sse2 = (word & ns_util::cpuflag::sse2) != 0;
    if ((chosen.WeightPredW4 != plain.WeightPredW4) != sse2 || (chosen.WeightPredW8 != plain.WeightPredW8) != sse2 ||
        (chosen.WeightPredW16 != plain.WeightPredW16) != sse2 || chosen.WeightPredW2 != plain.WeightPredW2)
        ctx.fail(kFamily, "the word does not choose its forms");
}

void bench(context&) {}

}  // namespace

family codec_weighted_predict_family() { return {"codec_weighted_predict", needs, reselect, check, bench}; }

}  // namespace checkdsp
