// The special method's kernel family in the checker: every position of
// every form the CPU word allows against the reference, at widths 1 to
// three of the widest step + 3 (and odd heights), unaligned starts, strides
// wider than a row, planes that end at their last byte (the address
// sanitizer sees a read past it), on random bytes and on values around the
// thresholds (78 for the key, 128 for the highlight curve, 0 and 255 for the
// masks and minima); the alpha division for every (colour, alpha) pair.
#include "common/platform/util/h/cpu_features.h"
#include "tests/checkdsp/checkdsp.h"
#include "tests/checkdsp/guarded_array.h"
#include "vpp/special_kernels.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace checkdsp {
namespace {

namespace sk = ns_vpp::kernels::special;
const char* kName = "vpp_special";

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
            if (kind == 2) b = static_cast<uint8_t>(70 + b % 16);    // around the key's 78
            if (kind == 3) b = static_cast<uint8_t>(120 + b % 16);   // around 128
            if (kind == 4) b = (b & 7) ? 255 : static_cast<uint8_t>(b);  // mostly full
        }
    }
    plane(const plane& o) : stride(o.stride), size(o.size), mem(o.size), p(mem.get() + (o.p - o.mem.get())) {
        std::memcpy(mem.get(), o.mem.get(), size);
    }
    bool operator==(const plane& o) const { return size == o.size && std::memcmp(mem.get(), o.mem.get(), size) == 0; }
    uint8_t* row(int y) const { return p + y * stride; }
};

int rnd(context& ctx, int n) { return static_cast<int>(ctx.rng() % static_cast<uint64_t>(n)); }

void check_table(context& ctx, const std::string& name, const sk::table& t, const sk::table& r) {
    for (int w = 1; w <= 99; ++w) {
        for (int kind = 0; kind < 5; ++kind) {
            const int h = 1 + rnd(ctx, 5), gap = rnd(ctx, 9), skew = rnd(ctx, 64);
            const std::string at = name + " width " + std::to_string(w) + " height " + std::to_string(h) + " kind " +
                                   std::to_string(kind);
            const plane src(ctx, w, h, gap, skew, kind);
            {   // integral: a zero row above the output
                std::vector<int32_t> a(static_cast<size_t>((w + 3) * (h + 1)) + 1), b;
                for (size_t i = static_cast<size_t>(w + 3); i < a.size(); ++i) a[i] = static_cast<int32_t>(ctx.next32());
                if (kind == 1) std::fill(a.begin(), a.begin() + w + 3, static_cast<int32_t>(0x7FFFFF00));
                b = a;
                t.integral(a.data() + w + 3 + 1, w + 3, src.p, src.stride, w, h);
                r.integral(b.data() + w + 3 + 1, w + 3, src.p, src.stride, w, h);
                ++ctx.cases;
                if (a != b) ctx.fail(kName, at + " integral");
            }
            {   // up-sampler into a poisoned destination of exactly 2w x 2h
                plane a(ctx, 2 * w, 2 * h, gap, skew, 0);
                plane b(a);
                t.upsample2x(a.p, a.stride, src.p, src.stride, w, h);
                r.upsample2x(b.p, b.stride, src.p, src.stride, w, h);
                ++ctx.cases;
                if (!(a == b)) ctx.fail(kName, at + " upsample2x");
            }
            {   // clear under a full mask
                const plane m(ctx, w, h, rnd(ctx, 9), rnd(ctx, 64), kind == 1 ? 1 : 4);
                plane a(ctx, w, h, gap, skew, kind);
                plane b(a);
                t.clear_full_mask(a.p, a.stride, m.p, m.stride, w, h);
                r.clear_full_mask(b.p, b.stride, m.p, m.stride, w, h);
                ++ctx.cases;
                if (!(a == b)) ctx.fail(kName, at + " clearFullMask");
            }
            {   // key mask from a picture of 2w x 2h luma; chroma stride half the luma's
                const int lw = 2 * w + (kind & 1), lh = 2 * h + 1, lstride = lw + 2 * gap;
                const int ckind = kind == 0 ? 0 : 2;
                const plane y(ctx, lw, lh, lstride - lw, skew, kind == 2 ? 2 : kind);
                const plane u(ctx, lstride / 2, lh / 2, 0, rnd(ctx, 64), ckind);
                const plane v(ctx, lstride / 2, lh / 2, 0, rnd(ctx, 64), kind == 3 ? 0 : ckind);
                plane a(ctx, lw / 2, lh / 2, rnd(ctx, 5), rnd(ctx, 64), 0);
                plane b(a);
                t.green_key(a.p, a.stride, y.p, u.p, v.p, lstride, lw, lh);
                r.green_key(b.p, b.stride, y.p, u.p, v.p, lstride, lw, lh);
                ++ctx.cases;
                if (!(a == b)) ctx.fail(kName, at + " greenKey");
            }
            {   // plane sum and the highlight curve
                ++ctx.cases;
                if (t.plane_sum(src.p, src.stride, w, h) != r.plane_sum(src.p, src.stride, w, h))
                    ctx.fail(kName, at + " planeSum");
                plane a(ctx, w, h, gap, skew, kind == 0 ? 3 : kind);
                plane b(a);
                t.highlight_rolloff(a.p, a.stride, w, h);
                r.highlight_rolloff(b.p, b.stride, w, h);
                ++ctx.cases;
                if (!(a == b)) ctx.fail(kName, at + " highlight");
            }
            {   // alpha division, pixels of 4 bytes
                const plane s(ctx, 4 * w, h, 4 * gap, skew, kind);
                plane a(ctx, 4 * w, h, 4 * rnd(ctx, 3), rnd(ctx, 64), 0);
                plane b(a);
                t.unpremultiply(a.p, a.stride, s.p, s.stride, w, h);
                r.unpremultiply(b.p, b.stride, s.p, s.stride, w, h);
                ++ctx.cases;
                if (!(a == b)) ctx.fail(kName, at + " unpremultiply");
            }
        }
    }
    // Minimum filters: a tile with its border, destination tile exactly 32 x 16.
    for (int radius = 1; radius <= 3; ++radius)
        for (int kind : {0, 1, 4}) {
            const int gap = rnd(ctx, 9);
            const plane src(ctx, sk::kTileWidth + 2 * radius, sk::kTileHeight + 2 * radius, gap, rnd(ctx, 64), kind);
            plane a(ctx, sk::kTileWidth, sk::kTileHeight, rnd(ctx, 9), rnd(ctx, 64), 0);
            plane b(a);
            const uint8_t* origin = src.row(radius) + radius;
            t.min_filter[radius](a.p, a.stride, origin, src.stride);
            r.min_filter[radius](b.p, b.stride, origin, src.stride);
            ++ctx.cases;
            if (!(a == b)) ctx.fail(kName, name + " minFilter radius " + std::to_string(radius));
        }
    // Every colour under every alpha, in rows of 256 pixels.
    std::vector<uint8_t> s(256 * 4 * 256), a(s.size()), b(s.size());
    for (int al = 0; al < 256; ++al)
        for (int c = 0; c < 256; ++c) {
            uint8_t* px = &s[static_cast<size_t>((al * 256 + c) * 4)];
            px[0] = static_cast<uint8_t>(c), px[1] = static_cast<uint8_t>(255 - c), px[2] = static_cast<uint8_t>(c / 2);
            px[3] = static_cast<uint8_t>(al);
        }
    t.unpremultiply(a.data(), 1024, s.data(), 1024, 256, 256);
    r.unpremultiply(b.data(), 1024, s.data(), 1024, 256, 256);
    ++ctx.cases;
    if (a != b) ctx.fail(kName, name + " unpremultiply, every colour and alpha");
}

