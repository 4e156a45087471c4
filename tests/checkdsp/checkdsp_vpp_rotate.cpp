// Rotate's and mirror's kernel families in the checker: every entry of every
// form the CPU word allows against the reference, at every size the owners
// pass the vector forms (multiples of 16 for full-size planes, 8 for chroma,
// up to three blocks and more) and at sizes outside those multiples (the
// plain fallback), mirror at every width 0..100, with strides wider than a
// row (the gaps must stay untouched) and planes ending at their last byte.
#include "common/platform/util/h/cpu_features.h"
#include "tests/checkdsp/checkdsp.h"
#include "vpp/rotate_kernels.h"

#include <cstdio>
#include <string>
#include <vector>

namespace checkdsp {
namespace {

namespace rk = ns_vpp::kernels::rotate;
namespace mk = ns_vpp::kernels::mirror;

// With rows 0 the plane is empty instead of getting a negative size. A row_bytes of 0, which the
// mirror check uses, leaves only the gaps between rows.
struct plane {
    int64_t stride;
    std::vector<uint8_t> bytes;
    plane(context& ctx, int row_bytes, int rows, int gap)
        : stride(row_bytes + gap), bytes(static_cast<size_t>(rows > 0 ? stride * (rows - 1) + row_bytes : 0)) {
        ctx.fill(bytes.data(), bytes.size());
    }
};

// Runs both functions on one source and compares their whole outputs, gaps included. `turned` says
// that the function swaps width and height, so a 32x16 source needs an output of 16x32.
void run_pair(context& ctx, const char* family, const std::string& what, rk::plane_fn got_fn, rk::plane_fn want_fn,
              int w, int h, bool turned) {
    // Gives a gap of 0, 3, 16, 19, 32 or 35 bytes, so strides occur both with and without a
    // multiple of 16 added to the row.
    const int gap = static_cast<int>(ctx.rng() % 3) * 16 + static_cast<int>(ctx.rng() % 2) * 3;
    plane src(ctx, w, h, gap);
    const int ow = turned ? h : w, oh = turned ? w : h;
    // Both outputs start from the same random bytes; otherwise gaps that neither function writes
    // would differ.
    plane a(ctx, ow, oh, gap), b = a;
    got_fn(src.bytes.data(), a.bytes.data(), w, h, src.stride, a.stride);
    want_fn(src.bytes.data(), b.bytes.data(), w, h, src.stride, b.stride);
    ++ctx.cases;
    if (a.bytes != b.bytes) ctx.fail(family, what + " " + std::to_string(w) + "x" + std::to_string(h));
}

void check_rotate_table(context& ctx, const char* name, const rk::table& t, const rk::table& r) {
    for (int slot = 0; slot < 6; ++slot) {
        // Even slots take full-size planes in units of 16, odd slots chroma in units of 8.
        const int unit = slot % 2 ? 8 : 16;
        // Slots 0 and 1 turn by 90 degrees, 2 and 3 by 180, 4 and 5 by 270; only the 180 degree
        // pair keeps width and height.
        const bool turned = slot / 2 != 1;
        const std::string what = std::string(name) + " entry " + std::to_string(slot);
        for (int bw = 1; bw <= 4; ++bw)
            for (int bh = 1; bh <= 4; ++bh) run_pair(ctx, "vpp_rotate", what, t.slot[slot], r.slot[slot], bw * unit, bh * unit, turned);
        // Sizes the owner never passes a vector form: the plain result still.
        const int odd[][2] = {{1, 1}, {unit + 1, unit}, {unit, unit + 3}, {7, 5}, {2 * unit - 2, unit}};
        for (const auto& s : odd) run_pair(ctx, "vpp_rotate", what, t.slot[slot], r.slot[slot], s[0], s[1], turned);
    }
}

std::vector<uint32_t> rotate_needs() {
    std::vector<uint32_t> out;
    for (const auto& f : rk::forms()) out.push_back(f.needs);
    return out;
}

void rotate_check(context& ctx, uint32_t word) {
    // Compares identity, not content: the active form must be the same list entry that the word
    // selects.
    if (&rk::active() != &kpl::kernels::choose_form(rk::forms(), word))
        ctx.fail("vpp_rotate", std::string("chose ") + rk::active().name);
    // The first list entry serves as the reference, so its place in the list matters; when it is
    // checked itself, it is compared with its own result.
    for (const auto& f : rk::forms())
        if ((f.needs & word) == f.needs) check_rotate_table(ctx, f.name, *f.fn, *rk::forms()[0].fn);
}

std::vector<uint32_t> mirror_needs() {
    std::vector<uint32_t> out;
    for (const auto& f : mk::forms()) out.push_back(f.needs);
    return out;
}

void mirror_check(context& ctx, uint32_t word) {
    if (&mk::active() != &kpl::kernels::choose_form(mk::forms(), word))
        ctx.fail("vpp_mirror", std::string("chose ") + mk::active().name);
    for (const auto& f : mk::forms()) {
        if ((f.needs & word) != f.needs) continue;
        // Width 0 must leave the output as the reference does; the small widths cover rows shorter
        // than a vector step and the remainders after whole steps.
        for (int w = 0; w <= 100; ++w) {
            const int h = 1 + static_cast<int>(ctx.rng() % 3);
            run_pair(ctx, "vpp_mirror", f.name, f.fn, mk::forms()[0].fn, w, h, false);
        }
        // Adds one full picture row length, far beyond the short widths above.
        run_pair(ctx, "vpp_mirror", f.name, f.fn, mk::forms()[0].fn, 1920, 2, false);
    }
}

struct job {
    rk::plane_fn fn;
    std::vector<uint8_t> src, dst;
    bool turned;
};

void run(void* p) {
    auto* j = static_cast<job*>(p);
    // A turned picture has 1920 rows of 1080 bytes, so the output stride changes while the total
    // size, and thus the dst buffer, stays the same.
    j->fn(j->src.data(), j->dst.data(), 1920, 1080, 1920, j->turned ? 1080 : 1920);
}

void rotate_bench(context& ctx) {
    job j{nullptr, std::vector<uint8_t>(1920 * 1080), std::vector<uint8_t>(1920 * 1080), true};
    ctx.fill(j.src.data(), j.src.size());
    for (const auto& f : rk::forms()) {
        if ((f.needs & kpl::cpu_features()) != f.needs) continue;
        // Only the full-size slots are timed; 90 * (slot / 2 + 1) prints 90, 180 and 270 for them.
        for (int slot : {0, 2, 4}) {
            j.fn = f.fn->slot[slot];
            // Must change together with fn, because run takes the output stride from it.
            j.turned = slot != 2;
            std::printf("vpp_rotate %-6s %3d degrees 1920x1080 luma %8.3f ms\n", f.name, 90 * (slot / 2 + 1),
                        1e3 * time_per_call(run, &j));
        }
    }
}

void mirror_bench(context& ctx) {
    // Mirroring keeps the picture's shape, so turned stays false for each form.
    job j{nullptr, std::vector<uint8_t>(1920 * 1080), std::vector<uint8_t>(1920 * 1080), false};
    ctx.fill(j.src.data(), j.src.size());
    for (const auto& f : mk::forms()) {
        if ((f.needs & kpl::cpu_features()) != f.needs) continue;
        j.fn = f.fn;
        std::printf("vpp_mirror %-6s 1920x1080 luma %8.3f ms\n", f.name, 1e3 * time_per_call(run, &j));
    }
}

}  // namespace

// Rotate and mirror are registered apart, each with its own form list and reselect, so the form
// chosen for one is checked independently of the other.
family vpp_rotate_family() { return {"vpp_rotate", rotate_needs, rk::reselect, rotate_check, rotate_bench}; }
family vpp_mirror_family() { return {"vpp_mirror", mirror_needs, mk::reselect, mirror_check, mirror_bench}; }

}  // namespace checkdsp
