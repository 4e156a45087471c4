// Matting's kernel family in the checker: every entry of every form the CPU
// word allows against the plain routines (the AVX2 forms of entries 0 and 1
// against the plain routines with the truncated chroma alpha, the one
// difference that level has), at every even width 2..100 and a few heights,
// on random bytes, on alphas of only 0 and 255 and on small alphas (chroma
// alpha rounding ties), separate and in place, with every plane ending at
// its last byte.
#include "common/platform/util/h/cpu_features.h"
#include "tests/checkdsp/checkdsp.h"
#include "vpp/matting_kernels.h"

#include <cstdio>
#include <string>
#include <vector>

namespace checkdsp {
namespace {

namespace mk = ns_vpp::kernels::matting;

struct buf {
    std::vector<uint8_t> b;
    buf(context& ctx, int64_t stride, int rows, int row_bytes)
        : b(static_cast<size_t>(stride * (rows - 1) + row_bytes)) {
        ctx.fill(b.data(), b.size());
    }
    uint8_t* p() { return b.data(); }
};

// One set of pictures: alpha, foreground (I420 and NV12 chroma), background, output (I420 and NV21 chroma).
struct scene {
    int w, h;
    int64_t as, fs, bs, ds;
    buf alpha, fy, fu, fv, fuv, by, bu, bv, dy, du, dv, dvu;
    scene(context& ctx, int w_, int h_, int kind)
        : w(w_), h(h_), as(w + static_cast<int>(ctx.rng() % 5)), fs(w + 2 * static_cast<int>(ctx.rng() % 3)),
          bs(w + 2 * static_cast<int>(ctx.rng() % 3)), ds(bs), alpha(ctx, as, h, w), fy(ctx, fs, h, w),
          fu(ctx, fs / 2, h / 2, w / 2), fv(ctx, fs / 2, h / 2, w / 2), fuv(ctx, fs, h / 2, w), by(ctx, bs, h, w),
          bu(ctx, bs / 2, h / 2, w / 2), bv(ctx, bs / 2, h / 2, w / 2), dy(ctx, ds, h, w), du(ctx, ds / 2, h / 2, w / 2),
          dv(ctx, ds / 2, h / 2, w / 2), dvu(ctx, ds, h / 2, w) {
        for (auto& a : alpha.b) {
            if (kind == 1) a = (a & 1) ? 255 : 0;
            if (kind == 2) a = a % 4;
        }
    }
};

bool same(const scene& a, const scene& b) {
    return a.dy.b == b.dy.b && a.du.b == b.du.b && a.dv.b == b.dv.b && a.dvu.b == b.dvu.b && a.by.b == b.by.b &&
           a.bu.b == b.bu.b && a.bv.b == b.bv.b;
}

void run(const mk::table& t, int entry, scene& s, bool in_place) {
    uint8_t* oy = in_place ? s.by.p() : s.dy.p();
    uint8_t* ou = in_place ? s.bu.p() : s.du.p();
    uint8_t* ov = in_place ? s.bv.p() : s.dv.p();
    const int64_t os = in_place ? s.bs : s.ds;
    if (entry == 0)
        t.matteNv12OnI420(s.alpha.p(), s.as, s.fy.p(), s.fuv.p(), s.fs, s.by.p(), s.bu.p(), s.bv.p(), s.bs, oy, ou, ov,
                          os, s.w, s.h);
    else if (entry == 1)
        t.matteI420OnI420(s.alpha.p(), s.as, s.fy.p(), s.fu.p(), s.fv.p(), s.fs, s.by.p(), s.bu.p(), s.bv.p(), s.bs, oy,
                          ou, ov, os, s.w, s.h);
    else
        t.matteI420OnNv21(s.alpha.p(), s.as, s.fy.p(), s.fu.p(), s.fv.p(), s.fs, s.by.p(), s.bu.p(), s.bv.p(), s.bs,
                          s.dy.p(), s.dvu.p(), s.ds, s.w, s.h);
}

void check_form(context& ctx, const kpl::kernels::form<mk::fn>& f) {
    const bool truncates = (f.needs & kpl::cpu::avx2) != 0;
    for (int entry = 0; entry < 3; ++entry) {
        const mk::table& r = truncates && entry < 2 ? mk::truncating_reference() : *mk::forms()[0].fn;
        for (int w = 2; w <= 100; w += 2) {
            for (int kind = 0; kind < 3; ++kind) {
                const int h = 2 * (1 + static_cast<int>(ctx.rng() % 3));
                scene a(ctx, w, h, kind);
                for (bool in_place : {false, true}) {
                    if (in_place && entry == 2) continue;
                    scene x = a, y = a;
                    run(*f.fn, entry, x, in_place);
                    run(r, entry, y, in_place);
                    ++ctx.cases;
                    if (!same(x, y))
                        ctx.fail("vpp_matting", std::string(f.name) + " entry " + std::to_string(entry) + " width " +
                                                    std::to_string(w) + " kind " + std::to_string(kind) +
                                                    (in_place ? " in place" : ""));
                }
            }
        }
    }
}

std::vector<uint32_t> needs() {
    std::vector<uint32_t> out;
    for (const auto& f : mk::forms()) out.push_back(f.needs);
    return out;
}

void check(context& ctx, uint32_t word) {
    if (&mk::active() != &kpl::kernels::choose_form(mk::forms(), word))
        ctx.fail("vpp_matting", std::string("chose ") + mk::active().name);
    for (const auto& f : mk::forms())
        if ((f.needs & word) == f.needs) check_form(ctx, f);
}

struct job {
    const mk::table* t;
    scene* s;
};

void run_job(void* p) {
    auto* j = static_cast<job*>(p);
    run(*j->t, 1, *j->s, true);
}

void bench(context& ctx) {
    scene s(ctx, 1920, 1080, 0);
    for (const auto& f : mk::forms()) {
        if ((f.needs & kpl::cpu_features()) != f.needs) continue;
        job j{f.fn, &s};
        std::printf("vpp_matting %-6s I420 on I420 1920x1080 in place %8.3f ms\n", f.name, 1e3 * time_per_call(run_job, &j));
    }
}

}  // namespace

family vpp_matting_family() { return {"vpp_matting", needs, mk::reselect, check, bench}; }

}  // namespace checkdsp
