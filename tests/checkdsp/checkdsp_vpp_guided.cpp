// The guided-filter kernel family (light adaption positions 3 to 6, face
// beautification 3 to 5) in the checker: every form the CPU word allows
// against the reference on random planes of widths 1 to 40 and around the
// vector steps, windows of 3 and 81, variances over the whole 16-bit range,
// every input at the end of an allocation of exactly its size. The box mean
// and variance of the vector levels round to the nearest integer (halves to
// even) where the plain routine truncates: they are held to the rounding
// reference, and a known row shows the difference (a 3 x 3 sum of 14 has
// mean 1 plain and 2 on those levels).
#include "common/platform/util/h/cpu_features.h"
#include "tests/checkdsp/checkdsp.h"
#include "vpp/guided_forms.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace checkdsp {
namespace {

namespace gd = ns_vpp::kernels::guided;
namespace gf = ns_vpp::kernels::guided_forms;
constexpr const char* kName = "vpp_guided";

// `n` elements at the end of a vector of exactly that size.
template <class T>
std::vector<T> random_plane(context& ctx, size_t n, uint32_t mod) {
    std::vector<T> v(n);
    for (auto& x : v) x = static_cast<T>(ctx.next32() % mod);
    return v;
}

void check_table(context& ctx, const char* form, const gd::table& t, bool rounds) {
    auto expect = [&](bool ok, const std::string& what) {
        ++ctx.cases;
        if (!ok) ctx.fail(kName, std::string(form) + " " + what);
    };
    const gd::table& r = gf::ref;
    std::vector<int> widths;
    for (int w = 1; w <= 40; ++w) widths.push_back(w);
    for (int w : {63, 64, 65, 79, 81}) widths.push_back(w);
    for (int w : widths)
        for (int h : {1, 2, 5}) {
            const std::string at = std::to_string(w) + "x" + std::to_string(h);
            // Apply and coefficients, one stride for every plane.
            const int64_t s = w + ctx.next32() % 3;
            const size_t n = size_t(s) * (h - 1) + w;
            const auto src = random_plane<uint8_t>(ctx, n, 256), a = random_plane<uint8_t>(ctx, n, 256),
                       b = random_plane<uint8_t>(ctx, n, 256);
            std::vector<uint8_t> d0(n, 7), d1(n, 7);
            r.apply(src.data(), a.data(), b.data(), w, h, d0.data(), s);
            t.apply(src.data(), a.data(), b.data(), w, h, d1.data(), s);
            expect(d0 == d1, "apply " + at);
            const auto mean = random_plane<uint8_t>(ctx, n, 256);
            auto var = random_plane<uint16_t>(ctx, n, 65536);
            if (w > 2) var[0] = 0, var[1] = 65535;
            // Light adaption's eps and scale, face beautification's range of
            // them, and a zero eps (0 / 0 for a zero variance).
            struct setting {
                float eps, scale;
            };
            for (const setting c :
                 {setting{52020.0f, 1.0f}, setting{300.0f, 1.6f}, setting{2.5f, 0.7f}, setting{0.0f, 1.0f}}) {
                const std::string where = at + " eps " + std::to_string(c.eps);
                std::vector<uint8_t> a0(n, 7), b0(n, 7), a1(n, 7), b1(n, 7);
                r.coefficients(mean.data(), var.data(), w, h, a0.data(), b0.data(), s, &c.eps, &c.scale);
                t.coefficients(mean.data(), var.data(), w, h, a1.data(), b1.data(), s, &c.eps, &c.scale);
                if (rounds) {
                    // The vector levels' single-precision offset: the plain gain, the
                    // offset the plain one or one lower.
                    std::vector<uint8_t> a2(n, 7), b2(n, 7);
                    gf::coefficients_single(mean.data(), var.data(), w, h, a2.data(), b2.data(), s, &c.eps, &c.scale);
                    expect(a1 == a2 && b1 == b2, "coefficients (single precision) " + where);
                    bool near = a0 == a2;
                    for (size_t i = 0; i < n; ++i) near = near && (b2[i] == b0[i] || b2[i] + 1 == b0[i]);
                    expect(near, "coefficients within one of the plain offset " + where);
                } else {
                    expect(a0 == a1 && b0 == b1, "coefficients " + where);
                }
            }

            // Integral images and the box statistics over windows of 3 and 81.
            for (int win : {3, 81}) {
                if (win == 81 && h > 2) continue;
                const int iw = w + win - 1, ih = h + win - 1;
                const int64_t ss = iw + ctx.next32() % 4;
                const auto img = random_plane<uint8_t>(ctx, size_t(ss) * (ih - 1) + iw, (ctx.next32() & 1) ? 256 : 2);
                const int64_t is = iw + 1;
                std::vector<uint32_t> sum0(size_t(is) * (ih + 1)), sum1(sum0.size());
                std::vector<uint64_t> sq0(sum0.size()), sq1(sum0.size());
                r.integral(img.data(), ss, iw, ih, sum0.data(), sq0.data(), is);
                t.integral(img.data(), ss, iw, ih, sum1.data(), sq1.data(), is);
                expect(sum0 == sum1 && sq0 == sq1, "integral " + at);
                const size_t on = size_t(w) * h;
                std::vector<uint8_t> m0(on, 7), m1(on, 7);
                std::vector<uint16_t> v0(on, 7), v1(on, 7);
                if (rounds)
                    gf::mean_variance_rounded(sum0.data(), sq0.data(), is, win, w, h, m0.data(), w, v0.data(), w);
                else
                    r.mean_variance(sum0.data(), sq0.data(), is, win, w, h, m0.data(), w, v0.data(), w);
                t.mean_variance(sum0.data(), sq0.data(), is, win, w, h, m1.data(), w, v1.data(), w);
                expect(m0 == m1 && v0 == v1, "mean_variance n " + std::to_string(win) + " " + at);
            }
        }
    // A 3 x 3 window of eight 1s and one 6: sum 14, squares 44; mean 14 / 9
    // (1.56) and variance (44 x 9 - 196) / 81 (2.47).
    uint8_t img[9] = {1, 1, 1, 1, 6, 1, 1, 1, 1};
    uint32_t sum[16];
    uint64_t sq[16];
    t.integral(img, 3, 3, 3, sum, sq, 4);
    uint8_t m = 0;
    uint16_t v = 0;
    t.mean_variance(sum, sq, 4, 3, 1, 1, &m, 1, &v, 1);
    expect(rounds ? (m == 2 && v == 2) : (m == 1 && v == 2), "mean 14/9 and variance 200/81");
}

std::vector<uint32_t> needs() {
    std::vector<uint32_t> out;
    for (const auto& f : gd::forms()) out.push_back(f.needs);
    return out;
}

void check(context& ctx, uint32_t word) {
    if (&gd::active() != &kpl::kernels::choose_form(gd::forms(), word))
        ctx.fail(kName, std::string("chose ") + gd::active().name);
    for (const auto& f : gd::forms())
        if ((f.needs & word) == f.needs) check_table(ctx, f.name, *f.fn, f.needs != 0);
}

struct job {
    const gd::table* t;
    std::vector<uint8_t> img, mean, a, b, out;
    std::vector<uint16_t> var;
    std::vector<uint32_t> sum;
    std::vector<uint64_t> sq;
};

// Light adaption's illumination estimate of a 1080p picture: the 240 x 135
// small image extended by 40 on every side, window 81.
void run(void* p) {
    auto* j = static_cast<job*>(p);
    const int w = 240, h = 135, ew = w + 80, eh = h + 80;
    j->t->integral(j->img.data(), ew, ew, eh, j->sum.data(), j->sq.data(), ew + 1);
    j->t->mean_variance(j->sum.data(), j->sq.data(), ew + 1, 81, w, h, j->mean.data(), w, j->var.data(), w);
    const float eps = 52020.0f, scale = 1.0f;
    j->t->coefficients(j->mean.data(), j->var.data(), w, h, j->a.data(), j->b.data(), w, &eps, &scale);
    j->t->apply(j->img.data(), j->a.data(), j->b.data(), w, h, j->out.data(), w);
}

void bench(context& ctx) {
    job j;
    j.img.resize(320 * 215);
    ctx.fill(j.img.data(), j.img.size());
    j.mean.resize(240 * 135), j.a.resize(j.mean.size()), j.b.resize(j.mean.size()), j.out.resize(j.mean.size());
    j.var.resize(j.mean.size());
    j.sum.resize(321 * 216), j.sq.resize(j.sum.size());
    for (const auto& f : gd::forms()) {
        if ((f.needs & kpl::cpu_features()) != f.needs) continue;
        j.t = f.fn;
        std::printf("vpp_guided %-6s illumination estimate 240x135, window 81 %8.3f us\n", f.name,
                    1e6 * time_per_call(run, &j));
    }
}

}  // namespace

family vpp_guided_family() { return {"vpp_guided", needs, gd::reselect, check, bench}; }

}  // namespace checkdsp
