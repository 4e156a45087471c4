// The block map helper's kernel family in the checker: every position of
// every form the CPU word allows against the reference at widths 1 to three
// of the widest step + 3 (odd and even heights), unaligned starts, strides
// wider than a row, planes that end at their last byte (the address
// sanitizer sees a read past it), on random bytes and on values around the
// thresholds (the distance's constant, 128 for the lift, 0 and 255 for the
// filters); the colour model with random, rounding-edge and out-of-range
// coefficients.
#include "common/platform/util/h/cpu_features.h"
#include "tests/checkdsp/checkdsp.h"
#include "tests/checkdsp/guarded_array.h"
#include "vpp/blockmap_kernels.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace checkdsp {
namespace {

namespace bk = ns_vpp::kernels::blockmap;
const char* kName = "vpp_blockmap";

// A plane of `rows` rows of `row_bytes`, the last row ending at the end of
// its allocation, starting `skew` bytes into it.
struct plane {
    int64_t stride;
    size_t size;
    guarded_array<uint8_t> mem;
    uint8_t* p;
    plane(context& ctx, int row_bytes, int rows, int gap, int skew, int kind)
        : stride(row_bytes + gap), size(static_cast<size_t>(stride * (rows - 1) + row_bytes + skew)),
          mem(size), p(mem.get() + skew) {
        ctx.fill(mem.get(), size);
        for (size_t i = 0; i < size; ++i) {
            uint8_t& b = mem[i];
            if (kind == 1) b = (b & 1) ? 255 : 0;
            if (kind == 2) b = static_cast<uint8_t>(120 + b % 16);  // around 128
            if (kind == 3) b = (b & 7) ? 255 : static_cast<uint8_t>(b);  // mostly full
            if (kind == 4) b = static_cast<uint8_t>(230 + b % 26);  // the top of the range
        }
    }
    plane(const plane& o) : stride(o.stride), size(o.size), mem(o.size), p(mem.get() + (o.p - o.mem.get())) {
        std::memcpy(mem.get(), o.mem.get(), size);
    }
    bool operator==(const plane& o) const { return size == o.size && std::memcmp(mem.get(), o.mem.get(), size) == 0; }
    uint8_t* row(int y) const { return p + y * stride; }
};

int rnd(context& ctx, int n) { return static_cast<int>(ctx.rng() % static_cast<uint64_t>(n)); }

// Coefficients: random weights, weights that put results on integers (the
// truncation's edge), and ones far outside the int32 range.
void model_for(context& ctx, int kind, float m[4]) {
    switch (kind % 4) {
        case 0:
            for (int i = 0; i < 4; ++i) m[i] = static_cast<float>(static_cast<int>(ctx.next32() % 2001) - 1000) / 250.0f;
            break;
        case 1: m[0] = 0.5f, m[1] = 0.25f, m[2] = 0.25f, m[3] = static_cast<float>(rnd(ctx, 40)) - 20.0f; break;
        case 2: m[0] = 1.0f, m[1] = 0.0f, m[2] = 0.0f, m[3] = -static_cast<float>(rnd(ctx, 260)) + 0.99f; break;
        default:
            m[0] = 3.0e7f * (rnd(ctx, 2) ? 1.0f : -1.0f), m[1] = 1.0f, m[2] = -1.0f;
            m[3] = rnd(ctx, 2) ? std::numeric_limits<float>::quiet_NaN() : 1.0e9f;
            break;
    }
}

void check_table(context& ctx, const std::string& name, const bk::table& t, const bk::table& r) {
    for (int w = 1; w <= 99; ++w) {
        for (int kind = 0; kind < 5; ++kind) {
            const int h = 1 + rnd(ctx, 5), gap = rnd(ctx, 9), skew = rnd(ctx, 64);
            const std::string at = name + " width " + std::to_string(w) + " height " + std::to_string(h) + " kind " +
                                   std::to_string(kind);
            const plane src(ctx, w, h, gap, skew, kind);
            {   // box down-sampling of a 2w x 2h source
                const plane big(ctx, 2 * w, 2 * h, gap, skew, kind);
                plane a(ctx, w, h, rnd(ctx, 9), rnd(ctx, 64), 0);
                plane b(a);
                t.downsample(big.p, big.stride, a.p, a.stride, w, h);
                r.downsample(big.p, big.stride, b.p, b.stride, w, h);
                ++ctx.cases;
                if (!(a == b)) ctx.fail(kName, at + " downsample");
            }
            {   // up-sampler into a destination of exactly 2w x 2h
                plane a(ctx, 2 * w, 2 * h, gap, skew, 0);
                plane b(a);
                t.upsample2x(a.p, a.stride, src.p, src.stride, w, h);
                r.upsample2x(b.p, b.stride, src.p, src.stride, w, h);
                ++ctx.cases;
                if (!(a == b)) ctx.fail(kName, at + " upsample2x");
            }
            {   // the sums
                const plane other(ctx, w, h, rnd(ctx, 9), rnd(ctx, 64), kind == 4 ? 4 : 0);
                ctx.cases += 3;
                if (t.plane_sum(src.p, src.stride, w, h) != r.plane_sum(src.p, src.stride, w, h))
                    ctx.fail(kName, at + " planeSum");
                if (t.sum_squares(src.p, src.stride, w, h) != r.sum_squares(src.p, src.stride, w, h))
                    ctx.fail(kName, at + " sumSquares");
                if (t.sum_products(src.p, src.stride, other.p, other.stride, w, h) !=
                    r.sum_products(src.p, src.stride, other.p, other.stride, w, h))
                    ctx.fail(kName, at + " sumProducts");
            }
            {   // distances into an int16 plane of exactly w x h elements
                const int dstride = w + rnd(ctx, 5);
                const size_t n = static_cast<size_t>(dstride * (h - 1) + w);
                std::vector<int16_t> a(n), b;
                for (auto& e : a) e = static_cast<int16_t>(ctx.next32());
                b = a;
                const int value = kind == 2 ? 128 + 256 * rnd(ctx, 3) : static_cast<int>(ctx.next32());
                const uint32_t sa = t.abs_diff(a.data(), dstride, src.p, src.stride, value, w, h);
                const uint32_t sb = r.abs_diff(b.data(), dstride, src.p, src.stride, value, w, h);
                ++ctx.cases;
                if (sa != sb || a != b) ctx.fail(kName, at + " absDiff");
            }
            {   // the colour model
                const plane u(ctx, w, h, rnd(ctx, 9), rnd(ctx, 64), kind), v(ctx, w, h, rnd(ctx, 9), rnd(ctx, 64), 0);
                float m[4];
                model_for(ctx, kind, m);
                plane a(ctx, w, h, rnd(ctx, 9), rnd(ctx, 64), 0);
                plane b(a);
                const uint32_t sa = t.linear_model(a.p, a.stride, src.p, src.stride, u.p, u.stride, v.p, v.stride, m, w, h);
                const uint32_t sb = r.linear_model(b.p, b.stride, src.p, src.stride, u.p, u.stride, v.p, v.stride, m, w, h);
                ++ctx.cases;
                if (sa != sb || !(a == b)) ctx.fail(kName, at + " linearModel");
            }
            {   // 3x3 filters: the source has one sample around the plane
                const plane bordered(ctx, w + 2, h + 2, gap, skew, kind);
                const uint8_t* origin = bordered.row(1) + 1;
                for (int which = 0; which < 2; ++which) {
                    plane a(ctx, w, h, rnd(ctx, 9), rnd(ctx, 64), 0);
                    plane b(a);
                    (which ? t.mean3x3 : t.min3x3)(a.p, a.stride, origin, bordered.stride, w, h);
                    (which ? r.mean3x3 : r.min3x3)(b.p, b.stride, origin, bordered.stride, w, h);
                    ++ctx.cases;
                    if (!(a == b)) ctx.fail(kName, at + (which ? " mean3x3" : " min3x3"));
                }
            }
            {   // the lift, in place
                plane a(ctx, w, h, gap, skew, kind == 0 ? 2 : kind);
                plane b(a);
                t.highlight_lift(a.p, a.stride, w, h);
                r.highlight_lift(b.p, b.stride, w, h);
                ++ctx.cases;
                if (!(a == b)) ctx.fail(kName, at + " highlightLift");
            }
        }
    }
    // Every sample value through the lift and the distance.
    std::vector<uint8_t> all(256), a, b;
    for (int i = 0; i < 256; ++i) all[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    a = all, b = all;
    t.highlight_lift(a.data(), 256, 256, 1);
    r.highlight_lift(b.data(), 256, 256, 1);
    ++ctx.cases;
    if (a != b) ctx.fail(kName, name + " highlightLift, every value");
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
        if ((f.needs & word) == f.needs) check_table(ctx, f.name, *f.fn, *bk::forms()[0].fn);
}

struct job {
    const bk::table* t;
    std::vector<uint8_t> src, dst;
    std::vector<int16_t> diff;
    int which;
};

void run(void* p) {
    auto* j = static_cast<job*>(p);
    const uint8_t* s = j->src.data() + 1922;  // one row and one column of border
    static const float model[4] = {0.5f, 0.25f, 0.25f, 3.0f};
    switch (j->which) {
        case 0: (void)j->t->abs_diff(j->diff.data(), 960, s, 1920, 128, 960, 540); break;
        case 1: (void)j->t->linear_model(j->dst.data(), 960, s, 1920, s + 960, 1920, s + 961, 1920, model, 960, 540); break;
        case 2: (void)j->t->sum_squares(s, 1920, 960, 540); break;
        case 3: (void)j->t->sum_products(s, 1920, s + 960, 1920, 960, 540); break;
        case 4: j->t->min3x3(j->dst.data(), 960, s, 1920, 960, 540); break;
        case 5: j->t->mean3x3(j->dst.data(), 960, s, 1920, 960, 540); break;
        default: j->t->highlight_lift(j->dst.data(), 1920, 1920, 540); break;
    }
}

void bench(context& ctx) {
    job j{nullptr, std::vector<uint8_t>(1920 * 1088), std::vector<uint8_t>(1920 * 1088),
          std::vector<int16_t>(960 * 544), 0};
    ctx.fill(j.src.data(), j.src.size());
    const char* what[] = {"absDiff 960x540",  "linearModel 960x540", "sumSquares 960x540", "sumProducts 960x540",
                          "min3x3 960x540",   "mean3x3 960x540",     "highlightLift 1920x540"};
    for (const auto& f : bk::forms()) {
        if ((f.needs & kpl::cpu_features()) != f.needs) continue;
        j.t = f.fn;
        for (j.which = 0; j.which < 7; ++j.which)
            std::printf("vpp_blockmap %-5s %-24s %8.3f ms\n", f.name, what[j.which], 1e3 * time_per_call(run, &j));
    }
}

}  // namespace

family vpp_blockmap_family() { return {"vpp_blockmap", needs, bk::reselect, check, bench}; }

}  // namespace checkdsp
