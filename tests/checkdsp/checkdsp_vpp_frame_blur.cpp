// Frame blur's kernel family in the checker: both passes of every form the
// CPU word allows against the reference at every width that is a multiple
// of 4 from 4 to 140 (every remainder of the 8-output steps; 68 takes eight
// AVX2 steps and one 4-output step) and heights 2 to 9, on random samples
// with random weights, weights of only 1 and 256 (the largest quotient
// spread), samples of only 0 and 255, and one weight everywhere (a plain
// box mean). The buffers end 8 elements after the padded planes, as the
// owner's do. Columns the row pass does not own must stay untouched.
// The plane kernels beside the passes (positions 3 to 7) likewise, on
// inputs that end right before a guard page: every width and row count
// around the 16- and 32-byte groups, bytes around the mid-range limits
// and the stretch's knees, box means of planes 1 to 70 wide (the sources'
// one-sample margins are the whole allocation) and in-place means of the
// vector forms' sizes and of others; with the known answers of the blends
// (100 and 100 give 99 and 100), the stretch (116 -> 0, 193 -> 255) and
// flat planes, which every box mean keeps.
#include "common/platform/util/h/cpu_features.h"
#include "tests/checkdsp/checkdsp.h"
#include "tests/checkdsp/guarded_array.h"
#include "vpp/frame_blur_kernels.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace checkdsp {
namespace {

namespace fb = ns_vpp::kernels::frame_blur;

constexpr size_t kSlack = 8;

struct planes {
    std::vector<uint8_t> p, t;
    std::vector<uint16_t> wt;
    std::vector<uint8_t> o;
    planes(context& ctx, int w, int h, int kind) {
        const size_t n = static_cast<size_t>(w + 4) * (h + 4);
        p.resize(n + kSlack);
        t.resize(n);
        wt.resize(n + kSlack);
        o.resize(static_cast<size_t>(w) * h);
        ctx.fill(p.data(), p.size());
        ctx.fill(t.data(), t.size());
        ctx.fill(o.data(), o.size());
        const uint16_t same = static_cast<uint16_t>(1 + ctx.rng() % 256);
        for (auto& v : wt) {
            const uint32_t r = ctx.next32();
            v = kind == 1 ? ((r & 1) ? 256 : 1) : kind == 3 ? same : static_cast<uint16_t>(1 + r % 256);
        }
        if (kind == 2)
            for (auto& b : p) b = (b & 1) ? 255 : 0;
    }
};

void check_table(context& ctx, const char* name, const fb::table& t, const fb::table& r) {
    for (int w = 4; w <= 140; w += 4) {
        for (int h = 2; h <= 9; ++h) {
            const int kind = static_cast<int>(ctx.rng() % 4);
            const std::string at = std::string(name) + " " + std::to_string(w) + "x" + std::to_string(h) + " kind " +
                                   std::to_string(kind);
            planes a(ctx, w, h, kind), b = a;
            t.row_pass(a.p.data(), a.t.data(), a.wt.data(), w, h);
            r.row_pass(b.p.data(), b.t.data(), b.wt.data(), w, h);
            ++ctx.cases;
            if (a.t != b.t) ctx.fail("vpp_frame_blur", at + " row pass");
            t.column_pass(a.o.data(), b.t.data(), a.wt.data(), w, h);
            r.column_pass(b.o.data(), b.t.data(), b.wt.data(), w, h);
            ++ctx.cases;
            if (a.o != b.o) ctx.fail("vpp_frame_blur", at + " column pass");
        }
    }
}

// Random bytes, or bytes near the mid-range limits and the stretch's knees.
void fill_levels(context& ctx, uint8_t* p, size_t n) {
    ctx.fill(p, n);
    if (ctx.next32() % 2 == 0) return;
    static const uint8_t near[] = {0, 12, 13, 14, 15, 100, 115, 116, 117, 192, 193, 194, 240, 241, 242, 255};
    for (size_t i = 0; i < n; ++i) p[i] = near[p[i] % 16];
}

void check_levels(context& ctx, const std::string& name, const fb::table& t, const fb::table& r) {
    for (int width = 0; width <= 100; width += width < 40 ? 1 : 7)
        for (int rows = 1; rows <= 3; ++rows) {
            const size_t n = width < 16 ? 0 : static_cast<size_t>(rows) * (width >> 4) * 16;
            guarded_array<uint8_t> a(n + 1), b(n + 1), p(n + 1);
            fill_levels(ctx, a.get(), n + 1);
            fill_levels(ctx, p.get(), n + 1);
            const std::string at = name + " width " + std::to_string(width) + " rows " + std::to_string(rows);
            std::memcpy(b.get(), a.get(), n + 1);
            t.level_stretch(a.get() + 1, width, rows), r.level_stretch(b.get() + 1, width, rows);
            ++ctx.cases;
            if (std::memcmp(a.get(), b.get(), n + 1) != 0) ctx.fail("vpp_frame_blur", at + " level stretch");
            for (int weighted = 0; weighted < 2; ++weighted) {
                fill_levels(ctx, a.get(), n + 1);  // fresh bytes around the mid-range limits
                std::memcpy(b.get(), a.get(), n + 1);
                (weighted ? t.midrange_weighted : t.midrange_split)(p.get() + 1, a.get() + 1, width, rows);
                (weighted ? r.midrange_weighted : r.midrange_split)(p.get() + 1, b.get() + 1, width, rows);
                ++ctx.cases;
                if (std::memcmp(a.get(), b.get(), n + 1) != 0)
                    ctx.fail("vpp_frame_blur", at + (weighted ? " weighted" : " split") + " mid-range blend");
            }
        }
    // Known answers on one group of 16.
    uint8_t v[16], q[16], p[16];
    const uint8_t in[16] = {0, 116, 117, 192, 193, 255, 13, 14, 241, 242, 100, 100, 100, 100, 100, 100};
    std::memcpy(v, in, 16);
    t.level_stretch(v, 16, 1);
    ++ctx.cases;
    if (v[0] != 0 || v[1] != 0 || v[2] != 3 || v[3] != 252 || v[4] != 255 || v[5] != 255)
        ctx.fail("vpp_frame_blur", name + " level stretch of 0, 116, 117, 192, 193, 255");
    for (int weighted = 0; weighted < 2; ++weighted) {
        std::memcpy(q, in, 16);
        std::memset(p, 100, 16);
        (weighted ? t.midrange_weighted : t.midrange_split)(p, q, 16, 1);
        ++ctx.cases;
        if (q[6] != 13 || q[9] != 242 || q[0] != 0 || q[15] != (weighted ? 100 : 99) || q[7] == 14)
            ctx.fail("vpp_frame_blur", name + (weighted ? " weighted" : " split") + " blend of 100 with 100");
    }
}

void check_box_means(context& ctx, const std::string& name, const fb::table& t, const fb::table& r) {
    for (int w = 1; w <= 70; ++w)
        for (int h = 1; h <= 6; ++h) {
            const int64_t ss = w + 2 + static_cast<int64_t>(ctx.next32() % 3),
                          ds = w + static_cast<int64_t>(ctx.next32() % 3);
            const int flat = ctx.next32() % 4 == 0 ? static_cast<int>(ctx.next32() % 256) : -1;
            // The source from (-1, -1) to (w, h): its last byte ends the allocation.
            const size_t sn = static_cast<size_t>(ss * (h + 1) + w + 2);
            guarded_array<uint8_t> src(sn), d1(static_cast<size_t>(ds * h)), d2(static_cast<size_t>(ds * h));
            if (flat >= 0)
                std::memset(src.get(), flat, sn);
            else
                fill_levels(ctx, src.get(), sn);
            ctx.fill(d1.get(), static_cast<size_t>(ds * h));
            std::memcpy(d2.get(), d1.get(), static_cast<size_t>(ds * h));
            const uint8_t* s0 = src.get() + ss + 1;
            t.box_mean(d1.get(), ds, s0, ss, w, h);
            r.box_mean(d2.get(), ds, s0, ss, w, h);
            const std::string at = name + " " + std::to_string(w) + "x" + std::to_string(h);
            ++ctx.cases;
            if (std::memcmp(d1.get(), d2.get(), static_cast<size_t>(ds * h)) != 0)
                ctx.fail("vpp_frame_blur", at + " box mean");
            if (flat >= 0) {
                bool same = true;
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x) same = same && d1[static_cast<size_t>(y * ds + x)] == flat;
                ++ctx.cases;
                if (!same) ctx.fail("vpp_frame_blur", at + " box mean of a flat plane");
            }
        }
    const int sizes[][2] = {{32, 8}, {64, 4}, {48, 16}, {96, 8}, {128, 72}, {16, 16},
                            {33, 4}, {32, 6}, {5, 3},   {1, 1},  {32, 2}};
    for (const auto& sz : sizes) {
        const int w = sz[0], h = sz[1];
        const size_t n = static_cast<size_t>(w) * h;
        for (int round = 0; round < 3; ++round) {
            guarded_array<uint8_t> a(n), b(n), sa(n), sb(n);
            if (round == 2)
                std::memset(a.get(), 77, n);
            else
                fill_levels(ctx, a.get(), n);
            std::memcpy(b.get(), a.get(), n);
            t.box_mean_in_place(sa.get(), a.get(), w, h);
            r.box_mean_in_place(sb.get(), b.get(), w, h);
            const std::string at = name + " " + std::to_string(w) + "x" + std::to_string(h);
            ++ctx.cases;
            if (std::memcmp(a.get(), b.get(), n) != 0 || std::memcmp(sa.get(), sb.get(), n) != 0)
                ctx.fail("vpp_frame_blur", at + " in-place box mean");
            ++ctx.cases;
            if (round == 2 && std::count(a.get(), a.get() + n, 77) != static_cast<long>(n))
                ctx.fail("vpp_frame_blur", at + " in-place box mean of a flat plane");
        }
    }
}

