// The effect and analysis algorithms' kernel tables hold a vector form at
// every position that has one: each row names a kernel and the level that
// brings it, and the table of that level must hold another routine there
// than the table below it (a form left out would silently keep the slower
// one, and checkdsp, which compares forms with the plain ones, cannot see
// that). A family lists every level this processor has; levels it lacks
// are passed over.
#include "vpp/bgx/bgx_kernels.h"
#include "vpp/bilinear_kernels.h"
#include "vpp/blockmap_kernels.h"
#include "vpp/color_adaption_kernels.h"
#include "vpp/color_kernels.h"
#include "vpp/dcc_kernels.h"
#include "vpp/face/face_kernels.h"
#include "vpp/face/face_track_kernels.h"
#include "vpp/face_beauty_kernels.h"
#include "vpp/guided_kernels.h"
#include "vpp/kernel_choice.h"
#include "vpp/light_adaption_kernels.h"
#include "vpp/matting_kernels.h"
#include "vpp/special_kernels.h"
#include "vpp/upsample_bilinear_kernels.h"
#include "vpp/upsample_kernels.h"

#include "codec/util/cpu_flags.h"
#include "common/platform/util/h/cpu_features.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <span>

namespace {

using namespace ns_vpp::kernels;

template <class Fn>
uintptr_t address(Fn f) {
    return reinterpret_cast<uintptr_t>(f);
}

// The processor features that make every family list a level.
uint32_t level_features(const char* level) {
    namespace cpu = kpl::cpu;
    const uint32_t sse41 = cpu::sse2 | cpu::ssse3 | cpu::sse41;
    if (std::strcmp(level, "sse2") == 0) return cpu::sse2;
    if (std::strcmp(level, "ssse3") == 0) return cpu::sse2 | cpu::ssse3;
    if (std::strcmp(level, "sse41") == 0) return sse41;
    return sse41 | cpu::avx | cpu::avx2 | cpu::fma | cpu::bmi2;
}

// The routine `get` picks from the table of `level` is not the one the
// level below holds (own), or is that one (kept: the owner's table gives the
// position no form at `level`).
template <class Table, class Get>
void expect_form(std::span<const kpl::kernels::form<const Table*>> forms, const char* level, const char* kernel,
                 Get get, bool own) {
    for (size_t i = 1; i < forms.size(); ++i)
        if (std::strcmp(forms[i].name, level) == 0) {
            const bool same = address(get(*forms[i].fn)) == address(get(*forms[i - 1].fn));
            EXPECT_NE(same, own) << kernel << " (" << level << (own ? ", own form)" : ", kept form)");
            return;
        }
    if (own) {
        EXPECT_FALSE(ns_vpp::rvcMachineHas(level_features(level))) << kernel << ": no " << level << " table";
    }
}

template <class Table, class Get>
void expect_own_form(std::span<const kpl::kernels::form<const Table*>> forms, const char* level, const char* kernel,
                     Get get) {
    expect_form(forms, level, kernel, get, true);
}

template <class Table, class Get>
void expect_kept_form(std::span<const kpl::kernels::form<const Table*>> forms, const char* level, const char* kernel,
                      Get get) {
    expect_form(forms, level, kernel, get, false);
}

#define OWN_FORM(family, level, kernel, member) \
    expect_own_form(family::forms(), level, kernel, [](const family::table& t) { return t.member; })
#define KEPT_FORM(family, level, kernel, member) \
    expect_kept_form(family::forms(), level, kernel, [](const family::table& t) { return t.member; })

TEST(VppKernelForms, SpecialMethod) {
    for (const char* level : {"sse2", "avx2"}) {
        const bool both = std::strcmp(level, "avx2") == 0;
        OWN_FORM(special, level, "rvcCSpecialMethod_kernel3", green_key);
        OWN_FORM(special, level, "rvcCSpecialMethod_kernel4", min_filter[1]);
        OWN_FORM(special, level, "rvcCSpecialMethod_kernel5", min_filter[2]);
        OWN_FORM(special, level, "rvcCSpecialMethod_kernel6", min_filter[3]);
        OWN_FORM(special, level, "rvcCSpecialMethod_kernel8", highlight_rolloff);
        if (both) continue;
        OWN_FORM(special, level, "rvcCSpecialMethod_kernel0", integral);
        OWN_FORM(special, level, "rvc_upsample2x_bilinear", upsample2x);
        OWN_FORM(special, level, "rvcCSpecialMethod_kernel2", clear_full_mask);
        OWN_FORM(special, level, "rvc_plane_sum", plane_sum);
        OWN_FORM(special, level, "rvcCSpecialMethod_kernel9", unpremultiply);
    }
    // Slots 0, 1, 2, 7 and 9 have SSE2 forms only.
    KEPT_FORM(special, "avx2", "rvcCSpecialMethod_kernel0", integral);
    KEPT_FORM(special, "avx2", "rvc_upsample2x_bilinear", upsample2x);
    KEPT_FORM(special, "avx2", "rvcCSpecialMethod_kernel2", clear_full_mask);
    KEPT_FORM(special, "avx2", "rvc_plane_sum", plane_sum);
    KEPT_FORM(special, "avx2", "rvcCSpecialMethod_kernel9", unpremultiply);
}

TEST(VppKernelForms, BlockMap) {
    for (const char* level : {"sse2", "avx2"}) {
        OWN_FORM(blockmap, level, "rvc_downsample2x_box", downsample);
        OWN_FORM(blockmap, level, "rvcCBlockMapHelper_kernel3", abs_diff);
        OWN_FORM(blockmap, level, "rvcCBlockMapHelper_kernel4", linear_model);
        OWN_FORM(blockmap, level, "rvcCBlockMapHelper_kernel5", sum_squares);
        OWN_FORM(blockmap, level, "rvcCBlockMapHelper_kernel6", sum_products);
        OWN_FORM(blockmap, level, "rvcCBlockMapHelper_kernel7", min3x3);
        OWN_FORM(blockmap, level, "rvcCBlockMapHelper_kernel8", mean3x3);
        OWN_FORM(blockmap, level, "rvcCBlockMapHelper_kernel9", highlight_lift);
    }
    OWN_FORM(blockmap, "sse2", "rvc_upsample2x_bilinear", upsample2x);
    OWN_FORM(blockmap, "sse2", "rvc_plane_sum", plane_sum);
    KEPT_FORM(blockmap, "avx2", "rvc_upsample2x_bilinear", upsample2x);
    KEPT_FORM(blockmap, "avx2", "rvc_plane_sum", plane_sum);
}

TEST(VppKernelForms, BackgroundExtraction) {
    // Slots with SSE2 and AVX2 forms, then those with an SSE2 form only.
    for (const char* level : {"sse2", "avx2"}) {
        OWN_FORM(bgx, level, "rvcCBackgroundExtraction_kernel0", block_sampler);
        OWN_FORM(bgx, level, "rvcCBackgroundExtraction_kernel3", blend_mb);
        OWN_FORM(bgx, level, "rvcCBackgroundExtraction_kernel4", mean8_16);
        OWN_FORM(bgx, level, "rvcCBackgroundExtraction_kernel6", mean25_4);
        OWN_FORM(bgx, level, "rvcCBackgroundExtraction_kernel7", key_mask);
        OWN_FORM(bgx, level, "rvcCBackgroundExtraction_kernel8", band_mask);
        OWN_FORM(bgx, level, "rvcCBackgroundExtraction_kernel9", expand4);
        OWN_FORM(bgx, level, "rvcCBackgroundExtraction_kernel11", products);
        OWN_FORM(bgx, level, "rvcCBackgroundExtraction_kernel12", tiles);
        OWN_FORM(bgx, level, "rvcCBackgroundExtraction_kernel13", solve);
        OWN_FORM(bgx, level, "rvcCBackgroundExtraction_kernel14", apply_each);
        OWN_FORM(bgx, level, "rvcCBackgroundExtraction_kernel15", window_sums8);
        OWN_FORM(bgx, level, "rvcCBackgroundExtraction_kernel16", window_sums16);
        OWN_FORM(bgx, level, "rvcCBackgroundExtraction_kernel17", solve_planes);
        OWN_FORM(bgx, level, "rvcCBackgroundExtraction_kernel19", box_sums8);
        OWN_FORM(bgx, level, "rvcCBackgroundExtraction_kernel20", box_sums16);
        OWN_FORM(bgx, level, "rvcCBackgroundExtraction_kernel24", temporal_diff);
        OWN_FORM(bgx, level, "rvcCBackgroundExtraction_kernel25", accumulate);
        OWN_FORM(bgx, level, "rvcCBackgroundExtraction_kernel26", match_flags);
        OWN_FORM(bgx, level, "rvcCBackgroundExtraction_kernel27", window_counts);
        OWN_FORM(bgx, level, "rvcCBackgroundExtraction_kernel29", key_weight);
        OWN_FORM(bgx, level, "rvcCBackgroundExtraction_kernel30", remove_spill);
    }
    OWN_FORM(bgx, "sse2", "rvcCBackgroundExtraction_kernel1", radius_row);
    OWN_FORM(bgx, "sse2", "rvcCBackgroundExtraction_kernel2", copy_mb);
    OWN_FORM(bgx, "sse2", "rvcCBackgroundExtraction_kernel5", mean8_4);
    OWN_FORM(bgx, "sse2", "rvcCBackgroundExtraction_kernel18", apply_one);
    OWN_FORM(bgx, "sse2", "rvcCBackgroundExtraction_kernel21", copy_rows);
    OWN_FORM(bgx, "sse2", "rvcCBackgroundExtraction_kernel22", sad3);
    OWN_FORM(bgx, "sse2", "rvcCBackgroundExtraction_kernel23", temporal_blend);
    // The AVX2 level keeps the SSE2 forms of these slots.
    KEPT_FORM(bgx, "avx2", "rvcCBackgroundExtraction_kernel1", radius_row);
    KEPT_FORM(bgx, "avx2", "rvcCBackgroundExtraction_kernel2", copy_mb);
    KEPT_FORM(bgx, "avx2", "rvcCBackgroundExtraction_kernel5", mean8_4);
    KEPT_FORM(bgx, "avx2", "rvcCBackgroundExtraction_kernel18", apply_one);
    KEPT_FORM(bgx, "avx2", "rvcCBackgroundExtraction_kernel21", copy_rows);
    KEPT_FORM(bgx, "avx2", "rvcCBackgroundExtraction_kernel22", sad3);
    KEPT_FORM(bgx, "avx2", "rvcCBackgroundExtraction_kernel23", temporal_blend);
}

TEST(VppKernelForms, BoxMeansAndUpSamplers) {
    for (const char* level : {"sse2", "avx2"}) {
        OWN_FORM(bilinear, level, "rvc_downsample2x_box", down2to1);
        OWN_FORM(bilinear, level, "rvcCFaceBeautification_kernel1 (rvcCBackgroundExtraction_kernel10)", down4to1);
        OWN_FORM(bilinear, level, "rvcCLightAdaption_kernel2", down8to1);
        OWN_FORM(upsample_bilinear, level, "rvcCLightAdaption_kernel7", exact[1]);
        OWN_FORM(upsample_bilinear, level, "rvcCLightAdaption_kernel8", exact[3]);
    }
}

// The scaler's general kernels and weighted down-samplers, and the cubic
// resampler's row kernels, have SSE2 forms of their own: a processor with
// SSE2 but not SSSE3 runs them, not the plain routines.
TEST(VppKernelForms, ScalersOnSse2) {
    OWN_FORM(bilinear, "sse2", "rvcCBilinear_kernel0", scalePlaneLuma);
    OWN_FORM(bilinear, "sse2", "rvcCBilinear_kernel1", scalePlaneChroma);
    OWN_FORM(bilinear, "sse2", "rvcCBilinear_kernel2", scalePacked32);
    OWN_FORM(bilinear, "sse2", "rvcCBilinear_kernel3", down3to1);
    OWN_FORM(bilinear, "sse2", "rvcCBilinear_kernel6", down4to3);
    OWN_FORM(bilinear, "sse2", "rvcCBilinear_kernel7", down3to2);
    OWN_FORM(bilinear, "sse2", "rvcCBilinear_kernel9", down5to1);
    OWN_FORM(bilinear, "sse2", "rvcCBilinear_kernel10", scaleNv12ToPacked);
    for (int32_t v = 0; v < 3; ++v)
        expect_own_form(upsample::forms(), "sse2", "rvcCUpsample vertical kernel",
                        [v](const upsample::table& t) { return t.vertical[v]; });
    for (int32_t h = 0; h < 9; ++h)
        expect_own_form(upsample::forms(), "sse2", "rvcCUpsample horizontal kernel",
                        [h](const upsample::table& t) { return t.horizontal[h]; });
    OWN_FORM(upsample, "ssse3", "rvcCUpsample_kernel6_ssse3", horizontal[3]);
    OWN_FORM(dcc, "sse2", "rvcCDCC_kernel2_sse2", upsample2x);
}

// Directional cubic conversion's interpolation has an SSE4.1 form of its own.
TEST(VppKernelForms, DirectionalCubicSse41) { OWN_FORM(dcc, "sse41", "rvcCDCC_kernel1", interpolate); }

TEST(VppKernelForms, FaceBeautificationAndLightAdaption) {
    for (const char* level : {"sse2", "avx2"}) {
        OWN_FORM(guided, level, "rvcCFaceBeautification_kernel3", integral);
        OWN_FORM(guided, level, "rvcCFaceBeautification_kernel4", apply);
        OWN_FORM(guided, level, "rvcCFaceBeautification_kernel5", mean_variance);
        OWN_FORM(guided, level, "rvcCFaceBeautification_kernel6", coefficients);
        OWN_FORM(beauty, level, "rvcCFaceBeautification_kernel7", addDetail);
        OWN_FORM(beauty, level, "rvcCFaceBeautification_kernel8", detailWeight);
        OWN_FORM(beauty, level, "rvcCFaceBeautification_kernel9", skinProbability);
        OWN_FORM(beauty, level, "rvcCFaceBeautification_kernel10", maskFalloff);
        OWN_FORM(beauty, level, "rvcCFaceBeautification_kernel11", guidedCoefficients);
        OWN_FORM(light, level, "rvcCLightAdaption_kernel0", apply_curve);
        OWN_FORM(light, level, "rvcCLightAdaption_kernel1", apply_table);
    }
    for (const char* level : {"sse41", "avx2"}) {
        OWN_FORM(beauty, level, "rvcCFaceBeautification_kernel12", transposeTo16);
        OWN_FORM(beauty, level, "rvcCFaceBeautification_kernel13", edgeRecursive);
        OWN_FORM(beauty, level, "rvcCFaceBeautification_kernel14", averageTranspose);
        OWN_FORM(beauty, level, "rvcCFaceBeautification_kernel15", averageTo8);
    }
    // Slots 12 to 15 have no SSE2 forms: a processor with SSE2 but without
    // SSE4.1 runs the plain ones.
    KEPT_FORM(beauty, "sse2", "rvcCFaceBeautification_kernel12", transposeTo16);
    KEPT_FORM(beauty, "sse2", "rvcCFaceBeautification_kernel13", edgeRecursive);
    KEPT_FORM(beauty, "sse2", "rvcCFaceBeautification_kernel14", averageTranspose);
    KEPT_FORM(beauty, "sse2", "rvcCFaceBeautification_kernel15", averageTo8);
    // Face beautification's slots 0 and 1 and light adaption's slot 2 come
    // from the scaler's box means at the levels those owners test: SSE2 and
    // AVX2, not the scaler's SSE4.1 forms.
    const auto boxes = bilinear::forms();
    const uint32_t sse41_word = ns_util::cpuflag::sse2 | ns_util::cpuflag::ssse3 | ns_util::cpuflag::sse41;
    for (const uint32_t word : {0u, uint32_t{ns_util::cpuflag::sse2}, sse41_word, 0xFFFFFFFFu}) {
        const auto& chosen = ns_vpp::rvcChooseFormOfLevels(boxes, word, {"sse2", "avx2"});
        EXPECT_STRNE(chosen.name, "sse41") << std::hex << word;
        if (std::strcmp(ns_vpp::rvcChooseForm(boxes, word).name, "sse41") == 0) {
            EXPECT_STREQ(chosen.name, "sse2");
        }
    }
}

// The colour converter's table (slots as the converter numbers them). Slots
// 48 to 51 all start as one plain routine, rvcCColorSpaceCvt_kernel48_c, the
// direction coming from the flag; the vector forms of slot 104 (planar RGB to
// I420, full range) are rvcCBackgroundExtraction_kernel31_sse2 and _avx2,
// the very routines background extraction's slot 31 calls for the same CPU
// word.
TEST(VppKernelForms, ColourConversion) {
    const auto forms = color::forms();
    const color::table& ref = *forms[0].fn;
    ASSERT_STREQ(forms[0].name, "ref");
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ(address(ref.semiplanar[i]), address(ref.semiplanar[0]))
            << "rvcCColorSpaceCvt_kernel48_c, slot " << 48 + i;
    for (uint32_t word : {0u, ns_util::cpuflag::sse2, 0xFFFFFFFFu}) {
        const color::table& chosen = *ns_vpp::rvcChooseForm(forms, word).fn;
        EXPECT_EQ(address(bgx::SlotsFor(word).planar_to_i420), address(chosen.planar_to_i420[1]))
            << "background extraction slot 31, word " << std::hex << word;
    }
    for (const char* level : {"sse2", "avx2"}) {
        OWN_FORM(color, level, "rvcCColorSpaceCvt_kernel1", max_component[1]);
        OWN_FORM(color, level, "rvcCColorSpaceCvt_kernel102", i420_to_planar[1]);
        OWN_FORM(color, level, "rvcCColorSpaceCvt_kernel103", planar_to_i420[0]);
        OWN_FORM(color, level, "rvcCBackgroundExtraction_kernel31 (rvcCColorSpaceCvt_kernel104)", planar_to_i420[1]);
        OWN_FORM(color, level, "rvcCColorSpaceCvt_kernel106", nv_to_planar[1]);
        OWN_FORM(color, level, "rvcCColorSpaceCvt_kernel108", nv_to_planar[3]);
        OWN_FORM(color, level, "rvcCColorSpaceCvt_kernel112", merge_rgba);
        OWN_FORM(color, level, "rvcCColorSpaceCvt_kernel113", split_32bit);
        for (int i = 0; i < 8; ++i) {
            expect_own_form(forms, level, "rvcCColorSpaceCvt_kernel26..33",
                            [i](const color::table& t) { return t.rgb_to_xyuv[i]; });
            // 32-bit RGB to I420: entries 6..13 of the table, slots 6..13.
            expect_own_form(forms, level, "rvcCColorSpaceCvt_kernel6..13",
                            [i](const color::table& t) { return t.rgb_to_i420[4 + i]; });
        }
    }
    for (int i = 0; i < 24; ++i)
        expect_own_form(forms, "sse2", "rvcCColorSpaceCvt_kernel2..25",
                        [i](const color::table& t) { return t.rgb_to_i420[i]; });
    for (int i = 0; i < 8; ++i)
        expect_own_form(forms, "sse2", "rvcCColorSpaceCvt_kernel34..41",
                        [i](const color::table& t) { return t.rgb_to_i444[i]; });
    for (const char* level : {"sse2", "ssse3", "avx2"}) {
        OWN_FORM(color, level, "rvcCColorSpaceCvt_kernel110", split_bgr888);
        OWN_FORM(color, level, "rvcCColorSpaceCvt_kernel111", split_rgb888);
    }
    // The 24- and 16-bit formats to I420 (entries 2..5, 14..25) and every
    // 32-bit format to I444 (34..41) have no AVX2 forms: an AVX2 processor
    // runs their SSE2 forms.
    const color::table* sse2_table = nullptr;
    const color::table* avx2_table = nullptr;
    for (const auto& f : forms) {
        if (std::strcmp(f.name, "sse2") == 0) sse2_table = f.fn;
        if (std::strcmp(f.name, "avx2") == 0) avx2_table = f.fn;
    }
    if (sse2_table && avx2_table) {
        for (int i : {0, 1, 2, 3, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23})
            EXPECT_EQ(address(avx2_table->rgb_to_i420[i]), address(sse2_table->rgb_to_i420[i]))
                << "entry " << 2 + i << " at AVX2";
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(address(avx2_table->rgb_to_i444[i]), address(sse2_table->rgb_to_i444[i]))
                << "entry " << 34 + i << " at AVX2";
    }
    // Entry 0 keeps its plain routine on every processor.
    for (const auto& f : forms) EXPECT_EQ(address(f.fn->max_component[0]), address(ref.max_component[0])) << f.name;
    // The layout repacks (entries 42..51) have SSE2 and AVX2 forms; an
    // SSE4.1 processor without AVX2 runs the SSE2 ones.
    for (const char* level : {"sse2", "avx2"}) {
        for (int i = 0; i < 3; ++i) {
            expect_own_form(forms, level, "rvcCColorSpaceCvt_kernel42..44",
                            [i](const color::table& t) { return t.yuv422_to_i420[i]; });
            expect_own_form(forms, level, "rvcCColorSpaceCvt_kernel45..47",
                            [i](const color::table& t) { return t.i420_to_yuv422[i]; });
        }
        for (int i = 0; i < 4; ++i)
            expect_own_form(forms, level, "rvcCColorSpaceCvt_kernel48..51",
                            [i](const color::table& t) { return t.semiplanar[i]; });
    }
    // Each semi-planar slot has a routine of its own at SSE2 and AVX2.
    for (const auto& f : forms) {
        if (std::strcmp(f.name, "sse2") != 0 && std::strcmp(f.name, "avx2") != 0) continue;
        for (int i = 0; i < 4; ++i)
            for (int j = i + 1; j < 4; ++j)
                EXPECT_NE(address(f.fn->semiplanar[i]), address(f.fn->semiplanar[j]))
                    << f.name << " slots " << 48 + i << ", " << 48 + j;
    }
    const color::table* sse41_table = nullptr;
    for (const auto& f : forms)
        if (std::strcmp(f.name, "sse41") == 0) sse41_table = f.fn;
    if (sse2_table && sse41_table) {
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(address(sse41_table->yuv422_to_i420[i]), address(sse2_table->yuv422_to_i420[i])) << 42 + i;
            EXPECT_EQ(address(sse41_table->i420_to_yuv422[i]), address(sse2_table->i420_to_yuv422[i])) << 45 + i;
        }
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(address(sse41_table->semiplanar[i]), address(sse2_table->semiplanar[i])) << 48 + i;
    }
    // I420 to packed RGB: only the colour mode 1 entries of the 24- and
    // 32-bit formats (slots 54, 56 .. 64) have vector forms, SSE2 ones that
    // every later level keeps; the mode 0 slots, the 16-bit formats and I444
    // to packed RGB (77..100) keep their plain routines on every processor.
    // The six interpolating routines are SSE2 ones on every level too.
    for (int i = 1; i < 12; i += 2)
        expect_own_form(forms, "sse2", "rvcCColorSpaceCvt_kernel54..64",
                        [i](const color::table& t) { return t.i420_to_rgb[i]; });
    for (int i = 0; i < 6; ++i)
        expect_own_form(forms, "sse2", "rvc_i420_to_*_interp_sse2",
                        [i](const color::table& t) { return t.i420_to_rgb_interp[i]; });
    for (const auto& f : forms) {
        if (std::strcmp(f.name, "ref") == 0) continue;
        for (int i = 0; i < 24; ++i) {
            const bool vector_slot = i < 12 && i % 2 == 1;
            EXPECT_EQ(address(f.fn->i420_to_rgb[i]),
                      address(vector_slot && sse2_table ? sse2_table->i420_to_rgb[i] : ref.i420_to_rgb[i]))
                << f.name << " slot " << 53 + i;
            EXPECT_EQ(address(f.fn->i444_to_rgb[i]), address(ref.i444_to_rgb[i])) << f.name << " slot " << 77 + i;
        }
        if (sse2_table) {
            for (int i = 0; i < 6; ++i) {
                EXPECT_EQ(address(f.fn->i420_to_rgb_interp[i]), address(sse2_table->i420_to_rgb_interp[i]))
                    << f.name << " interpolating routine " << i;
            }
        }
    }
    OWN_FORM(color, "sse2", "rvcCColorSpaceCvt_kernel109", average2x2);
    OWN_FORM(color, "sse41", "rvcCColorSpaceCvt_kernel109", average2x2);
}

