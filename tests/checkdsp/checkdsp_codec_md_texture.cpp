// The mode decision's texture measure in the checker: the SSE2 and AVX2 forms
// the word allows against the reference on random blocks, flat blocks,
// extreme samples, random blocks of a narrow range (small means, exact
// integer arithmetic) and the 0/255 checkerboard of 4x4 blocks (260,100);
// the choice for the word.
#include "codec/enc_core/md_texture.h"
#include "codec/util/cpu_flags.h"
#include "common/platform/util/h/cpu_features.h"
#include "tests/checkdsp/checkdsp.h"

#include <cstring>
#include <string>

namespace checkdsp {
namespace {

std::vector<uint32_t> needs() { return {kpl::cpu::sse2, kpl::cpu::sse2 | kpl::cpu::avx | kpl::cpu::avx2}; }
void reselect() {}  // the decision chooses its form when it is made

void check(context& ctx, uint32_t) {
#if defined(__x86_64__)
    const uint32_t word = ns_util::rvc_detect_cpu_flags();
    if (!(word & ns_util::cpuflag::sse2)) return;
    struct Form {
        const char* name;
        ns_avc::rvcTextureKernel fn;
        uint32_t bit;
    };
    const Form forms[] = {{"sse2", ns_avc::rvcTexture16x16Sse2, ns_util::cpuflag::sse2},
                          {"avx2", ns_avc::rvcTexture16x16Avx2, ns_util::cpuflag::avx2}};
    alignas(16) uint8_t block[256 + 16];
    for (int n = 0; n < 500; ++n) {
        uint8_t* b = block + (n % 16);  // unaligned too
        switch (n % 5) {
            case 0: ctx.fill(b, 256); break;
            case 1: std::memset(b, static_cast<int>(ctx.next32() & 0xFF), 256); break;
            case 2:
                for (int i = 0; i < 256; ++i) b[i] = (ctx.next32() & 1) ? 255 : 0;
                break;
            case 3:
                for (int i = 0; i < 256; ++i) b[i] = static_cast<uint8_t>(100 + ctx.next32() % 8);
                break;
            default:  // checkerboard of 4x4 blocks
                for (int i = 0; i < 256; ++i) b[i] = (((i / 64) + (i % 16) / 4) & 1) ? 255 : 0;
                break;
        }
        const uint32_t want = ns_avc::md_texture_plain::Texture16x16(b);
        ++ctx.cases;
        if (n % 5 == 4 && want != 260100) ctx.fail("codec_md_texture", "checkerboard gives " + std::to_string(want));
        for (const Form& f : forms) {
            if (!(word & f.bit)) continue;
            ++ctx.cases;
            const uint32_t got = f.fn(b);
            if (want != got)
                ctx.fail("codec_md_texture", std::string(f.name) + " case " + std::to_string(n) + ": " +
                                                 std::to_string(got) + " instead of " + std::to_string(want));
        }
    }
    const ns_avc::rvcTextureKernel chosen = ns_avc::rvcSelectTextureKernel(word);
    ++ctx.cases;
    if (chosen != ((word & ns_util::cpuflag::avx2) ? ns_avc::rvcTexture16x16Avx2 : ns_avc::rvcTexture16x16Sse2))
        ctx.fail("codec_md_texture", "the word does not choose its form");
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
