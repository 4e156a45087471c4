// The graph's image row family in the checker: every form the CPU word
// allows against the plain reference, byte for byte, on random rows of every
// width up to a few dozen pixels and random longer ones, each input and
// output ending right before a guarded page and starting at any byte offset.
// The reference's 4-to-3-byte rows are held to libyuv's ARGBToRGB24 and
// ARGBToRAW as well.
#include "orrery/orrery/source/core/image_rows.h"

#include "common/platform/util/h/cpu_features.h"
#include "tests/checkdsp/checkdsp.h"
#include "tests/checkdsp/guarded_array.h"

#include <libyuv.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace checkdsp {

namespace {

namespace ir = Orrery::kernels::image_rows;

// Runs each image row form the CPU word allows on the same random rows as form 0 and reports the
// first differing byte. The check entry point first tests which form was chosen, then goes through
// the converting, bilinear and rotating slots in turn; a wrong choice is recorded but doesn't stop
// the comparisons. All inputs come from the one generator in the context, and destination offsets
// are drawn inside the per-form loops, so the data of later rounds depends on the seed, on the
// word and on everything checked before. The benchmark times the same tables on fixed sizes and
// compares nothing.
std::vector<uint32_t> needs() {
    std::vector<uint32_t> out;
    for (const auto& f : ir::forms()) out.push_back(f.needs);
    return out;
}

// `count` bytes ending at a guarded page, starting `shift` bytes into the block.
struct tail {
    // Declared before `data`, whose initializer calls block.get(); members are initialized in
    // declaration order, so swapping the two would read an unconstructed block.
    guarded_array<uint8_t> block;
    uint8_t* data;
    tail(std::size_t count, std::size_t shift) : block(count + shift), data(block.get() + shift) {}
};

// Early rounds walk the short widths in order, four rounds each: rounds 0 to 3 give 0, round 199
// gives 49. Rounds 200 to 299 land within two pixels of a multiple of 8, from 6 to 66, where a
// vector loop hands over to its tail. Later rounds draw 0 to 699.
uint32_t width_of(context& ctx, int round) {
    if (round < 200) return static_cast<uint32_t>(round / 4);
    if (round < 300) return 8 * (1 + static_cast<uint32_t>(ctx.rng() % 8)) + static_cast<uint32_t>(ctx.rng() % 5) - 2;
    return static_cast<uint32_t>(ctx.rng() % 700);
}

// Makes alpha bytes extreme in some rounds (0 and 255 take their own paths).
void shape_alpha(context& ctx, uint8_t* px, uint32_t width, int round) {
    // Every third round keeps fully random alpha; in the others about a quarter of the pixels get
    // 0 and a quarter 255, so both extremes sit among ordinary values within one row.
    if (round % 3 == 0) return;
    for (uint32_t x = 0; x < width; ++x) {
        const uint32_t r = static_cast<uint32_t>(ctx.rng() % 4);
        px[4 * x + 3] = r == 0 ? 0 : r == 1 ? 255 : px[4 * x + 3];
    }
}

// Expects buffers that differ somewhere in the first `bytes` bytes: the index found by the scan is
// then used to read both. Each caller compares first and calls this only on a mismatch.
void report(context& ctx, const char* form, const char* slot, int round, uint32_t width, const uint8_t* got,
            const uint8_t* want, std::size_t bytes) {
    std::size_t i = 0;
    while (i < bytes && got[i] == want[i]) ++i;
    char text[200];
    std::snprintf(text, sizeof text, "%s %s round %d (width %u): byte %zu is %d, reference %d", form, slot, round, width,
                  i, got[i], want[i]);
    ctx.fail("image_rows", text);
}

// Each slot is reached through a pointer to a table member, so one loop serves all five
// conversions. For every slot the reference writes `want` once, then each allowed form starts from
// the same destination bytes and must arrive at the same result.
void check_converts(context& ctx, uint32_t word) {
    const ir::table& ref = *ir::forms()[0].fn;
    struct slot {
        const char* name;
        ir::convert_fn ir::table::*fn;
        uint32_t out_size;
        bool reads_dst;
    };
    const slot slots[] = {{"reduce32to24", &ir::table::reduce32to24, 3, false},
                          {"reduce32to24_swap", &ir::table::reduce32to24_swap, 3, false},
                          {"premultiply32", &ir::table::premultiply32, 4, false},
                          {"blend_onto32", &ir::table::blend_onto32, 4, true},
                          {"blend_onto24", &ir::table::blend_onto24, 3, true}};
    for (int round = 0; round < 900; ++round) {
        const uint32_t width = width_of(ctx, round);
        const std::size_t shift = ctx.rng() % 16;
        tail src(4 * std::size_t{width}, shift);
        ctx.fill(src.data, 4 * std::size_t{width});
        shape_alpha(ctx, src.data, width, round);
        for (const slot& s : slots) {
            const std::size_t out_bytes = s.out_size * std::size_t{width};
            // The spare byte keeps data() a real pointer when the width is 0; only the first
            // out_bytes are compared.
            std::vector<uint8_t> before(out_bytes + 1);
            ctx.fill(before.data(), before.size());
            // The blending slots mix into what the destination already holds, so the reference and
            // every form must start from identical contents.
            std::vector<uint8_t> want = before;
            (ref.*(s.fn))(src.data, want.data(), width);
            // Comparing the name pointers is enough here, because `s` refers to an element of
            // `slots` itself.
            if (s.name == slots[0].name || s.name == slots[1].name) {
                // The outside peer: libyuv's byte orders name pixels by their
                // 32-bit value, so its "ARGB" is B, G, R, A in memory.
                std::vector<uint8_t> peer(out_bytes + 1, 0);
                if (width > 0) {
                    if (s.name == slots[0].name)
                        libyuv::ARGBToRGB24(src.data, 4 * static_cast<int>(width), peer.data(), 3 * static_cast<int>(width),
                                            static_cast<int>(width), 1);
                    else
                        libyuv::ARGBToRAW(src.data, 4 * static_cast<int>(width), peer.data(), 3 * static_cast<int>(width),
                                          static_cast<int>(width), 1);
                }
                if (!std::equal(peer.begin(), peer.begin() + static_cast<std::ptrdiff_t>(out_bytes), want.begin()))
                    report(ctx, "ref (against libyuv)", s.name, round, width, want.data(), peer.data(), out_bytes);
            }
            for (const auto& f : ir::forms()) {
                // Skips a form if any bit it needs is absent from the word, and skips the
                // reference, which would only be compared with itself.
                if ((f.needs & word) != f.needs || f.fn == ir::forms()[0].fn) continue;
                ++ctx.cases;
                // The destination gets its own offset, drawn apart from the source's, so the two
                // are usually misaligned relative to each other.
                tail dst(out_bytes, ctx.rng() % 16);
                std::memcpy(dst.data, before.data(), out_bytes);
                ((*f.fn).*(s.fn))(src.data, dst.data, width);
                if (std::memcmp(dst.data, want.data(), out_bytes) != 0)
                    report(ctx, f.name, s.name, round, width, dst.data, want.data(), out_bytes);
            }
        }
    }
}

// Tests the two bilinear passes separately: the vertical pass gets its own random rows rather than
// the horizontal output, so an error in one can't show up as a mismatch in the other.
void check_bilinear(context& ctx, uint32_t word) {
    const ir::table& ref = *ir::forms()[0].fn;
    for (int round = 0; round < 600; ++round) {
        const uint32_t count = width_of(ctx, round);
        const uint32_t src_width = 1 + static_cast<uint32_t>(ctx.rng() % 400);
        tail row(4 * std::size_t{src_width}, ctx.rng() % 16);
        ctx.fill(row.data, 4 * std::size_t{src_width});
        std::vector<uint32_t> x0(count), x1(count), w(count);
        for (uint32_t j = 0; j < count; ++j) {
            x0[j] = static_cast<uint32_t>(ctx.rng() % src_width);
            // The right neighbour is clamped to the last pixel: in a row of 5, x0 = 3 pairs with
            // 4, but x0 = 4 pairs with itself. Without the clamp the reference would read past the
            // row.
            x1[j] = x0[j] + 1 < src_width ? x0[j] + 1 : x0[j];
            w[j] = round % 7 == 0 ? 0 : static_cast<uint32_t>(ctx.rng() % 2048);
        }
        std::vector<uint32_t> want_h(4 * std::size_t{count});
        ref.bilinear_h32(row.data, x0.data(), x1.data(), w.data(), count, want_h.data());
        // Two weighted rows, mixed vertically.
        const uint32_t n = 4 * count;
        std::vector<uint32_t> top(n), bottom(n);
        for (uint32_t k = 0; k < n; ++k) {
            // Values run from 0 to 522240 inclusive, which is 255 * 2048, a full byte at full
            // weight. Every fifth round pins the whole bottom row to that maximum to exercise the
            // top of the range.
            top[k] = static_cast<uint32_t>(ctx.rng() % (255 * 2048 + 1));
            bottom[k] = round % 5 == 0 ? 255 * 2048 : static_cast<uint32_t>(ctx.rng() % (255 * 2048 + 1));
        }
        const uint32_t wy = round % 11 == 0 ? 2047 : static_cast<uint32_t>(ctx.rng() % 2048);
        std::vector<uint8_t> want_v(n);
        ref.bilinear_v(top.data(), bottom.data(), wy, n, want_v.data());
        for (const auto& f : ir::forms()) {
            if ((f.needs & word) != f.needs || f.fn == ir::forms()[0].fn) continue;
            ctx.cases += 2;
            guarded_array<uint32_t> got_h(want_h.size());
            f.fn->bilinear_h32(row.data, x0.data(), x1.data(), w.data(), count, got_h.get());
            if (!std::equal(want_h.begin(), want_h.end(), got_h.get()))
                report(ctx, f.name, "bilinear_h32", round, count, reinterpret_cast<const uint8_t*>(got_h.get()),
                       reinterpret_cast<const uint8_t*>(want_h.data()), want_h.size() * 4);
            // The inputs are copied into guarded blocks for the form under test, so reading beyond
            // n values of either row faults instead of passing unnoticed.
            guarded_array<uint32_t> gt(n), gb(n);
            std::copy(top.begin(), top.end(), gt.get());
            std::copy(bottom.begin(), bottom.end(), gb.get());
            tail got_v(n, ctx.rng() % 16);
            f.fn->bilinear_v(gt.get(), gb.get(), wy, n, got_v.data);
            // With a count of 0 the vector may hand out a null pointer, which memcmp must not be
            // given even for zero bytes.
            if (n > 0 && std::memcmp(got_v.data, want_v.data(), n) != 0)
                report(ctx, f.name, "bilinear_v", round, n, got_v.data, want_v.data(), n);
        }
    }
}

// Covers the three turns with padded rows. Both destinations are prefilled with 0x5A and compared
// whole, padding included, so a form that spills other bytes between rows is caught as well as one
// that misplaces a pixel.
void check_rotate(context& ctx, uint32_t word) {
    const ir::table& ref = *ir::forms()[0].fn;
    for (int round = 0; round < 400; ++round) {
        const int32_t angle = round % 3 == 0 ? 90 : round % 3 == 1 ? 180 : 270;
        const uint32_t width = 1 + static_cast<uint32_t>(ctx.rng() % (round < 200 ? 12 : 70));
        const uint32_t height = 1 + static_cast<uint32_t>(ctx.rng() % (round < 200 ? 12 : 70));
        const bool quarter = angle != 180;
        const uint32_t out_w = quarter ? height : width, out_h = quarter ? width : height;
        // Up to 8 bytes of padding are added, so a stride need not be a multiple of 4 and rows can
        // start at changing alignments.
        const int64_t sp = 4 * int64_t{width} + static_cast<int64_t>(ctx.rng() % 9);
        const int64_t dp = 4 * int64_t{out_w} + static_cast<int64_t>(ctx.rng() % 9);
        // The last row carries no padding, so its final pixel ends at the guarded page. For 3 x 2
        // pixels and a stride of 17 this is 17 + 12 = 29 bytes.
        const std::size_t src_bytes = static_cast<std::size_t>(sp * (height - 1) + 4 * int64_t{width});
        const std::size_t dst_bytes = static_cast<std::size_t>(dp * (out_h - 1) + 4 * int64_t{out_w});
        tail src(src_bytes, ctx.rng() % 16);
        ctx.fill(src.data, src_bytes);
        std::vector<uint8_t> want(dst_bytes, 0x5A);
        ref.rotate32(angle, src.data, sp, width, height, want.data(), dp);
        for (const auto& f : ir::forms()) {
            if ((f.needs & word) != f.needs || f.fn == ir::forms()[0].fn) continue;
            ++ctx.cases;
            tail dst(dst_bytes, ctx.rng() % 16);
            std::memset(dst.data, 0x5A, dst_bytes);
            f.fn->rotate32(angle, src.data, sp, width, height, dst.data, dp);
            if (std::memcmp(dst.data, want.data(), dst_bytes) != 0) {
                char slot[64];
                std::snprintf(slot, sizeof slot, "rotate32 %d (%ux%u)", angle, width, height);
                report(ctx, f.name, slot, round, width, dst.data, want.data(), dst_bytes);
            }
        }
    }
}

void check(context& ctx, uint32_t word) {
    const auto& chosen = ir::active();
    const auto& expected = kpl::kernels::choose_form(ir::forms(), word);
    // Compares addresses, not names: the active form must be the very entry choose_form picks for
    // this word. The selection must therefore have been made under the same word before this runs,
    // which is why main calls reselect after each mask change.
    if (&chosen != &expected || (chosen.needs & word) != chosen.needs)
        ctx.fail("image_rows", std::string("chose ") + chosen.name + " where " + expected.name + " was due");
    check_converts(ctx, word);
    check_bilinear(ctx, word);
    check_rotate(ctx, word);
}

// The timed lambdas capture nothing, as time_per_call takes a plain function pointer; everything
// they use travels through this struct.
struct timed {
    const ir::table* t;
    std::vector<uint8_t> a, b;
    std::vector<uint32_t> x0, x1, w, top, bottom;
};

// Times each form the current CPU word allows, the reference included, so the columns can be
// compared against it.
void bench(context& ctx) {
    constexpr uint32_t kWidth = 1920;
    const uint32_t word = kpl::cpu_features();
    std::printf("image_rows bench (ns per 1920-pixel row)\n%-8s %10s %10s %10s %10s %10s %10s\n", "form", "reduce",
                "premul", "blend32", "bil_h32", "bil_v", "rot90/row");
    for (const auto& f : ir::forms()) {
        if ((f.needs & word) != f.needs) continue;
        // Both buffers hold 64 rows of 1920 pixels, 491520 bytes. The turned strip fills `b`
        // exactly: 1920 rows of 256 bytes.
        timed t{f.fn, std::vector<uint8_t>(4 * kWidth * 64), std::vector<uint8_t>(4 * kWidth * 64), {}, {}, {}, {}, {}};
        ctx.fill(t.a.data(), t.a.size());
        // Steps two source pixels for every three outputs. The last one, j = 1919, reads pixels
        // 1279 and 1280, well inside the row.
        for (uint32_t j = 0; j < kWidth; ++j)
            t.x0.push_back(j * 2 / 3), t.x1.push_back(j * 2 / 3 + 1), t.w.push_back((j * 683) % 2048);
        t.top.assign(4 * kWidth, 300000), t.bottom.assign(4 * kWidth, 100000);
        const double reduce = time_per_call([](void* p) { auto* t = static_cast<timed*>(p); t->t->reduce32to24(t->a.data(), t->b.data(), kWidth); }, &t, 0.05);
        const double premul = time_per_call([](void* p) { auto* t = static_cast<timed*>(p); t->t->premultiply32(t->a.data(), t->b.data(), kWidth); }, &t, 0.05);
        const double blend = time_per_call([](void* p) { auto* t = static_cast<timed*>(p); t->t->blend_onto32(t->a.data(), t->b.data(), kWidth); }, &t, 0.05);
        const double h = time_per_call([](void* p) {
            auto* t = static_cast<timed*>(p);
            // The horizontal pass writes 7680 32-bit values, 30720 bytes, so the byte buffer has
            // ample room for them.
            t->t->bilinear_h32(t->a.data(), t->x0.data(), t->x1.data(), t->w.data(), kWidth, reinterpret_cast<uint32_t*>(t->b.data()));
        }, &t, 0.05);
        const double v = time_per_call([](void* p) {
            auto* t = static_cast<timed*>(p);
            t->t->bilinear_v(t->top.data(), t->bottom.data(), 700, 4 * kWidth, t->b.data());
        }, &t, 0.05);
        // A 1920 x 64 strip turned: per source row.
        const double rot = time_per_call([](void* p) {
            auto* t = static_cast<timed*>(p);
            t->t->rotate32(90, t->a.data(), 4 * kWidth, kWidth, 64, t->b.data(), 4 * 64);
        }, &t, 0.05) / 64;
        std::printf("%-8s %10.1f %10.1f %10.1f %10.1f %10.1f %10.1f\n", f.name, reduce * 1e9, premul * 1e9, blend * 1e9,
                    h * 1e9, v * 1e9, rot * 1e9);
    }
    std::printf("chosen: %s\n", ir::active().name);
}

}  // namespace

// The order of the members matters: main gathers masks from `needs`, then for each mask sets it,
// calls reselect and runs check, and calls bench only after the starting mask is back.
family image_rows_family() { return {"image_rows", needs, ir::reselect, check, bench}; }

}  // namespace checkdsp
