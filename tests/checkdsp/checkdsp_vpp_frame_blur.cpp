// Frame blur's kernel family in the checker: both passes of every form the
// CPU word allows against the reference at every width that is a multiple
// of 4 from 4 to 140 (every remainder of the 8-output steps; 68 takes eight
// AVX2 steps and one 4-output step) and heights 2 to 9, on random samples
// with random weights, weights of only 1 and 256 (the largest quotient
// spread), samples of only 0 and 255, and one weight everywhere (a plain
// box mean). The buffers end 8 elements after the padded planes, as the
// owner's do. Columns the row pass does not own must stay untouched.
#include "common/platform/util/h/cpu_features.h"
#include "tests/checkdsp/checkdsp.h"
#include "vpp/frame_blur_kernels.h"

#include <cstdio>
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

std::vector<uint32_t> needs() {
    std::vector<uint32_t> out;
    for (const auto& f : fb::forms()) out.push_back(f.needs);
    return out;
}

void check(context& ctx, uint32_t word) {
    if (&fb::active() != &kpl::kernels::choose_form(fb::forms(), word))
        ctx.fail("vpp_frame_blur", std::string("chose ") + fb::active().name);
    for (const auto& f : fb::forms())
        if ((f.needs & word) == f.needs) check_table(ctx, f.name, *f.fn, *fb::forms()[0].fn);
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
