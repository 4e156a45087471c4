// Weighted prediction in streams: a fade made by ffmpeg's fade filter is coded
// with the mode decision; the fading P pictures carry reference 0's luma
// weight at denominator 5, equal to the weight numpy derives from the two
// pictures' luma sums, and ffmpeg decodes every stream (strictly) to the
// core's reconstruction, so the weighted motion compensation of the
// macroblocks (P_Skip included) is the decoder's.
#include <gtest/gtest.h>

#include <sstream>

#include "codec/enc_core/enc_core_result.h"
#include "tests/codec/base/annexb_support.h"
#include "tests/codec/enc_core/enc_stream_support.h"
#include "tests/codec/enc_core/md_stream_support.h"
#include "tests/support/child_process.h"
#include "tests/support/python.h"
#include "tests/support/temp_files.h"

namespace {

constexpr int kWidth = 176, kHeight = 144, kFrames = 12;

struct FadeClip {
    std::vector<std::vector<uint8_t>> frames;
    std::vector<long> weights;  // numpy's weight of each picture against the one before (index 0: none)
};

// testsrc2 fading out from frame 2 over 8 frames, and numpy's weights
// round(32 * cur / prev) = (64 * cur + prev) // (2 * prev) from the luma sums.
FadeClip MakeFade() {
    FadeClip clip;
    test_support::temp_dir dir;
    const std::string path = dir.path() + "/fade.yuv";
    test_support::run_options quiet;
    quiet.capture_err = true;
    const auto made = test_support::run_program(
        {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-f", "lavfi", "-i",
         "testsrc2=size=" + std::to_string(kWidth) + "x" + std::to_string(kHeight) + ":rate=25", "-vf",
         "fade=t=out:s=2:n=8", "-frames:v", std::to_string(kFrames), "-pix_fmt", "yuv420p", "-f", "rawvideo", path},
        quiet);
    if (made.status != 0) return clip;
    const std::vector<uint8_t> all = test_support::read_file(path);
    const size_t frame = size_t(kWidth) * kHeight * 3 / 2;
    for (size_t off = 0; off + frame <= all.size(); off += frame)
        clip.frames.emplace_back(all.begin() + long(off), all.begin() + long(off + frame));
    const std::string script =
        "import sys, numpy as np\n"
        "w, h = int(sys.argv[2]), int(sys.argv[3])\n"
        "f = np.fromfile(sys.argv[1], np.uint8).reshape(-1, w * h * 3 // 2)[:, :w * h]\n"
        "s = f.astype(np.int64).sum(axis=1)\n"
        "print(' '.join(str((64 * s[i] + s[i - 1]) // (2 * s[i - 1])) for i in range(1, len(s))))\n";
    const auto py = test_support::run_python(script, {path, std::to_string(kWidth), std::to_string(kHeight)}, quiet);
    if (py.status != 0) return clip;
    clip.weights.push_back(0);
    std::istringstream in(py.out);
    for (long w; in >> w;) clip.weights.push_back(w);
    return clip;
}

// A Main-profile configuration with a weighted PPS and the two switches of
// the weighting analysis.
ns_avc::rvcEncStreamConfig WeightedConfig(int detect, int mode) {
    ns_avc::rvcEncStreamConfig cfg;
    cfg.width = kWidth;
    cfg.height = kHeight;
    cfg.profile_idc = 77;
    cfg.level_idc = 30;
    cfg.weighted_pred = 1;
    cfg.layer.wp.wp_detect = detect;
    cfg.layer.wp.wp_mode = mode;
    return cfg;
}

// The frames coded in one slice with the mode decision at level 2.
ns_util::rvcResult EncodeAtLevel2(const ns_avc::rvcEncStreamConfig& cfg,
                                  const std::vector<std::vector<uint8_t>>& frames, md_test::ClipResult* coded) {
    ns_avc::rvcCEncoderCore core;
    if (ns_util::rvcResult r = core.Configure(cfg, 1)) return r;
    ns_avc::rvcCModeDecisionSet md(0);
    ns_avc::rvcModeDecisionConfig mc;
    mc.decisionLevel = 2;
    mc.motionLevel = 2;
    if (ns_util::rvcResult r = md.Configure(mc)) return r;
    return md_test::EncodeClip(&core, &md, frames, kWidth, kHeight, coded);
}

TEST(EncoderCoreWeighted, FadeGetsTheLumaWeightOfItsSums) {
    const FadeClip clip = MakeFade();
    ASSERT_EQ(clip.frames.size(), size_t(kFrames));
    ASSERT_EQ(clip.weights.size(), size_t(kFrames));
    struct Case {
        const char* what;
        int profile, severalPps, weightedPps, level, threads;
    };
    // Several PPS: weighted pictures switch to the weighted variant (id 1);
    // one PPS: every P picture carries the table, unweighted ones with the defaults.
    for (const Case& c : {Case{"several PPS, level 2", 77, 1, 0, 2, 1}, Case{"one PPS, level 5", 100, 0, 1, 5, 1},
                          Case{"one PPS, level 3, 3 slices on threads", 77, 0, 1, 3, 3}}) {
        ns_avc::rvcEncStreamConfig cfg;
        cfg.width = kWidth;
        cfg.height = kHeight;
        cfg.profile_idc = c.profile;
        cfg.level_idc = 30;
        cfg.qp = 28;
        cfg.several_pps = c.severalPps;
        cfg.weighted_pred = c.weightedPps;
        cfg.threads = c.threads;
        cfg.layer.wp.wp_detect = 1;
        cfg.layer.wp.wp_mode = 1;
        ns_avc::rvcCEncoderCore core;
        ASSERT_EQ(core.Configure(cfg, c.threads), 0) << c.what;
        ns_avc::rvcCModeDecisionSet md(0);
        ns_avc::rvcModeDecisionConfig mc;
        mc.decisionLevel = c.level;
        mc.motionLevel = c.level;
        ASSERT_EQ(md.Configure(mc), 0);
        md_test::ClipResult coded;
        ASSERT_EQ(md_test::EncodeClip(&core, &md, clip.frames, kWidth, kHeight, &coded), 0) << c.what;

        std::vector<long> weighted;  // the weights the core kept, in picture order
        for (int i = 1; i < kFrames; ++i) {
            const long w = coded.coded.results[size_t(i)].luma_weight;
            if (w == 0) continue;
            // A kept weight is the one of the sums; an unchanged brightness keeps none.
            EXPECT_EQ(w, clip.weights[size_t(i)]) << c.what << ", picture " << i;
            EXPECT_NE(w, 32) << c.what << ", picture " << i;
            weighted.push_back(w);
        }
        // The fade's pictures (2 .. 9) darken clearly: most of them are weighted.
        EXPECT_GE(weighted.size(), 5u) << c.what;
        EXPECT_EQ(coded.coded.results[1].luma_weight, 0) << c.what;  // before the fade

        const std::string trace = enc_test::TraceHeaders(coded.coded.stream);
        const std::vector<long> denoms = enc_test::TraceField(trace, "luma_log2_weight_denom");
        const std::vector<long> flags = enc_test::TraceField(trace, "luma_weight_l0_flag");
        const std::vector<long> values = enc_test::TraceField(trace, "luma_weight_l0");
        std::vector<long> sliceWeights, sliceDenoms;
        for (size_t k = 0, v = 0; k < flags.size(); ++k)
            if (flags[k] != 0 && v < values.size()) {
                sliceWeights.push_back(values[v++]);
                sliceDenoms.push_back(denoms[k]);
            }
        std::vector<long> expected;
        for (long w : weighted)
            for (int s = 0; s < c.threads; ++s) expected.push_back(w);
        EXPECT_EQ(sliceWeights, expected) << c.what;
        EXPECT_EQ(sliceDenoms, std::vector<long>(expected.size(), 5)) << c.what;
        if (c.severalPps) {
            // Only weighted pictures refer to the weighted PPS.
            EXPECT_EQ(flags.size(), weighted.size()) << c.what;
        } else {
            EXPECT_EQ(flags.size(), size_t(kFrames - 1) * size_t(c.threads)) << c.what;
        }
        enc_test::ExpectDecodesToRecon(coded.coded, kWidth, kHeight, c.what);
    }
}

// Without the luma measure, or with wp_mode other than 1 (no luma flag), no
// picture is weighted; a still clip gives weight 32, which is never kept.
TEST(EncoderCoreWeighted, NothingIsWeightedWithoutTheSwitchesOrAChange) {
    const FadeClip clip = MakeFade();
    ASSERT_EQ(clip.frames.size(), size_t(kFrames));
    std::vector<std::vector<uint8_t>> still(6, clip.frames[0]);
    struct Case {
        const char* what;
        int detect, mode;
        bool fade;
    };
    for (const Case& c :
         {Case{"no luma measure", 0, 1, true}, Case{"wp_mode 2", 1, 2, true}, Case{"still clip", 1, 1, false}}) {
        md_test::ClipResult coded;
        ASSERT_EQ(EncodeAtLevel2(WeightedConfig(c.detect, c.mode), c.fade ? clip.frames : still, &coded), 0);
        for (const auto& r : coded.coded.results) EXPECT_EQ(r.luma_weight, 0) << c.what;
        const std::vector<long> flags =
            enc_test::TraceField(enc_test::TraceHeaders(coded.coded.stream), "luma_weight_l0_flag");
        for (long f : flags) EXPECT_EQ(f, 0) << c.what;
        enc_test::ExpectDecodesToRecon(coded.coded, kWidth, kHeight, c.what);
    }
}

// A fade behind a still black band of two macroblock rows (22 % of the
// picture): with background detection on, the band is background in every
// picture, and a picture with more than 5 % background is never weighted;
// without it the fading pictures are.
TEST(EncoderCoreWeighted, AStillBackgroundKeepsTheFadeUnweighted) {
    FadeClip clip = MakeFade();
    ASSERT_EQ(clip.frames.size(), size_t(kFrames));
    for (auto& f : clip.frames) {
        std::fill(f.begin(), f.begin() + 32 * kWidth, uint8_t{0});
        for (size_t plane = 0; plane < 2; ++plane) {
            const auto chroma = f.begin() + long(kWidth * kHeight + plane * (kWidth / 2) * (kHeight / 2));
            std::fill(chroma, chroma + 16 * (kWidth / 2), uint8_t{128});
        }
    }
    for (int bgd : {0, 1}) {
        ns_avc::rvcEncStreamConfig cfg = WeightedConfig(1, 1);
        cfg.layer.bgd_mode = uint32_t(bgd);
        md_test::ClipResult coded;
        ASSERT_EQ(EncodeAtLevel2(cfg, clip.frames, &coded), 0);
        int weighted = 0;
        for (const auto& r : coded.coded.results) weighted += r.luma_weight != 0 ? 1 : 0;
        if (bgd == 1) {
            EXPECT_EQ(weighted, 0);
        } else {
            EXPECT_GE(weighted, 5);
        }
        enc_test::ExpectDecodesToRecon(coded.coded, kWidth, kHeight, bgd ? "background on" : "background off");
    }
}

// A static picture takes no weighting decision: the fade's pictures coded as
// static pictures (quality enhancement on, so they are coded against their
// reference) carry no weight and an empty table, where the same pictures
// coded as P pictures are weighted; an IDR picture after a weighted picture
// is not weighted either. ffmpeg decodes both streams to the reconstruction.
TEST(EncoderCoreWeighted, StaticPicturesAreNeverWeighted) {
    const FadeClip clip = MakeFade();
    ASSERT_EQ(clip.frames.size(), size_t(kFrames));
    for (const bool asStatic : {false, true}) {
        const char* what = asStatic ? "static pictures" : "P pictures";
        ns_avc::rvcEncStreamConfig cfg;
        cfg.width = kWidth;
        cfg.height = kHeight;
        cfg.profile_idc = 77;
        cfg.level_idc = 30;
        cfg.weighted_pred = 1;
        cfg.quality_enhancement = 1;
        cfg.layer.wp.wp_detect = 1;
        cfg.layer.wp.wp_mode = 1;
        ns_avc::rvcCEncoderCore core;
        ASSERT_EQ(core.Configure(cfg, 1), 0);
        std::vector<enc_test::PictureScript> pictures;
        for (int i = 0; i < kFrames; ++i) {
            enc_test::PictureScript p;
            p.type = i == 0 || i == kFrames - 1 ? ns_avc::rvcEncPictureType::Idr
                     : asStatic                 ? ns_avc::rvcEncPictureType::Static
                                                : ns_avc::rvcEncPictureType::P;
            p.picture_id = i;
            p.frame = clip.frames[size_t(i)];
            // Zero vectors on reference 0 everywhere.
            if (i > 0 && i < kFrames - 1) {
                ns_avc::rvcMbDecisionRecord zero;
                zero.kind = ns_avc::rvcMbChoice::Inter;
                p.decisions.assign(size_t(kWidth / 16) * (kHeight / 16), zero);
            }
            pictures.push_back(p);
        }
        enc_test::Coded coded;
        ASSERT_EQ(enc_test::EncodeSequence(&core, pictures, kWidth, kHeight, &coded), 0) << what;
        int weighted = 0;
        for (const auto& r : coded.results) weighted += r.luma_weight != 0 ? 1 : 0;
        EXPECT_EQ(coded.results.back().luma_weight, 0) << what;
        const std::vector<long> flags =
            enc_test::TraceField(enc_test::TraceHeaders(coded.stream), "luma_weight_l0_flag");
        int flagged = 0;
        for (long f : flags) flagged += f != 0 ? 1 : 0;
        if (asStatic) {
            EXPECT_EQ(weighted, 0) << what;
            EXPECT_EQ(flagged, 0) << what;
        } else {
            EXPECT_GE(weighted, 5) << what;
            EXPECT_EQ(flagged, weighted) << what;
        }
        enc_test::ExpectDecodesToRecon(coded, kWidth, kHeight, what);
    }
}

}  // namespace