std::vector<uint32_t> needs() {
    std::vector<uint32_t> out;
    for (const auto& f : sk::forms()) out.push_back(f.needs);
    return out;
}

void check(context& ctx, uint32_t word) {
    if (&sk::active() != &kpl::kernels::choose_form(sk::forms(), word))
        ctx.fail(kName, std::string("chose ") + sk::active().name);
    for (const auto& f : sk::forms())
        if ((f.needs & word) == f.needs) check_table(ctx, f.name, *f.fn, *sk::forms()[0].fn);
}

struct job {
    const sk::table* t;
    std::vector<uint8_t> src, dst;
    std::vector<int32_t> sums;
    int which;
};

void run(void* p) {
    auto* j = static_cast<job*>(p);
    switch (j->which) {
        case 0: j->t->integral(j->sums.data() + 1921, 1921, j->src.data(), 1920, 1920, 1080); break;
        case 1: j->t->upsample2x(j->dst.data(), 1920, j->src.data(), 960, 960, 540); break;
        case 2: j->t->green_key(j->dst.data(), 960, j->src.data(), j->src.data(), j->src.data(), 1920, 1920, 1080); break;
        case 3:
            for (int y = 0; y < 540; y += 16)
                for (int x = 0; x < 960; x += 32) j->t->min_filter[3](j->dst.data() + y * 960 + x, 960, j->src.data() + (y + 3) * 1920 + x + 3, 1920);
            break;
        case 4: (void)j->t->plane_sum(j->src.data(), 1920, 1920, 1080); break;
        case 5: j->t->highlight_rolloff(j->dst.data(), 1920, 1920, 1080); break;
        default: j->t->unpremultiply(j->dst.data(), 1920, j->src.data(), 1920, 480, 1080); break;
    }
}

void bench(context& ctx) {
    job j{nullptr, std::vector<uint8_t>(1920 * 1088), std::vector<uint8_t>(1920 * 1088),
          std::vector<int32_t>(1921 * 1081), 0};
    ctx.fill(j.src.data(), j.src.size());
    const char* what[] = {"integral 1920x1080", "upsample2x 960x540", "greenKey 1920x1080", "minFilter7 960x540",
                          "planeSum 1920x1080", "highlight 1920x1080", "unpremultiply 480x1080"};
    for (const auto& f : sk::forms()) {
        if ((f.needs & kpl::cpu_features()) != f.needs) continue;
        j.t = f.fn;
        for (j.which = 0; j.which < 7; ++j.which)
            std::printf("vpp_special %-5s %-24s %8.3f ms\n", f.name, what[j.which], 1e3 * time_per_call(run, &j));
    }
}

}  // namespace

family vpp_special_family() { return {"vpp_special", needs, sk::reselect, check, bench}; }

}  // namespace checkdsp
