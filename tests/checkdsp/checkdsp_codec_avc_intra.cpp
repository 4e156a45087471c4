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
    const ns_avc::rvcIntraKernelRow& row0 = ns_avc::rvcIntraKernelTable(0);
    for (uint32_t k = 1; k <= level; ++k) {
        const ns_avc::rvcIntraKernelRow& row = ns_avc::rvcIntraKernelTable(k);
        const std::string at = "row " + std::to_string(k);
        for (int round = 0; round < 300; ++round) {
            const Work w(ctx);
            std::vector<uint8_t> a(256), b(256);
            auto packed = [&](ns_avc::rvcIntraPackedKernel got, ns_avc::rvcIntraPackedKernel want, const std::string& what) {
                ctx.fill(a.data(), a.size());
                b = a;
                got(a.data(), w.src());
                want(b.data(), w.src());
                ++ctx.cases;
                if (a != b) ctx.fail("codec_avc_intra", at + " " + what);
            };
            for (int m = 0; m < 12; ++m) packed(row.pred4x4[m], row0.pred4x4[m], "4x4 mode " + std::to_string(m));
            for (int m = 0; m < 7; ++m) {
                packed(row.pred16x16[m], row0.pred16x16[m], "16x16 mode " + std::to_string(m));
                packed(row.predChroma[m], row0.predChroma[m], "chroma mode " + std::to_string(m));
            }
            for (int m = 0; m < 12; ++m) {
                const uint8_t* refs = w.bytes.data() + 200;  // 33 bytes of random references
                ctx.fill(a.data(), a.size());
                b = a;
                row.pred8x8FromRefs[m](a.data(), refs);
                row0.pred8x8FromRefs[m](b.data(), refs);
                ++ctx.cases;
                if (a != b) ctx.fail("codec_avc_intra", at + " 8x8 from refs mode " + std::to_string(m));
                const uint32_t flags = static_cast<uint32_t>(ctx.rng() % 4) << 4;
                std::vector<uint8_t> sa(64), sb(64);
                row.pred8x8[m](a.data(), sa.data(), flags, w.src());
                row0.pred8x8[m](b.data(), sb.data(), flags, w.src());
                ++ctx.cases;
                if (a != b) ctx.fail("codec_avc_intra", at + " 8x8 mode " + std::to_string(m));
            }
            for (int f = 0; f < 5; ++f) {
                const uint32_t flags = static_cast<uint32_t>(ctx.rng() % 4) << 4;
                std::vector<uint8_t> ra(33), rb(33);
                row.filter8x8[f](ra.data(), flags, w.src());
                row0.filter8x8[f](rb.data(), flags, w.src());
                ++ctx.cases;
                if (ra != rb) ctx.fail("codec_avc_intra", at + " filter " + std::to_string(f));
            }
            // Into a picture: an odd stride, the rows between left as they were.
            const int64_t stride = 17 + static_cast<int64_t>(ctx.rng() % 15);
            std::vector<uint8_t> pa(static_cast<size_t>(15 * stride + 16)), pb;
            for (int m = 0; m < 7; ++m) {
                ctx.fill(pa.data(), pa.size());
                pb = pa;
                row.pred16x16Strided[m](pa.data(), stride, w.src());
                row0.pred16x16Strided[m](pb.data(), stride, w.src());
                ++ctx.cases;
                if (pa != pb) ctx.fail("codec_avc_intra", at + " 16x16 strided mode " + std::to_string(m));
                ctx.fill(pa.data(), pa.size());
                pb = pa;
                row.predChromaStrided[m](pa.data(), stride, w.src());
                row0.predChromaStrided[m](pb.data(), stride, w.src());
                ++ctx.cases;
                if (pa != pb) ctx.fail("codec_avc_intra", at + " chroma strided mode " + std::to_string(m));
            }
        }
    }
}

void bench(context&) {}

}  // namespace

family codec_avc_intra_family() { return {"codec_avc_intra", needs, reselect, check, bench}; }

}  // namespace checkdsp
