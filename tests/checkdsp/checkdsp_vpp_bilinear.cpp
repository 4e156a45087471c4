// The kernels of the bilinear scaler in the checker (general s0 to s2 and
// s10, the fixed-ratio down-samplers s3 to s9): every
// form the CPU word allows against the reference, at group counts around the
// vector steps, with gaps between rows that must stay untouched and sources
// that end at their last byte.
#include "common/platform/util/h/cpu_features.h"
#include "tests/checkdsp/checkdsp.h"
#include "tests/checkdsp/guarded_array.h"
#include "vpp/bilinear_forms.h"
#include "vpp/bilinear_kernels.h"
#include "vpp/special_kernels.h"

#include <string>
#include <vector>

namespace checkdsp {
namespace {

namespace bl = ns_vpp::kernels::bilinear;
namespace bf = ns_vpp::kernels::bilinear_forms;

struct slot {
    const char* name;
    bl::fixed_fn bl::table::*fn;
    int in, out;  // block edge in source and destination pixels
};

const slot slots[] = {
    {"s3", &bl::table::down3to1, 3, 1}, {"s4", &bl::table::down4to1, 4, 1}, {"s5", &bl::table::down2to1, 2, 1},
    {"s6", &bl::table::down4to3, 4, 3}, {"s7", &bl::table::down3to2, 3, 2}, {"s8", &bl::table::down8to1, 8, 1},
    {"s9", &bl::table::down5to1, 5, 1},
};

// The general kernels at random fractions and steps (shrinking and a little
// enlarging), with sources that end exactly at the last sample they need.
void check_general(context& ctx, const char* name, const bl::table& t, const bl::table& ref) {
    struct slot {
        const char* name;
        bl::general_fn bl::table::*fn;
        int x_bits, bytes;
    };
    const slot general[] = {{"s0", &bl::table::scalePlaneLuma, 16, 1},
                            {"s1", &bl::table::scalePlaneChroma, 15, 1},
                            {"s2", &bl::table::scalePacked32, 15, 4}};
    for (const slot& s : general)
        for (int w : {1, 2, 7, 8, 9, 15, 16, 17, 31, 33, 255, 256, 257, 300, 513})
            for (int last : {0, 1}) {
                if (last && (s.bytes == 4 || w < 2)) continue;
                const uint32_t x_unit = 1u << s.x_bits;
                const int h = 1 + static_cast<int>(ctx.rng() % 4);
                const uint32_t step_x = x_unit / 2 + static_cast<uint32_t>(ctx.rng() % (4 * x_unit));
                const uint32_t step_y = 0x4000 + static_cast<uint32_t>(ctx.rng() % (4 * 0x8000));
                const uint32_t fx = static_cast<uint32_t>(ctx.rng() % x_unit), fy = static_cast<uint32_t>(ctx.rng() % 0x8000);
                const int64_t cols = ((fx + uint64_t{step_x} * (w - 1 + last)) >> s.x_bits) + 2;
                const int64_t rows = ((fy + uint64_t{step_y} * (h - 1)) >> 15) + 2;
                const int64_t ss = cols * s.bytes + static_cast<int64_t>(ctx.rng() % 8), ds = w * s.bytes + 3;
                std::vector<uint8_t> src(static_cast<size_t>(ss * (rows - 1) + cols * s.bytes));
                ctx.fill(src.data(), src.size());
                std::vector<uint8_t> a(static_cast<size_t>(ds * h)), b;
                ctx.fill(a.data(), a.size());
                b = a;
                // Only the plain routines honour the last-pixel count; the
                // vector forms interpolate every pixel whatever it is, and
                // the edge forms are the SSE2 ones with a count of 1.
                const bool plain = &t == &ref;
                (t.*s.fn)(src.data(), ss, a.data(), ds, w, h, fx, fy, step_x, step_y, last);
                (ref.*s.fn)(src.data(), ss, b.data(), ds, w, h, fx, fy, step_x, step_y, plain ? last : 0);
                ++ctx.cases;
                if (a != b)
                    ctx.fail("vpp_bilinear", std::string(name) + " " + s.name + " width " + std::to_string(w) +
                                                 " step " + std::to_string(step_x) + " last " + std::to_string(last));
#if defined(__x86_64__)
                if (plain || !last || s.bytes != 1 || std::string(name) != "sse2") continue;
                ctx.fill(a.data(), a.size());
                b = a;
                (s.x_bits == 16 ? bf::rvcCBilinear_kernel0_edge_sse2 : bf::rvcCBilinear_kernel1_edge_sse2)(
                    src.data(), ss, a.data(), ds, w, h, fx, fy, step_x, step_y);
                (ref.*s.fn)(src.data(), ss, b.data(), ds, w, h, fx, fy, step_x, step_y, 1);
                ++ctx.cases;
                if (a != b)
                    ctx.fail("vpp_bilinear", std::string(s.x_bits == 16 ? "rvcCBilinear_kernel0_edge_sse2"
                                                                        : "rvcCBilinear_kernel1_edge_sse2") +
                                                 " width " + std::to_string(w) + " step " + std::to_string(step_x));
#endif
            }
}

// s10: interleaved U, V pairs and one luma byte per output pixel into {0, luma, U, V}.
void check_nv12(context& ctx, const char* name, const bl::table& t, const bl::table& ref) {
    for (int w : {1, 2, 7, 8, 9, 15, 16, 17, 31, 33, 255, 256, 300}) {
        const int h = 1 + static_cast<int>(ctx.rng() % 4);
        const uint32_t step_x = 0x4000 + static_cast<uint32_t>(ctx.rng() % (4 * 0x8000));
        const uint32_t step_y = 0x4000 + static_cast<uint32_t>(ctx.rng() % (4 * 0x8000));
        const uint32_t fx = static_cast<uint32_t>(ctx.rng() % 0x8000), fy = static_cast<uint32_t>(ctx.rng() % 0x8000);
        const int64_t pairs = ((fx + uint64_t{step_x} * (w - 1)) >> 15) + 2;
        const int64_t rows = ((fy + uint64_t{step_y} * (h - 1)) >> 15) + 2;
        const int64_t ss = 2 * pairs + static_cast<int64_t>(ctx.rng() % 8), ds = 4 * w + 3;
        std::vector<uint8_t> src(static_cast<size_t>(ss * (rows - 1) + 2 * pairs)), luma(static_cast<size_t>(w * h));
        ctx.fill(src.data(), src.size());
        ctx.fill(luma.data(), luma.size());
        std::vector<uint8_t> a(static_cast<size_t>(ds * h)), b;
        ctx.fill(a.data(), a.size());
        b = a;
        t.scaleNv12ToPacked(src.data(), ss, a.data(), ds, w, h, fx, fy, step_x, step_y, luma.data());
        ref.scaleNv12ToPacked(src.data(), ss, b.data(), ds, w, h, fx, fy, step_x, step_y, luma.data());
        ++ctx.cases;
        if (a != b) ctx.fail("vpp_bilinear", std::string(name) + " s10 width " + std::to_string(w));
    }
}

#if defined(__x86_64__)
// The source-first 2x up-sampler (in no table) against the shared plain
// up-sampler, at every width up to 40 (every remainder of its 7-column
// steps) and a few wider, heights 1 to 5, sources ending at the last byte of
// a guarded page and outputs poisoned around their rows.
void check_upsample2x(context& ctx) {
    const auto plain = ns_vpp::kernels::special::forms()[0].fn->upsample2x;
    for (int w = 1; w <= 48; ++w)
        for (int h = 1; h <= 5; ++h) {
            const int64_t ss = w + static_cast<int64_t>(ctx.rng() % 5),
                          ds = 2 * w + static_cast<int64_t>(ctx.rng() % 5);
            const size_t n = static_cast<size_t>(ss * (h - 1) + w);
            guarded_array<uint8_t> src(n);
            ctx.fill(src.get(), n);
            std::vector<uint8_t> a(static_cast<size_t>(ds * 2 * h)), b;
            ctx.fill(a.data(), a.size());
            b = a;
            bf::rvc_upsample2x_bilinear_srcfirst_sse2(src.get(), ss, a.data(), ds, w, h);
            plain(b.data(), ds, src.get(), ss, w, h);
            ++ctx.cases;
            if (a != b)
                ctx.fail("vpp_bilinear",
                         "rvc_upsample2x_bilinear_srcfirst_sse2 " + std::to_string(w) + "x" + std::to_string(h));
        }
}
#endif

std::vector<uint32_t> needs() {
    std::vector<uint32_t> out;
    for (const auto& f : bl::forms()) out.push_back(f.needs);
    return out;
}

void check(context& ctx, uint32_t word) {
    const auto& chosen = bl::active();
    const auto& expected = kpl::kernels::choose_form(bl::forms(), word);
    if (&chosen != &expected) ctx.fail("vpp_bilinear", std::string("chose ") + chosen.name);
    const bl::table& ref = *bl::forms()[0].fn;
    for (const auto& f : bl::forms()) {
        if ((f.needs & word) != f.needs) continue;
        check_general(ctx, f.name, *f.fn, ref);
        check_nv12(ctx, f.name, *f.fn, ref);
#if defined(__x86_64__)
        if (std::string(f.name) == "sse2") check_upsample2x(ctx);
#endif
        for (const slot& s : slots)
            for (int gx : {1, 2, 3, 7, 8, 9, 15, 16, 17, 23, 24, 25, 31, 32, 33, 47, 48, 49, 63, 64, 65, 97, 130}) {
                const int gy = 1 + static_cast<int>(ctx.rng() % 3);
                const int gap = static_cast<int>(ctx.rng() % 4);
                const int64_t ss = gx * s.in + gap, ds = gx * s.out + gap;
                std::vector<uint8_t> src(static_cast<size_t>(ss * (gy * s.in - 1) + gx * s.in));
                ctx.fill(src.data(), src.size());
                std::vector<uint8_t> a(static_cast<size_t>(ds * gy * s.out)), b;
                ctx.fill(a.data(), a.size());
                b = a;
                (f.fn->*s.fn)(src.data(), ss, a.data(), ds, gx, gy);
                (ref.*s.fn)(src.data(), ss, b.data(), ds, gx, gy);
                ++ctx.cases;
                if (a != b)
                    ctx.fail("vpp_bilinear", std::string(f.name) + " " + s.name + " groups " + std::to_string(gx) +
                                                 "x" + std::to_string(gy));
            }
    }
}

void bench(context&) {}

}  // namespace

family vpp_bilinear_family() { return {"vpp_bilinear", needs, bl::reselect, check, bench}; }

}  // namespace checkdsp
