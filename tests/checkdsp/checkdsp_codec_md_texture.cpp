// The mode decision's texture measure (MbActivity16x16) in the checker: the
// SSE2 and AVX2 forms the word allows against the reference on random
// blocks, flat blocks, extreme samples, random blocks of a narrow range
// (small means, exact integer arithmetic) and the 0/255 checkerboard of 4x4
// blocks (260,100), at unaligned addresses and with strides of 16, odd,
// wide and negative; the choice for the word.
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
        ns_avc::rvcMbActivityKernel fn;
        uint32_t bit;
    };
    const Form forms[] = {{"sse2", ns_avc::MbActivity16x16_sse2, ns_util::cpuflag::sse2},
                          {"avx2", ns_avc::MbActivity16x16_avx2, ns_util::cpuflag::avx2}};
    static constexpr int64_t kStrides[] = {16, 17, 40, -16, -23};
    constexpr int64_t kMaxStride = 40;
    alignas(16) uint8_t area[2 * 16 * kMaxStride + 16];
    for (int n = 0; n < 500; ++n) {
        const int64_t stride = kStrides[(n / 5) % 5];
        // The block's top-left sample; a negative stride starts at the bottom.
        uint8_t* b = area + (n % 16) + (stride < 0 ? 15 * -stride : 0);
        auto at = [&](int y, int x) -> uint8_t& { return b[y * stride + x]; };
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) {
                uint8_t v = 0;
                switch (n % 5) {
                    case 0: v = static_cast<uint8_t>(ctx.next32()); break;
                    case 1: v = static_cast<uint8_t>(n * 37); break;
                    case 2: v = (ctx.next32() & 1) ? 255 : 0; break;
                    case 3: v = static_cast<uint8_t>(100 + ctx.next32() % 8); break;
                    default: v = ((y / 4 + x / 4) & 1) ? 255 : 0; break;  // checkerboard of 4x4 blocks
                }
                at(y, x) = v;
            }
        const int32_t want = ns_avc::MbActivity16x16(b, stride);
        ++ctx.cases;
        if (n % 5 == 4 && want != 260100) ctx.fail("codec_md_texture", "checkerboard gives " + std::to_string(want));
        for (const Form& f : forms) {
            if (!(word & f.bit)) continue;
            ++ctx.cases;
            const int32_t got = f.fn(b, stride);
            if (want != got)
                ctx.fail("codec_md_texture", std::string(f.name) + " case " + std::to_string(n) + ": " +
                                                 std::to_string(got) + " instead of " + std::to_string(want));
        }
    }
    const ns_avc::rvcMbActivityKernel chosen = ns_avc::rvcSelectMbActivityKernel(word);
    ++ctx.cases;
    if (chosen != ((word & ns_util::cpuflag::avx2) ? ns_avc::MbActivity16x16_avx2 : ns_avc::MbActivity16x16_sse2))
        ctx.fail("codec_md_texture", "the word does not choose its form");
    if (ns_avc::rvcSelectMbActivityKernel(ns_util::cpuflag::sse2) != ns_avc::MbActivity16x16_sse2)
        ctx.fail("codec_md_texture", "SSE2 word does not choose the SSE2 form");
    if (ns_avc::rvcSelectMbActivityKernel(0) != ns_avc::MbActivity16x16)
        ctx.fail("codec_md_texture", "plain word does not choose the reference");
#else
    (void)ctx;
#endif
}

void bench(context&) {}

}  // namespace

family codec_md_texture_family() { return {"codec_md_texture", needs, reselect, check, bench}; }

}  // namespace checkdsp
