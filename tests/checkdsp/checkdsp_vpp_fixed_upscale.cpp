// The fixed-ratio up-scalers in the checker: every routine of every form the
// CPU word allows against the reference, for small and odd sizes (every
// remainder of the 8- and 16-output steps), a width past one band of 1280
// outputs, on random bytes, flat planes and steps of 0 and 255; sources and
// outputs at the end of allocations of exactly their size, outputs poisoned.
#include "common/platform/util/h/cpu_features.h"
#include "tests/checkdsp/checkdsp.h"
#include "tests/checkdsp/guarded_array.h"
#include "vpp/fixed_upscale_kernels.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace checkdsp {
namespace {

namespace fu = ns_vpp::kernels::fixed_upscale;
const char* kName = "vpp_fixed_upscale";

// A buffer whose samples begin skew bytes into the allocation. The skew is added to the size, so
// the samples still finish at its end. The member order matters: p is initialised from mem, which
// must exist first.
struct block {
    guarded_array<uint8_t> mem;
    size_t size;
    uint8_t* p;
    block(context& ctx, size_t n, int skew) : mem(n + static_cast<size_t>(skew)), size(n + static_cast<size_t>(skew)), p(mem.get() + skew) {
        ctx.fill(mem.get(), size);
    }
    // Makes a fresh allocation and recomputes p at the same offset; a copied pointer would still
    // aim at the other block's memory.
    block(const block& o) : mem(o.size), size(o.size), p(mem.get() + (o.p - o.mem.get())) {
        std::memcpy(mem.get(), o.mem.get(), size);
    }
    // Compares the whole allocation, so a write into the skew bytes before p or into a row gap
    // counts as a difference.
    bool operator==(const block& o) const { return size == o.size && std::memcmp(mem.get(), o.mem.get(), size) == 0; }
};

// The member pointer lets one entry pick the same routine from both the tested table and the
// reference. Sizes are given in units: x7p5 turns 2 source samples into 15 outputs, so a = 3 means
// 6 in and 45 out.
struct routine {
    const char* name;
    fu::fn_t fu::table::*entry;
    int src_per_a, out_per_a, min_b;
};

const routine kRoutines[] = {
    {"x2p5", &fu::table::x2p5, 2, 5, 1},        {"x5", &fu::table::x5, 1, 5, 1},
    {"x7p5", &fu::table::x7p5, 2, 15, 1},       {"x2p5_single", &fu::table::x2p5_single, 2, 5, 2},
    {"x5_single", &fu::table::x5_single, 1, 5, 1},
};

void one(context& ctx, const std::string& form, const routine& rt, const fu::table& t, const fu::table& r, int a, int b,
         int kind) {
    // The same per-unit factors serve both directions, with a counting across and b down.
    const int sw = rt.src_per_a * a, sh = rt.src_per_a * b, ow = rt.out_per_a * a, oh = rt.out_per_a * b;
    const int64_t ss = sw + static_cast<int64_t>(ctx.rng() % 5), ds = ow + static_cast<int64_t>(ctx.rng() % 5);
    block src(ctx, static_cast<size_t>(ss * (sh - 1) + sw), static_cast<int>(ctx.rng() % 64));
    for (int y = 0; y < sh; ++y)
        for (int x = 0; x < sw; ++x) {
            // Kind 0 keeps the random fill. Kind 2 alternates runs of three columns and inverts
            // them on each row, so edges occur both across and down. The row gaps stay random in
            // every kind.
            uint8_t& v = src.p[y * ss + x];
            if (kind == 1) v = 255;
            if (kind == 2) v = (y + x / 3) % 2 ? 255 : 0;
            if (kind == 3) v = 1;
        }
    block da(ctx, static_cast<size_t>(ds * (oh - 1) + ow), static_cast<int>(ctx.rng() % 64));
    // Copied before either call, so both outputs start from equal bytes and anything just one
    // routine writes shows up.
    block db(da);
    (t.*rt.entry)(src.p, ss, da.p, ds, a, b);
    (r.*rt.entry)(src.p, ss, db.p, ds, a, b);
    ++ctx.cases;
    if (!(da == db)) ctx.fail(kName, form + " " + rt.name + " a " + std::to_string(a) + " b " + std::to_string(b) + " kind " + std::to_string(kind));
}

void check_table(context& ctx, const std::string& form, const fu::table& t, const fu::table& r) {
    for (const routine& rt : kRoutines) {
        for (int a = 1; a <= 40; ++a)
            for (int kind = 0; kind < 4; ++kind) one(ctx, form, rt, t, r, a, rt.min_b + static_cast<int>(ctx.rng() % 3), kind);
        // 300 units give 1500 outputs at 5 per unit and 4500 at 15, both past 1280.
        one(ctx, form, rt, t, r, 300, rt.min_b + 1, 0);  // more than one band of outputs
    }
}

std::vector<uint32_t> needs() {
    std::vector<uint32_t> out;
    for (const auto& f : fu::forms()) out.push_back(f.needs);
    return out;
}

void check(context& ctx, uint32_t word) {
    if (&fu::active() != &kpl::kernels::choose_form(fu::forms(), word))
        ctx.fail(kName, std::string("chose ") + fu::active().name);
    for (const auto& f : fu::forms())
        if ((f.needs & word) == f.needs) check_table(ctx, f.name, *f.fn, *fu::forms()[0].fn);
}

struct job {
    const fu::table* t;
    std::vector<uint8_t> src, dst;
};

void run(void* p) {
    auto* j = static_cast<job*>(p);
    // x5 takes one source sample per unit, so the unit counts equal the source size, and 384 x 216
    // units fill 1920 x 1080.
    j->t->x5(j->src.data(), 384, j->dst.data(), 1920, 384, 216);
}

void bench(context& ctx) {
    // The table pointer stays null until the loop sets it, which has to happen before run is
    // timed.
    job j{nullptr, std::vector<uint8_t>(384 * 216), std::vector<uint8_t>(1920 * 1080)};
    ctx.fill(j.src.data(), j.src.size());
    for (const auto& f : fu::forms()) {
        if ((f.needs & kpl::cpu_features()) != f.needs) continue;
        j.t = f.fn;
        std::printf("vpp_fixed_upscale %-5s x5 384x216 to 1920x1080 %8.3f ms\n", f.name, 1e3 * time_per_call(run, &j));
    }
}

}  // namespace

family vpp_fixed_upscale_family() { return {"vpp_fixed_upscale", needs, fu::reselect, check, bench}; }

}  // namespace checkdsp
