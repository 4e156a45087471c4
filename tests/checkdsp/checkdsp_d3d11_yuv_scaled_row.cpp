// The Direct3D 11 drawers' scaled YUV row family in the checker: every form
// the CPU word allows against the plain reference, byte for byte, planar and
// NV12, both ranges and byte orders, nearest and bilinear taps as the span
// program makes them for enlargements and reductions and random taps, at
// every row width up to a few hundred texels and around the forms' steps,
// each input (rows, taps, blend rows) at the very end of an allocation of
// exactly its size. The reference itself is held within 1 of the conversion
// computed in double precision from the exact filtered values.
#include "orrery/orrery/source/windows/d3d11_yuv_scaled_row.h"

#include "common/platform/util/h/cpu_features.h"
#include "tests/checkdsp/checkdsp.h"
#include "tests/checkdsp/guarded_array.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace checkdsp {

namespace {

namespace yk = Orrery::kernels::yuv_scaled_row;

// `count` values ending at the end of their own allocation.
template <class T>
struct tail {
    // The extra leading element keeps the allocation non-empty when count is 0, which the checked
    // pixel counts can be, and puts data[count] exactly one past the block.
    guarded_array<T> block;
    T* data;
    explicit tail(std::size_t count) : block(count + 1), data(block.get() + 1) {}
};

std::vector<uint32_t> needs() {
    std::vector<uint32_t> out;
    for (const auto& f : yk::forms()) out.push_back(f.needs);
    return out;
}

// Taps of `count` pixels over `columns` texels: the span program's sampling
// of u = u0 + du * k (bilinear or nearest, clamped), or random ones.
void MakeTaps(context& ctx, int32_t count, int32_t columns, int kind, int32_t* index, int32_t* weight) {
    // The scale runs from 0.2 to 4.199 texels per pixel, so a row may be enlarged about five times
    // or reduced about four times. The start u0 lies within half a texel of the row's edge on
    // either side, so the first pixels can fall left of texel 0 and exercise the clamping.
    const double scale = 0.2 + static_cast<double>(ctx.rng() % 4000) / 1000.0;  // texels per pixel
    const double u0 = (static_cast<double>(ctx.rng() % 2000) / 1000.0 - 0.5) / columns;
    const double du = scale / columns;
    for (int32_t k = 0; k < count; ++k) {
        int32_t a, wb;
        if (kind == 2) {
            // Random taps jump about the row in no order. The last column has no right neighbour,
            // so its right weight must be 0; elsewhere the weight spans 0 to 256 inclusive.
            a = static_cast<int32_t>(ctx.rng() % static_cast<uint64_t>(columns));
            wb = a == columns - 1 ? 0 : static_cast<int32_t>(ctx.rng() % 257);
        } else {
            const float u = static_cast<float>(u0 + du * k);
            if (kind == 0) {
                a = std::clamp(static_cast<int32_t>(std::floor(u * static_cast<float>(columns))), 0, columns - 1);
                wb = 0;
            } else {
                // Texel centres sit at half positions, hence the 0.5. With u * columns = 2.75, f
                // is 2.25, so texels 2 and 3 are blended and wb is 64 of 256.
                const float f = u * static_cast<float>(columns) - 0.5f, f0 = std::floor(f);
                const int32_t i0 = static_cast<int32_t>(f0);
                a = std::clamp(i0, 0, columns - 1);
                const int32_t b = std::clamp(i0 + 1, 0, columns - 1);
                // Clamping makes b equal a at both ends of the row, and the weight then drops to
                // 0. A nonzero wb therefore implies that a + 1 is a real column. A fraction just
                // below 1 rounds up to 256, which puts the whole weight on the right texel.
                wb = b == a ? 0 : static_cast<int32_t>(std::floor((f - f0) * 256.0f + 0.5f));
            }
        }
        index[k] = a;
        // The left weight goes in the low 16 bits and the right one in the high 16, and they sum
        // to 256. For wb = 64 the word is 0x004000C0, that is 192 and 64.
        weight[k] = (256 - wb) | (wb << 16);
    }
}

// The conversion in double precision of the exact bilinear values.
void Expected(const yk::row& r, int32_t k, bool limited, double rgb[3]) {
    // Step and first pick the channel: interleaved NV12 chroma uses step 2 with first 0 for Cb and
    // 1 for Cr, while planar rows use step 1.
    auto value = [&](const yk::plane& p, const yk::taps& t, int step, int first) {
        auto col = [&](int32_t x) {
            // A tap on the last column still asks for a + 1. Its weight is 0, so any value would
            // do, but reading it would run past the row.
            if (x >= p.columns) return 0.0;
            const int32_t i = x * step + first;
            // wy is the bottom row's share of 256: top 100, bottom 200 and wy 64 give 125. No
            // rounding happens here, unlike in an integer blend.
            return (p.top[i] * (256.0 - p.wy) + p.bottom[i] * static_cast<double>(p.wy)) / 256.0;
        };
        const int32_t a = t.index[k], w = t.weight[k];
        return (col(a) * (w & 0xFFFF) + col(a + 1) * (w >> 16)) / 256.0 / 255.0;
    };
    const double y = value(r.y, r.y_taps, 1, 0);
    const double cb = (r.nv12 ? value(r.u, r.c_taps, 2, 0) : value(r.u, r.c_taps, 1, 0)) - 0.5;
    const double cr = (r.nv12 ? value(r.u, r.c_taps, 2, 1) : value(r.v, r.c_taps, 1, 0)) - 0.5;
    if (limited) {
        // With zero centred chroma, luma byte 16 comes out near 0.07 and byte 235 near 254.99 on
        // the 0 to 255 scale.
        const double yl = 1.164 * (y - 0.0625);
        rgb[0] = yl + 1.596 * cr, rgb[1] = yl - 0.392 * cb - 0.813 * cr, rgb[2] = yl + 2.017 * cb;
    } else {
        rgb[0] = y + 1.402 * cr, rgb[1] = y - 0.34413 * cb - 0.71414 * cr, rgb[2] = y + 1.772 * cb;
    }
    for (int c = 0; c < 3; ++c) rgb[c] = std::clamp(rgb[c] * 255.0, 0.0, 255.0);
}

void check(context& ctx, uint32_t word) {
    // The entries are compared by address, so the active form must be the very table entry that
    // the word selects, not merely one with the same needs.
    const auto& chosen = yk::active();
    const auto& expected = kpl::kernels::choose_form(yk::forms(), word);
    if (&chosen != &expected || (chosen.needs & word) != chosen.needs)
        ctx.fail("d3d11_yuv_scaled_row", std::string("chose ") + chosen.name + " where " + expected.name + " was due");
    const auto& ref = yk::forms()[0];
    int worst_peer = 0;
    for (int round = 0; round < 1500; ++round) {
        // The first 600 rounds visit widths 1 to 300 twice each, once planar and once NV12, since
        // the low bit of the round selects the layout. The next 600 stay within 2 of a multiple of
        // 32, from 30 to 258. The width is never 0, which the modulo and clamps in MakeTaps rely
        // on.
        int32_t yc;
        if (round < 600)
            yc = 1 + round / 2;
        else if (round < 1200)
            yc = 32 * (1 + static_cast<int32_t>(ctx.rng() % 8)) + static_cast<int32_t>(ctx.rng() % 5) - 2;
        else
            yc = 1 + static_cast<int32_t>(ctx.rng() % 2000);
        // An odd width rounds up: 5 luma texels have 3 chroma columns.
        const int32_t cc = (yc + 1) / 2;
        // Every seventh round draws a short output of 0 to 39 pixels whatever the row width; the
        // others reach 2 * yc + 15.
        const int32_t count = round % 7 == 0 ? static_cast<int32_t>(ctx.rng() % 40)
                                             : static_cast<int32_t>(ctx.rng() % static_cast<uint64_t>(2 * yc + 16));
        yk::row r;
        // Layout, byte order and range follow the three low bits of the round, and the tap kind
        // changes every eight rounds, so any 24 consecutive rounds cover all the combinations.
        r.nv12 = round & 1;
        r.bgr = (round >> 1) & 1;
        const bool limited = (round >> 2) & 1;
        const int kind = (round >> 3) % 3;  // nearest, bilinear, random taps
        r.k = limited ? yk::kLimitedRange : yk::kFullRange;
        const std::size_t cbytes = static_cast<std::size_t>(r.nv12 ? 2 * cc : cc);
        tail<uint8_t> yt(static_cast<std::size_t>(yc)), yb(static_cast<std::size_t>(yc)), ut(cbytes), ub(cbytes),
            vt(static_cast<std::size_t>(cc)), vb(static_cast<std::size_t>(cc));
        ctx.fill(yt.data, static_cast<std::size_t>(yc));
        ctx.fill(yb.data, static_cast<std::size_t>(yc));
        ctx.fill(ut.data, cbytes);
        ctx.fill(ub.data, cbytes);
        ctx.fill(vt.data, static_cast<std::size_t>(cc));
        ctx.fill(vb.data, static_cast<std::size_t>(cc));
        // Some rounds saturate: extreme luma and chroma.
        if (round % 5 == 4)
            for (auto [p, n] : {std::pair{yt.data, std::size_t(yc)}, {yb.data, std::size_t(yc)}, {ut.data, cbytes},
                                {ub.data, cbytes}, {vt.data, std::size_t(cc)}, {vb.data, std::size_t(cc)}})
                for (std::size_t i = 0; i < n; ++i) p[i] = (p[i] & 1) ? 255 : 0;
        // Weights 0 and 256 use a single row, top or bottom. They are forced regularly because a
        // random draw seldom hits them.
        const int32_t wy = round % 11 == 0 ? 0 : round % 11 == 1 ? 256 : static_cast<int32_t>(ctx.rng() % 257);
        const int32_t wc = static_cast<int32_t>(ctx.rng() % 257);
        r.y = {yt.data, yb.data, wy, yc};
        r.u = {ut.data, ub.data, wc, cc};
        r.v = r.nv12 ? yk::plane{} : yk::plane{vt.data, vb.data, wc, cc};
        tail<int32_t> yi(static_cast<std::size_t>(count)), yw(static_cast<std::size_t>(count)),
            ci(static_cast<std::size_t>(count)), cw(static_cast<std::size_t>(count));
        // Each call draws its own scale and start, so the chroma taps are not tied to the luma
        // positions.
        MakeTaps(ctx, count, yc, kind, yi.data, yw.data);
        MakeTaps(ctx, count, cc, kind, ci.data, cw.data);
        r.y_taps = {yi.data, yw.data};
        r.c_taps = {ci.data, cw.data};
        // Each blend row has one entry more than its plane has columns, the entry that a + 1 names
        // for a tap on the last column.
        tail<int16_t> by(static_cast<std::size_t>(yc + 1)), bu(static_cast<std::size_t>(cc + 1)),
            bv(static_cast<std::size_t>(cc + 1));
        r.blend_y = by.data, r.blend_u = bu.data, r.blend_v = bv.data;

        std::vector<uint8_t> want(4 * static_cast<std::size_t>(count)), got(want.size());
        ref.fn(r, count, want.data());
        for (int32_t k = 0; k < count; ++k) {
            double rgb[3];
            Expected(r, k, limited, rgb);
            const uint8_t* px = &want[4 * static_cast<std::size_t>(k)];
            const int R = r.bgr ? px[2] : px[0], G = px[1], B = r.bgr ? px[0] : px[2];
            // The deviation is rounded up to a whole step, so 0.4 counts as 1 and 1.2 as 2. The
            // small subtraction keeps floating-point noise from turning a deviation of 1 into 2.
            const int dev = static_cast<int>(std::ceil(
                std::max({std::fabs(R - rgb[0]), std::fabs(G - rgb[1]), std::fabs(B - rgb[2])}) - 1e-9));
            worst_peer = std::max(worst_peer, dev);
            if (px[3] != 255) ctx.fail("d3d11_yuv_scaled_row", "reference: alpha not 255");
        }
        for (const auto& f : yk::forms()) {
            if ((f.needs & word) != f.needs) continue;
            ++ctx.cases;
            // The fill wipes the previous form's output, so pixels a form leaves unwritten do not
            // pass on old results.
            std::fill(got.begin(), got.end(), 0xA5);
            // Each form blends the rows itself: stale values from the reference must not help it.
            std::fill(by.data, by.data + yc + 1, int16_t{-1});
            std::fill(bu.data, bu.data + cc + 1, int16_t{-1});
            std::fill(bv.data, bv.data + cc + 1, int16_t{-1});
            f.fn(r, count, got.data());
            if (got != want) {
                // The sizes are equal and the contents differ, so the search stops without a
                // bound. In the reported index, i / 4 is the pixel and i % 4 the channel.
                std::size_t i = 0;
                while (got[i] == want[i]) ++i;
                char text[240];
                std::snprintf(text, sizeof text,
                              "%s round %d (texels %d, pixels %d, %s, %s, %s, taps %d): byte %zu is %d, reference %d",
                              f.name, round, yc, count, r.nv12 ? "NV12" : "planar", limited ? "limited" : "full",
                              r.bgr ? "BGRA" : "RGBA", kind, i, got[i], want[i]);
                ctx.fail("d3d11_yuv_scaled_row", text);
            }
        }
    }
    // The worst deviation is gathered over all rounds and reported once at the end.
    if (worst_peer > 1)
        ctx.fail("d3d11_yuv_scaled_row",
                 "reference is " + std::to_string(worst_peer) + " off the double-precision conversion");
}

// Bundles one form's call so that it can pass through the single void pointer of the timing
// callback.
struct timed {
    yk::fn fn;
    yk::row r;
    std::vector<uint8_t> out;
};

void bench(context& ctx) {
    // A 1920-texel row reduced to 1280 pixels, bilinear (the presenter's 1080p into 720p).
    constexpr int32_t kTexels = 1920, kPixels = 1280;
    std::vector<uint8_t> rows(4 * kTexels);
    ctx.fill(rows.data(), rows.size());
    std::vector<int32_t> yi(kPixels), yw(kPixels), ci(kPixels), cw(kPixels);
    for (int32_t k = 0; k < kPixels; ++k) {
        for (auto [n, index, weight] : {std::tuple{kTexels, &yi, &yw}, {kTexels / 2, &ci, &cw}}) {
            // Maps pixel centres to texel centres. Luma pixel 0 gives f = 0.25, hence texel 0 with
            // right weight 64.
            const float f = (static_cast<float>(k) + 0.5f) * static_cast<float>(n) / kPixels - 0.5f;
            // Stopping at n - 2 keeps a + 1 inside the row, and the weight clamp below absorbs the
            // rest. The last chroma pixel has f = 959.125, so a is 958 and the weight is cut to
            // 256, all on texel 959.
            const int32_t a = std::clamp(static_cast<int32_t>(std::floor(f)), 0, n - 2);
            const int32_t wb = std::clamp(static_cast<int32_t>((f - static_cast<float>(a)) * 256.0f + 0.5f), 0, 256);
            (*index)[static_cast<std::size_t>(k)] = a;
            (*weight)[static_cast<std::size_t>(k)] = (256 - wb) | (wb << 16);
        }
    }
    // The three blend rows share this buffer: 1921 entries for luma, then 961 each for U and V,
    // 3843 in all out of 3848.
    std::vector<int16_t> blend(2 * kTexels + 8);
    const uint32_t word = kpl::cpu_features();
    std::printf("d3d11_yuv_scaled_row bench (ns per 1920-texel row into 1280 pixels, I420, limited range)\n");
    for (const auto& f : yk::forms()) {
        if ((f.needs & word) != f.needs) continue;
        timed t{f.fn, {}, std::vector<uint8_t>(4 * kPixels)};
        // The rows buffer is cut into luma at 0 and 1920, U at 3840 and 4800, and V at 5760 and
        // 6720, ending exactly at 7680 bytes.
        t.r.y = {rows.data(), rows.data() + kTexels, 77, kTexels};
        t.r.u = {rows.data() + 2 * kTexels, rows.data() + 2 * kTexels + kTexels / 2, 150, kTexels / 2};
        t.r.v = {rows.data() + 3 * kTexels, rows.data() + 3 * kTexels + kTexels / 2, 150, kTexels / 2};
        t.r.y_taps = {yi.data(), yw.data()};
        t.r.c_taps = {ci.data(), cw.data()};
        t.r.blend_y = blend.data();
        t.r.blend_u = blend.data() + kTexels + 1;
        t.r.blend_v = t.r.blend_u + kTexels / 2 + 1;
        t.r.k = yk::kLimitedRange;
        const double sec = time_per_call(
            [](void* p) {
                auto* t = static_cast<timed*>(p);
                t->fn(t->r, kPixels, t->out.data());
            },
            &t, 0.1);
        std::printf("%-8s %10.1f\n", f.name, sec * 1e9);
    }
    std::printf("chosen: %s\n", yk::active().name);
}

}  // namespace

// The check compares active() with the choice for its word, so the family hands over the kernel's
// own reselect.
family d3d11_yuv_scaled_row_family() { return {"d3d11_yuv_scaled_row", needs, yk::reselect, check, bench}; }

}  // namespace checkdsp
