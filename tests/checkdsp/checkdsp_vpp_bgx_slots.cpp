// Background extraction's guided-filter, temporal, keying and copy slots
// (13 to 27, 29, 30) in the checker: every form the CPU word allows against
// the plain routines, byte for byte and float for float. Every input area
// ends its own allocation at the last element the plain form reads, starts
// at a random element offset (unaligned) and has a random stride; outputs are
// written into copies of one randomly filled buffer and compared whole, so a
// write outside the result shows too. Inputs: random, extreme (0 and the
// largest value) and near-flat samples; the owner's ranges and wider ones
// (every vector form claims the plain result for every input); sizes around
// every step width (box sums and the plane solve at widths 1..70, the row
// copy at 0..16 rows) and radii beyond the vector forms' 7. Also: the
// algorithm's slots for a capability word are all the chosen form's.
#include "common/platform/util/h/cpu_features.h"
#include "tests/checkdsp/checkdsp.h"
#include "tests/checkdsp/checkdsp_vpp_bgx.h"
#include "vpp/bgx/bgx_kernels.h"
#include "vpp/kernel_choice.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace checkdsp {
namespace {

namespace bk = ns_vpp::kernels::bgx;

// A block of rows x cols elements with `border` readable elements around
// it; the allocation ends at the last readable element.
template <typename T>
struct area {
    // Holds everything in one allocation: up to 15 elements of random padding, then the border
    // rows and columns, then the block itself.
    std::vector<T> v;
    // Index in v of the block's first element, past the padding and the top and left border.
    size_t off = 0;
    // Distance between rows in elements, not bytes. It is at least the block's width plus both
    // borders, so rows never overlap.
    int64_t stride = 0;
    // Points at row 0, column 0 of the block. With a border of 2, at() - 2 * stride - 2 is still
    // readable. The pointer is worked out afresh on each call, so it stays right after v is
    // resized or off is changed, but a pointer kept from before a resize may not.
    T* at() { return v.data() + off; }
};

// Modes: 1 gives 0 or the largest value, 2 gives 126 to 130, 3 gives the largest value or one
// less, and any other number draws uniformly over the type. T must be narrower than 64 bits, as
// top + 1 would otherwise wrap to 0 and the modulo would divide by it.
template <typename T>
T random_value(context& ctx, int mode) {
    const uint64_t r = ctx.rng();
    constexpr uint64_t top = std::numeric_limits<T>::max();
    if (mode == 1) return static_cast<T>((r & 1) ? top : 0);
    if (mode == 2) return static_cast<T>(126 + r % 5);
    if (mode == 3) return static_cast<T>(top - r % 2);
    return static_cast<T>(r % (top + 1));
}

// For rows 4, cols 4 and border 2, tr and tc are 8, the stride is 8 to 32 and the block starts at
// pad + 2 * stride + 2. The caller passes the border that the routine under test reads around its
// block, and extra = 0 forces a stride of exactly tc.
template <typename T>
area<T> make_area(context& ctx, int rows, int cols, int border, int mode, int extra = 24) {
    area<T> a;
    const int tr = rows + 2 * border, tc = cols + 2 * border;
    a.stride = tc + static_cast<int64_t>(ctx.rng() % static_cast<uint64_t>(extra + 1));
    const size_t pad = ctx.rng() % 16;
    // The last row counts only tc elements instead of a full stride, so the allocation has no
    // slack behind the last readable element.
    a.v.resize(pad + static_cast<size_t>((tr - 1) * a.stride + tc));
    for (auto& x : a.v) x = random_value<T>(ctx, mode);
    a.off = pad + static_cast<size_t>(border * a.stride + border);
    return a;
}

// Compares n bytes, not elements. For floats this is stricter than ==: 0.0 and -0.0 differ, and a
// NaN equals only a NaN with the same bits.
bool same_bits(const void* a, const void* b, size_t n) { return std::memcmp(a, b, n) == 0; }

struct formlist {
    std::vector<const kpl::kernels::form<bk::fn>*> list;
};

// Keeps a form when all the bits it needs are set in word. The plain table is left out by address,
// since it is the reference and would only be compared with itself. The result points at the
// entries of bk::forms() and copies none.
formlist vector_forms(uint32_t word) {
    formlist out;
    for (const auto& f : bk::forms())
        if ((f.needs & word) == f.needs && f.fn != &bk::plain()) out.list.push_back(&f);
    return out;
}

// The window sums and solve of a random 8 x 8 neighbourhood, as the owner's
// block filter forms them (plain routines).
void real_sums(context& ctx, int32_t* sums, int mode) {
    // Fills 13 blocks of 16 sums, so the caller's array must hold 208 values: blocks 0 to 3 come
    // from the four sample planes and blocks 4 to 12 from the nine product tiles. Only plain
    // routines run here, so a fault in a vector form cannot distort the input of the solve it is
    // tested with.
    const auto& ref = bk::plain();
    area<uint8_t> p[4];
    for (auto& a : p) a = make_area<uint8_t>(ctx, 4, 4, 2, mode);
    // ref.tiles takes a single stride for all four planes, but make_area drew one for each. All
    // planes take the shape of p[0], and their samples are drawn again because the old ones were
    // laid out for another stride.
    for (auto& a : p) {
        a.stride = p[0].stride;
        a.v.resize(p[0].v.size());
        a.off = p[0].off;
        for (auto& x : a.v) x = random_value<uint8_t>(ctx, mode);
    }
    const int64_t s = p[0].stride;
    uint16_t tiles[9 * 64];
    // Tiles cover the whole 8 x 8 neighbourhood, so each pointer steps back two rows and two
    // columns from the 4 x 4 block, to the corner of its border.
    ref.tiles(tiles, p[0].at() - 2 * s - 2, p[1].at() - 2 * s - 2, p[2].at() - 2 * s - 2, p[3].at() - 2 * s - 2, s);
    uint32_t u[13 * 16];
    for (int j = 0; j < 4; ++j) ref.window_sums8(u + 16 * j, 4, p[j].at(), s);
    // Tile t starts at 64 * t and has 8 elements to a row. Adding 2 * 8 + 2 = 18 reaches its inner
    // 4 x 4 block, which leaves two elements on each side for the window.
    for (int t = 0; t < 9; ++t) ref.window_sums16(u + 16 * (4 + t), 4, tiles + 64 * t + 2 * 8 + 2, 8);
    std::memcpy(sums, u, sizeof(u));
}

// Runs the solve first, then feeds its coefficients to both apply slots. Those coefficients are
// the plain result, so a wrong vector solve is reported once as slot 13 and does not also show up
// as an apply failure.
void check_solve_and_apply(context& ctx, const kpl::kernels::form<bk::fn>& f) {
    const auto& ref = bk::plain();
    const std::string name = std::string(f.name) + " ";
    for (int round = 0; round < 1500; ++round) {
        const int mode = round % 3;
        // Slot 13: sums of real windows, or raw random sums below 2^24.
        int32_t sums[13 * 16];
        if (round % 4 == 3) {
            // Rounds 3, 11, 19 and so on draw 0 to 2^24 - 1. Rounds 7, 15, 23 and so on shift that
            // down by 2^23, which gives negative sums as well, from -2^23 to 2^23 - 1.
            for (auto& x : sums) x = static_cast<int32_t>(ctx.rng() % (1u << 24)) - (round % 8 == 7 ? (1 << 23) : 0);
        } else {
            real_sums(ctx, sums, mode);
        }
        float scale[8];
        // Odd rounds use 0.04, which is 1/25, and even rounds draw each scale from 0.001 to 0.060.
        // Raw sums occur only in odd rounds, so they always meet 0.04.
        for (int i = 0; i < 8; ++i) scale[i] = round % 2 ? 0.04f : static_cast<float>(1 + ctx.rng() % 60) / 1000.0f;
        float want[64], got[64];
        // Both outputs start from the same bytes, so an element that only one form writes shows up
        // as a difference.
        std::memset(want, 0x7f, sizeof(want));
        std::memset(got, 0x7f, sizeof(got));
        ref.solve(want, sums, scale);
        f.fn->solve(got, sums, scale);
        ++ctx.cases;
        if (!same_bits(want, got, sizeof(want))) ctx.fail("vpp_bgx", name + "solve (slot 13)");

        // Slots 14 and 18: those coefficients, or random ones that reach
        // both clamps, NaN and infinities.
        float c[64];
        std::memcpy(c, want, sizeof(c));
        // Every fifth round replaces the solved coefficients: the first 48 lie within -5 to 5 and
        // the last 16 within -1000 to 1000.
        if (round % 5 == 4)
            for (int k = 0; k < 64; ++k) c[k] = static_cast<float>(static_cast<int32_t>(ctx.rng() % 20001) - 10000) / (k < 48 ? 2000.0f : 10.0f);
        // The positions are random and may coincide, in which case the later value wins. 3e9 is
        // above the largest int32, 2147483647, so a form that converts to int32 before it clamps
        // meets a value out of range.
        if (round % 97 == 0) {
            c[ctx.rng() % 64] = std::numeric_limits<float>::quiet_NaN();
            c[ctx.rng() % 64] = std::numeric_limits<float>::infinity();
            c[ctx.rng() % 64] = -std::numeric_limits<float>::infinity();
            c[48 + ctx.rng() % 16] = 3e9f;
        }
        area<uint8_t> rgb[3];
        rgb[0] = make_area<uint8_t>(ctx, 4, 4, 0, mode);
        // Copying rgb[0] gives the other two planes its stride and offset, which the apply
        // routines need because they take one stride. Their samples are then drawn anew.
        for (int k = 1; k < 3; ++k) {
            rgb[k] = rgb[0];
            for (auto& x : rgb[k].v) x = random_value<uint8_t>(ctx, mode);
        }
        const int64_t s = rgb[0].stride;
        // The output copies the shape of the sample planes, so the stride s fits it as well.
        area<uint8_t> d0 = rgb[0], d1;
        for (auto& x : d0.v) x = static_cast<uint8_t>(ctx.rng());
        // The step of 4 makes this loop visit exactly 14 and 18, which share all the setup and
        // differ only in the coefficients and the routine called.
        for (int slot = 14; slot <= 18; slot += 4) {
            d0.v.assign(d0.v.size(), 0x5a);
            d1 = d0;
            // The second output is four bytes long and lies outside the block, so it gets its own
            // start value and its own comparison.
            uint8_t e0[4] = {9, 9, 9, 9}, e1[4] = {9, 9, 9, 9};
            // Slot 14 gets the whole table. Slot 18 gets a start at a random multiple of 4 from 0
            // to 60, so at least four floats remain behind the pointer.
            const float* coef = slot == 14 ? c : c + 4 * (ctx.rng() % 16);
            const bk::apply_fn mine = slot == 14 ? f.fn->apply_each : f.fn->apply_one;
            const bk::apply_fn plain = slot == 14 ? ref.apply_each : ref.apply_one;
            plain(d0.at(), e0, coef, rgb[0].at(), rgb[1].at(), rgb[2].at(), s);
            mine(d1.at(), e1, coef, rgb[0].at(), rgb[1].at(), rgb[2].at(), s);
            ++ctx.cases;
            if (d0.v != d1.v || !same_bits(e0, e1, 4)) ctx.fail("vpp_bgx", name + "apply (slot " + std::to_string(slot) + ")");
        }
    }
}

// Each source has a border of 2 because the windows reach two elements beyond the 4 x 4 block.
// Source and destination strides are drawn independently, so a form that mixes them up gives a
// different result.
void check_window_sums(context& ctx, const kpl::kernels::form<bk::fn>& f) {
    const auto& ref = bk::plain();
    const std::string name = std::string(f.name) + " ";
    for (int round = 0; round < 1500; ++round) {
        const int mode = round % 3;
        area<uint8_t> src = make_area<uint8_t>(ctx, 4, 4, 2, mode);
        area<uint16_t> src16 = make_area<uint16_t>(ctx, 4, 4, 2, mode);
        // Destinations: the owner's contiguous blocks and wider strides.
        area<uint32_t> d0 = make_area<uint32_t>(ctx, 4, 4, 0, 0, round % 2 ? 0 : 12), d1 = d0;
        ref.window_sums8(d0.at(), d0.stride, src.at(), src.stride);
        f.fn->window_sums8(d1.at(), d1.stride, src.at(), src.stride);
        ++ctx.cases;
        if (d0.v != d1.v) ctx.fail("vpp_bgx", name + "window sums (slot 15)");
        // Both outputs start equal again, so a mismatch in slot 15 is not reported a second time
        // under slot 16.
        d1 = d0;
        ref.window_sums16(d0.at(), d0.stride, src16.at(), src16.stride);
        f.fn->window_sums16(d1.at(), d1.stride, src16.at(), src16.stride);
        ++ctx.cases;
        if (d0.v != d1.v) ctx.fail("vpp_bgx", name + "window sums (slot 16)");
        area<uint16_t> c0 = make_area<uint16_t>(ctx, 4, 4, 0, 0, round % 2 ? 0 : 12), c1 = c0;
        ref.window_counts(c0.at(), c0.stride, src.at(), src.stride);
        f.fn->window_counts(c1.at(), c1.stride, src.at(), src.stride);
        ++ctx.cases;
        if (c0.v != c1.v) ctx.fail("vpp_bgx", name + "window counts (slot 27)");
    }
}

// Covers the routines that work on whole planes instead of 4 x 4 blocks: the solve over 13 planes
// of sums, then the two box sums over rows of varying length.
void check_planes(context& ctx, const kpl::kernels::form<bk::fn>& f) {
    const auto& ref = bk::plain();
    const std::string name = std::string(f.name) + " ";
    // Slot 17 at every width up to 40.
    for (int width = 0; width <= 40; ++width) {
        const int height = 1 + static_cast<int>(ctx.rng() % 4);
        const int64_t stride = width + static_cast<int64_t>(ctx.rng() % 9);
        // The distance from one plane of sums to the next is at least stride * height, with up to
        // 6 more elements, so a form cannot take the planes to lie directly behind each other.
        const int64_t pitch = stride * height + static_cast<int64_t>(ctx.rng() % 7);
        const size_t plane = static_cast<size_t>((height - 1) * stride + width);
        // Twelve full pitches and then just the used part of the thirteenth plane, so the vector
        // ends at the last sum.
        std::vector<uint32_t> sums(static_cast<size_t>(12 * pitch) + plane);
        for (size_t i = 0; i < sums.size(); ++i) {
            const uint64_t r = ctx.rng();
            // Means below 256 and products below 65536 per window element,
            // with now and then any 32-bit value.
            const uint32_t n = 225, top = (i / static_cast<size_t>(pitch)) < 4 ? 255 * n : 65025 * n;
            // The first four planes stay at or below 255 * 225 = 57375 and the other nine at or
            // below 65025 * 225 = 14630625. About one value in fifty ignores these limits and
            // takes any 32 bits, including values that would be negative as int32.
            sums[i] = r % 50 == 0 ? static_cast<uint32_t>(r >> 20) : static_cast<uint32_t>(r % (top + 1));
        }
        const float scale[8] = {1 / 225.0f, 1 / 225.0f, 1 / 225.0f, 1 / 225.0f, 0.5f, 0.5f, 0.5f, 0.5f};
        std::vector<float> out[2][4];
        // Gaps between rows keep the start value -7, so a write past the width shows up. At width
        // 0 nothing may change at all.
        for (auto& o : out)
            for (auto& p : o) p.assign(plane, -7.0f);
        ref.solve_planes(out[0][0].data(), out[0][1].data(), out[0][2].data(), out[0][3].data(), scale, sums.data(), pitch,
                         width, height, stride);
        f.fn->solve_planes(out[1][0].data(), out[1][1].data(), out[1][2].data(), out[1][3].data(), scale, sums.data(),
                           pitch, width, height, stride);
        ++ctx.cases;
        // With width 0 the plane can be empty and data() may then be null, which memcmp must not
        // be given, so empty planes are skipped.
        for (int k = 0; k < 4; ++k)
            if (plane && !same_bits(out[0][k].data(), out[1][k].data(), plane * sizeof(float)))
                ctx.fail("vpp_bgx", name + "solve over planes (slot 17) width " + std::to_string(width));
    }
    // Slots 19 and 20 at widths 1..70, heights 1..6, radii 0..9, and rows
    // around 1024 column sums (where the SSE2 forms stop keeping running
    // sums on the stack).
    const int long_rows[] = {1001, 1009, 1010, 1011, 1017, 1100};
    // Rounds 0 to 419 go through widths 1 to 70 six times. The last six take the long rows with
    // radius 7, where width + 14 gives 1015, 1023, 1024, 1025, 1031 and 1114, on both sides of
    // 1024.
    for (int round = 0; round < 426; ++round) {
        const int width = round < 420 ? 1 + round % 70 : long_rows[round - 420];
        const int height = round < 420 ? 1 + static_cast<int>(ctx.rng() % 6) : 2;
        // Radius 7 is the usual case and gives a window of 15 x 15 = 225 elements. Every fifth
        // round draws 0 to 9 instead. Since 5 divides 70, those rounds fall on widths 1, 6, 11 and
        // so on up to 66.
        const int r = round % 5 == 0 && round < 420 ? static_cast<int>(ctx.rng() % 10) : 7;
        const int mode = static_cast<int>(ctx.rng() % 4);
        area<uint8_t> src = make_area<uint8_t>(ctx, height, width, r, mode);
        area<uint16_t> src16 = make_area<uint16_t>(ctx, height, width, r, mode);
        area<uint32_t> d0 = make_area<uint32_t>(ctx, height, width, 0, 0, 9), d1 = d0;
        // The scratch row holds one element for each column of the block and its side borders. 16
        // bits are enough for a column of 8-bit samples, at most 19 * 255 = 4845 at radius 9,
        // while a column of 16-bit samples can reach 19 * 65535 = 1245165 and needs 32.
        const size_t n = static_cast<size_t>(width + 2 * r);
        std::vector<uint16_t> scratch(n), scratch1(n);
        // Scratch starts with random content, the same for both forms, so a routine that counts on
        // zeros there gives a wrong result. The scratch itself is not compared, since forms may
        // use it differently.
        ctx.fill(reinterpret_cast<uint8_t*>(scratch.data()), n * 2);
        scratch1 = scratch;
        ref.box_sums8(d0.at(), d0.stride, src.at(), src.stride, height, width, r, scratch.data());
        f.fn->box_sums8(d1.at(), d1.stride, src.at(), src.stride, height, width, r, scratch1.data());
        ++ctx.cases;
        if (d0.v != d1.v)
            ctx.fail("vpp_bgx", name + "box sums (slot 19) " + std::to_string(width) + "x" + std::to_string(height) + " r " +
                                    std::to_string(r));
        d1 = d0;
        std::vector<uint32_t> wide(n), wide1;
        ctx.fill(reinterpret_cast<uint8_t*>(wide.data()), n * 4);
        wide1 = wide;
        ref.box_sums16(d0.at(), d0.stride, src16.at(), src16.stride, height, width, r, wide.data());
        f.fn->box_sums16(d1.at(), d1.stride, src16.at(), src16.stride, height, width, r, wide1.data());
        ++ctx.cases;
        if (d0.v != d1.v)
            ctx.fail("vpp_bgx", name + "box sums (slot 20) " + std::to_string(width) + "x" + std::to_string(height) + " r " +
                                    std::to_string(r));
    }
}

}  // namespace

