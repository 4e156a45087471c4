// The bilinear up-sampler's routines in the checker: every form the CPU word
// allows against the plain table, the exact factor-2, 3 and 4 passes at widths around their
// steps (sources ending at their padded column and row), the row and column passes
// for integer and half-integer factors at sample counts around their steps;
// gaps between output rows must stay untouched.
#include "common/platform/util/h/cpu_features.h"
#include "tests/checkdsp/checkdsp.h"
#include "vpp/upsample_bilinear_kernels.h"

#include <string>
#include <vector>

namespace checkdsp {
namespace {

namespace ub = ns_vpp::kernels::upsample_bilinear;

void check_table(context& ctx, const char* name, const ub::table& t, const ub::table& r) {
    for (int k = 2; k <= 4; ++k)
        for (int w : {1, 2, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 63, 64, 65, 100, 129}) {
            const int rows = 1 + static_cast<int>(ctx.rng() % 3), gap = static_cast<int>(ctx.rng() % 5);
            // The source has one padded column and row.
            const int64_t ss = w + 1 + gap;
            std::vector<uint8_t> src(static_cast<size_t>(ss * rows + w + 1));
            ctx.fill(src.data(), src.size());
            const int64_t ds = k * w + gap;
            std::vector<uint8_t> a(static_cast<size_t>(ds * (k * rows - 1) + k * w)), b;
            ctx.fill(a.data(), a.size());
            b = a;
            t.exact[k - 1](a.data(), ds, src.data(), ss, w, rows, k);
            r.exact[k - 1](b.data(), ds, src.data(), ss, w, rows, k);
            ++ctx.cases;
            if (a != b)
                ctx.fail("vpp_upsample_bilinear", std::string(name) + " factor " + std::to_string(k) + " width " +
                                                      std::to_string(w));
        }
    for (int w : {1, 2, 5, 8, 11, 16, 17, 33, 64, 101}) {
        for (int half = 0; half < 2; ++half) {
            const int factor = 1 + half + static_cast<int>(ctx.rng() % 4);  // ratios 1 .. 4, 1.5 .. 2.5 (and 1 half)
            const double ratio = half ? factor / 2.0 : factor;
            const auto out_w = static_cast<int>(w * ratio);
            if (out_w < 1) continue;
            std::vector<int16_t> fractions(static_cast<size_t>(out_w));
            for (int x = 0; x < out_w; ++x) fractions[static_cast<size_t>(x)] = ub::fraction16(x, ratio);
            const int count = 1 + static_cast<int>(ctx.rng() % 3);
            const int64_t ss = w + 1 + static_cast<int64_t>(ctx.rng() % 4), ds = out_w + 3;
            std::vector<uint8_t> src(static_cast<size_t>(ss * (count - 1) + w + 1));
            ctx.fill(src.data(), src.size());
            std::vector<int16_t> a(static_cast<size_t>(ds * (count - 1) + out_w)), b;
            for (auto& v : a) v = static_cast<int16_t>(ctx.rng());
            b = a;
            t.rows[half](a.data(), ds, src.data(), ss, w, count, factor, fractions.data(), half != 0);
            r.rows[half](b.data(), ds, src.data(), ss, w, count, factor, fractions.data(), half != 0);
            ++ctx.cases;
            if (a != b)
                ctx.fail("vpp_upsample_bilinear", std::string(name) + " rows " + std::to_string(w) + " factor " +
                                                      std::to_string(factor) + " half " + std::to_string(half));
        }
    }
    for (int samples : {1, 8, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100}) {
        for (int half = 0; half < 2; ++half) {
            const int factor = 2 + static_cast<int>(ctx.rng() % 4) + half;  // half-integer ratios 1.5 .. 3
            const int in_rows = 1 + static_cast<int>(ctx.rng() % 4);
            const double ratio = half ? factor / 2.0 : factor;
            const auto out_h = static_cast<int>(in_rows * ratio);
            std::vector<int16_t> fractions(static_cast<size_t>(out_h));
            for (int y = 0; y < out_h; ++y) fractions[static_cast<size_t>(y)] = ub::fraction16(y, ratio);
            const int64_t ss = samples + static_cast<int64_t>(ctx.rng() % 5), ds = samples + 3;
            std::vector<int16_t> src(static_cast<size_t>(ss * in_rows + samples));
            for (auto& v : src) v = static_cast<int16_t>(ctx.rng() % 4081);
            std::vector<uint8_t> a(static_cast<size_t>(ds * (out_h - 1) + samples)), b;
            ctx.fill(a.data(), a.size());
            b = a;
            t.columns[half](a.data(), ds, src.data(), ss, samples, in_rows, factor, fractions.data(), half != 0);
            r.columns[half](b.data(), ds, src.data(), ss, samples, in_rows, factor, fractions.data(), half != 0);
            ++ctx.cases;
            if (a != b)
                ctx.fail("vpp_upsample_bilinear", std::string(name) + " columns " + std::to_string(samples) +
                                                      " factor " + std::to_string(factor) + " half " + std::to_string(half));
        }
    }
}

std::vector<uint32_t> needs() {
    std::vector<uint32_t> out;
    for (const auto& f : ub::forms()) out.push_back(f.needs);
    return out;
}

void check(context& ctx, uint32_t word) {
    const auto& chosen = ub::active();
    const auto& expected = kpl::kernels::choose_form(ub::forms(), word);
    if (&chosen != &expected) ctx.fail("vpp_upsample_bilinear", std::string("chose ") + chosen.name);
    for (const auto& f : ub::forms())
        if ((f.needs & word) == f.needs) check_table(ctx, f.name, *f.fn, *ub::forms()[0].fn);
}

void bench(context&) {}

}  // namespace

family vpp_upsample_bilinear_family() { return {"vpp_upsample_bilinear", needs, ub::reselect, check, bench}; }

}  // namespace checkdsp
