// The temporal denoise kernel family in the checker: every slot of every
// form the CPU word allows against the reference, on random bytes, on
// nearly equal planes (so that the median's gates open), on extremes, at
// widths around every step and remainder of the vector forms, with whole
// destination buffers compared (stray writes show); and the known rows: a
// box of v gives v - 1, the median gate at thresholds 0, 1 and 2, the
// five-frame mean of 100 and four 110s gives 107.
#include "common/platform/util/h/cpu_features.h"
#include "tests/checkdsp/checkdsp.h"
#include "vpp/temporal_denoise_kernels.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace checkdsp {
namespace {

namespace td = ns_vpp::kernels::temporal_denoise;
constexpr const char* kName = "vpp_temporal_denoise";
// Wide enough for the neighbourhoods the filters read at a plane's edges, and it doubles as a
// guard band: the tests compare the whole of mem, so a write past the w x h area shows up as a
// difference.
constexpr int kMargin = 24;

// A plane of w x h with kMargin readable samples around it.
struct plane {
    // Row pitch in bytes: the width, both margins and 5 more, so a 16 wide plane has stride 69.
    // Planes of equal width share a stride, which lets the tests pass one stride for several
    // planes.
    int64_t stride;
    std::vector<uint8_t> mem;
    plane(int w, int h) : stride(w + 2 * kMargin + 5), mem(static_cast<size_t>(stride * (h + 2 * kMargin))) {}
    // Top left sample of the w x h area, not of the allocation. Rows and columns from -kMargin on
    // may be addressed relative to it.
    uint8_t* at() { return mem.data() + kMargin * stride + kMargin; }
};

// The sample distributions fill can draw. near gives small differences between planes, extreme
// only 0 and 255, small the values 0 to 9.
enum class kind { random, near, extreme, small };

// Fills the whole allocation, margins included, so that neighbourhoods crossing the plane's edge
// see the same kind of data as the inside. When like is given with kind::near it must have the
// same dimensions as p, because the two buffers are walked by one index.
void fill(context& ctx, plane& p, kind k, const plane* like = nullptr) {
    ctx.fill(p.mem.data(), p.mem.size());
    for (size_t i = 0; i < p.mem.size(); ++i) {
        uint8_t& v = p.mem[i];
        switch (k) {
            case kind::random: break;
            case kind::near:
                // With like, the sample moves by -2 to +2, and the cast wraps modulo 256: 254 + 2
                // is 0. Without it the values are 100 to 107, far enough from both ends that a
                // second plane derived from this one cannot wrap.
                v = like ? static_cast<uint8_t>(like->mem[i] + (v % 5) - 2) : static_cast<uint8_t>(100 + v % 8);
                break;
            case kind::extreme: v = (v & 1) ? 255 : 0; break;
            case kind::small: v = v % 10; break;
        }
    }
}

// Carries the form under test (t), the reference table (r) and the form's name for messages
// through the check functions. It holds references only, so the context and both tables must
// outlive it.
struct checker {
    context& ctx;
    const td::table& t;
    const td::table& r;
    std::string form;
    // Counts the case whether it passes or not, and goes on after a failure, so one bad slot does
    // not hide the results of the later ones.
    void expect(bool same, const std::string& what) {
        ++ctx.cases;
        if (!same) ctx.fail(kName, form + " " + what);
    }
};

// Builds the label of a failure. The meaning of k is the caller's: an index into kinds in
// check_rows, the loop's own fill choice in check_box5, and rep % 4 in check_block_stats.
std::string at(const char* slot, int w, int h, int k) {
    return std::string(slot) + " " + std::to_string(w) + "x" + std::to_string(h) + " kind " + std::to_string(k);
}

// Runs the per-row slots of both tables on the same inputs and compares the destinations whole.
// Widths 1 to 72 run without a gap, so a vector loop meets its full steps as well as each possible
// tail for steps up to 64.
void check_rows(checker& c) {
    const kind kinds[] = {kind::random, kind::near, kind::extreme, kind::small};
    for (int w = 1; w <= 72; ++w)
        for (int h : {1, 3, 5}) {
            for (int ki = 0; ki < 4; ++ki) {
                const kind k = kinds[ki];
                plane a(w, h), b(w, h), m0(w, h), m1(w, h), motion(w, h), da(w, h), db(w, h);
                fill(c.ctx, a, k), fill(c.ctx, b, k == kind::near ? kind::near : k, &a);
                fill(c.ctx, m0, k), fill(c.ctx, m1, k), fill(c.ctx, motion, kind::random);
                // Crowds half of the motion bytes around two values: low bits 00 give 19 or 20,
                // low bits 01 give 199 or 200, picked by the top bit, and the rest stay random. So
                // 132 becomes 20 and 129 becomes 200.
                for (auto& v : motion.mem)
                    v = static_cast<uint8_t>((v & 3) == 0 ? 19 + (v >> 7) : (v & 3) == 1 ? 199 + (v >> 7) : v);
                fill(c.ctx, da, kind::random);
                // Both destinations start with the same random bytes, so samples that neither
                // table writes compare equal. They are not refilled between slots: a stray write
                // into the margin stays and makes later slots fail too, so the first failure
                // reported is the one to look at.
                db.mem = da.mem;
                // Valid for all the planes of this iteration, since they have the same width.
                const int64_t s = a.stride;
                c.t.box3(da.at(), s, a.at(), s, w, h);
                c.r.box3(db.at(), s, a.at(), s, w, h);
                c.expect(da.mem == db.mem, at("box3", w, h, ki));
                c.t.mean4(da.at(), s, a.at(), b.at(), m0.at(), m1.at(), s, w, h);
                c.r.mean4(db.at(), s, a.at(), b.at(), m0.at(), m1.at(), s, w, h);
                c.expect(da.mem == db.mem, at("mean4", w, h, ki));
                // A threshold from 0 to 47, shared by median2 and weighted. It goes into the
                // median2 message because w, h and the kind alone would not identify the case.
                const int32_t T = static_cast<int32_t>(c.ctx.next32() % 48);
                c.t.median2(da.at(), s, a.at(), b.at(), s, w, h, T);
                c.r.median2(db.at(), s, a.at(), b.at(), s, w, h, T);
                c.expect(da.mem == db.mem, at("median2", w, h, ki) + " T " + std::to_string(T));
                c.t.weighted(da.at(), s, m0.at(), m1.at(), a.at(), b.at(), motion.at(), s, w, h, T);
                c.r.weighted(db.at(), s, m0.at(), m1.at(), a.at(), b.at(), motion.at(), s, w, h, T);
                c.expect(da.mem == db.mem, at("weighted", w, h, ki));
                c.t.chroma_pick(da.at(), s, m0.at(), m1.at(), a.at(), b.at(), motion.at(), s, w, h);
                c.r.chroma_pick(db.at(), s, m0.at(), m1.at(), a.at(), b.at(), motion.at(), s, w, h);
                c.expect(da.mem == db.mem, at("chroma_pick", w, h, ki));
                c.t.or4(da.at(), a.at(), b.at(), m0.at(), m1.at(), s, w, h);
                c.r.or4(db.at(), a.at(), b.at(), m0.at(), m1.at(), s, w, h);
                c.expect(da.mem == db.mem, at("or4", w, h, ki));
                // Masks against maps of every reduction.
                plane map(w, h);
                fill(c.ctx, map, k == kind::extreme ? kind::extreme : kind::small);
                // Every seventh byte is raised to 27 to 30, so that the low values of the small
                // maps are mixed with larger ones. As 7 and 4 share no factor, all four values
                // occur: index 0 gives 27, 7 gives 30, 14 gives 29 and 21 gives 28.
                for (size_t i = 0; i < map.mem.size(); i += 7) map.mem[i] = static_cast<uint8_t>(27 + i % 4);
                c.t.mask_half(da.at(), s, a.at(), s, map.at(), map.stride, w, h);
                c.r.mask_half(db.at(), s, a.at(), s, map.at(), map.stride, w, h);
                c.expect(da.mem == db.mem, at("mask_half", w, h, ki));
                c.t.mask_4(da.at(), s, a.at(), b.at(), s, map.at(), map.stride, w, h);
                c.r.mask_4(db.at(), s, a.at(), b.at(), s, map.at(), map.stride, w, h);
                c.expect(da.mem == db.mem, at("mask_4", w, h, ki));
                c.t.mask_16(da.at(), s, a.at(), b.at(), s, map.at(), map.stride, w, h);
                c.r.mask_16(db.at(), s, a.at(), b.at(), s, map.at(), map.stride, w, h);
                c.expect(da.mem == db.mem, at("mask_16", w, h, ki));
                // Isolated points, in place.
                plane counts(w, h);
                fill(c.ctx, counts, kind::small);
                // drop_lone changes its plane in place, so the input is saved, and put back before
                // the reference runs. Without that the reference would work on samples the tested
                // form had already changed.
                std::vector<uint8_t> keep = a.mem;
                c.t.drop_lone(a.at(), counts.at(), s, w, h);
                std::vector<uint8_t> got = a.mem;
                a.mem = keep;
                c.r.drop_lone(a.at(), counts.at(), s, w, h);
                c.expect(got == a.mem, at("drop_lone", w, h, ki));
                uint8_t x1, n1, x2, n2;
                // Reads a as the reference's drop_lone left it. That is fine here, since both
                // tables get the same plane and a is built anew for the next kind.
                c.t.max_min(&x1, &n1, a.at(), s, w, h);
                c.r.max_min(&x2, &n2, a.at(), s, w, h);
                c.expect(x1 == x2 && n1 == n2, at("max_min", w, h, ki));
            }
        }
    // The owner's shapes: 256 x 144 and 128 x 72 planes, 64 x 16 blocks,
    // an empty area.
    for (int w : {64, 96, 128, 256}) {
        plane a(w, 16);
        fill(c.ctx, a, kind::random);
        uint8_t x1, n1, x2, n2;
        // With h = 0 no sample is read, yet both outputs are compared, so a form has to store the
        // same pair for an empty area as the reference does.
        for (int h : {0, 1, 16}) {
            c.t.max_min(&x1, &n1, a.at(), a.stride, w, h);
            c.r.max_min(&x2, &n2, a.at(), a.stride, w, h);
            c.expect(x1 == x2 && n1 == n2, at("max_min", w, h, 0));
        }
    }
}

// Compares box5 on widths that are multiples of 16, from a single step up to 272, which is 256 and
// one step more. Source and destination share one stride argument, so the planes must have equal
// widths.
void check_box5(checker& c) {
    for (int w : {16, 32, 48, 64, 256, 272})
        for (int h : {1, 2, 7, 16, 33}) {
            for (int k = 0; k < 3; ++k) {
                plane src(w, h), a(w, h), b(w, h);
                fill(c.ctx, src, k == 0 ? kind::random : kind::extreme);
                // Covers the margins too: the result is expected to be 254 right up to the plane's
                // edge, which needs 255s in the part of the window that lies outside.
                if (k == 2) std::memset(src.mem.data(), 255, src.mem.size());
                fill(c.ctx, a, kind::random);
                b.mem = a.mem;
                // Scratch space for the kernel, one array per table. It is not compared, so a form
                // may leave anything in it.
                std::vector<uint16_t> cs1(static_cast<size_t>(src.stride + 64)), cs2(cs1.size());
                c.t.box5(src.at(), a.at(), cs1.data(), w, h, src.stride);
                c.r.box5(src.at(), b.at(), cs2.data(), w, h, src.stride);
                c.expect(a.mem == b.mem, at("box5", w, h, k));
                if (k == 2) {
                    bool all254 = true;
                    for (int y = 0; y < h; ++y)
                        for (int x = 0; x < w; ++x) all254 = all254 && a.at()[y * a.stride + x] == 254;
                    c.expect(all254, at("box5 of 255s gives 254", w, h, k));
                }
            }
        }
    // Constant planes at lower levels: 1, 100 and 200 must give 0, 99 and 199. One inner sample,
    // row 1 and column 5, stands for the plane.
    plane src(32, 4), out(32, 4);
    std::vector<uint16_t> cs(static_cast<size_t>(src.stride + 64));
    for (int v : {1, 100, 200}) {
        std::memset(src.mem.data(), v, src.mem.size());
        c.t.box5(src.at(), out.at(), cs.data(), 32, 4, src.stride);
        c.expect(out.at()[src.stride + 5] == v - 1, "box5 of " + std::to_string(v));
    }
}

// Compares the block slots: diff16 and diff8 return a sum and a square sum and write a block of
// differences, while the two SAD slots only return a number.
void check_blocks(checker& c) {
    for (int rep = 0; rep < 200; ++rep) {
        plane a(16, 16), b(16, 16), d1(16, 16), d2(16, 16);
        const kind k = rep % 3 == 0 ? kind::extreme : kind::random;
        fill(c.ctx, a, k), fill(c.ctx, b, k);
        fill(c.ctx, d1, kind::random);
        // Equal starting bytes let the whole difference planes be compared. diff8 then writes over
        // what diff16 left, which is equal in both as long as diff16 agreed.
        d2.mem = d1.mem;
        int32_t s1, q1, s2, q2;
        c.t.diff16(&s1, &q1, d1.at(), a.at(), b.at(), a.stride);
        c.r.diff16(&s2, &q2, d2.at(), a.at(), b.at(), a.stride);
        c.expect(s1 == s2 && q1 == q2 && d1.mem == d2.mem, "diff16");
        c.t.diff8(&s1, &q1, d1.at(), a.at(), b.at(), a.stride);
        c.r.diff8(&s2, &q2, d2.at(), a.at(), b.at(), a.stride);
        c.expect(s1 == s2 && q1 == q2 && d1.mem == d2.mem, "diff8");
        c.expect(c.t.sad16(a.at(), a.stride, b.at(), b.stride) == c.r.sad16(a.at(), a.stride, b.at(), b.stride),
                 "sad16");
        c.expect(c.t.sad8(a.at(), a.stride, b.at(), b.stride) == c.r.sad8(a.at(), a.stride, b.at(), b.stride), "sad8");
    }
    // 255 against 0: a sum of 65280 and a square sum of 16646400.
    plane a(16, 16), b(16, 16), d(16, 16);
    // The largest difference on every sample tests the width of the accumulators: 256 x 255 is
    // 65280 and 256 x 65025 is 16646400, too much for 16 bits in the second case.
    std::memset(a.mem.data(), 255, a.mem.size());
    std::memset(b.mem.data(), 0, b.mem.size());
    int32_t s, q;
    c.t.diff16(&s, &q, d.at(), a.at(), b.at(), a.stride);
    c.expect(s == 65280 && q == 16646400 && d.at()[17 * 0 + 5] == 255, "diff16 of 255 against 0");
    // 4080 is 16 x 255, so both SAD slots are expected to total 16 sample differences here.
    c.expect(
        c.t.sad16(a.at(), a.stride, b.at(), b.stride) == 4080 && c.t.sad8(a.at(), a.stride, b.at(), b.stride) == 4080,
        "sad of 255 against 0");
}

// The block statistics of three planes: random and extreme blocks at odd
// strides and offsets, both byte blocks compared whole (stray writes show);
// r = 0, s = 255, t = 0 gives {0, 255 n, 0, 0, 65025 n, 0} and 255s beside
// 0s in the byte blocks.
void check_block_stats(checker& c) {
    for (int rep = 0; rep < 300; ++rep)
        for (int n : {4, 2}) {
            const kind k = rep % 4 == 0 ? kind::extreme : rep % 4 == 1 ? kind::near : kind::random;
            // Widths 1 to 20 make the stride change from one repetition to the next and take both
            // odd and even values.
            const int w = 1 + static_cast<int>(c.ctx.next32() % 20);
            plane r(w + n, n), s(w + n, n), t(w + n, n), o1(w + n, n), o2(w + n, n);
            fill(c.ctx, r, k), fill(c.ctx, s, k, &r), fill(c.ctx, t, k, &r), fill(c.ctx, o1, kind::random);
            o2.mem = o1.mem;
            // The column of the block, at most w - 1. As the planes are w + n wide, the n columns
            // from x on stay inside the plane.
            const int x = static_cast<int>(c.ctx.next32() % w);
            // Puts the second byte block in the same rows, clear of the first. With w = 20 and n =
            // 4 the stride is 77 and half is 38, while the first block ends at column 22 at the
            // latest.
            const int64_t half = o1.stride / 2;  // the two byte blocks share one stride
            int32_t st1[6], st2[6];
            const auto f = n == 4 ? c.t.stats4 : c.t.stats2;
            const auto g = n == 4 ? c.r.stats4 : c.r.stats2;
            f(st1, o1.at() + x, o1.at() + half, o1.stride, r.at() + x, s.at() + x, t.at() + x, r.stride);
            g(st2, o2.at() + x, o2.at() + half, o2.stride, r.at() + x, s.at() + x, t.at() + x, r.stride);
            // The label's two numbers are the block's column x and its size n here, not a plane's
            // width and height.
            c.expect(std::equal(st1, st1 + 6, st2) && o1.mem == o2.mem,
                     at(n == 4 ? "stats4" : "stats2", x, n, rep % 4));
        }
    // r, t and o are left at the zeros their vectors start with, and only s is set. The second
    // byte block begins 4 columns after the first.
    for (int n : {4, 2}) {
        plane r(8, n), s(8, n), t(8, n), o(8, n);
        std::memset(s.mem.data(), 255, s.mem.size());
        int32_t st[6];
        (n == 4 ? c.t.stats4 : c.t.stats2)(st, o.at(), o.at() + 4, o.stride, r.at(), s.at(), t.at(), r.stride);
        const int32_t a = n * n;
        // For n = 4 the sums are 4080 and 1040400, for n = 2 they are 1020 and 260100. The last
        // row of each block is probed to show that all rows were written. For n = 2 the sample at
        // index n lies between the blocks and must stay 0.
        c.expect(st[0] == 0 && st[1] == 255 * a && st[2] == 0 && st[3] == 0 && st[4] == 65025 * a && st[5] == 0 &&
                     o.at()[(n - 1) * o.stride + n - 1] == 255 && o.at()[(n - 1) * o.stride + 4] == 0 && o.at()[n] == 0,
                 "stats of 255 against 0, n " + std::to_string(n));
    }
}

// The gate of the two-frame median: thresholds 0 and 1 keep cur; with 2
// and prev equal to cur, 100 with median 101 becomes 101, with 102 stays.
void check_median_gate(checker& c) {
    for (int med : {101, 102})
        for (int T : {0, 1, 2}) {
            plane prev(32, 3), cur(32, 3), out(32, 3);
            std::memset(cur.mem.data(), med, cur.mem.size());
            cur.at()[cur.stride + 7] = 100;  // one sample below its neighbours
            // Copied after the sample was lowered, so prev has the 100 in the same place and the
            // two frames do not differ anywhere. The result then depends on the distance from the
            // sample to its median alone.
            prev.mem = cur.mem;
            c.t.median2(out.at(), out.stride, prev.at(), cur.at(), cur.stride, 32, 3, T);
            // The median is med, since the neighbours outnumber the one low sample. A distance of
            // 1 passes under T = 2 but not under T = 1, and a distance of 2 does not pass under T
            // = 2.
            const int want = (T == 2 && med == 101) ? 101 : 100;
            c.expect(out.at()[out.stride + 7] == want,
                     "median gate T " + std::to_string(T) + " median " + std::to_string(med));
        }
}

// The five-frame mean: 100 now and 110 in the four older frames, all
// frames alike in the comparison set: (4681 x (1500 + 7)) >> 16 = 107; with
// every older frame too different, the current samples come back.
void check_mean5(checker& c) {
    const int w = 32, h = 4;
    plane avg[5] = {plane(w, h), plane(w, h), plane(w, h), plane(w, h), plane(w, h)};
    plane cmp[5] = {plane(w, h), plane(w, h), plane(w, h), plane(w, h), plane(w, h)};
    for (int k = 0; k < 5; ++k) {
        std::memset(avg[k].mem.data(), k ? 110 : 100, avg[k].mem.size());
        std::memset(cmp[k].mem.data(), 50, cmp[k].mem.size());
    }
    std::vector<uint8_t> thr(16, 5);
    for (int far = 0; far < 2; ++far) {
        // One luma sample, 10 away from the current frame's 50 and so above the threshold of 5,
        // shuts all four older frames out of the 2 x 2 block at the origin. What is left is the
        // current 100.
        if (far)
            for (int k = 1; k < 5; ++k) cmp[k].at()[0] = 60;
        td::frame_set ya, ua, va, yc, uc, vc;
        // Built again for each pass because mean5 moves the pointers in the sets. The chroma sets
        // reuse the luma sized planes, of which the kernel needs a quarter.
        for (int k = 0; k < 5; ++k) ya[k] = ua[k] = va[k] = avg[k].at(), yc[k] = uc[k] = vc[k] = cmp[k].at();
        plane y(w, h), u(w, h), v(w, h);
        c.t.mean5(ya, ua, va, yc, uc, vc, avg[0].stride, avg[0].stride, thr.data(), thr.data(), thr.data(), 4, y.at(),
                  u.at(), v.at(), y.stride, u.stride, v.stride, w, h, td::kMean5Reciprocals);
        // The samples at (0, 0) and (1, 1) and the chroma sample belong to the block at the origin
        // and follow its gate. Column 4 lies in another block and keeps 107 in both passes.
        c.expect(y.at()[0] == (far ? 100 : 107) && y.at()[y.stride + 1] == (far ? 100 : 107) &&
                     u.at()[0] == (far ? 100 : 107) && y.at()[4] == 107,
                 far ? "mean5 with far frames" : "mean5 of 100 and 110s");
        // Luma pointers end h = 4 rows further down and chroma pointers h / 2 = 2 rows, so the
        // caller's sets point just past the area that was processed.
        c.expect(ya[0] == avg[0].at() + 4 * avg[0].stride && ua[3] == avg[3].at() + 2 * avg[0].stride,
                 "mean5 advances its sets");
    }
}

// The five-frame mean's gates on a 32 x 32 stripe, averaging samples 100
// now and 110, 120, 130, 140 in frames 1 .. 4, comparison samples all 50
// but for a few: a frame whose difference equals the threshold joins, one
// above stays out for all four luma samples and the chroma of its 2 x 2
// block; a U difference keeps a frame out of the block's luma too; the
// threshold rows advance after luma row 15. Every other block takes all
// frames: (4681 x (1600 + 7)) >> 16. Also the block SADs of blocks one
// apart: 16 from both.
void check_mean5_gates(checker& c) {
    const int w = 32, h = 32;
    // The expected mean for a weight total W and a weighted sum S, with half of W added for
    // rounding before the reciprocal is applied. For W = 14 and S = 1600 this is (4681 x 1607) >>
    // 16 = 114.
    auto out_of = [](int W, int S) { return (td::kMean5Reciprocals[W] * (S + (W >> 1))) >> 16; };
    plane ya[5] = {plane(w, h), plane(w, h), plane(w, h), plane(w, h), plane(w, h)};
    plane yc[5] = {plane(w, h), plane(w, h), plane(w, h), plane(w, h), plane(w, h)};
    plane ca[5] = {plane(w / 2, h / 2), plane(w / 2, h / 2), plane(w / 2, h / 2), plane(w / 2, h / 2),
                   plane(w / 2, h / 2)};
    plane uc[5] = {plane(w / 2, h / 2), plane(w / 2, h / 2), plane(w / 2, h / 2), plane(w / 2, h / 2),
                   plane(w / 2, h / 2)};
    plane vc[5] = {plane(w / 2, h / 2), plane(w / 2, h / 2), plane(w / 2, h / 2), plane(w / 2, h / 2),
                   plane(w / 2, h / 2)};
    // Each frame has its own level, so a result tells which frames joined. The sums below weight
    // frames 0 to 4 by 4, 4, 3, 2 and 1: 400 + 440 + 360 + 260 + 140 = 1600 with a total of 14.
    for (int k = 0; k < 5; ++k) {
        std::memset(ya[k].mem.data(), 100 + 10 * k, ya[k].mem.size());
        std::memset(ca[k].mem.data(), 100 + 10 * k, ca[k].mem.size());
        std::memset(yc[k].mem.data(), 50, yc[k].mem.size());
        std::memset(uc[k].mem.data(), 50, uc[k].mem.size());
        std::memset(vc[k].mem.data(), 50, vc[k].mem.size());
    }
    const int64_t ls = yc[0].stride, cs = uc[0].stride;
    // Block (0, 0): frame 2 at the threshold (in), frame 3 one above (out).
    yc[2].at()[1] = 55;
    // Row 1, column 0 is a different sample of the block from the one changed in frame 2, so the
    // gate has to look at the whole block. The difference is 6 against a threshold of 5.
    yc[3].at()[ls] = 56;
    // Block (0, 2): frame 1 out through its U sample.
    uc[1].at()[2] = 56;
    // Block (10, 4), rows 20 and 21: frame 4 one above a threshold of 0.
    yc[4].at()[20 * ls + 9] = 51;
    // Each cell covers 16 x 16 luma samples. The second row's 0 still admits frames that are
    // identical to the current one, which is why the untouched blocks there average all five.
    const uint8_t thr[4] = {5, 5, 0, 0};  // two cells a row, two rows
    td::frame_set sy, su, sv, cy, cu, cv;
    for (int k = 0; k < 5; ++k) {
        // U and V can share their averaging planes, as these are only read, but they need separate
        // sets because the kernel advances each one.
        sy[k] = ya[k].at(), su[k] = sv[k] = ca[k].at();
        cy[k] = yc[k].at(), cu[k] = uc[k].at(), cv[k] = vc[k].at();
    }
    plane oy(w, h), ou(w / 2, h / 2), ov(w / 2, h / 2);
    c.t.mean5(sy, su, sv, cy, cu, cv, ls, cs, thr, thr, thr, 2, oy.at(), ou.at(), ov.at(), oy.stride, ou.stride,
              ov.stride, w, h, td::kMean5Reciprocals);
    const int all = out_of(14, 1600);
    // The first argument of out_of is 14 less the weight of the frame that stays out: frame 3
    // leaves 12, frame 1 leaves 10 and frame 4 leaves 13. The sum loses that frame's term in the
    // same way.
    const struct {
        const char* what;
        int bi, bj;  // the 2 x 2 block
        int want;
    } rows[] = {{"frame at the threshold in, one above out", 0, 0, out_of(12, 400 + 440 + 360 + 140)},
                {"frame out through U", 0, 2, out_of(10, 400 + 360 + 260 + 140)},
                {"second threshold row", 10, 4, out_of(13, 400 + 440 + 360 + 260)},
                {"all frames", 3, 5, all},
                {"all frames, second threshold row", 12, 1, all}};
    for (const auto& r : rows) {
        // Block (bi, bj) is one sample in each chroma plane and the luma samples from (2 bi, 2 bj)
        // to (2 bi + 1, 2 bj + 1). All six must hold the same mean, since the gate is decided once
        // for the block.
        bool ok = ou.at()[r.bi * ou.stride + r.bj] == r.want && ov.at()[r.bi * ov.stride + r.bj] == r.want;
        for (int y = 2 * r.bi; y < 2 * r.bi + 2; ++y)
            for (int x = 2 * r.bj; x < 2 * r.bj + 2; ++x) ok = ok && oy.at()[y * oy.stride + x] == r.want;
        c.expect(ok, std::string("mean5 gates: ") + r.what);
    }
    plane a(16, 16), b(16, 16);
    std::memset(a.mem.data(), 7, a.mem.size());
    std::memset(b.mem.data(), 8, b.mem.size());
    c.expect(c.t.sad16(a.at(), a.stride, b.at(), b.stride) == 16 && c.t.sad8(a.at(), a.stride, b.at(), b.stride) == 16,
             "sad of blocks one apart");
}

// The five-frame mean against the reference on random planes: comparison
// frames near the current one (so that some gates open and some close),
// random thresholds per 16 x 16 cell, widths around the 16-column step and
// odd heights; whole destination planes compared and the frame sets'
// advance checked.
void check_mean5_random(checker& c) {
    for (int w : {16, 32, 48, 80, 18, 31})
        for (int h : {2, 3, 6, 9, 17}) {
            plane avg[5] = {plane(w, h), plane(w, h), plane(w, h), plane(w, h), plane(w, h)};
            plane cmp[5] = {plane(w, h), plane(w, h), plane(w, h), plane(w, h), plane(w, h)};
            for (int k = 0; k < 5; ++k) {
                fill(c.ctx, avg[k], k % 2 ? kind::random : kind::extreme);
                // Frame 0 gets 100 to 107 and the older frames lie within 2 of it, so comparison
                // differences run from 0 to 2.
                fill(c.ctx, cmp[k], kind::near, k ? &cmp[0] : nullptr);
            }
            // Cells per threshold row, rounded up, and one spare: 3 for w = 18. The rows are
            // counted the same way, and the vector holds three such tables, one each for Y, U and
            // V.
            const int64_t ts = (w + 15) / 16 + 1;
            std::vector<uint8_t> thr(static_cast<size_t>(ts * ((h + 15) / 16 + 1)) * 3);
            c.ctx.fill(thr.data(), thr.size());
            // Thresholds 0 to 6. With differences of at most 2, thresholds 0 and 1 can keep a
            // frame out, while 2 and above let them all in.
            for (auto& t : thr) t = static_cast<uint8_t>(t % 7);
            const uint8_t* yt = thr.data();
            const uint8_t* ut = yt + thr.size() / 3;
            const uint8_t* vt = ut + thr.size() / 3;
            plane out[2][3] = {{plane(w, h), plane(w, h), plane(w, h)}, {plane(w, h), plane(w, h), plane(w, h)}};
            // Separate sets for the reference (0) and the tested form (1), as each call moves its
            // pointers. Both start from the same addresses, so they can be compared directly
            // afterwards.
            td::frame_set sets[2][6];
            for (int f = 0; f < 2; ++f) {
                // The same pattern in both outputs, so bytes that neither form writes match and a
                // stray write by one of them stands out.
                for (int p = 0; p < 3; ++p) std::memset(out[f][p].mem.data(), 0xA5, out[f][p].mem.size());
                for (int k = 0; k < 5; ++k) {
                    for (int p = 0; p < 3; ++p) sets[f][p][k] = avg[k].at() + p;  // U and V offset from Y
                    for (int p = 0; p < 3; ++p) sets[f][3 + p][k] = cmp[k].at() + p;
                }
                const td::table& t = f ? c.t : c.r;
                t.mean5(sets[f][0], sets[f][1], sets[f][2], sets[f][3], sets[f][4], sets[f][5], avg[0].stride,
                        avg[0].stride, yt, ut, vt, ts, out[f][0].at(), out[f][1].at(), out[f][2].at(), out[f][0].stride,
                        out[f][1].stride, out[f][2].stride, w, h, td::kMean5Reciprocals);
            }
            bool same = true;
            for (int p = 0; p < 3; ++p) same = same && out[0][p].mem == out[1][p].mem;
            for (int p = 0; p < 6; ++p)
                for (int k = 0; k < 5; ++k) same = same && sets[0][p][k] == sets[1][p][k];
            c.expect(same, at("mean5", w, h, 0));
        }
}

// Lists the CPU feature bits of each form, in the order of forms().
std::vector<uint32_t> needs() {
    std::vector<uint32_t> out;
    for (const auto& f : td::forms()) out.push_back(f.needs);
    return out;
}

void check(context& ctx, uint32_t word) {
    // Compared by address: the active form must be the very entry choose_form picks for this word,
    // not just one that computes the same.
    if (&td::active() != &kpl::kernels::choose_form(td::forms(), word))
        ctx.fail(kName, std::string("chose ") + td::active().name);
    for (const auto& f : td::forms()) {
        // A form runs only if all its bits are in word: needs 3 with word 2 leaves 2, which is not
        // 3, so it is skipped.
        if ((f.needs & word) != f.needs) continue;
        // The first form is the reference. When it is itself under test the comparisons are
        // against its own output, so the checks with known values are what tests it.
        checker c{ctx, *f.fn, *td::forms()[0].fn, f.name};
        check_rows(c);
        check_box5(c);
        check_blocks(c);
        check_block_stats(c);
        check_median_gate(c);
        check_mean5(c);
        check_mean5_gates(c);
        check_mean5_random(c);
    }
}

// The state of one benchmark: five input planes, one output plane and the scratch row for box5.
// bench sets t before timing each form.
struct job {
    const td::table* t;
    std::vector<uint8_t> a, b, c, d, e, out;
    std::vector<uint16_t> cs;
};

// Takes a void pointer because time_per_call hands its argument back untyped. The three filters
// read the inputs and write out, and none reads another's result, so the order does not matter to
// the timing loop.
void run_filters(void* p) {
    auto* j = static_cast<job*>(p);
    const int64_t s = 1920 + 32;
    // Starts 16 rows down and 16 columns in, so the filters have readable samples above and to the
    // left. bench's 1128 rows leave 24 below the 1088 that box5 covers.
    const int64_t o = 16 * s + 16;
    j->t->box5(j->a.data() + o, j->out.data() + o, j->cs.data(), 1920, 1088, s);
    j->t->mean4(j->out.data() + o, s, j->a.data() + o, j->b.data() + o, j->c.data() + o, j->d.data() + o, s, 1920,
                1080);
    j->t->weighted(j->out.data() + o, s, j->a.data() + o, j->b.data() + o, j->c.data() + o, j->d.data() + o,
                   j->e.data() + o, s, 1920, 1080, 12);
}

void bench(context& ctx) {
    const size_t n = (1920 + 32) * (1080 + 48);
    job j{nullptr,
          std::vector<uint8_t>(n),
          std::vector<uint8_t>(n),
          std::vector<uint8_t>(n),
          std::vector<uint8_t>(n),
          std::vector<uint8_t>(n),
          std::vector<uint8_t>(n),
          std::vector<uint16_t>(1920 + 96)};
    for (auto* v : {&j.a, &j.b, &j.c, &j.d, &j.e}) ctx.fill(v->data(), v->size());
    for (const auto& f : td::forms()) {
        // Forms this machine cannot execute are skipped, as calling one would stop the program on
        // an unknown instruction.
        if ((f.needs & kpl::cpu_features()) != f.needs) continue;
        j.t = f.fn;
        std::printf("%s %-6s 1080p box5 + mean4 + weighted %8.3f ms\n", kName, f.name,
                    1e3 * time_per_call(run_filters, &j));
    }
}

}  // namespace

family vpp_temporal_denoise_family() { return {kName, needs, td::reselect, check, bench}; }

}  // namespace checkdsp