// Runs every vector form that word allows. A word that allows none gives an empty list, and then
// no case is counted.
void check_bgx_guided_slots(context& ctx, uint32_t word) {
    for (const auto* f : vector_forms(word).list) {
        check_solve_and_apply(ctx, *f);
        check_window_sums(ctx, *f);
        check_planes(ctx, *f);
    }
}

namespace {

// Slots 21 to 26, 29 and 30.
void check_copy_and_difference(context& ctx, const kpl::kernels::form<bk::fn>& f) {
    // Handles three independent slots in each round. Modes repeat every 3 rounds, row counts every
    // 17, block relations every 4 and thresholds every 6, so the 600 rounds mix them in many
    // combinations.
    const auto& ref = bk::plain();
    const std::string name = std::string(f.name) + " ";
    for (int round = 0; round < 600; ++round) {
        const int mode = round % 3;
        // Slot 21: 0..16 rows of an I420 block.
        const int rows = round % 17;
        // A count of 0 makes no call, because the size formulas below need rows - 1 to be at least
        // 0.
        if (rows > 0) {
            area<uint8_t> sy = make_area<uint8_t>(ctx, rows, 16, 0, mode), dy = make_area<uint8_t>(ctx, rows, 16, 0, 0);
            // Chroma strides are half the luma stride, so the luma stride must be even. Clearing
            // the lowest bit cannot bring it below 16, the smallest stride make_area returns here.
            sy.stride &= ~int64_t{1};
            dy.stride &= ~int64_t{1};
            // The smaller stride needs fewer elements, so the vector is cut back to end at the
            // last sample of the last row again.
            sy.v.resize(sy.off + static_cast<size_t>((rows - 1) * sy.stride + 16));
            dy.v.resize(dy.off + static_cast<size_t>((rows - 1) * dy.stride + 16));
            // Five luma rows give two chroma rows. A single luma row gives none, and the minimum
            // of 1 keeps the size formula from going negative.
            const int crow = rows / 2 > 0 ? rows / 2 : 1;
            std::vector<uint8_t> su(static_cast<size_t>((crow - 1) * (sy.stride / 2) + 8)), sv(su.size());
            std::vector<uint8_t> du(static_cast<size_t>((crow - 1) * (dy.stride / 2) + 8)), dv(du.size());
            ctx.fill(su.data(), su.size());
            ctx.fill(sv.data(), sv.size());
            ctx.fill(du.data(), du.size());
            ctx.fill(dv.data(), dv.size());
            area<uint8_t> dy1 = dy;
            std::vector<uint8_t> du1 = du, dv1 = dv;
            ref.copy_rows(dy.at(), sy.at(), dy.stride, sy.stride, du.data(), su.data(), dv.data(), sv.data(), rows);
            f.fn->copy_rows(dy1.at(), sy.at(), dy.stride, sy.stride, du1.data(), su.data(), dv1.data(), sv.data(), rows);
            ++ctx.cases;
            if (dy.v != dy1.v || du != du1 || dv != dv1) ctx.fail("vpp_bgx", name + "copy rows (slot 21) " + std::to_string(rows));
        }
        // Slot 22: identical, one apart and random blocks.
        area<uint8_t> a[3], b[3];
        for (int k = 0; k < 3; ++k) {
            a[k] = make_area<uint8_t>(ctx, 16, 16, 0, mode);
            b[k] = a[k];
            // Every sample differs by exactly one, upwards except at 255, which goes down to 254
            // and so does not wrap to 0. Rounds with round % 4 == 0 leave both blocks identical.
            if (round % 4 == 1)
                for (auto& x : b[k].v) x = static_cast<uint8_t>(x == 255 ? 254 : x + 1);
            if (round % 4 >= 2)
                for (auto& x : b[k].v) x = random_value<uint8_t>(ctx, mode);
        }
        // Slot 22 takes one stride: give all six blocks the first one's.
        for (int k = 0; k < 3; ++k) {
            // A block that grows gets zeros at its end, in a[k] and b[k] alike, so identical
            // blocks stay identical.
            a[k].v.resize(a[0].v.size());
            b[k].v.resize(a[0].v.size());
            a[k].off = b[k].off = a[0].off;
            a[k].stride = b[k].stride = a[0].stride;
        }
        // The sum over three 16 x 16 blocks can reach 3 * 256 * 255 = 195840, which does not fit
        // in 16 bits.
        ++ctx.cases;
        if (ref.sad3(a[0].at(), a[1].at(), a[2].at(), b[0].at(), b[1].at(), b[2].at(), a[0].stride) !=
            f.fn->sad3(a[0].at(), a[1].at(), a[2].at(), b[0].at(), b[1].at(), b[2].at(), a[0].stride))
            ctx.fail("vpp_bgx", name + "frame difference (slot 22)");

        // Slot 24: difference maps and flatness at thresholds around the
        // spans, the owner's 8 and far beyond 16 bits.
        area<uint8_t> stored = make_area<uint8_t>(ctx, 8, 8, 0, mode), current = stored;
        // Every fourth round adds 0 to 8 to each stored sample, wrapping past 255, so differences
        // are mostly small. The other rounds draw unrelated samples.
        for (auto& x : current.v) x = round % 4 == 0 ? static_cast<uint8_t>(x + ctx.rng() % 9) : random_value<uint8_t>(ctx, mode);
        // The random entry covers -40 to 559. The entries beyond 16 bits catch a form that narrows
        // the threshold without saturating it.
        const int32_t thresholds[] = {8, static_cast<int32_t>(ctx.rng() % 600) - 40, 1 << 20, -(1 << 20), 0, 70000};
        const int32_t thr = thresholds[round % 6];
        uint8_t m0[4][64], m1[4][64];
        std::memset(m0, 0x33, sizeof(m0));
        std::memset(m1, 0x33, sizeof(m1));
        ref.temporal_diff(m0[0], m0[1], m0[2], m0[3], stored.at(), current.at(), stored.stride, thr);
        f.fn->temporal_diff(m1[0], m1[1], m1[2], m1[3], stored.at(), current.at(), stored.stride, thr);
        ++ctx.cases;
        if (!same_bits(m0, m1, sizeof(m0))) ctx.fail("vpp_bgx", name + "difference maps (slot 24) threshold " + std::to_string(thr));
    }
}

// Even rounds stay within the owner's ranges and odd rounds go far beyond them. The three slots
// get separate random inputs, so a failure in one does not carry over to the next.
void check_history(context& ctx, const kpl::kernels::form<bk::fn>& f) {
    const auto& ref = bk::plain();
    const std::string name = std::string(f.name) + " ";
    for (int round = 0; round < 2000; ++round) {
        const bool owner = round % 2 == 0;
        // Slot 26: window counts 0..25 (owner) or any 16-bit value, flags of
        // 0/1 or any byte, limits around both ends of the counts.
        uint16_t first[16], second[16];
        uint8_t flags[16];
        for (int k = 0; k < 16; ++k) {
            first[k] = static_cast<uint16_t>(owner ? ctx.rng() % 26 : ctx.rng());
            second[k] = static_cast<uint16_t>(owner ? ctx.rng() % 26 : ctx.rng());
            // Wide rounds use 0, 100 and 200. A form that tests only the lowest bit, or that takes
            // the byte as signed (200 becomes -56), can then differ from the plain one.
            flags[k] = static_cast<uint8_t>(owner ? ctx.rng() % 2 : ctx.rng() % 3 * 100);
        }
        const int32_t limits[] = {21, 20, 0, -3, 1, 65535, 65536, 1 << 22, static_cast<int32_t>(ctx.rng() % 70000)};
        // Nine limits against an alternation of two: over 18 rounds each limit meets both the
        // owner's counts and the wide ones.
        const int32_t limit = limits[round % 9];
        int16_t o0[16], o1[16];
        std::memset(o0, 0x44, sizeof(o0));
        std::memset(o1, 0x44, sizeof(o1));
        ref.match_flags(o0, first, second, flags, limit);
        f.fn->match_flags(o1, first, second, flags, limit);
        ++ctx.cases;
        if (!same_bits(o0, o1, sizeof(o0))) ctx.fail("vpp_bgx", name + "match flags (slot 26) limit " + std::to_string(limit));

        // Slot 25: three match arrays, three difference counts.
        int16_t match[48];
        uint16_t diff[48];
        for (int k = 0; k < 48; ++k) {
            // The owner's values are 0 or 1, with 1 three times out of four. Wide rounds use 0,
            // 7001 and 14002, so a form cannot rely on a match being exactly 1.
            match[k] = static_cast<int16_t>(owner ? ctx.rng() % 4 != 0 : static_cast<int16_t>(ctx.rng() % 3) * 7001);
            diff[k] = static_cast<uint16_t>(owner ? ctx.rng() % (25 * 40) : ctx.rng());
        }
        int16_t w0[16], s0[16];
        for (int k = 0; k < 16; ++k) {
            w0[k] = static_cast<int16_t>(owner ? ctx.rng() % 7 : ctx.rng());
            s0[k] = static_cast<int16_t>(owner ? ctx.rng() % 1800 : ctx.rng());
        }
        int16_t w1[16], s1[16];
        // accumulate updates weights and sums in place, so each form works on its own copy of the
        // same start values.
        std::memcpy(w1, w0, sizeof(w0));
        std::memcpy(s1, s0, sizeof(s0));
        area<uint8_t> mask = make_area<uint8_t>(ctx, 4, 4, 0, round % 3);
        // The owner's a is 1 to 4 and b a multiple of 75 from 75 to 900. Wide rounds go past 16
        // bits in both directions for a, and up to 298999 for b.
        const int32_t a = owner ? 1 + static_cast<int32_t>(ctx.rng() % 4) : static_cast<int32_t>(ctx.rng() % 200000) - 100000;
        const int32_t b = owner ? 75 * static_cast<int32_t>(1 + ctx.rng() % 12) : static_cast<int32_t>(ctx.rng() % 300000) - 1000;
        ref.accumulate(w0, s0, mask.at(), mask.stride, match, diff, a, b);
        f.fn->accumulate(w1, s1, mask.at(), mask.stride, match, diff, a, b);
        ++ctx.cases;
        if (!same_bits(w0, w1, sizeof(w0)) || !same_bits(s0, s1, sizeof(s0))) ctx.fail("vpp_bgx", name + "accumulate (slot 25)");

        // Slot 23: the owner's x = 4 with weights 0..10, or any x of 1..16
        // with any history whose denominators are not zero.
        const int32_t x = owner ? 4 : 1 + static_cast<int32_t>(ctx.rng() % 16);
        int16_t hs[16], hw[16];
        for (int k = 0; k < 16; ++k) {
            hw[k] = static_cast<int16_t>(owner ? ctx.rng() % 11 : ctx.rng());
            // The weight plus x is the denominator. For example, weight -4 with x = 4 would divide
            // by zero, so that weight becomes 0 and the denominator becomes x, which is at least
            // 1.
            if (hw[k] + x == 0) hw[k] = 0;
            // The owner's limit of 2550 is 10 * 255, the largest weight times the largest sample.
            hs[k] = static_cast<int16_t>(owner ? ctx.rng() % 2551 : ctx.rng());
        }
        area<uint8_t> m0 = make_area<uint8_t>(ctx, 4, 4, 0, round % 3), m1 = m0;
        const uint32_t r0 = ref.temporal_blend(hs, hw, m0.at(), m0.stride, x);
        const uint32_t r1 = f.fn->temporal_blend(hs, hw, m1.at(), m1.stride, x);
        ++ctx.cases;
        // The blend changes the mask block in place and also returns a value. Both must agree.
        if (r0 != r1 || m0.v != m1.v) ctx.fail("vpp_bgx", name + "temporal blend (slot 23)");
    }
}

void check_keying(context& ctx, const kpl::kernels::form<bk::fn>& f) {
    const auto& ref = bk::plain();
    const std::string name = std::string(f.name) + " ";
    for (int round = 0; round < 2000; ++round) {
        const int mode = round % 3;
        // A key colour, its vector and norm as the owner forms them.
        int32_t kc[3];
        for (auto& c : kc) c = static_cast<int32_t>(ctx.rng() % 256);
        // Every seventh round uses a grey key. Then grey equals each component, the vector is 0,
        // 0, 0 and the norm is 1.
        if (round % 7 == 0) kc[0] = kc[1] = kc[2] = static_cast<int32_t>(ctx.rng() % 256);
        const int32_t grey = (kc[0] + kc[1] + kc[2] + 1) / 3;
        int32_t key[4] = {kc[0] - grey, kc[1] - grey, kc[2] - grey, 0};
        // For the key colour 0, 255, 0, grey is 256 / 3 = 85, the vector is -85, 170, -85, and its
        // length of about 208.2 rounds to 208, so the norm is 209. Adding 1 keeps the norm above 0
        // for grey keys too.
        key[3] = static_cast<int32_t>(std::lround(std::sqrt(double(key[0] * key[0] + key[1] * key[1] + key[2] * key[2])))) + 1;
        area<uint8_t> rgb[3];
        rgb[0] = make_area<uint8_t>(ctx, 4, 4, 0, mode);
        for (int k = 1; k < 3; ++k) {
            rgb[k] = rgb[0];
            for (auto& v : rgb[k].v) v = random_value<uint8_t>(ctx, mode);
        }
        // Now and then grey samples and samples of the key colour itself.
        if (round % 5 == 1)
            for (size_t i = 0; i < rgb[0].v.size(); ++i) rgb[1].v[i] = rgb[2].v[i] = rgb[0].v[i];
        // Changing only the two lowest bits keeps each sample within 3 of the key colour, so these
        // rounds test samples at and close to the key.
        if (round % 5 == 2)
            for (size_t i = 0; i < rgb[0].v.size(); ++i)
                for (int k = 0; k < 3; ++k) rgb[k].v[i] = static_cast<uint8_t>(kc[k] ^ (ctx.rng() % 4));
        area<uint8_t> mask = make_area<uint8_t>(ctx, 4, 4, 0, static_cast<int>(ctx.rng() % 3));
        area<uint8_t> d0 = make_area<uint8_t>(ctx, 4, 4, 0, 0), d1 = d0;
        ref.key_weight(d0.at(), d0.stride, rgb[0].at(), rgb[1].at(), rgb[2].at(), rgb[0].stride, mask.at(), mask.stride, key);
        f.fn->key_weight(d1.at(), d1.stride, rgb[0].at(), rgb[1].at(), rgb[2].at(), rgb[0].stride, mask.at(), mask.stride, key);
        ++ctx.cases;
        if (d0.v != d1.v) ctx.fail("vpp_bgx", name + "key weight (slot 29)");

        // Slot 30: the owner's spill parameters of that key, random ones
        // within -128..128 and beyond; in place and into another block.
        int32_t spill[3] = {(77 * key[0] + 150 * key[1] + 29 * key[2] + 128) >> 9,
                            (128 * (key[2] + 1) - 43 * key[0] - 85 * key[1]) >> 9,
                            (128 * (key[0] + 1) - 107 * key[1] - 21 * key[2]) >> 9};
        // Even rounds keep the derived parameters: the key vector -85, 170, -85 gives 32, -43 and
        // -54, where the shift rounds negative values down. One round in four draws from -128 to
        // 128 instead, and another from -1000 to 1000.
        if (round % 4 == 1)
            for (auto& s : spill) s = static_cast<int32_t>(ctx.rng() % 257) - 128;
        if (round % 4 == 3)
            for (auto& s : spill) s = static_cast<int32_t>(ctx.rng() % 2001) - 1000;
        area<uint8_t> m16 = make_area<uint8_t>(ctx, 16, 16, 0, static_cast<int>(ctx.rng() % 3));
        m16.stride &= ~int64_t{1};
        m16.v.resize(m16.off + static_cast<size_t>(15 * m16.stride + 16));
        // Eight rows of eight weights at half the mask's stride, which is why that stride was made
        // even above.
        std::vector<uint8_t> weight(static_cast<size_t>(7 * (m16.stride / 2) + 8));
        ctx.fill(weight.data(), weight.size());
        // Every sixth round uses only the two end values, 0 and 255, where rounding slips in a
        // weighted sum show most clearly.
        if (round % 6 == 0)
            for (auto& w : weight) w = static_cast<uint8_t>((w & 1) ? 255 : 0);
        // In-place calls fall on even rounds, the ones that keep the parameters derived from the
        // key.
        const bool in_place = round % 2 == 0;
        area<uint8_t> iy = make_area<uint8_t>(ctx, 16, 16, 0, mode);
        iy.stride &= ~int64_t{1};
        iy.v.resize(iy.off + static_cast<size_t>(15 * iy.stride + 16));
        std::vector<uint8_t> iu(static_cast<size_t>(7 * (iy.stride / 2) + 8)), iv(iu.size());
        ctx.fill(iu.data(), iu.size());
        ctx.fill(iv.data(), iv.size());
        area<uint8_t> oy[2];
        std::vector<uint8_t> ou[2], ov[2];
        for (int k = 0; k < 2; ++k) {
            oy[k] = iy;
            ou[k] = iu;
            ov[k] = iv;
        }
        // Both luma outputs get the same new random content, so a sample that only one form writes
        // is noticed. The chroma outputs still start as copies of the input.
        if (!in_place) {
            for (auto& v : oy[0].v) v = static_cast<uint8_t>(ctx.rng());
            oy[1] = oy[0];
        }
        const bk::spill_fn fns[2] = {ref.remove_spill, f.fn->remove_spill};
        for (int k = 0; k < 2; ++k) {
            // For in-place calls the source is the form's own copy. Sharing one buffer would hand
            // the second form the first one's output as its input.
            const uint8_t* sy = in_place ? oy[k].at() : iy.at();
            const uint8_t* su = in_place ? ou[k].data() : iu.data();
            const uint8_t* sv = in_place ? ov[k].data() : iv.data();
            fns[k](oy[k].at(), ou[k].data(), ov[k].data(), oy[k].stride, sy, su, sv, iy.stride, m16.at(), m16.stride, spill,
                   weight.data());
        }
        ++ctx.cases;
        if (oy[0].v != oy[1].v || ou[0] != ou[1] || ov[0] != ov[1])
            ctx.fail("vpp_bgx", name + "spill removal (slot 30) " + std::to_string(spill[0]) + "/" + std::to_string(spill[1]) + "/" +
                                    std::to_string(spill[2]));
    }
}

}  // namespace

