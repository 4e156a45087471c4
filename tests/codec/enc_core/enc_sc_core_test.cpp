// The screen-content core: its PPS set and variant choice, the codec's
// scaling matrices in the PPS and in the quantiser (ffmpeg decodes the
// streams to the reconstruction and trace_headers shows the lists).
#include <gtest/gtest.h>

#include "codec/base/scaling_lists.h"
#include "codec/enc_analysis/transquant_kernels.h"
#include "codec/enc_core/enc_core_result.h"
#include "tests/codec/enc_core/enc_stream_support.h"

namespace {

using enc_test::PictureScript;
using ns_avc::rvcEncPictureType;

ns_avc::rvcEncStreamConfig ScConfig(int width, int height, int profile) {
    ns_avc::rvcEncStreamConfig cfg;
    cfg.width = width;
    cfg.height = height;
    cfg.profile_idc = profile;
    cfg.level_idc = 30;
    cfg.ref_frames = 2;
    cfg.qp = 30;
    cfg.screen_content = 1;
    cfg.sc_level = 0;  // plain macroblock syntax: ffmpeg reads these streams
    return cfg;
}

TEST(ScEncoderCore, PpsSetsAndVariantChoice) {
    struct Set {
        int profile, several, cabac, weighted;
        std::vector<int32_t> variants;
    } sets[] = {{66, 1, 0, 0, {0}},
                {77, 1, 0, 0, {0, 9}},
                {100, 1, 0, 0, {0, 2, 3, 4, 5, 6, 7, 9}},
                {77, 0, 0, 1, {1}},
                {77, 0, 0, 0, {0}},
                {100, 0, 1, 1, {8}},
                {100, 0, 1, 0, {9}}};
    for (const Set& c : sets) {
        ns_avc::rvcEncStreamConfig cfg = ScConfig(32, 32, c.profile);
        cfg.several_pps = c.several;
        cfg.entropy_cabac = c.cabac;
        cfg.weighted_pred = c.weighted;
        int32_t v[ns_avc::kMaxPpsVariants];
        int32_t n = 0;
        ASSERT_EQ(ns_avc::rvcEncPpsVariants(cfg, v, &n), 0);
        EXPECT_EQ(std::vector<int32_t>(v, v + n), c.variants) << c.profile << " " << c.several << c.cabac << c.weighted;
    }
    ns_avc::rvcEncStreamConfig bad = ScConfig(32, 32, 88);
    int32_t v[ns_avc::kMaxPpsVariants];
    int32_t n = 0;
    EXPECT_EQ(ns_avc::rvcEncPpsVariants(bad, v, &n), ns_avc::enc_core_error::kBadProfile);

    // entropy, weighted, scaling, transform mode -> variant (several PPS).
    struct Choice {
        int cabac, weighted, scaling, transform, variant;
    } choices[] = {{0, 1, 0, 0, 1}, {0, 0, 1, 0, 2}, {0, 0, 0, 2, 3}, {0, 0, 1, 2, 4}, {1, 0, 1, 2, 5},
                   {1, 0, 0, 2, 6}, {1, 0, 1, 0, 7}, {1, 1, 0, 0, 8}, {1, 0, 0, 0, 9}, {0, 0, 0, 0, 0},
                   {0, 1, 1, 0, 0}, {1, 1, 0, 2, 0}};
    for (const Choice& c : choices) {
        ns_avc::rvcEncStreamConfig cfg = ScConfig(32, 32, 100);
        cfg.several_pps = 1;
        cfg.entropy_cabac = c.cabac;
        cfg.scaling_matrix = c.scaling;
        cfg.transform_mode = c.transform;
        EXPECT_EQ(ns_avc::rvcEncChoosePpsVariant(cfg, c.weighted), c.variant)
            << c.cabac << c.weighted << c.scaling << c.transform;
        cfg.several_pps = 0;
        EXPECT_EQ(ns_avc::rvcEncChoosePpsVariant(cfg, c.weighted), 0);
    }
    // Only High profile carries matrices; the screen-content level is 0 to 2.
    ns_avc::rvcCEncoderCore core;
    ns_avc::rvcEncStreamConfig cfg = ScConfig(32, 32, 77);
    cfg.scaling_matrix = 1;
    EXPECT_EQ(core.Configure(cfg, 1), ns_avc::enc_core_error::kBadConfig);
    for (int level : {-1, 3}) {
        cfg = ScConfig(32, 32, 100);
        cfg.sc_level = level;
        EXPECT_EQ(core.Configure(cfg, 1), ns_avc::enc_core_error::kBadConfig) << level;
    }
}

TEST(ScEncoderCore, ProfileMainWithSeveralPpsWritesIdsZeroAndNine) {
    ns_avc::rvcEncStreamConfig cfg = ScConfig(48, 32, 77);
    cfg.several_pps = 1;
    ns_avc::rvcCEncoderCore core;
    ASSERT_EQ(core.Configure(cfg, 1), 0);
    std::vector<PictureScript> pictures(2);
    pictures[1].type = rvcEncPictureType::P;
    for (size_t i = 0; i < pictures.size(); ++i) pictures[i].frame = enc_test::MakeFrame(48, 32, int(i), 3);
    enc_test::Coded coded;
    ASSERT_EQ(enc_test::EncodeSequence(&core, pictures, 48, 32, &coded), 0);
    const std::string trace = enc_test::TraceHeaders(coded.stream);
    // The PPS ids written, then the slices' reference to the CAVLC set.
    // (trace_headers shows the parameter sets twice: as extradata and in the stream.)
    const std::vector<long> ids = enc_test::TraceField(trace, "pic_parameter_set_id");
    ASSERT_GE(ids.size(), 4u) << trace;
    EXPECT_EQ(ids[0], 0);
    EXPECT_EQ(ids[1], 9);
    EXPECT_EQ(ids[ids.size() - 2], 0);
    EXPECT_EQ(ids[ids.size() - 1], 0);
    const std::vector<long> entropy = enc_test::TraceField(trace, "entropy_coding_mode_flag");
    ASSERT_GE(entropy.size(), 2u);
    EXPECT_EQ(entropy[0], 0);
    EXPECT_EQ(entropy[1], 1);
    enc_test::ExpectDecodesToRecon(coded, 48, 32, "profile 77, several PPS");
}

// The lists written in the PPS are the quantiser's matrices, and the
// quantised residual reconstructs in ffmpeg exactly as in the core.
TEST(ScEncoderCore, ScalingMatricesAreThoseTheQuantiserUses) {
    // The quantiser's tables are built from these; the PPS writes the codec's lists.
    EXPECT_TRUE(std::equal(ns_avc::kCodecIntra4x4, ns_avc::kCodecIntra4x4 + 16, ns_avc::kEncMatrix4x4[0]));
    EXPECT_TRUE(std::equal(ns_avc::kCodecInter4x4, ns_avc::kCodecInter4x4 + 16, ns_avc::kEncMatrix4x4[1]));
    EXPECT_TRUE(std::equal(ns_avc::kCodecIntra8x8, ns_avc::kCodecIntra8x8 + 64, ns_avc::kEncMatrix8x8[0]));
    EXPECT_TRUE(std::equal(ns_avc::kCodecInter8x8, ns_avc::kCodecInter8x8 + 64, ns_avc::kEncMatrix8x8[1]));
    for (int transform : {0, 2}) {
        const std::string what = "transform mode " + std::to_string(transform);
        const int widthMbs = 6, heightMbs = 5;
        ns_avc::rvcEncStreamConfig cfg = ScConfig(16 * widthMbs, 16 * heightMbs, 100);
        cfg.several_pps = 1;
        cfg.scaling_matrix = 1;
        cfg.transform_mode = transform;
        ns_avc::rvcCEncoderCore core;
        ASSERT_EQ(core.Configure(cfg, 2), 0) << what;
        ns_util::rvcCPairList split;
        int32_t count = 2;
        split.SplitEven(1, heightMbs, &count, 0);
        std::vector<int> firstRows;
        for (int s = 0; s < count; ++s) firstRows.push_back(static_cast<int>(split.pairs()[size_t(s)].first));
        std::vector<PictureScript> pictures(4);
        for (size_t i = 0; i < pictures.size(); ++i) {
            pictures[i].frame = enc_test::MakeFrame(cfg.width, cfg.height, int(i), 9);
            if (i == 0) {
                pictures[i].decisions = enc_test::IntraScript(widthMbs, heightMbs, firstRows, 3, transform == 2);
            } else {
                pictures[i].type = rvcEncPictureType::P;
                pictures[i].decisions = enc_test::InterScript(widthMbs, heightMbs, std::min<int>(int(i), 2), uint32_t(40 + i), transform == 2);
            }
        }
        enc_test::Coded coded;
        ASSERT_EQ(enc_test::EncodeSequence(&core, pictures, cfg.width, cfg.height, &coded), 0) << what;
        const std::string trace = enc_test::TraceHeaders(coded.stream);
        const std::vector<long> ids = enc_test::TraceField(trace, "pic_parameter_set_id");
        // Every slice (the last ids: four pictures of two slices) refers to the variant with matrices.
        ASSERT_GT(ids.size(), 16u) << trace;
        EXPECT_EQ(std::vector<long>(ids.end() - 8, ids.end()), std::vector<long>(8, transform == 2 ? 4 : 2)) << what;
        // The first matrix PPS (variant 2) lists: intra 4x4 then inter 4x4 by zig-zag scan.
        const std::vector<long> deltas = enc_test::TraceField(trace, "delta_scale");
        ASSERT_GE(deltas.size(), 32u) << trace;
        int last = 8;
        for (int k = 0; k < 32; ++k) {
            const int list = k / 16, i = k % 16;
            const int value = ns_avc::kEncMatrix4x4[list][ns_avc::kZigzag4x4[i]];
            if (i == 0) last = 8;
            EXPECT_EQ((last + deltas[size_t(k)] + 256) % 256, value) << "list " << list << " scan " << i;
            last = value;
        }
        enc_test::ExpectDecodesToRecon(coded, cfg.width, cfg.height, what);
    }
}

}  // namespace
