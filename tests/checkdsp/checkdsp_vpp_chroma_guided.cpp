// The luma-guided chroma up-sampler's kernel family in the checker: every
// position of every form the CPU word allows against the reference (the
// SSE4.2 form against the plain routines with its prediction arithmetic), at
// widths 1 to 40 (every remainder of the 8- and 16-sample steps and of the
// up-sampler's 7-column steps) and heights 1 to 4, block
// sizes up to 8x8, on random bytes, on blocks whose range is 4 or less or
// that lie inside 96..160 (the activity test's edges), and on planes of 0
// and 255; planes at the end of allocations of exactly their size, outputs
// poisoned. Beside them the whole-plane guided routines that no table holds
// (rvc_guided_*, rvc_upsample2x_bilinear32_sse2, rvc_replicate2x_32_sse2)
// against their plain routines.
#include "common/platform/util/h/cpu_features.h"
#include "tests/checkdsp/checkdsp.h"
#include "tests/checkdsp/guarded_array.h"
#include "vpp/chroma_guided_kernels.h"
#include "vpp/chroma_guided_plane_forms.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace checkdsp {
namespace {

namespace cg = ns_vpp::kernels::chroma_guided;
namespace gp = ns_vpp::kernels::chroma_guided_plane;
const char* kName = "vpp_chroma_guided";

// A run of n payload bytes at p that ends where its guarded allocation ends, with skew extra bytes
// in front so that p takes varying alignments. mem is declared before p because p is computed from
// it, and both stay valid only as long as the block lives.
struct block {
    guarded_array<uint8_t> mem;
    size_t size;
    uint8_t* p;
    block(context& ctx, size_t n, int skew, int kind = 0) : mem(n + static_cast<size_t>(skew)), size(n + static_cast<size_t>(skew)), p(mem.get() + skew) {
        ctx.fill(mem.get(), size);
        for (size_t i = 0; i < size; ++i) {
            // The remainder keeps the noise but narrows it: kind 1 gives 120 to 124, kind 2 gives
            // 96 to 160 with both ends included, and kind 3 keeps just the two extremes. Kind 0
            // leaves the random bytes as filled.
            if (kind == 1) mem[i] = static_cast<uint8_t>(120 + mem[i] % 5);   // range 4
            if (kind == 2) mem[i] = static_cast<uint8_t>(96 + mem[i] % 65);   // inside 96..160
            if (kind == 3) mem[i] = (mem[i] & 1) ? 255 : 0;
        }
    }
    // Makes the twin for the reference: a second allocation with the same bytes and the same
    // offset of p, so both routines start from equal noise at equal skew. Copying the pointer
    // itself would make both write into one buffer and hide differences.
    block(const block& o) : mem(o.size), size(o.size), p(mem.get() + (o.p - o.mem.get())) {
        std::memcpy(mem.get(), o.mem.get(), size);
    }
    // Compares the whole allocation, not just the payload, so a stray write into the skew bytes
    // before p or into the gap between two rows counts as a difference too.
    bool operator==(const block& o) const { return size == o.size && std::memcmp(mem.get(), o.mem.get(), size) == 0; }
};

// Gives 0 to n - 1. n must be positive, since zero would divide by zero; callers that want a count
// from 1 add it themselves, as in 1 + rnd(ctx, 4) for heights 1 to 4.
int rnd(context& ctx, int n) { return static_cast<int>(ctx.rng() % static_cast<uint64_t>(n)); }

// Runs each position of t and of the reference r on the same input, with outputs that begin as
// copies of each other, and compares after each call. The plane positions come first, then the
// block positions, where the results of one step feed the next.
void check_table(context& ctx, const std::string& form, const cg::table& t, const cg::table& r) {
    for (int w = 1; w <= 40; ++w)
        for (int kind = 0; kind < 4; ++kind) {
            const int h = 1 + rnd(ctx, 4);
            const std::string at = form + " width " + std::to_string(w) + " kind " + std::to_string(kind);
            const int64_t ss = 2 * w + rnd(ctx, 5), ds = w + rnd(ctx, 5);
            // The last row carries no gap, so the final sample is the last byte of the allocation.
            // With w 3, h 2 and ss 7 the source is 6 samples by 4 rows and takes 7 * 3 + 6 = 27
            // bytes; a size of ss * 2 * h would leave a byte in which an overread goes unseen.
            const block src(ctx, static_cast<size_t>(ss * (2 * h - 1) + 2 * w), rnd(ctx, 64), kind);
            block a(ctx, static_cast<size_t>(ds * (h - 1) + w), rnd(ctx, 64));
            block b(a);
            t.downsample(a.p, ds, src.p, ss, w, h);
            r.downsample(b.p, ds, src.p, ss, w, h);
            ++ctx.cases;
            if (!(a == b)) ctx.fail(kName, at + " downsample");
            const int64_t bs = w + rnd(ctx, 5);
            const block blk(ctx, static_cast<size_t>(bs * (h - 1) + w), rnd(ctx, 64), kind);
            ++ctx.cases;
            // The two results must be equal as values here, unlike the return of predict below,
            // where only zero against non-zero matters.
            if (t.activity(blk.p, bs, w, h) != r.activity(blk.p, bs, w, h)) ctx.fail(kName, at + " activity");
            const int64_t os = 2 * w + rnd(ctx, 5);
            // Both up-samplers turn w x h into 2w x 2h, so the output has 2h rows of 2w bytes at
            // stride os. Each gets fresh noise, so bytes left by replicate cannot pass for output
            // of upsample2x.
            block ra(ctx, static_cast<size_t>(os * (2 * h - 1) + 2 * w), rnd(ctx, 64));
            block rb(ra);
            t.replicate(ra.p, os, blk.p, bs, w, h);
            r.replicate(rb.p, os, blk.p, bs, w, h);
            ++ctx.cases;
            if (!(ra == rb)) ctx.fail(kName, at + " replicate");
            block ua(ctx, static_cast<size_t>(os * (2 * h - 1) + 2 * w), rnd(ctx, 64));
            block ub(ua);
            t.upsample2x(ua.p, os, blk.p, bs, w, h);
            r.upsample2x(ub.p, os, blk.p, bs, w, h);
            ++ctx.cases;
            if (!(ua == ub)) ctx.fail(kName, at + " height " + std::to_string(h) + " upsample2x");
        }
    // Statistics, prediction and merge on blocks up to 8x8 with their border.
    for (int bw = 1; bw <= 8; ++bw)
        for (int bh = 1; bh <= 8; ++bh)
            for (int kind = 0; kind < 4; ++kind) {
                const std::string at = form + " block " + std::to_string(bw) + "x" + std::to_string(bh);
                const int64_t ps = bw + 2;
                // One sample of border on each side makes the planes bw + 2 by bh + 2, as the
                // statistics read around each sample. For kind 3 only the luma is pushed to 0 and
                // 255, while the chroma stays random.
                const block L(ctx, static_cast<size_t>(ps * (bh + 2)), rnd(ctx, 64), kind), C(ctx, static_cast<size_t>(ps * (bh + 2)), rnd(ctx, 64), kind == 3 ? 0 : kind);
                uint16_t sl[2][64], sc[2][64];
                // Index 0 holds the results of the form under test and index 1 those of the
                // reference. The arrays start uninitialised, so only entries that the statistics
                // have written may be read.
                int32_t vl[2][64], ec[2][64], xlc[2][64];
                const cg::table* tabs[2] = {&t, &r};
                for (int k = 0; k < 2; ++k) {
                    // The full 8x8 block has a position of its own in the table, so it is reached
                    // only at that size; the other sizes go through the general one.
                    const auto stats = bw == 8 && bh == 8 ? tabs[k]->statistics8 : tabs[k]->statistics;
                    // Skipping ps + 1 samples passes the top border row and the left border
                    // column, so the pointers land on the first inner sample. For bw 3 that is
                    // offset 6 in a plane of stride 5.
                    stats(L.p + ps + 1, ps, C.p + ps + 1, ps, sl[k], vl[k], sc[k], ec[k], xlc[k], bw, bh);
                }
                bool same = true;
                for (int y = 0; y < bh; ++y)
                    for (int x = 0; x < bw; ++x) {
                        // Rows of statistics lie 8 entries apart whatever the block width. A block
                        // 3 wide uses entries 0 to 2, then 8 to 10; entries 3 to 7 are skipped
                        // because they may hold nothing defined.
                        const int i = y * 8 + x;
                        same = same && sl[0][i] == sl[1][i] && sc[0][i] == sc[1][i] && vl[0][i] == vl[1][i] &&
                               ec[0][i] == ec[1][i] && xlc[0][i] == xlc[1][i];
                    }
                ++ctx.cases;
                if (!same) ctx.fail(kName, at + " statistics");
                const block Y(ctx, static_cast<size_t>(2 * bw * 2 * bh), rnd(ctx, 64), kind);
                block da(ctx, static_cast<size_t>(2 * bw * 2 * bh), rnd(ctx, 64));
                block db(da);
                uint8_t fa[64], fb[64];
                // Both sides get the reference's statistics, so an error in the form's statistics
                // is reported once above and does not show up again as a failed prediction.
                const int32_t ra = t.predict(vl[1], ec[1], xlc[1], sl[1], sc[1], 8, bw, bh, Y.p, 2 * bw, da.p, 2 * bw, fa);
                const int32_t rb = r.predict(vl[1], ec[1], xlc[1], sl[1], sc[1], 8, bw, bh, Y.p, 2 * bw, db.p, 2 * bw, fb);
                ++ctx.cases;
                // The return value is compared only as zero or non-zero, so two forms may return
                // different non-zero values. The flags are packed bw to a row, hence bw * bh
                // bytes; what follows them in fa and fb is uninitialised.
                if ((ra != 0) != (rb != 0) || !(da == db) || std::memcmp(fa, fb, static_cast<size_t>(bw * bh)) != 0)
                    ctx.fail(kName, at + " predict");
                uint8_t tile[256];
                ctx.fill(tile, sizeof tile);
                // Merge works in place on the predicted blocks with the flags that predict has
                // just written, so it must follow predict. The tile has a fixed stride of 16,
                // which holds the widest block, 2 * 8 samples. If predict differed, merge can be
                // reported as well.
                t.merge(da.p, 2 * bw, tile, 16, fa, bw, bw, bh);
                r.merge(db.p, 2 * bw, tile, 16, fb, bw, bw, bh);
                ++ctx.cases;
                if (!(da == db)) ctx.fail(kName, at + " merge");
            }
}

#if defined(__x86_64__)
// Equal element by element, with a message naming the routine and the size.
template <class T>
void expect_same(context& ctx, const std::vector<T>& a, const std::vector<T>& b, const std::string& what) {
    // The case is counted before the comparison, so failed cases are in the total. The vectors are
    // compared whole, which covers the gaps after the rows as well as the samples.
    ++ctx.cases;
    if (a != b) ctx.fail(kName, what);
}

// Gives n elements of random bytes. Callers copy the result for the reference before either
// routine runs: an element the form forgets keeps its noise and then almost surely differs from
// the reference, and a write into a gap breaks the equality.
template <class T>
std::vector<T> poisoned(context& ctx, size_t n) {
    std::vector<T> v(n);
    ctx.fill(reinterpret_cast<uint8_t*>(v.data()), n * sizeof(T));
    return v;
}

// A guarded copy of n random values of T in lo..hi: its last one ends a page.
template <class T>
guarded_array<T> random_values(context& ctx, size_t n, int64_t lo, int64_t hi) {
    guarded_array<T> g(n);
    for (size_t i = 0; i < n; ++i)
        g[i] = static_cast<T>(lo + static_cast<int64_t>(ctx.rng() % static_cast<uint64_t>(hi - lo + 1)));
    return g;
}

// Statistics of n chroma samples from random 3x3 neighbourhoods, as the plain
// block statistics form them (so that slopes stay in the range real
// pictures give).
struct stats_row {
    guarded_array<int32_t> vl, xlc;
    guarded_array<uint16_t> sl, sc;
    explicit stats_row(context& ctx, int n)
        : vl(static_cast<size_t>(n)),
          xlc(static_cast<size_t>(n)),
          sl(static_cast<size_t>(n)),
          sc(static_cast<size_t>(n)) {
        for (int i = 0; i < n; ++i) {
            const int kind = static_cast<int>(ctx.rng() % 3);
            int32_t s_l = 0, s_c = 0, s_ll = 0, s_lc = 0;
            for (int k = 0; k < 9; ++k) {
                // Random, a narrow range, or chroma following luma.
                const int32_t l =
                    kind == 1 ? 120 + static_cast<int32_t>(ctx.rng() % 3) : static_cast<int32_t>(ctx.rng() % 256);
                // Kind 2 ties chroma to luma at a slope near three quarters. The largest value is
                // 255 * 3 / 4 + 3 = 194, so no clamp is needed to keep it a byte.
                const int32_t c = kind == 2 ? (l * 3) / 4 + static_cast<int32_t>(ctx.rng() % 4)
                                            : static_cast<int32_t>(ctx.rng() % 256);
                s_l += l, s_c += c, s_ll += l * l, s_lc += l * c;
            }
            // Nine times the sum of squares minus the square of the sum is never negative, and is
            // 0 when the nine luma samples are equal. Eight samples of 120 and one of 121 give 9 *
            // 129841 - 1081 * 1081 = 8. The largest value, with four samples at 255 and five at 0,
            // is 1300500, well inside int32_t.
            vl[static_cast<size_t>(i)] = 9 * s_ll - s_l * s_l;
            xlc[static_cast<size_t>(i)] = s_lc;
            sl[static_cast<size_t>(i)] = static_cast<uint16_t>(s_l);
            sc[static_cast<size_t>(i)] = static_cast<uint16_t>(s_c);
        }
    }
};

// The whole-plane guided routines (in no table) against their plain
// routines: widths 1 to 40 (every remainder of their 4-, 8- and 16-sample
// steps and the edge columns of the box sums) and a wider one, inputs ending
// at a guarded page, outputs poisoned.
void check_plane_routines(context& ctx, uint32_t word) {
    // The SSE4.1 routines are tried only if the word has SSE2 as well. Without SSE2 the function
    // returns before counting a case, since the plain routines would have nothing to be compared
    // with.
    const bool sse2 = word & kpl::cpu::sse2, sse41 = sse2 && (word & kpl::cpu::sse41);
    if (!sse2) return;
    for (int w = 1; w <= 41; ++w) {
        // The 41st turn stands for the wide case, 333 samples, so one loop covers the small widths
        // and a long row that takes many vector steps.
        const int width = w == 41 ? 333 : w;
        const int h = 1 + rnd(ctx, 4);
        const std::string at = " width " + std::to_string(width) + " height " + std::to_string(h);
        const int64_t ss = width + rnd(ctx, 5), ds = width + rnd(ctx, 5);
        const size_t n8 = static_cast<size_t>(ss * (h - 1) + width);
        const auto a8 = random_values<uint8_t>(ctx, n8, 0, 255), b8 = random_values<uint8_t>(ctx, n8, 0, 255);
        // y16 is copied from x16 within the same declaration, after x16 has been filled, so both
        // start from the same noise. The product below reuses the pair: its old contents are the
        // squares, still equal on both sides if the first comparison held.
        auto x16 = poisoned<uint16_t>(ctx, static_cast<size_t>(ds * h)), y16 = x16;
        gp::rvc_guided_square_sse2(a8.get(), ss, x16.data(), ds, width, h);
        gp::rvc_guided_square_c(a8.get(), ss, y16.data(), ds, width, h);
        expect_same(ctx, x16, y16, "rvc_guided_square_sse2" + at);
        gp::rvc_guided_product_sse2(a8.get(), ss, b8.get(), ss, x16.data(), ds, width, h);
        gp::rvc_guided_product_c(a8.get(), ss, b8.get(), ss, y16.data(), ds, width, h);
        expect_same(ctx, x16, y16, "rvc_guided_product_sse2" + at);

        // Box sums of three rows, each ending at a guarded page.
        const size_t wn = static_cast<size_t>(width);
        const auto r0 = random_values<uint8_t>(ctx, wn, 0, 255), r1 = random_values<uint8_t>(ctx, wn, 0, 255),
                   r2 = random_values<uint8_t>(ctx, wn, 0, 255);
        auto s16a = poisoned<uint16_t>(ctx, wn), s16b = s16a;
        gp::rvc_guided_boxsum8_sse2(r0.get(), r1.get(), r2.get(), s16a.data(), width);
        gp::rvc_guided_boxsum8_c(r0.get(), r1.get(), r2.get(), s16b.data(), width);
        expect_same(ctx, s16a, s16b, "rvc_guided_boxsum8_sse2" + at);
        // 65025 is 255 * 255, the largest square or product of two bytes, and 2295 is 9 * 255, the
        // largest sum of nine bytes. Nine values of 65025 add up to 585225, which no longer fits
        // 16 bits, so these box sums go to int32_t.
        const auto q0 = random_values<uint16_t>(ctx, wn, 0, 65025), q1 = random_values<uint16_t>(ctx, wn, 0, 65025),
                   q2 = random_values<uint16_t>(ctx, wn, 0, 65025), sums = random_values<uint16_t>(ctx, wn, 0, 2295);
        auto s32a = poisoned<int32_t>(ctx, wn), s32b = s32a;
        gp::rvc_guided_boxsum16_sse2(q0.get(), q1.get(), q2.get(), s32a.data(), width);
        gp::rvc_guided_boxsum16_c(q0.get(), q1.get(), q2.get(), s32b.data(), width);
        expect_same(ctx, s32a, s32b, "rvc_guided_boxsum16_sse2" + at);
        gp::rvc_guided_spread_sse2(q0.get(), q1.get(), q2.get(), sums.get(), s32a.data(), width);
        gp::rvc_guided_spread_c(q0.get(), q1.get(), q2.get(), sums.get(), s32b.data(), width);
        expect_same(ctx, s32a, s32b, "rvc_guided_spread_sse2" + at);

        // Coefficients of statistics anywhere in their ranges.
        const auto vl = random_values<int32_t>(ctx, wn, 0, 1300500), xlc = random_values<int32_t>(ctx, wn, 0, 585225);
        const auto sl = random_values<uint16_t>(ctx, wn, 0, 2295), sc = random_values<uint16_t>(ctx, wn, 0, 2295);
        auto ka = poisoned<int32_t>(ctx, wn), kb = ka, ia = ka, ib = ka;
        gp::rvc_guided_coeffs_sse2(vl.get(), xlc.get(), sl.get(), sc.get(), ka.data(), ia.data(), width);
        gp::rvc_guided_coeffs_c(vl.get(), xlc.get(), sl.get(), sc.get(), kb.data(), ib.data(), width);
        expect_same(ctx, ka, kb, "rvc_guided_coeffs_sse2 slopes" + at);
        expect_same(ctx, ia, ib, "rvc_guided_coeffs_sse2 intercepts" + at);

        // 32-bit planes: 2x bilinear and replication.
        const int64_t cs = width + rnd(ctx, 5), os = 2 * width + rnd(ctx, 5);
        // Magnitudes up to 2^26 leave headroom: sums of these values with a total weight of up to
        // 31 stay inside int32_t, so the comparison does not hinge on overflow.
        const auto c32 = random_values<int32_t>(ctx, static_cast<size_t>(cs * (h - 1) + width), -(1 << 26), 1 << 26);
        auto u32a = poisoned<int32_t>(ctx, static_cast<size_t>(os * 2 * h)), u32b = u32a;
        gp::rvc_upsample2x_bilinear32_sse2(u32a.data(), os, c32.get(), cs, width, h);
        gp::rvc_upsample2x_bilinear32_c(u32b.data(), os, c32.get(), cs, width, h);
        expect_same(ctx, u32a, u32b, "rvc_upsample2x_bilinear32_sse2" + at);
        gp::rvc_replicate2x_32_sse2(u32a.data(), os, c32.get(), cs, width, h);
        gp::rvc_replicate2x_32_c(u32b.data(), os, c32.get(), cs, width, h);
        expect_same(ctx, u32a, u32b, "rvc_replicate2x_32_sse2" + at);

        // What follows in the loop body needs SSE4.1, so a word without it goes on to the next
        // width here, with the SSE2 routines already checked for this one.
        if (!sse41) continue;
        // Applying coefficient planes of the sizes real pictures give.
        const auto slope = random_values<int32_t>(ctx, static_cast<size_t>(cs * (h - 1) + width), -30000, 30000);
        const auto icpt = random_values<int32_t>(ctx, static_cast<size_t>(cs * (h - 1) + width), -(1 << 22), 1 << 22);
        auto o8a = poisoned<uint8_t>(ctx, static_cast<size_t>(ds * h)), o8b = o8a;
        gp::rvc_guided_apply_sse41(a8.get(), ss, slope.get(), icpt.get(), cs, o8a.data(), ds, width, h);
        gp::rvc_guided_apply_c(a8.get(), ss, slope.get(), icpt.get(), cs, o8b.data(), ds, width, h);
        expect_same(ctx, o8a, o8b, "rvc_guided_apply_sse41" + at);
        // The fused prediction of two output rows.
        const stats_row st(ctx, width);
        const int64_t ls = 2 * width + rnd(ctx, 5);
        // Two luma rows of 2 * width samples, the second without a gap: width 3 and ls 8 take 8 +
        // 6 = 14 bytes. The output is sized the same way with its own stride os, since one row of
        // statistics predicts two rows of output.
        const auto y8 = random_values<uint8_t>(ctx, static_cast<size_t>(ls + 2 * width), 0, 255);
        auto p8a = poisoned<uint8_t>(ctx, static_cast<size_t>(os + 2 * width)), p8b = p8a;
        gp::rvc_guided_predict_sse41(st.vl.get(), st.xlc.get(), st.sl.get(), st.sc.get(), y8.get(), ls, p8a.data(), os,
                                     width);
        gp::rvc_guided_predict_c(st.vl.get(), st.xlc.get(), st.sl.get(), st.sc.get(), y8.get(), ls, p8b.data(), os,
                                 width);
        expect_same(ctx, p8a, p8b, "rvc_guided_predict_sse41" + at);
    }
}
#endif

std::vector<uint32_t> needs() {
    std::vector<uint32_t> out;
    for (const auto& f : cg::forms()) out.push_back(f.needs);
    return out;
}

// Checks the selection first, by address, so active() must already reflect this word. Then each
// form whose needed bits are all in the word is run, the reference included if it qualifies.
void check(context& ctx, uint32_t word) {
    if (&cg::active() != &kpl::kernels::choose_form(cg::forms(), word))
        ctx.fail(kName, std::string("chose ") + cg::active().name);
    for (const auto& f : cg::forms())
        if ((f.needs & word) == f.needs)
            // The SSE4.2 prediction rounds its coefficients its own way.
            check_table(ctx, f.name, *f.fn,
                        std::string(f.name) == "sse42" ? cg::even_rounding_reference() : *cg::forms()[0].fn);
#if defined(__x86_64__)
    // Runs once for each word and outside the loop over forms, because these routines belong to no
    // form and test the word's bits themselves.
    check_plane_routines(ctx, word);
#endif
}

// A 1920x1080 picture's luma and one 960x540 chroma plane with their
// bordered down-sampled planes, walked in whole 8x8 blocks.
struct job {
    const cg::table* t;
    int which;
    std::vector<uint8_t> luma, d, c, out;
    std::vector<uint16_t> sl, sc;
    std::vector<int32_t> vl, ec, xlc;
    std::vector<uint8_t> flags, tile;
};

// The height is 536 and not 540 because 536 is 67 * 8, while 540 would leave half a block at the
// bottom. kDs adds a border sample on each side, giving a stride of 962.
constexpr int kW = 960, kH = 536, kDs = kW + 2;

void run(void* arg) {
    auto& j = *static_cast<job*>(arg);
    const cg::table& t = *j.t;
    // Down-sampling takes the whole plane in one call, so it returns before the block walk;
    // otherwise the default case would run merge on each block.
    if (j.which == 0) {
        t.downsample(j.d.data() + kDs + 1, kDs, j.luma.data(), 2 * kW, kW, kH);
        return;
    }
    for (int by = 0; by < kH; by += 8)
        for (int bx = 0; bx < kW; bx += 8) {
            const uint8_t* L = j.d.data() + (by + 1) * kDs + bx + 1;
            const uint8_t* C = j.c.data() + (by + 1) * kDs + bx + 1;
            // Block positions are in chroma samples and double in the output, whose stride is 2 *
            // kW. For by 8 and bx 16 the output offset is 16 * 1920 + 32 = 30752, while the
            // bordered planes use 9 * 962 + 17 = 8675.
            uint8_t* o = j.out.data() + 2 * by * 2 * kW + 2 * bx;
            switch (j.which) {
                case 1: (void)t.activity(C, kDs, 8, 8); break;
                case 2: t.replicate(o, 2 * kW, C, kDs, 8, 8); break;
                case 3: t.statistics8(L, kDs, C, kDs, j.sl.data(), j.vl.data(), j.sc.data(), j.ec.data(), j.xlc.data(), 8, 8); break;
                case 4:
                    (void)t.predict(j.vl.data(), j.ec.data(), j.xlc.data(), j.sl.data(), j.sc.data(), 8, 8, 8,
                                    j.luma.data() + 2 * by * 2 * kW + 2 * bx, 2 * kW, o, 2 * kW, j.flags.data());
                    break;
                default: t.merge(o, 2 * kW, j.tile.data(), 16, j.flags.data(), 8, 8, 8); break;
            }
        }
}

void bench(context& ctx) {
    // The values follow the order in which job declares its members, so a member moved or added
    // there has to be matched here. The vectors start at zero, and the border of d stays so, as
    // downsample is given only the inner area.
    job j{nullptr, 0, std::vector<uint8_t>(4 * kW * kH), std::vector<uint8_t>(kDs * (kH + 2)),
          std::vector<uint8_t>(kDs * (kH + 2)), std::vector<uint8_t>(4 * kW * kH), std::vector<uint16_t>(64),
          std::vector<uint16_t>(64), std::vector<int32_t>(64), std::vector<int32_t>(64), std::vector<int32_t>(64),
          std::vector<uint8_t>(64), std::vector<uint8_t>(256)};
    for (auto* v : {&j.luma, &j.c, &j.tile}) ctx.fill(v->data(), v->size());
    // Smooth chroma against the luma, so that predictions mostly stand.
    for (int y = 0; y < kH + 2; ++y)
        for (int x = 0; x < kDs; ++x) j.c[static_cast<size_t>(y * kDs + x)] = static_cast<uint8_t>(60 + (x + y) % 120);
    // The order matters: statistics need the down-sampled luma, predict needs the statistics, and
    // merge needs the flags from predict. Running these steps once with the first form gives the
    // timed steps defined data to work on.
    cg::forms()[0].fn->downsample(j.d.data() + kDs + 1, kDs, j.luma.data(), 2 * kW, kW, kH);
    j.t = cg::forms()[0].fn;
    j.which = 3;
    run(&j);
    j.which = 4;
    run(&j);
    const char* what[] = {"downsample 960x536", "activity 8x8 blocks", "replicate 8x8 blocks", "statistics8 blocks",
                          "predict 8x8 blocks", "merge 8x8 blocks"};
    for (const auto& f : cg::forms()) {
        if ((f.needs & kpl::cpu_features()) != f.needs) continue;
        j.t = f.fn;
        // run reads j.which, so the loop counts in the job itself. The names in what must keep the
        // order of the cases in run, with merge, index 5, reached through the default.
        for (j.which = 0; j.which < 6; ++j.which)
            std::printf("vpp_chroma_guided %-5s %-22s %8.3f ms\n", f.name, what[j.which], 1e3 * time_per_call(run, &j));
    }
}

}  // namespace

family vpp_chroma_guided_family() { return {"vpp_chroma_guided", needs, cg::reselect, check, bench}; }

}  // namespace checkdsp
