// The bilinear up-sampler's routines in the checker: every form the CPU word
// allows against the plain table, the exact factor-2, 3 and 4 passes at widths around their
// steps (sources ending at their padded column and row), the row and column passes
// for integer and half-integer factors at sample counts around their steps;
// gaps between output rows must stay untouched. The table-driven position and
// the split gather and blend at any ratio from 1 to 4 and widths around their
// steps, the source ending at its padded column and row right before a guard
// page: each against the plain form, the gather and blend together against
// the table-driven result, and at integer ratios against the exact passes.
#include "common/platform/util/h/cpu_features.h"
#include "tests/checkdsp/checkdsp.h"
#include "tests/checkdsp/guarded_array.h"
#include "vpp/upsample_bilinear_kernels.h"

#include <cstring>
#include <string>
#include <vector>

namespace checkdsp {
namespace {

namespace ub = ns_vpp::kernels::upsample_bilinear;

// Runs the exact, row and column passes of t and of the reference r on the same random source,
// into two buffers that start as copies of one random fill. Whole buffers are compared, so a write
// into a gap between output rows fails like a wrong sample.
void check_table(context& ctx, const char* name, const ub::table& t, const ub::table& r) {
    for (int k = 2; k <= 4; ++k)
        for (int w : {1, 2, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 63, 64, 65, 100, 129}) {
            const int rows = 1 + static_cast<int>(ctx.rng() % 3), gap = static_cast<int>(ctx.rng() % 5);
            // The source has one padded column and row.
            const int64_t ss = w + 1 + gap;
            // The rows + 1 source rows end without the last row's gap. With w = 7, rows = 2 and
            // gap = 3 the stride is 11 and the size 2 x 11 + 8 = 30.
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
            // A fractional product is cut down: w = 5 at ratio 1.5 gives 7 output samples.
            const auto out_w = static_cast<int>(w * ratio);
            if (out_w < 1) continue;
            std::vector<int16_t> fractions(static_cast<size_t>(out_w));
            for (int x = 0; x < out_w; ++x) fractions[static_cast<size_t>(x)] = ub::fraction16(x, ratio);
            const int count = 1 + static_cast<int>(ctx.rng() % 3);
            // This pass works along the rows only, so the source has the padded column but no
            // padded row.
            const int64_t ss = w + 1 + static_cast<int64_t>(ctx.rng() % 4), ds = out_w + 3;
            std::vector<uint8_t> src(static_cast<size_t>(ss * (count - 1) + w + 1));
            ctx.fill(src.data(), src.size());
            std::vector<int16_t> a(static_cast<size_t>(ds * (count - 1) + out_w)), b;
            for (auto& v : a) v = static_cast<int16_t>(ctx.rng());
            b = a;
            // For half-integer ratios factor is twice the ratio, 3 for 1.5, and both the slot and
            // the last argument say so.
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
            // Holds in_rows + 1 rows, because outputs past the last input row need one below to
            // blend with: with 2 rows at ratio 2, output 3 lies at 1.5, between rows 1 and 2.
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

// Each round builds position and weight tables for a random size and ratio, then reaches the same
// picture by the table-driven pass, by gather4 with blend4 and, at integer factors above 1, by the
// exact pass. The reference's table-driven result b is the yardstick for all three, so it must be
// written before the later comparisons.
void check_table_driven(context& ctx, const char* name, const ub::table& t, const ub::table& r) {
    for (int round = 0; round < 60; ++round) {
        const int in_w = 1 + static_cast<int>(ctx.rng() % 40), in_h = 1 + static_cast<int>(ctx.rng() % 4);
        // Every third round uses one integer factor for both directions, which the exact passes
        // need; the others draw independent ratios from 1.000 to 3.999.
        const bool integral = round % 3 == 0;
        const int k = 1 + static_cast<int>(ctx.rng() % 4);
        const double rx = integral ? k : 1.0 + static_cast<double>(ctx.rng() % 3000) / 1000.0;
        const double ry = integral ? k : 1.0 + static_cast<double>(ctx.rng() % 3000) / 1000.0;
        // Cutting down keeps every position inside the source, with the right neighbour at most
        // the padded column. With in_w = 5 and rx = 2.5 the width is 12, and output 11 lies at
        // 4.4, between columns 4 and 5.
        const auto width = static_cast<int32_t>(in_w * rx), rows = static_cast<int32_t>(in_h * ry);
        const int32_t ss = in_w + 1 + static_cast<int32_t>(ctx.rng() % 3);
        const size_t sn = static_cast<size_t>(ss) * in_h + in_w + 1;  // ends at the padded (in_w, in_h)
        guarded_array<uint8_t> src(sn);
        ctx.fill(src.get(), sn);
        std::vector<int32_t> xi(static_cast<size_t>(width)), yo(static_cast<size_t>(rows)),
            yi(static_cast<size_t>(rows));
        std::vector<int16_t> xw(static_cast<size_t>(width)), yw(static_cast<size_t>(rows));
        for (int32_t j = 0; j < width; ++j)
            xi[static_cast<size_t>(j)] = static_cast<int32_t>(j / rx),
            xw[static_cast<size_t>(j)] = ub::fraction16(j, rx);
        for (int32_t i = 0; i < rows; ++i) {
            yi[static_cast<size_t>(i)] = static_cast<int32_t>(i / ry);
            // table_driven takes source rows as byte offsets and gather4 as row numbers, so both
            // tables come from the same quotient.
            yo[static_cast<size_t>(i)] = ss * yi[static_cast<size_t>(i)];
            yw[static_cast<size_t>(i)] = ub::fraction16(i, ry);
        }
        const int64_t ds = width + static_cast<int64_t>(ctx.rng() % 3);
        const size_t dn = static_cast<size_t>(ds * (rows - 1) + width);
        // All three outputs start equal, gaps included: a takes the form's result, b the
        // reference's, c the blend of the gathered samples.
        guarded_array<uint8_t> a(dn), b(dn), c(dn);
        ctx.fill(a.get(), dn);
        std::memcpy(b.get(), a.get(), dn);
        std::memcpy(c.get(), a.get(), dn);
        const std::string at = std::string(name) + " " + std::to_string(in_w) + "x" + std::to_string(in_h) + " to " +
                               std::to_string(width) + "x" + std::to_string(rows);
        t.table_driven(src.get(), ss, a.get(), ds, width, rows, xi.data(), yo.data(), xw.data(), yw.data());
        r.table_driven(src.get(), ss, b.get(), ds, width, rows, xi.data(), yo.data(), xw.data(), yw.data());
        ++ctx.cases;
        if (std::memcmp(a.get(), b.get(), dn) != 0) ctx.fail("vpp_upsample_bilinear", at + " table-driven");
        // gather4 gets no output stride: its four bytes per output sample lie packed, right up to
        // the guard page.
        const size_t pn = static_cast<size_t>(width) * rows;
        guarded_array<uint8_t> p1(4 * pn), p2(4 * pn);
        ctx.fill(p1.get(), 4 * pn);
        std::memcpy(p2.get(), p1.get(), 4 * pn);
        t.gather4(src.get(), ss, width, rows, p1.get(), xi.data(), yi.data());
        r.gather4(src.get(), ss, width, rows, p2.get(), xi.data(), yi.data());
        ++ctx.cases;
        if (std::memcmp(p1.get(), p2.get(), 4 * pn) != 0) ctx.fail("vpp_upsample_bilinear", at + " gather4");
        // Blends what the form itself gathered and compares with the reference's one-pass result,
        // so a mistake in either half shows here.
        t.blend4(c.get(), ds, width, rows, p1.get(), xw.data(), yw.data());
        ++ctx.cases;
        if (std::memcmp(c.get(), b.get(), dn) != 0) ctx.fail("vpp_upsample_bilinear", at + " gather4 + blend4");
        // At an integer factor width is exactly k * in_w and rows is k * in_h, the size the exact
        // pass writes.
        if (integral && k > 1) {
            // The exact pass of factor k writes k * in_w by k * in_h from the same source.
            std::vector<uint8_t> e(static_cast<size_t>(ds) * rows);
            r.exact[k - 1](e.data(), ds, src.get(), ss, in_w, in_h, k);
            bool same = true;
            // e starts as zeros while b has random bytes in its gaps, so only the first width
            // bytes of each row can be compared.
            for (int32_t i = 0; i < rows; ++i)
                same = same && std::memcmp(e.data() + i * ds, b.get() + i * ds, static_cast<size_t>(width)) == 0;
            ++ctx.cases;
            if (!same) ctx.fail("vpp_upsample_bilinear", at + " table-driven against the exact pass");
        }
    }
}

std::vector<uint32_t> needs() {
    std::vector<uint32_t> out;
    for (const auto& f : ub::forms()) out.push_back(f.needs);
    return out;
}

// The active form must be the very entry choose_form picks for this word, hence the comparison of
// addresses. Then each form whose needed bits are all set runs, not just the chosen one: needs 5
// is skipped for word 1, since 5 & 1 is 1.
void check(context& ctx, uint32_t word) {
    const auto& chosen = ub::active();
    const auto& expected = kpl::kernels::choose_form(ub::forms(), word);
    if (&chosen != &expected) ctx.fail("vpp_upsample_bilinear", std::string("chose ") + chosen.name);
    for (const auto& f : ub::forms())
        if ((f.needs & word) == f.needs) {
            // Entry 0 serves as the reference. When it is compared with itself, the guard pages
            // and the comparisons between its own passes still test it.
            check_table(ctx, f.name, *f.fn, *ub::forms()[0].fn);
            check_table_driven(ctx, f.name, *f.fn, *ub::forms()[0].fn);
        }
}

void bench(context&) {}

}  // namespace

family vpp_upsample_bilinear_family() { return {"vpp_upsample_bilinear", needs, ub::reselect, check, bench}; }

}  // namespace checkdsp
