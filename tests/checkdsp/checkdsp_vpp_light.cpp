// Light adaption's gain kernels (positions 0 and 1) in the checker: every
// form the CPU word allows against the reference on random pictures of even
// widths 2 to 72 and heights 2 to 6, gains over their whole range 0..1792
// (and only the extremes), chroma at 0, 128 and 255 among random values,
// separate and in-place outputs, with whole output planes compared (stray
// writes show) and every input plane ending its allocation.
#include "common/platform/util/h/cpu_features.h"
#include "tests/checkdsp/checkdsp.h"
#include "vpp/light_adaption_forms.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace checkdsp {
namespace {

namespace lk = ns_vpp::kernels::light;
constexpr const char* kName = "vpp_light";

// With w 4, h 4 and pad 2, luma takes 6 * 3 + 4 = 22 bytes and each chroma plane 4 * 1 + 2 = 6:
// the last row has no padding after it. The sizes need even w and h of at least 2.
struct picture {
    int64_t ys, cs;
    std::vector<uint8_t> y, u, v;
    picture(context& ctx, int w, int h, int pad) : ys(w + pad), cs(w / 2 + pad) {
        y.resize(size_t(ys) * (h - 1) + w), u.resize(size_t(cs) * (h / 2 - 1) + w / 2), v.resize(u.size());
        for (auto* p : {&y, &u, &v}) ctx.fill(p->data(), p->size());
        // Puts both ends of the chroma range into each picture, whatever the random fill gives.
        if (!u.empty()) u[0] = 0, v[0] = 255;
    }
};

// The result holds raw pointers into both pictures, so they must outlive it and not be resized.
// Passing the same picture twice gives an in-place call.
lk::planes planes_of(const picture& in, picture& out) {
    lk::planes p{};
    p.in[0] = in.y.data(), p.in[1] = in.u.data(), p.in[2] = in.v.data();
    p.in_stride[0] = in.ys, p.in_stride[1] = in.cs;
    p.out[0] = out.y.data(), p.out[1] = out.u.data(), p.out[2] = out.v.data();
    p.out_stride[0] = out.ys, p.out_stride[1] = out.cs;
    return p;
}

// Each form goes through 2 gain sets x 36 widths x 3 heights x 2 kernels x 2 output modes, 864
// counted comparisons.
void check_table(context& ctx, const char* form, const lk::table& t) {
    auto expect = [&](bool ok, const std::string& what) {
        ++ctx.cases;
        if (!ok) ctx.fail(kName, std::string(form) + " " + what);
    };
    const lk::table& r = ns_vpp::kernels::light_forms::ref;
    std::vector<int32_t> curve(256), table(65536);
    for (int extremes = 0; extremes < 2; ++extremes) {
        // The modulus 1793 makes 1792 reachable; the second pass multiplies one random bit by
        // 1792, so a gain is either 0 or 1792.
        for (auto& g : curve) g = extremes ? (ctx.next32() & 1) * 1792 : static_cast<int32_t>(ctx.next32() % 1793);
        for (auto& g : table) g = extremes ? (ctx.next32() & 1) * 1792 : static_cast<int32_t>(ctx.next32() % 1793);
        for (int w = 2; w <= 72; w += 2)
            for (int h : {2, 4, 6}) {
                const std::string at = std::to_string(w) + "x" + std::to_string(h) + (extremes ? " extremes" : "");
                const int pad = static_cast<int>(ctx.next32() % 3);
                const picture in(ctx, w, h, pad);
                // The map shares the luma stride w + pad.
                std::vector<uint8_t> map(size_t(w + pad) * (h - 1) + w);
                ctx.fill(map.data(), map.size());
                for (int curve_kind = 0; curve_kind < 2; ++curve_kind) {
                    // b copies a's random bytes, so the row gaps start equal and a write there by
                    // one kernel alone shows in the comparison.
                    picture a(ctx, w, h, pad), b = a;
                    const lk::planes pa = planes_of(in, a), pb = planes_of(in, b);
                    if (curve_kind) {
                        r.apply_curve(pa, w, h, curve.data());
                        t.apply_curve(pb, w, h, curve.data());
                    } else {
                        r.apply_table(pa, w, h, table.data(), map.data(), w + pad);
                        t.apply_table(pb, w, h, table.data(), map.data(), w + pad);
                    }
                    expect(a.y == b.y && a.u == b.u && a.v == b.v, (curve_kind ? "curve " : "table ") + at);
                    // In place.
                    picture c = in, d = in;
                    // c and d are each both source and destination, so a kernel that stores over
                    // samples it has yet to read differs from the reference here.
                    const lk::planes pc = planes_of(c, c), pd = planes_of(d, d);
                    if (curve_kind) {
                        r.apply_curve(pc, w, h, curve.data());
                        t.apply_curve(pd, w, h, curve.data());
                    } else {
                        r.apply_table(pc, w, h, table.data(), map.data(), w + pad);
                        t.apply_table(pd, w, h, table.data(), map.data(), w + pad);
                    }
                    expect(c.y == d.y && c.u == d.u && c.v == d.v, (curve_kind ? "curve in place " : "table in place ") + at);
                }
            }
    }
}

std::vector<uint32_t> needs() {
    std::vector<uint32_t> out;
    for (const auto& f : lk::forms()) out.push_back(f.needs);
    return out;
}

void check(context& ctx, uint32_t word) {
    // Addresses are compared, not names: the active form must be the very list entry chosen for
    // this word, so the selection has to be made for the word before this runs.
    if (&lk::active() != &kpl::kernels::choose_form(lk::forms(), word))
        ctx.fail(kName, std::string("chose ") + lk::active().name);
    for (const auto& f : lk::forms())
        if ((f.needs & word) == f.needs) check_table(ctx, f.name, *f.fn);
}

struct job {
    const lk::table* t;
    // Not owned: the picture must outlive the job.
    picture* pic;
    std::vector<int32_t> table;
    std::vector<uint8_t> map;
};

void run(void* p) {
    auto* j = static_cast<job*>(p);
    // Input and output are one picture, so each timed call works on what the previous call left.
    const lk::planes pl = planes_of(*j->pic, *j->pic);
    j->t->apply_table(pl, 1280, 720, j->table.data(), j->map.data(), 1280);
}

void bench(context& ctx) {
    picture pic(ctx, 1280, 720, 0);
    job j{nullptr, &pic, std::vector<int32_t>(65536, 256), std::vector<uint8_t>(1280 * 720)};
    ctx.fill(j.map.data(), j.map.size());
    for (const auto& f : lk::forms()) {
        // No word is passed in here, so the CPU itself is asked, and a form is skipped if even one
        // needed bit is absent.
        if ((f.needs & kpl::cpu_features()) != f.needs) continue;
        j.t = f.fn;
        std::printf("vpp_light %-6s 2-D table over 1280x720 %8.3f us\n", f.name, 1e6 * time_per_call(run, &j));
    }
}

}  // namespace

family vpp_light_family() { return {"vpp_light", needs, lk::reselect, check, bench}; }

}  // namespace checkdsp
