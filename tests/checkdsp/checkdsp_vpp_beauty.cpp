// Face beautification's own kernels (positions 7 to 15) in the checker:
// every form the CPU word allows against the reference on random planes of
// widths 1 to 40 and around the 16- and 32-sample steps, heights 1, 2, 5, 8,
// 9, 17 and 33 (around the 8-row tiles of the transposes; the transposed
// passes run over the heights as widths), inputs in
// the domain the algorithm gives them (slopes -128..0 and offsets 384..768
// for the detail weight, 16-bit values 0..32640), whole output planes
// compared, every input ending its allocation. Known rows: a skin mask of 0
// gives coefficients a = 255, b = 0; a step of 8 or more stops the
// recursion; a full weight (k e = 32768) copies the previous value.
#include "common/platform/util/h/cpu_features.h"
#include "tests/checkdsp/checkdsp.h"
#include "vpp/face_beauty_forms.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace checkdsp {
namespace {

namespace bk = ns_vpp::kernels::beauty;
constexpr const char* kName = "vpp_beauty";

template <class T>
std::vector<T> random_plane(context& ctx, size_t n, uint32_t lo, uint32_t hi) {
    std::vector<T> v(n);
    for (auto& x : v) x = static_cast<T>(lo + ctx.next32() % (hi - lo + 1));
    return v;
}

void check_table(context& ctx, const char* form, const bk::table& t) {
    auto expect = [&](bool ok, const std::string& what) {
        ++ctx.cases;
        if (!ok) ctx.fail(kName, std::string(form) + " " + what);
    };
    const bk::table& r = ns_vpp::kernels::beauty_forms::ref;
    std::vector<int> widths;
    for (int w = 1; w <= 40; ++w) widths.push_back(w);
    for (int w : {47, 48, 49, 63, 64, 65}) widths.push_back(w);
    for (int w : widths)
        for (int h : {1, 2, 5, 8, 9, 17, 33}) {
            const std::string at = std::to_string(w) + "x" + std::to_string(h);
            const int64_t s = w + ctx.next32() % 3;
            const size_t n = size_t(s) * (h - 1) + w;
            const auto a = random_plane<uint8_t>(ctx, n, 0, 255), b = random_plane<uint8_t>(ctx, n, 0, 255),
                       c = random_plane<uint8_t>(ctx, n, 0, 255);
            std::vector<uint8_t> o0(n, 7), o1(n, 7), p0(n, 7), p1(n, 7);
            // The algorithm's gain 64, and others whose products fit 16 bits.
            const int32_t gain = (ctx.next32() & 1) ? 64 : static_cast<int32_t>(ctx.next32() % 171) - 85;
            r.addDetail(a.data(), s, b.data(), s, o0.data(), s, w, h, gain);
            t.addDetail(a.data(), s, b.data(), s, o1.data(), s, w, h, gain);
            expect(o0 == o1, "add_detail " + at + " gain " + std::to_string(gain));
            const int32_t slope = -static_cast<int32_t>(ctx.next32() % 129), offset = 384 + ctx.next32() % 385;
            r.detailWeight(a.data(), b.data(), c.data(), s, o0.data(), s, w, h, slope, offset);
            t.detailWeight(a.data(), b.data(), c.data(), s, o1.data(), s, w, h, slope, offset);
            expect(o0 == o1, "detail_weight " + at + " slope " + std::to_string(slope));
            const float model[9] = {150, 110, 155, -20.5f, 18.2f, -12.6f, -200.3f, 140.7f, -9.45f};
            r.skinProbability(a.data(), b.data(), c.data(), s, o0.data(), s, w, h, model);
            t.skinProbability(a.data(), b.data(), c.data(), s, o1.data(), s, w, h, model);
            expect(o0 == o1, "skin_probability " + at);
            const auto cols = random_plane<int32_t>(ctx, size_t(w), 0, 600), rows = random_plane<int32_t>(ctx, size_t(h), 0, 600);
            p0 = c, p1 = c;
            r.maskFalloff(a.data(), s, cols.data(), rows.data(), p0.data(), s, w, h);
            t.maskFalloff(a.data(), s, cols.data(), rows.data(), p1.data(), s, w, h);
            expect(p0 == p1, "mask_falloff " + at);
            const auto var = random_plane<uint16_t>(ctx, n, 0, 65535);
            r.guidedCoefficients(var.data(), a.data(), b.data(), s, o0.data(), p0.data(), s, w, h, 307.2f, 72.0f);
            t.guidedCoefficients(var.data(), a.data(), b.data(), s, o1.data(), p1.data(), s, w, h, 307.2f, 72.0f);
            expect(o0 == o1 && p0 == p1, "guided_coefficients " + at);
            // Transpose, recursion both ways, averages.
            const size_t tn = size_t(w) * h;
            std::vector<uint8_t> g0(tn, 7), g1(tn, 7);
            std::vector<int16_t> x0(tn, 7), y0(tn, 7), x1(tn, 7), y1(tn, 7), z0(tn, 7), z1(tn, 7);
            r.transposeTo16(a.data(), s, w, h, g0.data(), h, x0.data(), y0.data(), h);
            t.transposeTo16(a.data(), s, w, h, g1.data(), h, x1.data(), y1.data(), h);
            expect(g0 == g1 && x0 == x1 && y0 == y1, "transpose_to16 " + at);
            r.edgeRecursive(x0.data(), h, g0.data(), h, h, w, 2048, 640, 1);
            t.edgeRecursive(x1.data(), h, g1.data(), h, h, w, 2048, 640, 1);
            r.edgeRecursive(y0.data(), h, g0.data(), h, h, w, 1920, 0, -1);
            t.edgeRecursive(y1.data(), h, g1.data(), h, h, w, 1920, 0, -1);
            expect(x0 == x1 && y0 == y1, "edge_recursive " + at);
            r.averageTranspose(x0.data(), y0.data(), h, h, w, z0.data(), w);
            t.averageTranspose(x1.data(), y1.data(), h, h, w, z1.data(), w);
            expect(z0 == z1, "average_transpose " + at);
            const auto u = random_plane<int16_t>(ctx, n, 0, 32640), v = random_plane<int16_t>(ctx, n, 0, 32640);
            r.averageTo8(u.data(), v.data(), s, w, h, o0.data(), s);
            t.averageTo8(u.data(), v.data(), s, w, h, o1.data(), s);
            expect(o0 == o1, "average_to8 " + at);
        }
    // Known rows.
    const uint16_t var[2] = {10, 4000};
    const uint8_t skin[2] = {0, 0}, smooth[2] = {200, 90};
    uint8_t ca[2], cb[2];
    t.guidedCoefficients(var, skin, smooth, 2, ca, cb, 2, 2, 1, 307.2f, 72.0f);
    expect(ca[0] == 255 && ca[1] == 255 && cb[0] == 0 && cb[1] == 0, "mask 0 gives a 255, b 0");
    const uint8_t guide[3] = {100, 108, 100};
    int16_t vals[3] = {12800, 25600, 0};
    t.edgeRecursive(vals, 1, guide, 1, 1, 3, 2048, 0, 1);
    // Up by 8: e = 0, kept; down by 8: k e = 32768, the previous value.
    expect(vals[1] == 25600 && vals[2] == 25600, "edge stops at +8, follows at -8");
    // Forty columns (the vector steps and the plain rest): a flat guide with
    // the full weight (k e = 32768) copies the row before; a rise of 8 keeps
    // the row.
    std::vector<uint8_t> flat(80, 77), rise(80, 77);
    for (int c = 0; c < 40; ++c) rise[40 + size_t(c)] = 85;
    std::vector<int16_t> two(80), kept(80);
    for (int c = 0; c < 40; ++c) {
        two[size_t(c)] = kept[size_t(c)] = static_cast<int16_t>(128 * c);
        two[40 + size_t(c)] = kept[40 + size_t(c)] = static_cast<int16_t>(32640 - 128 * c);
    }
    const std::vector<int16_t> before = two;
    t.edgeRecursive(two.data(), 40, flat.data(), 40, 40, 2, 2048, 0, 1);
    t.edgeRecursive(kept.data(), 40, rise.data(), 40, 40, 2, 2048, 0, 1);
    expect(std::equal(two.begin() + 40, two.end(), before.begin()), "full weight copies the row before, 40 columns");
    expect(kept == before, "a rise of 8 keeps the row, 40 columns");
}

std::vector<uint32_t> needs() {
    std::vector<uint32_t> out;
    for (const auto& f : bk::forms()) out.push_back(f.needs);
    return out;
}

void check(context& ctx, uint32_t word) {
    if (&bk::active() != &kpl::kernels::choose_form(bk::forms(), word))
        ctx.fail(kName, std::string("chose ") + bk::active().name);
    for (const auto& f : bk::forms())
        if ((f.needs & word) == f.needs) check_table(ctx, f.name, *f.fn);
}

struct job {
    const bk::table* t;
    std::vector<uint8_t> a, b, c, out;
};

// The half-resolution detail of a 720p picture and its full-resolution add.
void run(void* p) {
    auto* j = static_cast<job*>(p);
    j->t->detailWeight(j->a.data(), j->b.data(), j->c.data(), 640, j->out.data(), 640, 640, 360, -64, 640);
    j->t->addDetail(j->a.data(), 1280, j->b.data(), 1280, j->out.data(), 1280, 1280, 180, 64);
}

void bench(context& ctx) {
    job j{nullptr, std::vector<uint8_t>(1280 * 360), std::vector<uint8_t>(1280 * 360), std::vector<uint8_t>(1280 * 360),
          std::vector<uint8_t>(1280 * 360)};
    ctx.fill(j.a.data(), j.a.size());
    ctx.fill(j.b.data(), j.b.size());
    ctx.fill(j.c.data(), j.c.size());
    for (const auto& f : bk::forms()) {
        if ((f.needs & kpl::cpu_features()) != f.needs) continue;
        j.t = f.fn;
        std::printf("vpp_beauty %-6s detail weight 640x360 + detail add %8.3f us\n", f.name, 1e6 * time_per_call(run, &j));
    }
}

}  // namespace

family vpp_beauty_family() { return {"vpp_beauty", needs, bk::reselect, check, bench}; }

}  // namespace checkdsp