std::vector<uint32_t> needs() {
    std::vector<uint32_t> out;
    for (const auto& f : fb::forms()) out.push_back(f.needs);
    return out;
}

void check(context& ctx, uint32_t word) {
    if (&fb::active() != &kpl::kernels::choose_form(fb::forms(), word))
        ctx.fail("vpp_frame_blur", std::string("chose ") + fb::active().name);
    for (const auto& f : fb::forms())
        if ((f.needs & word) == f.needs) {
            check_table(ctx, f.name, *f.fn, *fb::forms()[0].fn);
            check_levels(ctx, f.name, *f.fn, *fb::forms()[0].fn);
            check_box_means(ctx, f.name, *f.fn, *fb::forms()[0].fn);
        }
}

struct job {
    const fb::table* t;
    planes* luma;
};

void run(void* p) {
    auto* j = static_cast<job*>(p);
    j->t->row_pass(j->luma->p.data(), j->luma->t.data(), j->luma->wt.data(), 128, 72);
    j->t->column_pass(j->luma->o.data(), j->luma->t.data(), j->luma->wt.data(), 128, 72);
}

void bench(context& ctx) {
    planes luma(ctx, 128, 72, 0);
    job j{nullptr, &luma};
    for (const auto& f : fb::forms()) {
        if ((f.needs & kpl::cpu_features()) != f.needs) continue;
        j.t = f.fn;
        std::printf("vpp_frame_blur %-6s both passes 128x72 luma %8.3f us\n", f.name, 1e6 * time_per_call(run, &j));
    }
}

}  // namespace

family vpp_frame_blur_family() { return {"vpp_frame_blur", needs, fb::reselect, check, bench}; }

}  // namespace checkdsp
