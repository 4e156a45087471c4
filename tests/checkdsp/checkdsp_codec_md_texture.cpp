// The mode decision's texture measure in the checker: the SSE2 form against
// the reference on random blocks, flat blocks, extreme halves and random
// blocks of a narrow range (small means, exact integer arithmetic).
#include "codec/enc_core/md_texture.h"
#include "codec/util/cpu_flags.h"
#include "common/platform/util/h/cpu_features.h"
#include "tests/checkdsp/checkdsp.h"

#include <cstring>
#include <string>

namespace checkdsp {
namespace {

std::vector<uint32_t> needs() { return {kpl::cpu::sse2}; }
void reselect() {}  // the decision chooses its form when it is made

void check(context& ctx, uint32_t) {
#if defined(__x86_64__)
    if (!(ns_util::rvc_detect_cpu_flags() & ns_util::cpuflag::sse2)) return;
    alignas(16) uint8_t block[256 + 16];
    for (int n = 0; n < 400; ++n) {
        uint8_t* b = block + (n % 16);  // unaligned too
        switch (n % 4) {
            case 0: ctx.fill(b, 256); break;
            case 1: std::memset(b, static_cast<int>(ctx.next32() & 0xFF), 256); break;
            case 2:
                for (int i = 0; i < 256; ++i) b[i] = (ctx.next32() & 1) ? 255 : 0;
                break;
            default:
                for (int i = 0; i < 256; ++i) b[i] = static_cast<uint8_t>(100 + ctx.next32() % 8);
                break;
        }
        ++ctx.cases;
        const uint32_t want = ns_avc::md_texture_plain::Texture16x16(b);
        const uint32_t got = ns_avc::rvcTexture16x16Sse2(b);
        if (want != got)
            ctx.fail("codec_md_texture", "case " + std::to_string(n) + ": " + std::to_string(got) + " instead of " +
                                             std::to_string(want));
    }
    if (ns_avc::rvcSelectTextureKernel(ns_util::cpuflag::sse2) != ns_avc::rvcTexture16x16Sse2)
        ctx.fail("codec_md_texture", "SSE2 word does not choose the SSE2 form");
    if (ns_avc::rvcSelectTextureKernel(0) != ns_avc::md_texture_plain::Texture16x16)
        ctx.fail("codec_md_texture", "plain word does not choose the reference");
#else
    (void)ctx;
#endif
}

void bench(context&) {}

}  // namespace

family codec_md_texture_family() { return {"codec_md_texture", needs, reselect, check, bench}; }

}  // namespace checkdsp
