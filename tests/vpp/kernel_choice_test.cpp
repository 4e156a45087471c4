// The algorithms choose their kernel forms from the capability word they are
// built with: only the levels the word has (and the machine too), the SSE3
// and AVX bits alone changing nothing, AVX2 only together with AVX.
#include "vpp/bilinear_scaler.h"
#include "vpp/color_space_cvt.h"
#include "vpp/kernel_choice.h"
#include "vpp/upsample_scaler.h"

#include "codec/util/cpu_flags.h"
#include "common/platform/util/h/cpu_features.h"

#include <gtest/gtest.h>

#include <string>

using namespace ns_vpp;
namespace cf = ns_util::cpuflag;

TEST(VppKernelChoice, FormsFollowTheWord) {
    const uint32_t have = kpl::cpu_features();
    const bool sse41 = (have & kpl::cpu::sse41) && (have & kpl::cpu::ssse3);
    const bool avx2 = sse41 && (have & kpl::cpu::avx2) && (have & kpl::cpu::fma) && (have & kpl::cpu::bmi2);
    const uint32_t to_sse41 = cf::present | cf::sse2 | cf::sse3 | cf::ssse3 | cf::sse41;
    const bool sse2 = have & kpl::cpu::sse2, ssse3 = sse2 && (have & kpl::cpu::ssse3);
    // The colour family also has SSE2 and SSSE3 forms; the bilinear scaler's
    // family has SSE2 forms of every slot and AVX2 ones of the fixed-ratio
    // slots (nothing between), the up-sampler's SSE2 forms of every slot, an
    // SSSE3 one of one slot and AVX2 row kernels beside its table.
    struct row {
        uint32_t word;
        const char* want;
        const char* colour;
        const char* bilinear;
    };
    const char* sse2_form = sse2 ? "sse2" : "ref";
    const char* ssse3_form = ssse3 ? "ssse3" : sse2_form;
    // One row a line, the expected forms side by side.
    // clang-format off
    const row rows[] = {
        {0, "ref", "ref", "ref"},
        {cf::present | cf::sse2, sse2_form, sse2_form, sse2_form},
        {cf::present | cf::sse2 | cf::sse3, sse2_form, sse2_form, sse2_form},
        {cf::present | cf::sse2 | cf::avx, sse2_form, sse2_form, sse2_form},
        {cf::present | cf::sse2 | cf::ssse3, ssse3_form, ssse3 ? "ssse3" : sse2_form, sse2_form},
        {to_sse41, ssse3_form, sse41 ? "sse41" : ssse3 ? "ssse3" : "ref", sse2_form},
        {to_sse41 | cf::avx2, ssse3_form, sse41 ? "sse41" : "ref", sse2_form},  // AVX2 without usable AVX
        {to_sse41 | cf::sse42 | cf::popcnt | cf::avx | cf::avx2, avx2 ? "avx2" : ssse3_form,
         avx2 ? "avx2" : sse41 ? "sse41" : "ref", avx2 ? "avx2" : sse2_form},
    };
    // clang-format on
    for (const row& r : rows) {
        EXPECT_STREQ(rvcCColorSpaceCvt(r.word).kernel_form(), r.colour) << std::hex << r.word;
        EXPECT_STREQ(rvcCBilinear(r.word).kernel_form(), r.bilinear) << std::hex << r.word;
        EXPECT_STREQ(rvcCUpsample(r.word).kernel_form(), r.want) << std::hex << r.word;
    }
    EXPECT_EQ(rvcKernelFeatures(0), 0u);
    EXPECT_EQ(rvcKernelFeatures(cf::present | cf::sse3 | cf::avx | cf::popcnt), 0u);
}