// The algorithm's slots for a capability word (SlotsFor) are the slots of
// the form that word chooses, every one of them.
void check_slot_choice(context& ctx) {
    // The words run from no features to all bits set, including bits that no form may ask for.
    for (uint32_t rvc_word : {0u, 0x1u, 0x3fu, 0x1ffu, 0xffffffffu}) {
        const auto& want = ns_vpp::rvcChooseForm(bk::forms(), rvc_word);
        const bk::table& t = *want.fn;
        const bk::slots s = bk::SlotsFor(rvc_word);
        // The slots have different function types, so their addresses are cast to void* to compare
        // them in one loop. A slot added to the table is checked only once it has a pair here.
        const void* pairs[][2] = {
            {(void*)s.block_sampler, (void*)t.block_sampler}, {(void*)s.copy_mb, (void*)t.copy_mb},
            {(void*)s.blend_mb, (void*)t.blend_mb},           {(void*)s.mean8_16, (void*)t.mean8_16},
            {(void*)s.mean8_4, (void*)t.mean8_4},             {(void*)s.mean25_4, (void*)t.mean25_4},
            {(void*)s.expand4, (void*)t.expand4},             {(void*)s.products, (void*)t.products},
            {(void*)s.tiles, (void*)t.tiles},                 {(void*)s.solve, (void*)t.solve},
            {(void*)s.radius_row, (void*)t.radius_row},       {(void*)s.apply_each, (void*)t.apply_each},
            {(void*)s.window_sums8, (void*)t.window_sums8},   {(void*)s.window_sums16, (void*)t.window_sums16},
            {(void*)s.solve_planes, (void*)t.solve_planes},   {(void*)s.apply_one, (void*)t.apply_one},
            {(void*)s.box_sums8, (void*)t.box_sums8},         {(void*)s.box_sums16, (void*)t.box_sums16},
            {(void*)s.copy_rows, (void*)t.copy_rows},         {(void*)s.sad3, (void*)t.sad3},
            {(void*)s.temporal_blend, (void*)t.temporal_blend}, {(void*)s.temporal_diff, (void*)t.temporal_diff},
            {(void*)s.accumulate, (void*)t.accumulate},       {(void*)s.match_flags, (void*)t.match_flags},
            {(void*)s.window_counts, (void*)t.window_counts}, {(void*)s.key_weight, (void*)t.key_weight},
            {(void*)s.remove_spill, (void*)t.remove_spill},   {(void*)s.key_mask, (void*)t.key_mask},
            {(void*)s.band_mask, (void*)t.band_mask}};
        ++ctx.cases;
        bool same = std::string(s.form) == want.name;
        // Two null pointers would compare equal, so a slot that is empty on both sides is rejected
        // as well.
        for (const auto& p : pairs) same = same && p[0] == p[1] && p[0] != nullptr;
        if (!same) ctx.fail("vpp_bgx", "slots for capability word " + std::to_string(rvc_word) + " are not form " + want.name + "'s");
    }
}

