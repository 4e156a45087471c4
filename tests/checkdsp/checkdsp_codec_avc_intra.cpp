// The codec's intra prediction kernels in the checker: every row of the
// level table the CPU word allows against row 0, slot by slot (all 69), on
// random neighbours, flat ones and extremes (0 and 255, which drive the
// plane modes to both clips, and the halves of 0 and 255 that give the plane
// its largest slopes), packed and into pictures of odd strides; the object
// built for the word takes the row its level names.
#include "codec/avc/intra_pred.h"
#include "codec/util/cpu_flags.h"
#include "common/platform/util/h/cpu_features.h"
#include "tests/checkdsp/checkdsp.h"
#include "tests/checkdsp/guarded_array.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace checkdsp {
namespace {

std::vector<uint32_t> needs() {
    return {kpl::cpu::sse2, kpl::cpu::sse2 | kpl::cpu::ssse3,
            kpl::cpu::sse2 | kpl::cpu::ssse3 | kpl::cpu::avx | kpl::cpu::avx2};
}
void reselect() {}  // objects read the word when they are built

constexpr int64_t kW = ns_avc::kIntraWorkStride;

// A work buffer of 18 rows of 32 bytes; the block's top-left sample at row 1, column 1.
struct Work {
    explicit Work(context& ctx) : bytes(18 * kW) {
        const int kind = static_cast<int>(ctx.rng() % 6);
        for (auto& b : bytes) {
            if (kind == 0) b = static_cast<uint8_t>(ctx.rng());
            else if (kind == 1) b = static_cast<uint8_t>(100 + ctx.rng() % 8);
            else b = (ctx.rng() & 1) ? 255 : 0;
        }
        if (kind >= 4) {
            // Plane extremes: the far half of the top row and of the left column
            // 255, the near half and the top-left 0 (16x16: b = c = 717 from
            // halves of 8; chroma: b = c = 1355 from halves of 4).
            const int half = kind == 4 ? 8 : 4;
            for (int i = 0; i < 16; ++i) {
                bytes[static_cast<size_t>(1 + i)] = i >= half && i < 2 * half ? 255 : 0;
                bytes[static_cast<size_t>((1 + i) * kW)] = i >= half && i < 2 * half ? 255 : 0;
            }
            bytes[0] = 0;
        }
        if (kind == 3)  // a ramp up the top row and down the left column
            for (int i = 0; i < 31; ++i) {
                bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(8 * i);
                bytes[static_cast<size_t>((i % 17) * kW)] = static_cast<uint8_t>(255 - 15 * (i % 17));
            }
    }
    const uint8_t* src() const { return bytes.data() + kW + 1; }
    std::vector<uint8_t> bytes;
};

// Bytes of the work buffer the plain kernels of a block kind read, from its
// first byte (the top-left neighbour) to the last left sample: 4x4 blocks
// up to row 4, 8x8 and chroma blocks up to row 8, 16x16 blocks up to row 16.
constexpr size_t kExtent4 = 4 * kW + 1, kExtent8 = 8 * kW + 1, kExtent16 = 16 * kW + 1;

// `n` bytes that end exactly at the end of their allocation, starting `off`
// bytes into it (so an unaligned start still ends the allocation).
struct Exact {
    Exact(size_t n, size_t off) : mem(n + off), p(mem.get() + off), size(n) {}
    guarded_array<uint8_t> mem;
    uint8_t* p;
    size_t size;
};

void check(context& ctx, uint32_t) {
    const uint32_t word = ns_util::rvc_detect_cpu_flags();
    const uint32_t level = !(word & ns_util::cpuflag::sse2)     ? 0u
                           : !(word & ns_util::cpuflag::ssse3) ? 1u
                           : (word & ns_util::cpuflag::avx2)   ? 3u
                                                               : 2u;
    {
        const ns_avc::rvcCIntraPred pred(0, word);
        ++ctx.cases;
        if (pred.level() != level) ctx.fail("codec_avc_intra", "level");
    }
    const ns_avc::rvcIntraKernelRow& row0 = ns_avc::rvc_intra_level_table(0);
    for (uint32_t k = 1; k <= level; ++k) {
        const ns_avc::rvcIntraKernelRow& row = ns_avc::rvc_intra_level_table(k);
        const std::string at = "row " + std::to_string(k);
        for (int round = 0; round < 300; ++round) {
            const Work w(ctx);
            // Unaligned places in every fourth round or more; reads before the
            // first byte show only at offset 0.
            const auto offset = [&] { return (ctx.rng() % 3 == 0) ? size_t{0} : size_t(ctx.rng() % 16); };
            // The work buffer cut to the extent the kernels of a size read.
            const auto work = [&](size_t extent) {
                Exact e(extent, offset());
                std::memcpy(e.p, w.bytes.data(), extent);
                return e;
            };
            const Exact w4 = work(kExtent4), w8 = work(kExtent8), w16 = work(kExtent16);
            // Packed destinations of exactly the block's size, with random bytes
            // so that a sample left unwritten shows.
            auto packed = [&](ns_avc::rvcIntraPackedKernel got, ns_avc::rvcIntraPackedKernel want, size_t n,
                              const Exact& src, const std::string& what) {
                Exact a(n, offset());
                std::vector<uint8_t> b(n);
                ctx.fill(b.data(), n);
                std::memcpy(a.p, b.data(), n);
                got(a.p, src.p + kW + 1);
                want(b.data(), src.p + kW + 1);
                ++ctx.cases;
                if (std::memcmp(a.p, b.data(), n) != 0) ctx.fail("codec_avc_intra", at + " " + what);
            };
            for (int m = 0; m < 12; ++m)
                packed(row.Pred4x4[m], row0.Pred4x4[m], 16, w4, "4x4 mode " + std::to_string(m));
            for (int m = 0; m < 7; ++m) {
                packed(row.Pred16x16Blk[m], row0.Pred16x16Blk[m], 256, w16, "16x16 mode " + std::to_string(m));
                packed(row.PredChromaBlk[m], row0.PredChromaBlk[m], 64, w8, "chroma mode " + std::to_string(m));
            }
            // 33 bytes of random references, ending their allocation.
            Exact refs(33, offset());
            std::memcpy(refs.p, w.bytes.data() + 200, 33);
            for (int m = 0; m < 12; ++m) {
                Exact a(64, offset());
                std::vector<uint8_t> b(64);
                ctx.fill(b.data(), 64);
                std::memcpy(a.p, b.data(), 64);
                row.Pred8x8Edge[m](a.p, refs.p);
                row0.Pred8x8Edge[m](b.data(), refs.p);
                ++ctx.cases;
                if (std::memcmp(a.p, b.data(), 64) != 0)
                    ctx.fail("codec_avc_intra", at + " 8x8 from refs mode " + std::to_string(m));
                const uint32_t flags = static_cast<uint32_t>(ctx.rng() % 4) << 4;
                std::vector<uint8_t> sa(64), sb(64);
                row.Pred8x8[m](a.p, sa.data(), flags, w8.p + kW + 1);
                row0.Pred8x8[m](b.data(), sb.data(), flags, w8.p + kW + 1);
                ++ctx.cases;
                if (std::memcmp(a.p, b.data(), 64) != 0) ctx.fail("codec_avc_intra", at + " 8x8 mode " + std::to_string(m));
            }
            // Filtering all neighbours and predicting from the references
            // gives what the kernels that filter their own references give.
            {
                const uint32_t flags = static_cast<uint32_t>(ctx.rng() % 4) << 4;
                std::vector<uint8_t> edge(33), a(64), b(64), scratch(64);
                ctx.fill(edge.data(), 33);
                row.FilterEdge8x8[4](edge.data(), flags, w8.p + kW + 1);
                for (int m = 0; m < 12; ++m) {
                    row.Pred8x8Edge[m](a.data(), edge.data());
                    row.Pred8x8[m](b.data(), scratch.data(), flags, w8.p + kW + 1);
                    ++ctx.cases;
                    if (a != b) ctx.fail("codec_avc_intra", at + " 8x8 mode " + std::to_string(m) + " from filtered edge");
                }
            }
            for (int f = 0; f < 5; ++f) {
                const uint32_t flags = static_cast<uint32_t>(ctx.rng() % 4) << 4;
                std::vector<uint8_t> ra(33), rb(33);
                ctx.fill(ra.data(), 33);
                rb = ra;
                row.FilterEdge8x8[f](ra.data(), flags, w8.p + kW + 1);
                row0.FilterEdge8x8[f](rb.data(), flags, w8.p + kW + 1);
                ++ctx.cases;
                if (ra != rb) ctx.fail("codec_avc_intra", at + " filter " + std::to_string(f));
            }
            // Into a picture: an odd stride, downwards or upwards (the block's
            // top row at the end of the buffer), the rows between left as they
            // were, the block's last byte the buffer's last.
            const int64_t stride = 17 + static_cast<int64_t>(ctx.rng() % 15);
            const bool upwards = ctx.rng() % 4 == 0;
            auto strided = [&](ns_avc::rvcIntraStridedKernel got, ns_avc::rvcIntraStridedKernel want, int n,
                               const Exact& src, const std::string& what) {
                const size_t size = static_cast<size_t>((n - 1) * stride + n);
                Exact a(size, offset());
                std::vector<uint8_t> b(size);
                ctx.fill(b.data(), size);
                std::memcpy(a.p, b.data(), size);
                const int64_t first = upwards ? (n - 1) * stride : 0;
                got(a.p + first, upwards ? -stride : stride, src.p + kW + 1);
                want(b.data() + first, upwards ? -stride : stride, src.p + kW + 1);
                ++ctx.cases;
                if (std::memcmp(a.p, b.data(), size) != 0) ctx.fail("codec_avc_intra", at + " " + what);
            };
            for (int m = 0; m < 7; ++m) {
                strided(row.Pred16x16[m], row0.Pred16x16[m], 16, w16, "16x16 strided mode " + std::to_string(m));
                strided(row.PredChroma[m], row0.PredChroma[m], 8, w8, "chroma strided mode " + std::to_string(m));
            }
        }
    }
}

void bench(context&) {}

}  // namespace

family codec_avc_intra_family() { return {"codec_avc_intra", needs, reselect, check, bench}; }

}  // namespace checkdsp
