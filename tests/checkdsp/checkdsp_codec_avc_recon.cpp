// The codec's reconstruction kernels in the checker: every row of the level
// table the CPU word allows against row 0 — the 4x4 and 8x8 inverse
// transforms with add — on levels across the whole 16-bit range, sparse
// levels and small ones, in place and into another buffer; the block ends
// at the end of its allocation.
#include "codec/avc/reconstruction.h"
#include "codec/util/cpu_flags.h"
#include "common/platform/util/h/cpu_features.h"
#include "tests/checkdsp/checkdsp.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace checkdsp {
namespace {

std::vector<uint32_t> needs() { return {kpl::cpu::sse2, kpl::cpu::sse2 | kpl::cpu::avx | kpl::cpu::avx2}; }
void reselect() {}

void check(context& ctx, uint32_t) {
    const uint32_t word = ns_util::rvc_detect_cpu_flags();
    ns_avc::rvcCoeffBlock luma[17], chroma[10];
    std::unique_ptr<ns_avc::rvcCReconstruction> r(ns_avc::rvcCReconstruction::Create(0, 0, word, 0, luma, chroma));
    const uint32_t level = r ? r->level() : 0;
    ++ctx.cases;
    if (!r || level != ((word & ns_util::cpuflag::sse2) ? 1u + ((word & ns_util::cpuflag::avx2) ? 1u : 0u) : 0u))
        ctx.fail("codec_avc_recon", "level");
    const ns_avc::rvcReconKernelRow& row0 = ns_avc::rvcReconKernelTable(0);
    for (uint32_t k = 1; k <= level; ++k) {
        const ns_avc::rvcReconKernelRow& row = ns_avc::rvcReconKernelTable(k);
        for (int round = 0; round < 600; ++round) {
            for (const int n : {4, 8}) {
                std::vector<int16_t> levels(static_cast<size_t>(n * n));
                const int kind = round % 3;
                for (auto& v : levels) {
                    if (kind == 0) v = static_cast<int16_t>(ctx.rng());
                    else if (kind == 1) v = (ctx.rng() % 6 == 0) ? static_cast<int16_t>(static_cast<int>(ctx.rng() % 4001) - 2000) : 0;
                    else v = static_cast<int16_t>(static_cast<int>(ctx.rng() % 129) - 64);
                }
                const int64_t stride = n + static_cast<int64_t>(ctx.rng() % 9);
                const size_t bytes = static_cast<size_t>((n - 1) * stride + n);
                std::unique_ptr<uint8_t[]> pred(new uint8_t[bytes]), a(new uint8_t[bytes]), b(new uint8_t[bytes]);
                ctx.fill(pred.get(), bytes);
                ctx.fill(a.get(), bytes);
                std::copy(a.get(), a.get() + bytes, b.get());
                const bool inPlace = ctx.rng() & 1;
                if (inPlace) {
                    std::copy(pred.get(), pred.get() + bytes, a.get());
                    std::copy(pred.get(), pred.get() + bytes, b.get());
                }
                auto fn = n == 4 ? row.idct4x4Add : row.idct8x8Add;
                auto fn0 = n == 4 ? row0.idct4x4Add : row0.idct8x8Add;
                fn(a.get(), stride, inPlace ? a.get() : pred.get(), stride, levels.data());
                fn0(b.get(), stride, inPlace ? b.get() : pred.get(), stride, levels.data());
                ++ctx.cases;
                if (!std::equal(a.get(), a.get() + bytes, b.get()))
                    ctx.fail("codec_avc_recon", "row " + std::to_string(k) + " idct " + std::to_string(n) + " kind " +
                                                    std::to_string(kind) + (inPlace ? " in place" : ""));
            }
        }
    }
}

void bench(context&) {}

}  // namespace

family codec_avc_recon_family() { return {"codec_avc_recon", needs, reselect, check, bench}; }

}  // namespace checkdsp
