// The codec's deblocking filters in the checker: every slot of the level
// rows the CPU word allows against row 0, on edges of random and of nearly
// flat samples (so every decision goes both ways), with thresholds across
// the table's range and tC0 values with unfiltered (255) segments (the
// filtered area ends at the end of its allocation), and the boundary
// strength kernels on random coefficient flags, references and vectors.
#include "codec/avc/deblock.h"
#include "codec/util/cpu_flags.h"
#include "common/platform/util/h/cpu_features.h"
#include "tests/checkdsp/checkdsp.h"
#include "tests/checkdsp/guarded_array.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace checkdsp {
namespace {

// One mask is enough, because check expects just two levels: 1 with SSE2 and 0 without.
std::vector<uint32_t> needs() { return {kpl::cpu::sse2}; }
void reselect() {}  // objects read the word when they are built

// An area of `lines` x `across` samples around an edge in its middle.
struct Area {
    Area(context& ctx, int32_t width, int32_t height) {
        // The stride exceeds the width by 0 to 10 samples, so tight and odd strides both occur.
        stride = width + static_cast<int64_t>(ctx.rng() % 11);
        // The last row has no padding, so the allocation ends with its last sample. For 16 rows of
        // 8 at stride 11 that is 15 * 11 + 8 = 173 bytes.
        bytes = static_cast<size_t>((height - 1) * stride + width);
        a.reset(bytes);
        b.reset(bytes);
        // About half of the areas get a spread of 1 to 8, flat enough to pass small thresholds;
        // the rest go up to 256 and mostly exceed them.
        const int base = static_cast<int>(ctx.rng() % 256), spread = 1 + static_cast<int>(ctx.rng() % (ctx.rng() % 2 ? 8 : 256));
        // Samples lie around base and are clamped to a byte. Base 3 with spread 10 gives -2 to 7,
        // stored as 0 to 7.
        for (size_t i = 0; i < bytes; ++i) a[i] = uint8_t(std::clamp(base + static_cast<int>(ctx.rng() % uint32_t(spread)) - spread / 2, 0, 255));
        std::copy(a.get(), a.get() + bytes, b.get());
    }
    // Compares the whole allocation, the padding between rows included, so a filter that writes
    // outside its lines is noticed.
    bool Same() const { return std::equal(a.get(), a.get() + bytes, b.get()); }
    // The row under test filters a and row 0 filters b; both must hold the same bytes before each
    // pair of calls.
    guarded_array<uint8_t> a, b;
    size_t bytes = 0;
    int64_t stride = 0;
};

void check(context& ctx, uint32_t) {
    // The mask passed by the driver is ignored in favour of the codec's own flag word, which is
    // also what the object below is built from.
    const uint32_t word = ns_util::rvc_detect_cpu_flags();
    const ns_avc::rvcCDeblock d(0, word, nullptr);
    const uint32_t level = d.level();
    ++ctx.cases;
    if (level != ((word & ns_util::cpuflag::sse2) ? 1u : 0u)) ctx.fail("codec_avc_deblock", "level");
    const ns_avc::rvcDeblockKernelRow& row0 = ns_avc::rvcDeblockKernelTable(0);
    // Row 0 is the reference and is not compared with itself, so at level 0 the loop does nothing.
    for (uint32_t k = 1; k <= level; ++k) {
        const ns_avc::rvcDeblockKernelRow& row = ns_avc::rvcDeblockKernelTable(k);
        // Strength kernels: blocks with and without coefficients, vectors
        // near the 4-quarter-sample threshold and at the 16-bit extremes.
        for (int round = 0; round < 2000; ++round) {
            // Index 0 is the current block's data and goes to all four strength kernels; index 1
            // is the neighbour's and is used by the two edge kernels alone.
            uint8_t nz[2][16];
            ns_avc::rvcMv mv[2][16];
            int8_t ref[2][4];
            for (int m = 0; m < 2; ++m) {
                for (auto& v : nz[m]) v = (ctx.rng() % 4 == 0) ? static_cast<uint8_t>(1 + ctx.rng() % 16) : 0;
                // Coefficients outrank references and vectors when a strength is chosen, so every
                // fifth round has none and leaves the decision to those two.
                if (round % 5 == 0) std::fill(std::begin(nz[m]), std::end(nz[m]), uint8_t{0});
                for (auto& v : mv[m]) {
                    const auto pick = [&]() -> int16_t {
                        const uint32_t r = static_cast<uint32_t>(ctx.rng() % 8);
                        if (r == 0) return static_cast<int16_t>(ctx.rng());
                        // The two extremes differ by 65535, which does not fit in 16 bits. A
                        // kernel whose subtraction wraps would see -1 and take the vectors for
                        // close ones.
                        if (r == 1) return (ctx.rng() & 1) ? int16_t{32767} : int16_t{-32768};
                        // Values from -5 to 5 give differences of up to 10, so results fall on
                        // both sides of the threshold of 4.
                        return static_cast<int16_t>(static_cast<int>(ctx.rng() % 11) - 5);
                    };
                    v.x = pick();
                    v.y = pick();
                }
                // With three possible references, neighbouring blocks often share one, and the
                // vector comparison gets its turn.
                for (auto& r : ref[m]) r = static_cast<int8_t>(ctx.rng() % 3);
            }
            uint8_t a[32], b[32];
            // Both arrays start with the same random bytes, so entries a kernel leaves alone still
            // match and a stray write shows up.
            for (int i = 0; i < 32; ++i) a[i] = b[i] = static_cast<uint8_t>(ctx.rng());
            row.internal16x16(a, nz[0], mv[0], ref[0]);
            row0.internal16x16(b, nz[0], mv[0], ref[0]);
            ++ctx.cases;
            if (!std::equal(a, a + 32, b)) ctx.fail("codec_avc_deblock", "internal 16x16 strengths");
            // The arrays are not refilled after the previous kernel, so a mismatch in entries this
            // one leaves alone would be reported again here.
            row.internalInter(a, nz[0], mv[0], ref[0]);
            row0.internalInter(b, nz[0], mv[0], ref[0]);
            ++ctx.cases;
            if (!std::equal(a, a + 32, b)) ctx.fail("codec_avc_deblock", "internal inter strengths");
            row.leftEdge(a, nz[0], mv[0], ref[0], nz[1], mv[1], ref[1]);
            row0.leftEdge(b, nz[0], mv[0], ref[0], nz[1], mv[1], ref[1]);
            // The top edge goes into the second half of the array, so one comparison covers both
            // edge kernels.
            row.topEdge(a + 16, nz[0], mv[0], ref[0], nz[1], mv[1], ref[1]);
            row0.topEdge(b + 16, nz[0], mv[0], ref[0], nz[1], mv[1], ref[1]);
            ++ctx.cases;
            if (!std::equal(a, a + 32, b)) ctx.fail("codec_avc_deblock", "edge strengths");
        }
        for (int round = 0; round < 400; ++round) {
            const int32_t indexA = static_cast<int32_t>(ctx.rng() % 52), indexB = static_cast<int32_t>(ctx.rng() % 52);
            const int32_t alpha = ns_avc::kDeblockAlpha[indexA], beta = ns_avc::kDeblockBeta[indexB];
            uint8_t tc0[4];
            // Columns 1 to 3 of the table row are drawn separately for the four segments, so one
            // call can mix filtered and skipped segments.
            for (auto& t : tc0) t = (ctx.rng() % 5 == 0) ? 255 : ns_avc::kDeblockTc0[indexA][1 + ctx.rng() % 3];
            const std::string at = "row " + std::to_string(k) + " alpha " + std::to_string(alpha) + " beta " + std::to_string(beta);
            for (const bool vertical : {true, false}) {
                // Luma: 16 lines, 4 samples each side.
                Area l(ctx, vertical ? 8 : 16, vertical ? 16 : 8);
                // The pointer names the first sample after the edge: 4 columns in for a vertical
                // edge, 4 rows down for a horizontal one. The filter reaches back from there.
                uint8_t* pa = l.a.get() + (vertical ? 4 : 4 * l.stride);
                uint8_t* pb = l.b.get() + (vertical ? 4 : 4 * l.stride);
                (vertical ? row.lumaStrongV : row.lumaStrongH)(pa, l.stride, alpha, beta);
                (vertical ? row0.lumaStrongV : row0.lumaStrongH)(pb, l.stride, alpha, beta);
                ++ctx.cases;
                if (!l.Same()) ctx.fail("codec_avc_deblock", "luma strong " + std::string(vertical ? "V " : "H ") + at);
                (vertical ? row.lumaNormalV : row.lumaNormalH)(pa, l.stride, alpha, beta, tc0);
                (vertical ? row0.lumaNormalV : row0.lumaNormalH)(pb, l.stride, alpha, beta, tc0);
                ++ctx.cases;
                // The normal filter ran on the strong filter's output, not on fresh samples, so a
                // strong mismatch usually shows up here a second time.
                if (!l.Same()) ctx.fail("codec_avc_deblock", "luma normal " + std::string(vertical ? "V " : "H ") + at);
                // Chroma: 8 lines, 2 samples each side, both planes.
                Area cb(ctx, vertical ? 4 : 8, vertical ? 8 : 4), cr(ctx, vertical ? 4 : 8, vertical ? 8 : 4);
                const int64_t off = vertical ? 2 : 2 * cb.stride, offr = vertical ? 2 : 2 * cr.stride;
                // Each stride is one of 11 values drawn separately, so about one pass in 11 goes
                // on to the chroma filters. Luma has already been checked by then, and a skipped
                // pass is not counted as a case.
                if (cb.stride != cr.stride) continue;  // one stride for both planes
                (vertical ? row.chromaStrongV : row.chromaStrongH)(cb.a.get() + off, cr.a.get() + offr, cb.stride, alpha, beta);
                (vertical ? row0.chromaStrongV : row0.chromaStrongH)(cb.b.get() + off, cr.b.get() + offr, cb.stride, alpha, beta);
                (vertical ? row.chromaNormalV : row.chromaNormalH)(cb.a.get() + off, cr.a.get() + offr, cb.stride, alpha, beta, tc0);
                (vertical ? row0.chromaNormalV : row0.chromaNormalH)(cb.b.get() + off, cr.b.get() + offr, cb.stride, alpha, beta, tc0);
                ++ctx.cases;
                // Strong and normal filters run back to back before this single comparison, so a
                // failure does not tell which of the two differs.
                if (!cb.Same() || !cr.Same()) ctx.fail("codec_avc_deblock", "chroma " + std::string(vertical ? "V " : "H ") + at);
            }
        }
    }
}

void bench(context&) {}

}  // namespace

family codec_avc_deblock_family() { return {"codec_avc_deblock", needs, reselect, check, bench}; }

}  // namespace checkdsp
