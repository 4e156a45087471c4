// The colour-conversion family of the video-processing library in the
// checker: every entry of every form the CPU word allows against the
// reference table, at widths around every block size, with strides wider
// than the rows (the gaps must stay untouched) and planes that end exactly
// at their last byte (the address sanitizer catches reads past them).
#include "common/platform/util/h/cpu_features.h"
#include "tests/checkdsp/checkdsp.h"
#include "vpp/color_kernels.h"

#include <libyuv.h>

#include <cstdio>
#include <string>
#include <vector>

namespace checkdsp {
namespace {

namespace color = ns_vpp::kernels::color;

// A plane of `rows` rows of `row_bytes`, `gap` bytes between rows, and no
// byte after the last row.
struct plane {
    // Declared before bytes on purpose: members are initialised in declaration order, and the size
    // of bytes is computed from stride.
    int64_t stride;
    std::vector<uint8_t> bytes;
    // The gap is counted only between rows, so 4 rows of 6 bytes with a gap of 3 give a stride of
    // 9 and 9 * 3 + 6 = 33 bytes. At least one row is required, since zero rows would make the
    // size negative before the cast. The gaps are filled along with the rows, which gives a stray
    // write there something to change.
    plane(context& ctx, int row_bytes, int rows, int gap)
        : stride(row_bytes + gap), bytes(static_cast<size_t>(stride * (rows - 1) + row_bytes)) {
        ctx.fill(bytes.data(), bytes.size());
    }
    uint8_t* data() { return bytes.data(); }
};

// All widths are even, so w / 2 is the exact chroma width. Multiples of 16 come with neighbours
// two below and two above, which makes a vector loop end just short of, on and just past a full
// block.
const int widths[] = {2,  4,  6,  8,  10, 14, 16,  18,  30,  32,  34,  46,  48, 50,
                      62, 64, 66, 94, 96, 98, 126, 128, 130, 190, 254, 256, 258};

// Compares whole allocations, gaps included. This works only because callers make one plane as a
// copy of the other before the two routines run: a byte that neither routine writes stays equal,
// and a byte that only one of them changes shows up as a failure.
void compare(context& ctx, const std::string& what, const plane& got, const plane& want) {
    ++ctx.cases;
    if (got.bytes != want.bytes) ctx.fail("vpp_color", what);
}

// Entries 0..1 aside, the planar RGB entries (101..108, 110..113) and the
// routines with interpolated chroma.
void check_planar(context& ctx, const std::string& at, const color::table& t, const color::table& r, int w, int h,
                  int gap, plane& y, plane& u, plane& v) {
    // The mode picks one of two neighbouring table entries. In the nv_to_planar table it is the
    // low part of the index, below the choice of chroma order.
    for (int m = 0; m < 2; ++m) {
        const std::string mode = " mode " + std::to_string(m);
        // The three outputs get separate random contents, and the copies for the reference are
        // taken before either call, so both sides start from the same bytes.
        plane ra(ctx, w, h, gap), ga(ctx, w, h, gap), ba(ctx, w, h, gap);
        // The three planes share the first one's stride.
        plane rb = ra, gb = ga, bb = ba;
        t.i420_to_planar[m](ra.data(), ga.data(), ba.data(), ra.stride, y.data(), u.data(), v.data(), w, h, y.stride,
                            u.stride);
        r.i420_to_planar[m](rb.data(), gb.data(), bb.data(), rb.stride, y.data(), u.data(), v.data(), w, h, y.stride,
                            u.stride);
        compare(ctx, at + " entries 101/102" + mode, ra, rb);
        compare(ctx, at + " entries 101/102" + mode, ga, gb);
        compare(ctx, at + " entries 101/102" + mode, ba, bb);
        plane ya(ctx, w, h, gap), ua(ctx, w / 2, h / 2, gap), va(ctx, w / 2, h / 2, gap);
        plane yb = ya, ub = ua, vb = va;
        // Both calls read the planes the tested form has just written, not one set each. An error
        // in the step above is therefore reported there alone and cannot cause a second mismatch
        // here through differing input.
        t.planar_to_i420[m](ra.data(), ga.data(), ba.data(), ra.stride, ya.data(), ua.data(), va.data(), w, h,
                            ya.stride, ua.stride);
        r.planar_to_i420[m](ra.data(), ga.data(), ba.data(), ra.stride, yb.data(), ub.data(), vb.data(), w, h,
                            yb.stride, ub.stride);
        compare(ctx, at + " entries 103/104" + mode, ya, yb);
        compare(ctx, at + " entries 103/104 U" + mode, ua, ub);
        compare(ctx, at + " entries 103/104 V" + mode, va, vb);
        // Interleaved chroma holds w / 2 pairs per row, so its rows are w bytes long, with half as
        // many rows as the luma.
        plane inter(ctx, w, h / 2, gap);
        for (int nv = 0; nv < 2; ++nv) {
            plane pa(ctx, w, h, gap), qa(ctx, w, h, gap), sa(ctx, w, h, gap), pb = pa, qb = qa, sb = sa;
            t.nv_to_planar[2 * nv + m](pa.data(), qa.data(), sa.data(), pa.stride, y.data(), inter.data(), w, h,
                                       y.stride, inter.stride);
            r.nv_to_planar[2 * nv + m](pb.data(), qb.data(), sb.data(), pb.stride, y.data(), inter.data(), w, h,
                                       y.stride, inter.stride);
            // The entry number follows the table index: nv 1 with mode 0 calls index 2 and is
            // reported as entry 107, so the loops cover 105 to 108.
            const std::string e = " entry " + std::to_string(105 + 2 * nv + m);
            compare(ctx, at + e, pa, pb);
            compare(ctx, at + e, qa, qb);
            compare(ctx, at + e, sa, sb);
        }
    }
    // Pairs the tested routine with its reference and the packed pixel size, so that one loop
    // serves all three layouts. The size sets the row length of the packed source: width 10 at 3
    // bytes gives rows of 30 bytes.
    const struct {
        color::split_fn got, want;
        int bytes;
        const char* entry;
    } splits[] = {{t.split_bgr888, r.split_bgr888, 3, " entry 110"},
                  {t.split_rgb888, r.split_rgb888, 3, " entry 111"},
                  {t.split_32bit, r.split_32bit, 4, " entry 113"}};
    for (const auto& sp : splits) {
        plane packed(ctx, sp.bytes * w, h, gap);
        plane pa(ctx, w, h, gap), qa(ctx, w, h, gap), sa(ctx, w, h, gap), pb = pa, qb = qa, sb = sa;
        sp.got(pa.data(), qa.data(), sa.data(), pa.stride, packed.data(), packed.stride, w, h);
        sp.want(pb.data(), qb.data(), sb.data(), pb.stride, packed.data(), packed.stride, w, h);
        compare(ctx, at + sp.entry, pa, pb);
        compare(ctx, at + sp.entry, qa, qb);
        compare(ctx, at + sp.entry, sa, sb);
    }
    {
        plane pr(ctx, w, h, gap), pg(ctx, w, h, gap), pbl(ctx, w, h, gap);
        // Four bytes per pixel are compared, so a form that treats the fourth byte differently
        // from the reference fails too.
        plane a(ctx, 4 * w, h, gap), b = a;
        t.merge_rgba(pr.data(), pg.data(), pbl.data(), pr.stride, a.data(), a.stride, w, h);
        r.merge_rgba(pr.data(), pg.data(), pbl.data(), pr.stride, b.data(), b.stride, w, h);
        compare(ctx, at + " entry 112", a, b);
    }
    // Smaller pictures are not given to the interpolating routines: widths 2 to 8 and height 2
    // skip this loop.
    if (w >= 10 && h >= 4)
        for (int i = 0; i < 6; ++i) {
            const int bpp = i < 2 ? 3 : 4;
            plane a(ctx, w * bpp, h, gap), b = a;
            t.i420_to_rgb_interp[i](a.data(), a.stride, y.data(), u.data(), v.data(), w, h, y.stride, u.stride);
            r.i420_to_rgb_interp[i](b.data(), b.stride, y.data(), u.data(), v.data(), w, h, y.stride, u.stride);
            compare(ctx, at + " interpolated chroma " + std::to_string(i), a, b);
        }
}

// Runs one form's table t against the reference table r. The order of the loops does not matter
// for the results, because the shared y, u and v planes are only read and each output is created
// afresh.
void check_table(context& ctx, const char* name, const color::table& t, const color::table& r) {
    for (int w : widths) {
        // Gives 2, 4 or 6 rows. The height must be even and at least 2, because the chroma planes
        // take h / 2 rows and a plane needs at least one.
        const int h = 2 + 2 * static_cast<int>(ctx.rng() % 3);
        // Gives 0 to 4 bytes. Odd gaps make the row starts drift off any alignment, and a gap of 0
        // makes the rows contiguous.
        const int gap = static_cast<int>(ctx.rng() % 5);
        const std::string at = std::string(name) + " width " + std::to_string(w) + " height " + std::to_string(h);
        plane y(ctx, w, h, gap), u(ctx, w / 2, h / 2, gap), v(ctx, w / 2, h / 2, gap);
        for (int i = 0; i < 24; ++i) {
            // The table is ordered by pixel size: indices 0 to 3 write 3 bytes per pixel, 4 to 11
            // write 4, and 12 to 23 write 2. Index 5, reported as entry 58, therefore needs rows
            // of 4 * w bytes. A wrong size here would make the routines overrun the plane or leave
            // its tail unchecked.
            const int bpp = i < 4 ? 3 : i < 12 ? 4 : 2;
            plane a(ctx, w * bpp, h, gap), b = a;
            t.i420_to_rgb[i](a.data(), a.stride, y.data(), u.data(), v.data(), w, h, y.stride, u.stride);
            r.i420_to_rgb[i](b.data(), b.stride, y.data(), u.data(), v.data(), w, h, y.stride, u.stride);
            compare(ctx, at + " entry " + std::to_string(53 + i), a, b);
        }
        // Chroma at full resolution, the same size as the luma, for the 4:4:4 entries.
        plane fu(ctx, w, h, gap), fv(ctx, w, h, gap);
        for (int i = 0; i < 24; ++i) {
            const int bpp = i < 4 ? 3 : i < 12 ? 4 : 2;
            plane a(ctx, w * bpp, h, gap), b = a;
            t.i444_to_rgb[i](a.data(), a.stride, y.data(), fu.data(), fv.data(), w, h, y.stride, fu.stride);
            r.i444_to_rgb[i](b.data(), b.stride, y.data(), fu.data(), fv.data(), w, h, y.stride, fu.stride);
            compare(ctx, at + " entry " + std::to_string(77 + i), a, b);
        }
        // Random pixels, then pixels whose every byte is 0 or 255 (the largest
        // luma sums and the chroma extremes, which random bytes seldom reach).
        for (int i = 0; i < 48; ++i) {
            // Two passes over the 24 entries: i = 30 is index 6 in the second pass, so it has 4
            // bytes per pixel and is reported as entry 8 with extremes.
            const int bpp = i % 24 < 4 ? 3 : i % 24 < 12 ? 4 : 2;
            plane src(ctx, w * bpp, h, gap);
            if (i >= 24)
                for (uint8_t& byte : src.bytes) byte = (byte & 1) ? 255 : 0;
            // The outputs are filled after the source has been prepared and stay random in both
            // passes; only the source is forced to 0 and 255.
            plane ya(ctx, w, h, gap), ua(ctx, w / 2, h / 2, gap), va(ctx, w / 2, h / 2, gap);
            plane yb = ya, ub = ua, vb = va;
            const std::string entry = at + " entry " + std::to_string(2 + i % 24) + (i >= 24 ? " extremes" : "");
            t.rgb_to_i420[i % 24](src.data(), src.stride, ya.data(), ua.data(), va.data(), w, h, ya.stride, ua.stride);
            r.rgb_to_i420[i % 24](src.data(), src.stride, yb.data(), ub.data(), vb.data(), w, h, yb.stride, ub.stride);
            compare(ctx, entry, ya, yb);
            compare(ctx, entry + " U", ua, ub);
            compare(ctx, entry + " V", va, vb);
        }
        for (int i = 0; i < 8; ++i) {
            plane src(ctx, w * 4, h, gap);
            // Here the chroma planes are full size, unlike the halved ones used for the xYUV call
            // further down, which reads the same source pixels.
            plane ya(ctx, w, h, gap), ua(ctx, w, h, gap), va(ctx, w, h, gap), yb = ya, ub = ua, vb = va;
            t.rgb_to_i444[i](src.data(), src.stride, ya.data(), ua.data(), va.data(), w, h, ya.stride, ua.stride);
            r.rgb_to_i444[i](src.data(), src.stride, yb.data(), ub.data(), vb.data(), w, h, yb.stride, ub.stride);
            const std::string e = " entry " + std::to_string(34 + i);
            compare(ctx, at + e, ya, yb);
            compare(ctx, at + e + " U", ua, ub);
            compare(ctx, at + e + " V", va, vb);
            // xYUV: alpha plane and Y plane share one stride.
            plane xa(ctx, w, h, gap), xb = xa, y2a(ctx, w, h, gap), y2b = y2a;
            plane u2a(ctx, w / 2, h / 2, gap), v2a(ctx, w / 2, h / 2, gap), u2b = u2a, v2b = v2a;
            t.rgb_to_xyuv[i](src.data(), src.stride, xa.data(), y2a.data(), u2a.data(), v2a.data(), w, h, xa.stride,
                             u2a.stride);
            r.rgb_to_xyuv[i](src.data(), src.stride, xb.data(), y2b.data(), u2b.data(), v2b.data(), w, h, xb.stride,
                             u2b.stride);
            const std::string f = " entry " + std::to_string(26 + i);
            compare(ctx, at + f + " x", xa, xb);
            compare(ctx, at + f, y2a, y2b);
            compare(ctx, at + f + " U", u2a, u2b);
            compare(ctx, at + f + " V", v2a, v2b);
        }
        for (int i = 0; i < 3; ++i) {
            // Packed 4:2:2 takes 2 bytes per pixel, as two pixels share one chroma pair.
            plane packed(ctx, 2 * w, h, gap);
            plane ya(ctx, w, h, gap), ua(ctx, w / 2, h / 2, gap), va(ctx, w / 2, h / 2, gap);
            plane yb = ya, ub = ua, vb = va;
            t.yuv422_to_i420[i](packed.data(), packed.stride, ya.data(), ua.data(), va.data(), w, h, ya.stride,
                                ua.stride);
            r.yuv422_to_i420[i](packed.data(), packed.stride, yb.data(), ub.data(), vb.data(), w, h, yb.stride,
                                ub.stride);
            compare(ctx, at + " entry " + std::to_string(42 + i), ya, yb);
            compare(ctx, at + " entry " + std::to_string(42 + i) + " chroma", ua, ub);
            compare(ctx, at + " entry " + std::to_string(42 + i) + " chroma", va, vb);
            // The opposite direction starts from the shared random planes, not from the planes
            // just unpacked, so the two directions are tested independently.
            plane pa(ctx, 2 * w, h, gap), pb = pa;
            t.i420_to_yuv422[i](pa.data(), pa.stride, y.data(), u.data(), v.data(), w, h, y.stride, u.stride);
            r.i420_to_yuv422[i](pb.data(), pb.stride, y.data(), u.data(), v.data(), w, h, y.stride, u.stride);
            compare(ctx, at + " entry " + std::to_string(45 + i), pa, pb);
        }
        // The chroma split and interleave with the plane's gap and without one (rows that follow one
        // another, which a form may take as one long row).
        for (int i = 0; i < 8; ++i) {
            // Indices 0 and 1 split, 2 and 3 interleave; the second four repeat them without a
            // gap. For example, i = 5 is a split with V first and gap 0, reported as entry 49.
            const bool split = i % 4 < 2;
            const int first = (i % 2 == 1) ? 1 : 0;  // NV21: V first
            const int g = i < 4 ? gap : 0;
            const std::string e = " entry " + std::to_string(48 + i % 4) + " gap " + std::to_string(g);
            plane inter(ctx, w, h / 2, g);
            if (split) {
                plane ua(ctx, w / 2, h / 2, g), va(ctx, w / 2, h / 2, g), ub = ua, vb = va;
                // U and V are passed as two pointers one byte apart into the same rows. With V
                // first, U starts at byte 1, and at width 16 its last sample is byte 1 + 2 * 7 =
                // 15, the final byte of the row. A form that loads a full block from that pointer
                // would run past the end on the last row.
                t.semiplanar[i % 4](ua.data(), va.data(), inter.data() + first, inter.data() + 1 - first, w / 2, h / 2,
                                    ua.stride, inter.stride, 0);
                r.semiplanar[i % 4](ub.data(), vb.data(), inter.data() + first, inter.data() + 1 - first, w / 2, h / 2,
                                    ub.stride, inter.stride, 0);
                compare(ctx, at + e, ua, ub);
                compare(ctx, at + e, va, vb);
            } else {
                // The copy for the reference must be taken before the call below, which writes
                // into inter itself.
                plane ib = inter, cu(ctx, w / 2, h / 2, g), cv(ctx, w / 2, h / 2, g);
                t.semiplanar[i % 4](inter.data() + first, inter.data() + 1 - first, cu.data(), cv.data(), w / 2, h / 2,
                                    inter.stride, cu.stride, 1);
                r.semiplanar[i % 4](ib.data() + first, ib.data() + 1 - first, cu.data(), cv.data(), w / 2, h / 2,
                                    ib.stride, cu.stride, 1);
                compare(ctx, at + e, inter, ib);
            }
        }
        // The width and height passed are those of the output; the source has twice as many
        // columns and rows.
        plane src(ctx, 2 * w, 2 * h, gap), da(ctx, w, h, gap), db = da;
        t.average2x2(src.data(), src.stride, da.data(), da.stride, w, h);
        r.average2x2(src.data(), src.stride, db.data(), db.stride, w, h);
        compare(ctx, at + " entry 109", da, db);
        check_planar(ctx, at, t, r, w, h, gap, y, u, v);
    }
    // The brightness map takes any size; its luma is read at twice the size.
    for (int cw = 1; cw <= 70; ++cw) {
        const int ch = 1 + static_cast<int>(ctx.rng() % 4), gap = static_cast<int>(ctx.rng() % 5);
        // The luma has one row less than twice the output height. With ch = 3 there are rows 0 to
        // 4, enough for the even rows 0, 2 and 4, while a read of row 5 would leave the
        // allocation.
        plane y(ctx, 2 * cw, 2 * ch - 1, gap), u(ctx, cw, ch, gap), v(ctx, cw, ch, gap);
        for (int m = 0; m < 2; ++m) {
            plane a(ctx, cw, ch, gap), b = a;
            t.max_component[m](a.data(), a.stride, y.data(), u.data(), v.data(), cw, ch, y.stride, u.stride);
            r.max_component[m](b.data(), b.stride, y.data(), u.data(), v.data(), cw, ch, y.stride, u.stride);
            compare(ctx, std::string(name) + " entry " + std::to_string(m) + " width " + std::to_string(cw), a, b);
        }
    }
}

std::vector<uint32_t> needs() {
    std::vector<uint32_t> out;
    for (const auto& f : color::forms()) out.push_back(f.needs);
    return out;
}

// The chroma of 2x2 blocks in 32-bit lanes (the 32-pixel steps of
// color_x86_avx2.cpp) rests on identities, proven here for every input
// rather than sampled: with block sums b, g, r in 0..1020, D1 = b - g and
// D2 = g - r, the plain numerators are, for all integers,
// 128 b - 85 g - 43 r = 128 D1 + 43 D2, 128 r - 107 g - 21 b = -128 D2 - 21 D1,
// 112 b - 74 g - 38 r = 112 D1 + 38 D2 and 112 r - 94 g - 18 b = -112 D2 - 18 D1,
// so it suffices that for every D1, D2 in -1020..1020 one multiply-add of
// (D1, D2) with the lanes' word pair, the bias added and shifted (>>
// arithmetic), gives the plain value before its clamp (the products and sums
// stay far inside 32 bits).
void check_block_chroma_identity(context& ctx) {
    // Mismatches are counted and reported once at the end, as the loops visit 2041 * 2041 =
    // 4165681 pairs and a message for each would swamp the output.
    int64_t wrong = 0;
    for (int32_t d1 = -1020; d1 <= 1020; ++d1)
        for (int32_t d2 = -1020; d2 <= 1020; ++d2) {
            // Full range, then limited range (whose weights are halved, the shift one less).
            const int32_t u1 = ((128 * d1 + 43 * d2 + 512) >> 10) + 128, v1 = ((-128 * d2 - 21 * d1 + 512) >> 10) + 128;
            const int32_t u0 = ((112 * d1 + 38 * d2 + 512) >> 10) + 128, v0 = ((-112 * d2 - 18 * d1 + 512) >> 10) + 128;
            // The bias folds the rounding term and the offset of 128 into one addition: 131584 =
            // 512 + 128 * 1024, and 65792 = 256 + 128 * 512 for the halved weights. With D1 = 1020
            // and D2 = 0, (130560 + 131584) >> 10 = 256, the same as the plain form, which shows
            // that the clamp to 255 is still needed afterwards.
            const bool ok = ((128 * d1 + 43 * d2 + 131584) >> 10) == u1 &&
                            ((-21 * d1 - 128 * d2 + 131584) >> 10) == v1 && ((56 * d1 + 19 * d2 + 65792) >> 9) == u0 &&
                            ((-9 * d1 - 56 * d2 + 65792) >> 9) == v0;
            if (!ok) ++wrong;
        }
    ++ctx.cases;
    if (wrong) ctx.fail("vpp_color", "block chroma identity fails for " + std::to_string(wrong) + " (D1, D2)");
}

// Expects the selection to have been made for this same word already, since active() is compared
// with what choose_form gives for it. The tables are then tested directly, whichever form was
// chosen.
void check(context& ctx, uint32_t word) {
    check_block_chroma_identity(ctx);
    const auto& chosen = color::active();
    // The addresses are compared, so the active form must be the very same list entry, not merely
    // one with equal contents.
    const auto& expected = kpl::kernels::choose_form(color::forms(), word);
    if (&chosen != &expected)
        ctx.fail("vpp_color", std::string("chose ") + chosen.name + " where " + expected.name + " was due");
    // A form runs only if all its needed bits are in the word; needing 0110 where the word has
    // 0100 skips it, as its instructions might not exist. The first form in the list serves as the
    // reference for all others, so its position must not change.
    for (const auto& f : color::forms())
        if ((f.needs & word) == f.needs) check_table(ctx, f.name, *f.fn, *color::forms()[0].fn);
}

// Carries the buffers through the untyped pointer that the timing helper hands to the run
// functions. fn is used only by run_ours and must be set before it is timed.
struct bgra_job {
    color::packed_fn fn;
    std::vector<uint8_t> y, u, v, out;
};

void run_ours(void* p) {
    auto* j = static_cast<bgra_job*>(p);
    j->fn(j->out.data(), 1920 * 4, j->y.data(), j->u.data(), j->v.data(), 1920, 1080, 1920, 960);
}

// J420 is libyuv's full-range I420, and its ARGB is stored as B, G, R, A in memory, so this does
// the same conversion as run_ours on the same buffers.
void run_libyuv(void* p) {
    auto* j = static_cast<bgra_job*>(p);
    libyuv::J420ToARGB(j->y.data(), 1920, j->u.data(), 960, j->v.data(), 960, j->out.data(), 1920 * 4, 1920, 1080);
}

void bench(context& ctx) {
    // Tightly packed buffers: the chroma planes are 960 by 540 and the output has 4 bytes per
    // pixel. The strides written out in the two run functions depend on these sizes, so they must
    // be changed together.
    bgra_job job{nullptr, std::vector<uint8_t>(1920 * 1080), std::vector<uint8_t>(960 * 540),
                 std::vector<uint8_t>(960 * 540), std::vector<uint8_t>(1920 * 1080 * 4)};
    ctx.fill(job.y.data(), job.y.size());
    ctx.fill(job.u.data(), job.u.size());
    ctx.fill(job.v.data(), job.v.size());
    // Timing goes by the features of the CPU it runs on, whereas check works from the word it is
    // given.
    const uint32_t word = kpl::cpu_features();
    const int bgra_full = color::i420_to_rgb_index(5, 1);
    for (const auto& f : color::forms()) {
        if ((f.needs & word) != f.needs) continue;
        // The index is computed once and used for all forms, which relies on their tables sharing
        // one layout.
        job.fn = f.fn->i420_to_rgb[bgra_full];
        std::printf("vpp_color %-8s I420->BGRA 1920x1080 full range %8.3f ms\n", f.name,
                    1e3 * time_per_call(run_ours, &job));
    }
    std::printf("vpp_color %-8s I420->BGRA 1920x1080 full range %8.3f ms\n", "libyuv",
                1e3 * time_per_call(run_libyuv, &job));
}

}  // namespace

family vpp_color_family() { return {"vpp_color", needs, color::reselect, check, bench}; }

}  // namespace checkdsp
