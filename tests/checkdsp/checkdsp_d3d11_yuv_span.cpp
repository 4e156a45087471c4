// The Direct3D 11 drawers' YUV 4:2:0 row family in the checker: every form
// the CPU word allows against the plain reference, byte for byte, in both
// ranges and both byte orders, starting on even and odd columns, at every
// length up to a few hundred pixels and around the 16- and 32-pixel steps,
// each input at the very end of an allocation of exactly what the kernel may
// read. The reference itself is held within 1 of the conversion computed in
// double precision with the sampler's bilinear weights.
#include "orrery/orrery/source/windows/d3d11_yuv_span.h"

#include "common/platform/util/h/cpu_features.h"
#include "tests/checkdsp/checkdsp.h"
#include "tests/checkdsp/guarded_array.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace checkdsp {

namespace {

namespace ys = Orrery::kernels::yuv_span;

// `count` random bytes ending at the end of their own allocation.
struct tail_bytes {
    guarded_array<uint8_t> block;
    uint8_t* data;
    tail_bytes(context& ctx, std::size_t count) : block(count + 1), data(block.get() + 1) {
        ctx.fill(data, count);
    }
};

std::vector<uint32_t> needs() {
    std::vector<uint32_t> out;
    for (const auto& f : ys::forms()) out.push_back(f.needs);
    return out;
}

// The conversion in double precision: Y, U, V in 0..1, chroma centred on 0.5.
void Expected(const ys::row& r, int i, bool limited, double rgb[3]) {
    const int a = r.phase + i, m = a >> 1, other = (a & 1) ? m + 1 : m - 1;
    auto bilinear = [&](const uint8_t* near, const uint8_t* far) {
        const double c = 0.75 * near[m] + 0.25 * far[m], o = 0.75 * near[other] + 0.25 * far[other];
        return (0.75 * c + 0.25 * o) / 255.0 - 0.5;
    };
    const double cb = bilinear(r.u_near, r.u_far), cr = bilinear(r.v_near, r.v_far);
    const double y = r.y[i] / 255.0;
    if (limited) {
        const double yl = 1.164 * (y - 0.0625);
        rgb[0] = yl + 1.596 * cr, rgb[1] = yl - 0.392 * cb - 0.813 * cr, rgb[2] = yl + 2.017 * cb;
    } else {
        rgb[0] = y + 1.402 * cr, rgb[1] = y - 0.34413 * cb - 0.71414 * cr, rgb[2] = y + 1.772 * cb;
    }
    for (int c = 0; c < 3; ++c) rgb[c] = std::clamp(rgb[c] * 255.0, 0.0, 255.0);
}

void check(context& ctx, uint32_t word) {
    const auto& chosen = ys::active();
    const auto& expected = kpl::kernels::choose_form(ys::forms(), word);
    if (&chosen != &expected || (chosen.needs & word) != chosen.needs)
        ctx.fail("d3d11_yuv_span", std::string("chose ") + chosen.name + " where " + expected.name + " was due");
    const auto& ref = ys::forms()[0];
    int worst_peer = 0;
    for (int round = 0; round < 1500; ++round) {
        int count;
        if (round < 600)
            count = round / 2;
        else if (round < 1200)
            count = 16 * (1 + static_cast<int>(ctx.rng() % 8)) + static_cast<int>(ctx.rng() % 5) - 2;
        else
            count = static_cast<int>(ctx.rng() % 2000);
        count = std::max(count, 0);
        ys::row r;
        r.phase = round & 1;
        r.bgr = (round >> 1) & 1;
        const bool limited = (round >> 2) & 1;
        r.k = limited ? ys::kLimitedRange : ys::kFullRange;
        // Readable chroma columns: -1 .. (phase + count - 1) / 2 + 1.
        const std::size_t columns = static_cast<std::size_t>((r.phase + std::max(count, 1) - 1) / 2 + 3);
        tail_bytes y(ctx, static_cast<std::size_t>(count)), un(ctx, columns), uf(ctx, columns), vn(ctx, columns),
            vf(ctx, columns);
        // Some rounds saturate: extreme luma and chroma.
        if (round % 5 == 4)
            for (auto* p : {y.data, un.data, uf.data, vn.data, vf.data})
                for (std::size_t i = 0; i < (p == y.data ? static_cast<std::size_t>(count) : columns); ++i)
                    p[i] = (p[i] & 1) ? 255 : 0;
        r.y = y.data;
        r.u_near = un.data + 1, r.u_far = uf.data + 1, r.v_near = vn.data + 1, r.v_far = vf.data + 1;
        std::vector<uint8_t> want(4 * static_cast<std::size_t>(count) + 8, 0xA5), got(want.size());
        ref.fn(r, count, want.data());
        for (int i = 0; i < count; ++i) {
            double rgb[3];
            Expected(r, i, limited, rgb);
            const uint8_t* px = &want[4 * static_cast<std::size_t>(i)];
            const int R = r.bgr ? px[2] : px[0], G = px[1], B = r.bgr ? px[0] : px[2];
            const int dev = static_cast<int>(std::ceil(std::max({std::fabs(R - rgb[0]), std::fabs(G - rgb[1]),
                                                                  std::fabs(B - rgb[2])})));
            worst_peer = std::max(worst_peer, dev);
            if (px[3] != 255) ctx.fail("d3d11_yuv_span", "reference: alpha not 255");
        }
        for (const auto& f : ys::forms()) {
            if ((f.needs & word) != f.needs) continue;
            ++ctx.cases;
            std::fill(got.begin(), got.end(), 0xA5);
            f.fn(r, count, got.data());
            if (got != want) {
                std::size_t i = 0;
                while (got[i] == want[i]) ++i;
                char text[200];
                std::snprintf(text, sizeof text, "%s round %d (count %d, phase %d, %s, %s): byte %zu is %d, reference %d",
                              f.name, round, count, r.phase, limited ? "limited" : "full", r.bgr ? "BGRA" : "RGBA", i,
                              got[i], want[i]);
                ctx.fail("d3d11_yuv_span", text);
            }
        }
    }
    if (worst_peer > 1)
        ctx.fail("d3d11_yuv_span", "reference is " + std::to_string(worst_peer) + " off the double-precision conversion");
}

struct timed {
    ys::fn fn;
    ys::row r;
    std::vector<uint8_t> out;
};

void bench(context& ctx) {
    constexpr int kWidth = 1920;
    std::vector<uint8_t> y(kWidth), c(4 * (kWidth / 2 + 3));
    ctx.fill(y.data(), y.size());
    ctx.fill(c.data(), c.size());
    const uint32_t word = kpl::cpu_features();
    std::printf("d3d11_yuv_span bench (ns per 1920-pixel row, limited range)\n");
    for (const auto& f : ys::forms()) {
        if ((f.needs & word) != f.needs) continue;
        timed t{f.fn, {}, std::vector<uint8_t>(4 * kWidth)};
        const std::size_t n = kWidth / 2 + 3;
        t.r.y = y.data();
        t.r.u_near = c.data() + 1, t.r.u_far = c.data() + n + 1, t.r.v_near = c.data() + 2 * n + 1,
        t.r.v_far = c.data() + 3 * n + 1;
        t.r.k = ys::kLimitedRange;
        const double sec = time_per_call(
            [](void* p) {
                auto* t = static_cast<timed*>(p);
                t->fn(t->r, kWidth, t->out.data());
            },
            &t, 0.1);
        std::printf("%-8s %10.1f\n", f.name, sec * 1e9);
    }
    std::printf("chosen: %s\n", ys::active().name);
}

}  // namespace

family d3d11_yuv_span_family() { return {"d3d11_yuv_span", needs, ys::reselect, check, bench}; }

}  // namespace checkdsp