// The slot choice check uses its own list of words and therefore runs even when word allows no
// vector form.
void check_bgx_temporal_slots(context& ctx, uint32_t word) {
    check_slot_choice(ctx);
    for (const auto* f : vector_forms(word).list) {
        check_copy_and_difference(ctx, *f);
        check_history(ctx, *f);
        check_keying(ctx, *f);
    }
}

}  // namespace checkdsp

namespace checkdsp {
namespace {

// One slot of one form on fixed inputs, for the bench.
struct slot_job {
    // The form being timed. The bench changes it between timings and leaves the input buffers in
    // place for the next form.
    const bk::table* t = nullptr;
    int slot = 0;
    uint8_t planes[4][64 * 64];  // stride 64, blocks at row and column 8
    uint16_t wide[64 * 64];
    int32_t sums[13 * 16];
    float coef[64], scale[8];
    // Thirteen planes of 64 x 16 sums, matching the pitch of 1024 that slot 17 is called with.
    uint32_t plane_sums[13 * 64 * 16];
    float out_planes[4][64 * 16];
    // Serves as output for several slots and as scratch for slot 20. Slots 21 and 30 put luma at 0
    // and the two chroma planes at 2048 and 3072.
    uint8_t out[64 * 64];
    uint16_t out16[64 * 64];
    uint32_t out32[64 * 64];
    // hist[0] holds the sums and hist[1] the weights, so slot 23 takes them in that order and slot
    // 25 in the reverse.
    int16_t hist[2][16], match[48];
    uint16_t counts[48];
    int32_t key[4] = {-77, 83, -7, 115}, spill[3] = {25, -23, -38};
};

// Takes void* because the timer passes its argument through untyped. A slot number without a case
// does nothing, so its time would be that of an empty call.
void run_slot(void* arg) {
    auto& j = *static_cast<slot_job*>(arg);
    const bk::table& t = *j.t;
    // Starting at row 8 and column 8 leaves room for a radius of 7 on every side: a block 48 wide
    // and 40 high then reads columns 1 to 62 and rows 1 to 54 of the 64 x 64 plane.
    uint8_t* const p[4] = {j.planes[0] + 8 * 64 + 8, j.planes[1] + 8 * 64 + 8, j.planes[2] + 8 * 64 + 8,
                           j.planes[3] + 8 * 64 + 8};
    uint8_t edge[4];
    switch (j.slot) {
        case 0: {
            uint16_t l, c;
            t.block_sampler(&l, &c, p[0], p[1], p[2], 64);
            break;
        }
        case 5: t.mean8_4(j.out, 64, p[0], 64); break;
        case 6: t.mean25_4(j.out, 64, p[0], 64); break;
        case 9: t.expand4(j.out, 64, p[0], 64); break;
        // 130 is 2 * 64 + 2, two rows and two columns back to the corner of the 8 x 8
        // neighbourhood.
        case 12: t.tiles(j.out16, p[0] - 130, p[1] - 130, p[2] - 130, p[3] - 130, 64); break;
        case 13: t.solve(j.coef, j.sums, j.scale); break;
        case 14: t.apply_each(j.out, edge, j.coef, p[0], p[1], p[2], 64); break;
        case 15: t.window_sums8(j.out32, 4, p[0], 64); break;
        case 16: t.window_sums16(j.out32, 4, j.wide + 2 * 8 + 2, 8); break;
        case 17:
            t.solve_planes(j.out_planes[0], j.out_planes[1], j.out_planes[2], j.out_planes[3], j.scale, j.plane_sums,
                           64 * 16, 64, 16, 64);
            break;
        case 18: t.apply_one(j.out, edge, j.coef, p[0], p[1], p[2], 64); break;
        case 19: t.box_sums8(j.out32, 48, p[0], 64, 40, 48, 7, j.out16); break;
        case 20: t.box_sums16(j.out32, 48, j.wide + 8 * 64 + 8, 64, 40, 48, 7, reinterpret_cast<uint32_t*>(j.out)); break;
        case 21: t.copy_rows(j.out, p[0], 64, 64, j.out + 2048, p[1], j.out + 3072, p[2], 16); break;
        // Six blocks are needed but there are only four planes, so the last two are planes 0 and 1
        // shifted by one sample.
        case 22: t.sad3(p[0], p[1], p[2], p[3], p[0] + 1, p[1] + 1, 64); break;
        case 23: {
            std::memcpy(j.out, p[3], 4);
            t.temporal_blend(j.hist[0], j.hist[1], j.out, 64, 4);
            break;
        }
        case 24: t.temporal_diff(j.out, j.out + 64, j.out + 128, j.out + 192, p[0] - 130, p[1] - 130, 64, 8); break;
        case 25: t.accumulate(j.hist[1], j.hist[0], p[3], 64, j.match, j.counts, 3, 300); break;
        case 26: t.match_flags(j.match, j.counts, j.counts + 16, p[3], 21); break;
        case 27: t.window_counts(j.out16, 4, p[0], 64); break;
        case 29: t.key_weight(j.out, 64, p[0], p[1], p[2], 64, p[3], 64, j.key); break;
        case 30: t.remove_spill(j.out, j.out + 2048, j.out + 3072, 64, p[0], p[1], p[2], 64, p[3], 64, j.spill, p[1]); break;
    }
}

}  // namespace

void bench_bgx_slots(context& ctx) {
    // The job is well over 100 KB, so it is static to stay off the stack.
    static slot_job j;
    for (auto& pl : j.planes) ctx.fill(pl, sizeof pl);
    ctx.fill(reinterpret_cast<uint8_t*>(j.wide), sizeof j.wide);
    real_sums(ctx, j.sums, 0);
    for (auto& s : j.scale) s = 0.04f;
    // The apply slots get coefficients of a real solve by the plain form, so every form is timed
    // on the same realistic models.
    bk::plain().solve(j.coef, j.sums, j.scale);
    // The first four planes hold sums of samples, below 255 * 225 = 57375, and the rest sums of
    // products, below 65025 * 225 = 14630625.
    for (size_t i = 0; i < sizeof j.plane_sums / sizeof j.plane_sums[0]; ++i)
        j.plane_sums[i] = static_cast<uint32_t>(ctx.rng() % (i < 4 * 64 * 16 ? 57375 : 14630625));
    for (auto& m : j.match) m = static_cast<int16_t>(ctx.rng() % 2);
    for (auto& c : j.counts) c = static_cast<uint16_t>(ctx.rng() % 40);
    // Weights of 0 to 9 plus the 4 that slot 23 passes never give a zero denominator.
    for (int k = 0; k < 16; ++k) j.hist[0][k] = static_cast<int16_t>(ctx.rng() % 2000), j.hist[1][k] = static_cast<int16_t>(ctx.rng() % 10);
    // Entries match those of what by position, so both lists must change together. Slot 23 must
    // stay ahead of slot 25, which rewrites the history that slot 23 reads, and slot 25 ahead of
    // slot 26, which overwrites the match array.
    const int slots[] = {0, 5, 6, 9, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 29, 30};
    const char* what[] = {"block sampler", "8-neighbour mean 4x4", "5x5 mean 4x4", "4x expansion", "product tiles",
                          "guided solve 4x4", "apply per pixel", "window sums 8-bit", "window sums 16-bit",
                          "solve over 64x16 planes", "apply one model", "box sums 48x40 r7", "box sums 16-bit 48x40 r7",
                          "copy 16 rows", "three-plane SAD", "temporal blend", "difference maps", "accumulate",
                          "match flags", "window counts", "key weight", "spill removal"};
    for (size_t s = 0; s < sizeof slots / sizeof slots[0]; ++s) {
        j.slot = slots[s];
        double plain_ns = 0;
        std::string line = "vpp_bgx slot " + std::to_string(slots[s]) + " (" + what[s] + "):";
        for (const auto& f : bk::forms()) {
            // A form that this CPU cannot run is skipped, as calling it could stop the program
            // with an illegal instruction.
            if ((f.needs & kpl::cpu_features()) != f.needs) continue;
            j.t = f.fn;
            const double ns = 1e9 * time_per_call(run_slot, &j, 0.05);
            // The ratio is plain time over the form's time: 40 ns against 10 ns prints x4.00.
            // Forms listed before the plain one have nothing to compare with yet and print x1.00.
            if (f.fn == &bk::plain()) plain_ns = ns;
            char buf[96];
            std::snprintf(buf, sizeof buf, " %s %.1f ns (x%.2f)", f.name, ns, plain_ns > 0 ? plain_ns / ns : 1.0);
            line += buf;
        }
        std::printf("%s\n", line.c_str());
    }
}

}  // namespace checkdsp
