// The colour adaption's kernel family in the checker: every entry of every
// form the CPU word allows against the reference table, at widths around
// the block sizes, with strides wider than the rows (the gaps must stay
// untouched), planes ending at their last byte, and in place as the
// converter calls them.
#include "common/platform/util/h/cpu_features.h"
#include "tests/checkdsp/checkdsp.h"
#include "vpp/color_adaption_kernels.h"

#include <cstdio>
#include <string>
#include <vector>

namespace checkdsp {
namespace {

namespace ad = ns_vpp::kernels::adaption;

// The last row carries no gap, so the final pixel byte is the final byte of the vector: 3 rows of
// 10 bytes with gap 4 take 14 * 2 + 10 = 38 bytes. stride is declared first because the size of
// bytes is computed from it. rows must be at least 1.
struct plane {
    int64_t stride;
    std::vector<uint8_t> bytes;
    plane(context& ctx, int row_bytes, int rows, int gap)
        : stride(row_bytes + gap), bytes(static_cast<size_t>(stride * (rows - 1) + row_bytes)) {
        ctx.fill(bytes.data(), bytes.size());
    }
    uint8_t* data() { return bytes.data(); }
};

// Compares whole buffers, gaps included, so a byte written between rows fails just as a wrong
// pixel does.
void compare(context& ctx, const std::string& what, const plane& got, const plane& want) {
    ++ctx.cases;
    if (got.bytes != want.bytes) ctx.fail("vpp_adaption", what);
}

void check_table(context& ctx, const char* name, const ad::table& t, const ad::table& r) {
    // Each pair holds the form's function, then the reference's for the same mapping. Failures
    // number them from 2, since 0 and 1 are the NV12 and YUYV entries below.
    const ad::plane_fn maps[4][2] = {{t.luma_full_to_video, r.luma_full_to_video},
                                     {t.luma_video_to_full, r.luma_video_to_full},
                                     {t.chroma_full_to_video, r.chroma_full_to_video},
                                     {t.chroma_video_to_full, r.chroma_video_to_full}};
    for (int w = 1; w <= 100; ++w) {
        const int h = 1 + static_cast<int>(ctx.rng() % 4), gap = static_cast<int>(ctx.rng() % 5);
        const std::string at = std::string(name) + " width " + std::to_string(w);
        for (int m = 0; m < 4; ++m) {
            // b copies a after the random fill, so both outputs start with equal gap bytes and any
            // later difference comes from the calls.
            plane src(ctx, w, h, gap), a(ctx, w, h, gap), b = a;
            maps[m][0](src.data(), src.stride, a.data(), a.stride, w, h);
            maps[m][1](src.data(), src.stride, b.data(), b.stride, w, h);
            compare(ctx, at + " entry " + std::to_string(2 + m), a, b);
            // Source and destination are one buffer here, so a form that reads a pixel after
            // overwriting it gives itself away. Both copies start from the untouched src.
            plane in_place = src, want = src;
            maps[m][0](in_place.data(), in_place.stride, in_place.data(), in_place.stride, w, h);
            maps[m][1](want.data(), want.stride, want.data(), want.stride, w, h);
            compare(ctx, at + " entry " + std::to_string(2 + m) + " in place", in_place, want);
        }
        // The NV12 and YUYV entries are run at even widths only, because in both formats two
        // neighbouring pixels share one chroma pair.
        if (w % 2) continue;
        // Doubling keeps the luma height even and the chroma plane at exactly half of it: h of 3
        // gives 6 luma rows and 3 chroma rows.
        const int h2 = 2 * h;
        plane y(ctx, w, h2, gap), uv(ctx, w, h, gap);
        plane ya(ctx, w, h2, gap), uva(ctx, w, h, gap), yb = ya, uvb = uva;
        t.nv12_709_to_601(y.data(), y.stride, uv.data(), uv.stride, ya.data(), ya.stride, uva.data(), uva.stride, w, h2);
        r.nv12_709_to_601(y.data(), y.stride, uv.data(), uv.stride, yb.data(), yb.stride, uvb.data(), uvb.stride, w, h2);
        compare(ctx, at + " entry 0 luma", ya, yb);
        compare(ctx, at + " entry 0 chroma", uva, uvb);
        // Copied from the inputs y and uv, not from the converted ya and uva, so both tables start
        // from the same unconverted picture.
        plane yi = y, uvi = uv, yr = y, uvr = uv;
        t.nv12_709_to_601(yi.data(), yi.stride, uvi.data(), uvi.stride, yi.data(), yi.stride, uvi.data(), uvi.stride, w, h2);
        r.nv12_709_to_601(yr.data(), yr.stride, uvr.data(), uvr.stride, yr.data(), yr.stride, uvr.data(), uvr.stride, w, h2);
        compare(ctx, at + " entry 0 in place", yi, yr);
        compare(ctx, at + " entry 0 in place", uvi, uvr);
        // YUYV takes two bytes per pixel, so rows are 2 * w bytes while the calls still pass the
        // width in pixels.
        plane packed(ctx, 2 * w, h, gap), pa(ctx, 2 * w, h, gap), pb = pa;
        t.yuyv_709_to_601(packed.data(), packed.stride, pa.data(), pa.stride, w, h);
        r.yuyv_709_to_601(packed.data(), packed.stride, pb.data(), pb.stride, w, h);
        compare(ctx, at + " entry 1", pa, pb);
        plane pi = packed, pr = packed;
        t.yuyv_709_to_601(pi.data(), pi.stride, pi.data(), pi.stride, w, h);
        r.yuyv_709_to_601(pr.data(), pr.stride, pr.data(), pr.stride, w, h);
        compare(ctx, at + " entry 1 in place", pi, pr);
    }
}

std::vector<uint32_t> needs() {
    std::vector<uint32_t> out;
    for (const auto& f : ad::forms()) out.push_back(f.needs);
    return out;
}

void check(context& ctx, uint32_t word) {
    const auto& chosen = ad::active();
    const auto& expected = kpl::kernels::choose_form(ad::forms(), word);
    if (&chosen != &expected) ctx.fail("vpp_adaption", std::string("chose ") + chosen.name);
    // The table of entry 0 is the reference, and it also goes through check_table against itself
    // when the word allows it.
    for (const auto& f : ad::forms())
        if ((f.needs & word) == f.needs) check_table(ctx, f.name, *f.fn, *ad::forms()[0].fn);
}

struct job {
    ad::nv12_fn fn;
    std::vector<uint8_t> y, uv;
};

// Converts in place, so every call after the first works on the output of the one before. The
// buffers must hold 1920 * 1080 luma and 1920 * 540 chroma bytes.
void run(void* p) {
    auto* j = static_cast<job*>(p);
    j->fn(j->y.data(), 1920, j->uv.data(), 1920, j->y.data(), 1920, j->uv.data(), 1920, 1920, 1080);
}

void bench(context& ctx) {
    // fn stays null until the loop sets it for each allowed form; the picture buffers are shared
    // by all of them and not refilled in between.
    job j{nullptr, std::vector<uint8_t>(1920 * 1080), std::vector<uint8_t>(1920 * 540)};
    ctx.fill(j.y.data(), j.y.size());
    ctx.fill(j.uv.data(), j.uv.size());
    for (const auto& f : ad::forms()) {
        if ((f.needs & kpl::cpu_features()) != f.needs) continue;
        j.fn = f.fn->nv12_709_to_601;
        std::printf("vpp_adaption %-6s NV12 BT.709->BT.601 1920x1080 in place %8.3f ms\n", f.name, 1e3 * time_per_call(run, &j));
    }
}

}  // namespace

family vpp_adaption_family() { return {"vpp_adaption", needs, ad::reselect, check, bench}; }

}  // namespace checkdsp