TEST(VppKernelForms, ColourAdaption) {
    for (const char* level : {"sse2", "avx2"}) {
        OWN_FORM(adaption, level, "rvcCColorAdaption_kernel0", nv12_709_to_601);
        OWN_FORM(adaption, level, "rvcCColorAdaption_kernel1", yuyv_709_to_601);
    }
    OWN_FORM(adaption, "sse2", "rvcCColorAdaption_kernel2", luma_full_to_video);
    OWN_FORM(adaption, "sse2", "rvcCColorAdaption_kernel3", luma_video_to_full);
    OWN_FORM(adaption, "sse2", "rvcCColorAdaption_kernel4", chroma_full_to_video);
    OWN_FORM(adaption, "sse2", "rvcCColorAdaption_kernel5", chroma_video_to_full);
}

TEST(VppKernelForms, FaceDetectionTrackingAndMatting) {
    for (const char* level : {"sse2", "avx2"}) {
        OWN_FORM(face, level, "rvcCFaceDetect_kernel0", first2);
        OWN_FORM(face, level, "rvcCFaceDetect_kernel1", first3);
        OWN_FORM(face, level, "rvcCFaceDetect_kernel2", depth3s2);
        OWN_FORM(face, level, "rvcCFaceDetect_kernel3", depth3s1);
        OWN_FORM(face, level, "rvcCFaceDetect_kernel4", depth2s1);
        OWN_FORM(face, level, "rvcCFaceDetect_kernel5", pointwise);
        OWN_FORM(face, level, "rvcCFaceDetect_kernel6", pointwise8);
        OWN_FORM(face, level, "rvcCFaceDetect_kernel7", dense);
        OWN_FORM(matting, level, "rvcCMatting_kernel1", matteI420OnI420);
    }
    OWN_FORM(matting, "avx2", "rvcCMatting_kernel0", matteNv12OnI420);
    OWN_FORM(track, "sse2", "rvcCTrack_kernel0", features);
    OWN_FORM(track, "sse2", "rvcCTrack_kernel1", forward);
    OWN_FORM(track, "sse2", "rvcCTrack_kernel2", inverse);
    OWN_FORM(track, "sse2", "rvcCTrack_kernel3", cmac);
}

}  // namespace
