// The decoder's post filters' kernels in the checker: the forms the word
// selects against the plain forms. Planes of every width 0 to 130 and height
// 0 to 40 (odd strides, each plane ending at the end of its allocation,
// whole allocations compared so that a write outside the plane shows),
// smooth content with small noise and steps so that the flatness tests go
// both ways, and extremes (0 and 255 only, nearly constant 0 or 255), thresholds around the owner's range and beyond 16 bits;
// deringing blocks at unaligned places with their three-sample margins
// ending at their allocations' ends (constant 255 and 0/255 blocks among
// them: the largest line sums), every direction, and the known
// directions of zero, flat and striped blocks.
#include "codec/avc/wrapper/post_filter_forms.h"
#include "codec/avc/wrapper/post_filters.h"
#include "codec/util/cpu_flags.h"
#include "common/platform/util/h/cpu_features.h"
#include "tests/checkdsp/checkdsp.h"
#include "tests/checkdsp/guarded_array.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace checkdsp {
namespace {

using namespace kpl::cpu;
namespace postk = ns_codec::postk;

std::vector<uint32_t> needs() { return {sse2, sse2 | avx | avx2}; }
void reselect() {}

const char* const kFamily = "codec_post_filter";

std::string Size(int32_t w, int32_t h) { return std::to_string(w) + "x" + std::to_string(h); }

// A plane of w x h samples at an odd or even stride, ending at the end of
// its allocation.
struct Plane {
    Plane(context& ctx, int32_t w, int32_t h) {
        stride = w + int64_t(ctx.rng() % 9);
        bytes = h > 0 && w > 0 ? size_t((h - 1) * stride + w) : 1;
        data.reset(bytes);
        const int kind = int(ctx.rng() % 5);
        const int32_t base = int32_t(ctx.rng() % 256), noise = 1 + int32_t(ctx.rng() % (kind == 0 ? 4 : kind == 1 ? 64 : 12));
        for (size_t i = 0; i < bytes; ++i) {
            int32_t v = base + int32_t(ctx.rng() % uint32_t(noise)) - noise / 2;
            if (kind == 1 && stride > 0 && (int64_t(i) % stride) % 11 > 6) v += 40;  // steps
            if (kind == 2) v = int32_t(ctx.rng() % 256);
            // Extremes: 0 and 255 only, or one of them with rare flips to the other.
            if (kind == 3) v = ctx.rng() % 2 ? 255 : 0;
            if (kind == 4) v = (ctx.rng() % 16 != 0) == (base >= 128) ? 255 : 0;
            data[i] = uint8_t(std::clamp(v, 0, 255));
        }
    }
    guarded_array<uint8_t> data;
    size_t bytes = 0;
    int64_t stride = 0;
};

int32_t Threshold(context& ctx, const int32_t* usual, int count) {
    switch (ctx.rng() % 6) {
        case 0: return int32_t(ctx.rng() % 70000) - 35000;
        case 1: return -int32_t(ctx.rng() % 3);
        default: return usual[ctx.rng() % uint32_t(count)];
    }
}

void CheckPlanes(context& ctx, const postk::Kernels& k) {
    // 30 and 31 on either side of the AVX2 form's small-threshold mean.
    static const int32_t kCross[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 29, 30, 31, 255, 300};
    static const int32_t kFlat[] = {0, 1, 52, 62, 224, 657, 1450, 5000, 100000};
    for (int round = 0; round < 800; ++round) {
        // Every fourth round a width of whole 16-sample blocks and at least
        // 16 rows, as the row flattening's strips of 16 rows take.
        const bool strips = round % 4 == 0;
        const int32_t w = strips ? 16 * int32_t(2 + ctx.rng() % 15) : int32_t(ctx.rng() % 131);
        const int32_t h = strips ? int32_t(16 + ctx.rng() % 40) : int32_t(ctx.rng() % 41);
        Plane src(ctx, w, h);
        const int64_t ds = w + int64_t(ctx.rng() % 5);
        const size_t dbytes = h > 0 && w > 0 ? size_t((h - 1) * ds + w) : 1;
        std::vector<uint8_t> got(dbytes, 0x5A), want(dbytes, 0x5A);
        const int32_t t1 = Threshold(ctx, kCross, 14);
        k.SmoothCross(src.data.get(), src.stride, got.data(), ds, w, h, t1);
        postk::SmoothCrossC(src.data.get(), src.stride, want.data(), ds, w, h, t1);
        ++ctx.cases;
        if (got != want) ctx.fail(kFamily, "cross smoothing " + Size(w, h) + " t " + std::to_string(t1));

        const int32_t t2 = Threshold(ctx, kFlat, 9);
        // In place: a copy of the plane that also ends at its allocation's end.
        guarded_array<uint8_t> work(src.bytes);
        std::memcpy(work.get(), src.data.get(), src.bytes);
        std::vector<uint8_t> rows_want(src.data.get(), src.data.get() + src.bytes);
        k.FlattenRows(work.get(), src.stride, h, w, t2);
        postk::FlattenRowsC(rows_want.data(), src.stride, h, w, t2);
        ++ctx.cases;
        if (std::memcmp(work.get(), rows_want.data(), src.bytes) != 0)
            ctx.fail(kFamily, "row flattening " + Size(w, h) + " t " + std::to_string(t2));
        std::memcpy(work.get(), src.data.get(), src.bytes);
        std::vector<uint8_t> cols_want(src.data.get(), src.data.get() + src.bytes);
        k.FilterColumns(work.get(), src.stride, h, w, t2);
        postk::FilterColumnsC(cols_want.data(), src.stride, h, w, t2);
        ++ctx.cases;
        if (std::memcmp(work.get(), cols_want.data(), src.bytes) != 0)
            ctx.fail(kFamily, "column flattening " + Size(w, h) + " t " + std::to_string(t2));
    }
    // A picture of the owner's shape: every stage in turn, as the filter runs them.
    for (int32_t qp : {17, 30, 51}) {
        const int32_t w = 256, h = 72;
        Plane src(ctx, w, h);
        std::vector<uint8_t> got(src.bytes), want(src.bytes);
        const int32_t t1 = postk::CrossThreshold(qp), t2 = postk::FlattenThreshold(qp);
        k.SmoothCross(src.data.get(), src.stride, got.data(), src.stride, w, h, t1);
        k.FlattenRows(got.data(), src.stride, h, w, t2);
        k.FilterColumns(got.data(), src.stride, h, w, t2);
        postk::SmoothCrossC(src.data.get(), src.stride, want.data(), src.stride, w, h, t1);
        postk::FlattenRowsC(want.data(), src.stride, h, w, t2);
        postk::FilterColumnsC(want.data(), src.stride, h, w, t2);
        ++ctx.cases;
        if (got != want) ctx.fail(kFamily, "post deblock stages at QP " + std::to_string(qp));
    }
}

// An 8x8 block with three samples of margin on every side, the margin's
// last byte the allocation's last byte; the block at an unaligned place.
struct Block {
    Block(context& ctx, int kind) {
        lead = int32_t(ctx.rng() % 16);
        stride = 14 + int64_t(ctx.rng() % 8);
        bytes = size_t(lead + 13 * stride + 14);
        data.reset(bytes);
        const int32_t base = int32_t(ctx.rng() % 256), noise = 1 + int32_t(ctx.rng() % 40);
        for (size_t i = 0; i < bytes; ++i) {
            const int64_t at = int64_t(i) - lead, r = at / stride, c = at % stride;
            int32_t v = base + int32_t(ctx.rng() % uint32_t(noise)) - noise / 2;
            if (kind == 1) v += ((r + c) % 3 == 0) ? 60 : 0;
            if (kind == 2) v += ((r - c + 64) % 4 < 2) ? 70 : -70;
            if (kind == 3) v = int32_t(ctx.rng() % 256);
            // Extremes: every sample 255 (the largest line sums), or 0 and 255 at random.
            if (kind == 4) v = 255;
            if (kind == 5) v = ctx.rng() % 4 ? 255 : 0;
            data[i] = uint8_t(std::clamp(v, 0, 255));
        }
    }
    const uint8_t* block() const { return data.get() + lead + 3 * stride + 3; }
    guarded_array<uint8_t> data;
    size_t bytes = 0;
    int64_t stride = 0;
    int32_t lead = 0;
};

void CheckDering(context& ctx, const postk::Kernels& k) {
    static const int32_t kStrength[] = {0, 7, 8, 9, 11, 13, 16, 20, 26, 255, 256};
    for (int round = 0; round < 3000; ++round) {
        Block b(ctx, int(round % 6));
        int32_t d1 = 0, c1 = 0, d2 = 0, c2 = 0;
        k.FindDirection(b.block(), b.stride, &d1, &c1);
        postk::FindDirectionC(b.block(), b.stride, &d2, &c2);
        ++ctx.cases;
        if (d1 != d2 || c1 != c2) ctx.fail(kFamily, "direction " + std::to_string(d1) + " for " + std::to_string(d2));
        const int32_t d = int32_t(ctx.rng() % 5) - 1, t = Threshold(ctx, kStrength, 11);
        // The primary result: an 8x8 block with margins, in its own plane.
        const int64_t os = 8 + int64_t(ctx.rng() % 9);
        std::vector<uint8_t> got(size_t(7 * os + 8), 0x5A), want = got;
        k.FilterDirectional(got.data(), os, b.block(), b.stride, t, d);
        postk::FilterDirectionalC(want.data(), os, b.block(), b.stride, t, d);
        ++ctx.cases;
        if (got != want)
            ctx.fail(kFamily, "primary filter direction " + std::to_string(d) + " t " + std::to_string(t));
        Block copy(ctx, int(ctx.rng() % 6));
        std::vector<uint8_t> got2(size_t(7 * os + 8), 0xA5), want2 = got2;
        k.FilterCross(got2.data(), os, copy.block(), copy.stride, b.block(), b.stride, t, d);
        postk::FilterCrossC(want2.data(), os, copy.block(), copy.stride, b.block(), b.stride, t, d);
        ++ctx.cases;
        if (got2 != want2)
            ctx.fail(kFamily, "secondary filter direction " + std::to_string(d) + " t " + std::to_string(t));
    }
    // Known directions: zero, flat, columns, rows and both diagonals.
    struct Known {
        const char* what;
        int32_t (*sample)(int32_t r, int32_t c);
        int32_t direction;
    };
    static const Known kKnown[] = {
        {"zero", [](int32_t, int32_t) { return 0; }, -1},
        {"flat", [](int32_t, int32_t) { return 77; }, 0},
        {"alternating columns", [](int32_t, int32_t c) { return c % 2 ? 255 : 0; }, 3},
        {"alternating rows", [](int32_t r, int32_t) { return r % 2 ? 255 : 0; }, 1},
        {"equal row + column", [](int32_t r, int32_t c) { return (r + c) % 2 ? 255 : ((r + c) % 4 ? 100 : 0); }, 0},
        {"equal row - column", [](int32_t r, int32_t c) { return (r - c + 8) % 3 ? 200 : 10; }, 2},
    };
    for (const Known& known : kKnown) {
        uint8_t block[64];
        for (int32_t i = 0; i < 64; ++i) block[i] = uint8_t(known.sample(i / 8, i % 8));
        int32_t d = 0, contrast = 0;
        k.FindDirection(block, 8, &d, &contrast);
        ++ctx.cases;
        if (d != known.direction) ctx.fail(kFamily, std::string(known.what) + " block: direction " + std::to_string(d));
        ++ctx.cases;
        if (known.direction == -1 && contrast != -1) ctx.fail(kFamily, "zero block: contrast not -1");
        if (known.direction == 0 && known.sample(0, 0) == 77 && contrast != 0) ctx.fail(kFamily, "flat block: contrast");
    }
}

// The block copy: 8x8 between unaligned places at any strides, the bytes
// around the destination block untouched.
void CheckCopyBlock(context& ctx, uint32_t word) {
#if defined(__x86_64__)
    if (!(word & ns_util::cpuflag::sse2)) return;
    for (int round = 0; round < 200; ++round) {
        const int64_t ss = 8 + int64_t(ctx.rng() % 40), ds = 8 + int64_t(ctx.rng() % 40);
        const size_t so = ctx.rng() % 16, dof = ctx.rng() % 16;
        // Each block ends exactly at its allocation's end.
        const size_t sbytes = so + size_t(7 * ss + 8), dbytes = dof + size_t(7 * ds + 8);
        guarded_array<uint8_t> src(sbytes), got(dbytes), want(dbytes);
        for (size_t i = 0; i < sbytes; ++i) src[i] = uint8_t(ctx.rng());
        for (size_t i = 0; i < dbytes; ++i) got[i] = want[i] = uint8_t(ctx.rng());
        ns_codec::postk_forms::rvc_copy_block8x8_sse2(src.get() + so, ss, got.get() + dof, ds);
        postk::CopyBlock8x8C(src.get() + so, ss, want.get() + dof, ds);
        ++ctx.cases;
        if (std::memcmp(got.get(), want.get(), dbytes) != 0) ctx.fail(kFamily, "block copy");
    }
#else
    (void)ctx;
    (void)word;
#endif
}

void check(context& ctx, uint32_t) {
    const uint32_t word = ns_util::rvc_detect_cpu_flags();
    CheckCopyBlock(ctx, word);
    const postk::Kernels k = postk::SelectKernels(word);
    const bool vector = (word & ns_util::cpuflag::sse2) != 0;
    ++ctx.cases;
    if ((k.FindDirection == postk::FindDirectionC) == vector || (k.SmoothCross == postk::SmoothCrossC) == vector)
        ctx.fail(kFamily, "choice for the word");
    const bool avx2 = vector && (word & ns_util::cpuflag::avx2) != 0;
    ++ctx.cases;
    if ((k.FlattenRows == ns_codec::postk_forms::rvcCPostDeblockASM_kernel0_avx2) != avx2 ||
        (k.FilterColumns == ns_codec::postk_forms::FilterColumnsAvx2) != avx2 ||
        (k.SmoothCross == ns_codec::postk_forms::rvcCPostDeblockASM_kernel1_avx2) != avx2 ||
        (k.FindDirection == ns_codec::postk_forms::FindDirectionAvx2) != avx2 ||
        (k.FilterDirectional == ns_codec::postk_forms::FilterDirectionalAvx2) != avx2 ||
        (k.FilterCross == ns_codec::postk_forms::FilterCrossAvx2) != avx2)
        ctx.fail(kFamily, "AVX2 forms for the word");
    CheckPlanes(ctx, k);
    CheckDering(ctx, k);
}

// One 1920x1088 luma plane of smooth content with noise and steps.
struct BenchJob {
    postk::Kernels k;
    std::vector<uint8_t> src, dst, out;
    static constexpr int32_t kW = 1920, kH = 1088;
};

void BenchCross(void* p) {
    auto& j = *static_cast<BenchJob*>(p);
    j.k.SmoothCross(j.src.data(), j.kW, j.dst.data(), j.kW, j.kW, j.kH, 5);
}
void BenchRows(void* p) {
    auto& j = *static_cast<BenchJob*>(p);
    j.k.FlattenRows(j.dst.data(), j.kW, j.kH, j.kW, 252);
}
void BenchColumns(void* p) {
    auto& j = *static_cast<BenchJob*>(p);
    j.k.FilterColumns(j.dst.data(), j.kW, j.kH, j.kW, 252);
}
// Both deringing passes over every interior block, as the filter runs them.
void BenchDering(void* p) {
    auto& j = *static_cast<BenchJob*>(p);
    int32_t dirs[136][240];
    for (int32_t by = 1; by < j.kH / 8 - 1; ++by)
        for (int32_t bx = 1; bx < j.kW / 8 - 1; ++bx) {
            const uint8_t* s = j.src.data() + by * 8 * j.kW + bx * 8;
            int32_t contrast = 0;
            j.k.FindDirection(s, j.kW, &dirs[by][bx], &contrast);
            j.k.FilterDirectional(j.dst.data() + by * 8 * j.kW + bx * 8, j.kW, s, j.kW, 13, dirs[by][bx]);
        }
    for (int32_t by = 1; by < j.kH / 8 - 1; ++by)
        for (int32_t bx = 1; bx < j.kW / 8 - 1; ++bx) {
            const int64_t at = by * 8 * j.kW + bx * 8;
            j.k.FilterCross(j.out.data() + at, j.kW, j.dst.data() + at, j.kW, j.src.data() + at, j.kW, 13,
                            dirs[by][bx]);
        }
}

void bench(context& ctx) {
    BenchJob j;
    j.src.resize(size_t(j.kW) * j.kH);
    j.dst.resize(j.src.size());
    for (int32_t y = 0; y < j.kH; ++y)
        for (int32_t x = 0; x < j.kW; ++x)
            j.src[size_t(y * j.kW + x)] =
                uint8_t(60 + (x / 8) * 7 % 90 + (y / 8) * 5 % 70 + int32_t(ctx.rng() % 9) - 4);
    j.dst = j.src;
    j.out = j.src;
    const uint32_t machine = ns_util::rvc_detect_cpu_flags();
    struct Word {
        const char* name;
        uint32_t word;
    };
    const Word words[] = {{"plain", 0},
                          {"sse2", ns_util::cpuflag::sse2},
                          {"avx2", ns_util::cpuflag::sse2 | ns_util::cpuflag::avx | ns_util::cpuflag::avx2}};
    for (const Word& w : words) {
        if ((machine & w.word) != w.word) continue;
        j.k = postk::SelectKernels(w.word);
        std::printf("codec_post_filter %-5s 1920x1088: cross %7.3f ms, rows %7.3f ms, columns %7.3f ms, dering %7.3f ms\n",
                    w.name, 1e3 * time_per_call(BenchCross, &j), 1e3 * time_per_call(BenchRows, &j),
                    1e3 * time_per_call(BenchColumns, &j), 1e3 * time_per_call(BenchDering, &j));
    }
}

}  // namespace

family codec_post_filter_family() { return {kFamily, needs, reselect, check, bench}; }

}  // namespace checkdsp
