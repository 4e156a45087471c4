// Directional cubic conversion's kernel family in the checker: the gradient
// maps and the interpolation of every form the CPU word allows against the
// reference, at widths 4 to 56 and heights 4 to 12 (every remainder of the
// 8-, 16- and 32-column steps, the small blocks the vector forms leave to
// the plain one), on random bytes, on flat areas with single lines (where
// one direction wins) and on values around the clamps; maps, sources and
// outputs at the end of allocations of exactly their size, unaligned,
// outputs poisoned so that an unwritten or extra byte shows.
#include "common/platform/util/h/cpu_features.h"
#include "tests/checkdsp/checkdsp.h"
#include "tests/checkdsp/guarded_array.h"
#include "vpp/dcc_kernels.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace checkdsp {
namespace {

namespace dk = ns_vpp::kernels::dcc;
const char* kName = "vpp_dcc";

struct block {
    guarded_array<uint8_t> mem;
    size_t size;
    uint8_t* p;
    block(context& ctx, size_t n, int skew) : mem(n + static_cast<size_t>(skew)), size(n + static_cast<size_t>(skew)), p(mem.get() + skew) {
        ctx.fill(mem.get(), size);
    }
    block(const block& o) : mem(o.size), size(o.size), p(mem.get() + (o.p - o.mem.get())) {
        std::memcpy(mem.get(), o.mem.get(), size);
    }
    bool operator==(const block& o) const { return size == o.size && std::memcmp(mem.get(), o.mem.get(), size) == 0; }
};

void shape(context& ctx, uint8_t* s, int64_t stride, int w, int h, int kind) {
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t& b = s[y * stride + x];
            if (kind == 1) b = (x == y || x == w - 1 - y || y == h / 2) ? 200 : 30;  // lines over a flat area
            if (kind == 2) b = (ctx.rng() & 1) ? 255 : 0;
            if (kind == 3) b = static_cast<uint8_t>(100 + ctx.rng() % 8);  // near ties
        }
}

void check_table(context& ctx, const std::string& name, const dk::table& t, const dk::table& r) {
    for (int h = 4; h <= 12; ++h)
        for (int w = 4; w <= 56; ++w)
            for (int kind = 0; kind < 4; ++kind) {
                const std::string at = name + " " + std::to_string(w) + "x" + std::to_string(h) + " kind " + std::to_string(kind);
                const int64_t ss = w + static_cast<int64_t>(ctx.rng() % 7);
                block src(ctx, static_cast<size_t>(ss * (h - 1) + w), static_cast<int>(ctx.rng() % 64));
                shape(ctx, src.p, ss, w, h, kind);
                // Maps exactly W x H each, one after another.
                const int64_t P = int64_t{w} * h;
                block ma(ctx, static_cast<size_t>(4 * P), static_cast<int>(ctx.rng() % 64));
                block mb(ma);
                t.gradients(src.p, ss, ma.p, ma.p + P, ma.p + 2 * P, ma.p + 3 * P, w, h);
                r.gradients(src.p, ss, mb.p, mb.p + P, mb.p + 2 * P, mb.p + 3 * P, w, h);
                ++ctx.cases;
                if (!(ma == mb)) ctx.fail(kName, at + " gradients");
                const int64_t ds = 2 * w + static_cast<int64_t>(ctx.rng() % 5);
                block da(ctx, static_cast<size_t>(ds * (2 * h - 1) + 2 * w), static_cast<int>(ctx.rng() % 64));
                block db(da);
                t.interpolate(mb.p, P, src.p, ss, da.p, ds, w, h);
                r.interpolate(mb.p, P, src.p, ss, db.p, ds, w, h);
                ++ctx.cases;
                if (!(da == db)) ctx.fail(kName, at + " interpolate");
                // The chroma up-sampler at the same size.
                block ua(ctx, static_cast<size_t>(ds * (2 * h - 1) + 2 * w), static_cast<int>(ctx.rng() % 64));
                block ub(ua);
                t.upsample2x(ua.p, ds, src.p, ss, w, h);
                r.upsample2x(ub.p, ds, src.p, ss, w, h);
                ++ctx.cases;
                if (!(ua == ub)) ctx.fail(kName, at + " upsample2x");
            }
}

std::vector<uint32_t> needs() {
    std::vector<uint32_t> out;
    for (const auto& f : dk::forms()) out.push_back(f.needs);
    return out;
}

void check(context& ctx, uint32_t word) {
    if (&dk::active() != &kpl::kernels::choose_form(dk::forms(), word))
        ctx.fail(kName, std::string("chose ") + dk::active().name);
    for (const auto& f : dk::forms())
        if ((f.needs & word) == f.needs) check_table(ctx, f.name, *f.fn, *dk::forms()[0].fn);
}

struct job {
    const dk::table* t;
    std::vector<uint8_t> src, maps, dst;
};

void run(void* p) {
    auto* j = static_cast<job*>(p);
    const int64_t P = 960 * 540 + 32;
    j->t->gradients(j->src.data(), 960, j->maps.data(), j->maps.data() + P, j->maps.data() + 2 * P, j->maps.data() + 3 * P, 960, 540);
    j->t->interpolate(j->maps.data(), P, j->src.data(), 960, j->dst.data(), 1920, 960, 540);
    j->t->upsample2x(j->dst.data(), 960, j->src.data(), 480, 480, 270);
}

void bench(context& ctx) {
    job j{nullptr, std::vector<uint8_t>(960 * 540), std::vector<uint8_t>(4 * (960 * 540 + 32)), std::vector<uint8_t>(1920 * 1080)};
    ctx.fill(j.src.data(), j.src.size());
    for (const auto& f : dk::forms()) {
        if ((f.needs & kpl::cpu_features()) != f.needs) continue;
        j.t = f.fn;
        std::printf("vpp_dcc %-5s 960x540 to 1920x1080 (luma maps + interpolation, one chroma plane) %8.3f ms\n", f.name,
                    1e3 * time_per_call(run, &j));
    }
}

}  // namespace

family vpp_dcc_family() { return {"vpp_dcc", needs, dk::reselect, check, bench}; }

}  // namespace checkdsp
