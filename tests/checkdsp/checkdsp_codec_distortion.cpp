// The codec's block-comparison kernels in the checker: an object built for
// the CPU word against one of plain kernels, entry by entry, and the level
// table's rows the word allows against row 0. Blocks sit at odd offsets with
// odd strides, the last row ending at the end of its allocation (the test
// build's address sanitizer sees a variant that reads past it); the contents
// are random, extreme (255 against 0, the largest Hadamard sums) and nearly
// equal (so the equality, near and far tests answer both ways).
#include "codec/util/block_distortion.h"
#include "codec/util/cpu_flags.h"
#include "common/platform/util/h/cpu_features.h"
#include "tests/checkdsp/checkdsp.h"
#include "tests/checkdsp/guarded_array.h"

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace checkdsp {
namespace {

using ns_util::rvcBlockHeight;
using ns_util::rvcBlockSizes;
using ns_util::rvcBlockWidth;
using ns_util::rvcCDistortion;

std::vector<uint32_t> needs() {
    using namespace kpl::cpu;
    return {sse2, sse2 | ssse3, sse2 | ssse3 | sse41, sse2 | ssse3 | sse41 | avx | avx2};
}

void reselect() {}  // objects read the word when they are built

// A block of w x h bytes at an odd offset, `margin` bytes of readable
// context around it, the allocation ending right after the last row's margin.
struct block {
    block(context& ctx, int32_t w, int32_t h, int32_t margin) {
        stride = w + 2 * margin + static_cast<int64_t>(ctx.rng() % 19);
        offset = 1 + static_cast<int64_t>(ctx.rng() % 15);
        bytes = static_cast<size_t>(offset + (h + 2 * margin - 1) * stride + w + 2 * margin);
        data.reset(bytes);
        origin = data.get() + offset + margin * stride + margin;
    }
    guarded_array<uint8_t> data;
    size_t bytes = 0;
    int64_t stride = 0, offset = 0;
    uint8_t* origin = nullptr;
};

enum class content { random, extreme, near };

// Fills both allocations, then sets b's w x h block from a's as the content asks.
void fill(context& ctx, block& a, block& b, int32_t w, int32_t h, content c) {
    ctx.fill(a.data.get(), a.bytes);
    ctx.fill(b.data.get(), b.bytes);
    if (c == content::random) return;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            uint8_t& av = a.origin[y * a.stride + x];
            uint8_t& bv = b.origin[y * b.stride + x];
            if (c == content::extreme) {
                av = (ctx.rng() & 1) ? 255 : 0;
                bv = static_cast<uint8_t>(255 - av);
            } else {
                bv = av;
            }
        }
    if (c == content::near) {
        // A few samples moved by 1..3 (often none at all).
        const int changes = static_cast<int>(ctx.rng() % 3);
        for (int i = 0; i < changes; ++i) {
            uint8_t& v = b.origin[static_cast<int64_t>(ctx.rng() % h) * b.stride + static_cast<int64_t>(ctx.rng() % w)];
            v = static_cast<uint8_t>(v + ((ctx.rng() & 1) ? 1 : -1) * static_cast<int>(1 + ctx.rng() % 3));
        }
    }
}

const char* name(content c) { return c == content::random ? "random" : c == content::extreme ? "extreme" : "near"; }

void compare(context& ctx, const std::string& what, uint32_t got, uint32_t want) {
    ++ctx.cases;
    if (got != want)
        ctx.fail("codec_distortion", what + ": " + std::to_string(got) + " instead of " + std::to_string(want));
}

// Pair kernels of one size: the plain object's against the object's.
void check_pairs(context& ctx, const rvcCDistortion& d, const rvcCDistortion& plain, int s, content c) {
    const int32_t w = rvcBlockWidth[s], h = rvcBlockHeight[s];
    block a(ctx, w, h, 0), b(ctx, w, h, 1);
    fill(ctx, a, b, w, h, c);
    const std::string at = std::to_string(w) + "x" + std::to_string(h) + " " + name(c);
    struct column {
        const char* name;
        const ns_util::rvcPairKernel* got;
        const ns_util::rvcPairKernel* want;
    };
    const column columns[] = {{"Sad", d.Sad, plain.Sad},    {"SadAligned", d.SadAligned, plain.SadAligned},
                              {"Satd", d.Satd, plain.Satd}, {"SatdAligned", d.SatdAligned, plain.SatdAligned},
                              {"Sa8d", d.Sa8d, plain.Sa8d}, {"Sa8dAligned", d.Sa8dAligned, plain.Sa8dAligned},
                              {"Ssd", d.Ssd, plain.Ssd}};
    for (const column& col : columns)
        compare(ctx, std::string(col.name) + " " + at, col.got[s](a.origin, a.stride, b.origin, b.stride),
                col.want[s](a.origin, a.stride, b.origin, b.stride));
    if (s == 0) return;  // no neighbour SAD object entry for 4x4
    uint32_t got[4], want[4];
    d.SadCross[s](a.origin, a.stride, b.origin, b.stride, got);
    plain.SadCross[s](a.origin, a.stride, b.origin, b.stride, want);
    for (int i = 0; i < 4; ++i) compare(ctx, "SadCross[" + std::to_string(i) + "] " + at, got[i], want[i]);
}

// The fixed-size tests; `a` holds two 16x16 (or 32x16) halves' worth.
void check_tests(context& ctx, const rvcCDistortion& d, const rvcCDistortion& plain, content c) {
    block a(ctx, 32, 16, 0), b(ctx, 32, 16, 0);
    fill(ctx, a, b, 32, 16, c);
    const std::string at = name(c);
    struct test {
        const char* name;
        ns_util::rvcPairKernel got, want;
    };
    const test tests[] = {
        {"Same8x8", d.Same8x8, plain.Same8x8},
        {"Same16x16", d.Same16x16, plain.Same16x16},
        {"SameAligned16x16", d.SameAligned16x16, plain.SameAligned16x16},
        {"DiffMask32x16", d.DiffMask32x16, plain.DiffMask32x16},
        {"DiffMask16x8", d.DiffMask16x8, plain.DiffMask16x8},
        {"Same8x8Tol1", d.Same8x8Tol1, plain.Same8x8Tol1},
        {"Same8x8Tol2", d.Same8x8Tol2, plain.Same8x8Tol2},
        {"Same16x16Tol1", d.Same16x16Tol1, plain.Same16x16Tol1},
        {"Same16x16Tol2", d.Same16x16Tol2, plain.Same16x16Tol2},
        {"DiffMask32x16Tol1", d.DiffMask32x16Tol1, plain.DiffMask32x16Tol1},
        {"DiffMask32x16Tol2", d.DiffMask32x16Tol2, plain.DiffMask32x16Tol2},
        {"DiffMask16x8Tol1", d.DiffMask16x8Tol1, plain.DiffMask16x8Tol1},
        {"DiffMask16x8Tol2", d.DiffMask16x8Tol2, plain.DiffMask16x8Tol2},
        {"MaxAbsDiff8x8", d.MaxAbsDiff8x8, plain.MaxAbsDiff8x8},
        {"MaxAbsDiff16x16", d.MaxAbsDiff16x16, plain.MaxAbsDiff16x16},
        {"MaxAbsDiffPair16x8", d.MaxAbsDiffPair16x8, plain.MaxAbsDiffPair16x8},
        {"MaxAbsDiffPair32x16", d.MaxAbsDiffPair32x16, plain.MaxAbsDiffPair32x16},
    };
    for (const test& t : tests)
        compare(ctx, std::string(t.name) + " " + at, t.got(a.origin, a.stride, b.origin, b.stride),
                t.want(a.origin, a.stride, b.origin, b.stride));
    uint32_t got[4], want[4];
    d.SadQuad16x16(a.origin, a.stride, b.origin, b.stride, got);
    plain.SadQuad16x16(a.origin, a.stride, b.origin, b.stride, want);
    for (int i = 0; i < 4; ++i) compare(ctx, "SadQuad16x16[" + std::to_string(i) + "] " + at, got[i], want[i]);
}

void check(context& ctx, uint32_t) {
    const uint32_t word = ns_util::rvc_detect_cpu_flags();
    const rvcCDistortion plain(0), d(word);
    const uint32_t level = ns_util::rvcCpuLevel(word);
    const int expected_level = ((word & ns_util::cpuflag::sse2) ? 1 : 0) + ((word & ns_util::cpuflag::ssse3) ? 1 : 0) +
                               ((word & ns_util::cpuflag::sse41) ? 1 : 0) + ((word & ns_util::cpuflag::avx2) ? 1 : 0);
    compare(ctx, "level", d.isaLevelCount, static_cast<uint32_t>(expected_level));
    for (const content c : {content::random, content::extreme, content::near}) {
        for (int round = 0; round < 6; ++round) {
            for (int s = 0; s < rvcBlockSizes; ++s) check_pairs(ctx, d, plain, s, c);
            check_tests(ctx, d, plain, c);
        }
    }
    // The level table: every row this word may use answers as row 0.
    const auto& row0 = ns_util::rvc_distortion_level_table(0);
    for (uint32_t k = 1; k <= level; ++k) {
        const auto& row = ns_util::rvc_distortion_level_table(k);
        for (const content c : {content::random, content::extreme}) {
            for (int s = 0; s < rvcBlockSizes; ++s) {
                block a(ctx, rvcBlockWidth[s], rvcBlockHeight[s], 0), b(ctx, rvcBlockWidth[s], rvcBlockHeight[s], 1);
                fill(ctx, a, b, rvcBlockWidth[s], rvcBlockHeight[s], c);
                const std::string at = "row " + std::to_string(k) + " size " + std::to_string(s) + " " + name(c);
                compare(ctx, "Sad " + at, row.Sad[s](a.origin, a.stride, b.origin, b.stride),
                        row0.Sad[s](a.origin, a.stride, b.origin, b.stride));
                compare(ctx, "Satd " + at, row.Satd[s](a.origin, a.stride, b.origin, b.stride),
                        row0.Satd[s](a.origin, a.stride, b.origin, b.stride));
                compare(ctx, "Sa8dAligned " + at, row.Sa8dAligned[s](a.origin, a.stride, b.origin, b.stride),
                        row0.Sa8dAligned[s](a.origin, a.stride, b.origin, b.stride));
                uint32_t got[4], want[4];
                row.SadCross[s](a.origin, a.stride, b.origin, b.stride, got);
                row0.SadCross[s](a.origin, a.stride, b.origin, b.stride, want);
                for (int i = 0; i < 4; ++i) compare(ctx, "SadCross " + at, got[i], want[i]);
            }
        }
    }
}

struct satd_job {
    ns_util::rvcPairKernel fn;
    std::vector<uint8_t> a, b;
};
void run_kernel(void* p) {
    auto* j = static_cast<satd_job*>(p);
    for (int y = 0; y < 64; y += 16)
        for (int x = 0; x < 256; x += 16) j->fn(j->a.data() + y * 272 + x, 272, j->b.data() + y * 272 + x, 272);
}

void bench(context& ctx) {
    satd_job job{nullptr, std::vector<uint8_t>(272 * 80), std::vector<uint8_t>(272 * 80)};
    ctx.fill(job.a.data(), job.a.size());
    ctx.fill(job.b.data(), job.b.size());
    const uint32_t word = ns_util::rvc_detect_cpu_flags();
    static constexpr uint32_t steps[] = {0, ns_util::cpuflag::sse2, ns_util::cpuflag::ssse3, ns_util::cpuflag::sse41,
                                         ns_util::cpuflag::avx2};
    static const char* const names[] = {"plain", "+sse2", "+ssse3", "+sse41", "+avx2"};
    uint32_t built = 0;
    for (int i = 0; i < 5; ++i) {
        if ((word & steps[i]) != steps[i]) break;
        built |= steps[i];
        const rvcCDistortion d(built);
        for (const auto& [label, fn] :
             {std::pair{"sad16x16", d.Sad[6]}, std::pair{"satd16x16", d.Satd[6]}, std::pair{"sa8d16x16", d.Sa8d[6]}}) {
            job.fn = fn;
            std::printf("codec_distortion %-7s %-10s 64 blocks %8.3f us\n", names[i], label,
                        1e6 * time_per_call(run_kernel, &job));
        }
    }
}

}  // namespace

family codec_distortion_family() { return {"codec_distortion", needs, reselect, check, bench}; }

}  // namespace checkdsp
