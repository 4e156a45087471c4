// Parameter sets and slice headers of the encoder core as ffmpeg's
// trace_headers filter reads them, the PPS variant tables, and cropped
// streams through the stream check.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

#include "codec/enc_core/enc_core_result.h"
#include "codec/enc_core/enc_param_sets.h"
#include "codec/util/thread_pool.h"
#include "tests/codec/enc_core/enc_stream_support.h"

namespace {

using enc_test::PictureScript;
using ns_avc::rvcEncPictureType;

// Every value trace_headers printed for a field, in order.
std::vector<long> Field(const std::string& trace, const std::string& name) {
    // The result is empty when the trace lacks the field, so callers that loop over it or index
    // into it must check its size first.
    std::vector<long> out;
    // Whitespace is required on both sides of the name, so asking for one field never picks up a
    // longer name that contains it. The bit string is skipped and the signed decimal after the
    // equals sign is captured. The name goes into the pattern unescaped, so one with brackets
    // would have to arrive escaped.
    const std::regex line("\\] \\d+\\s+" + name + "\\s+[01]+ = (-?\\d+)");
    std::istringstream in(trace);
    std::string l;
    // The match holds iterators into l, so its capture has to be read before the next getline
    // overwrites the line.
    std::smatch m;
    while (std::getline(in, l))
        if (std::regex_search(l, m, line)) out.push_back(std::stol(m[1]));
    return out;
}

// Collapses runs of equal neighbours and keeps the order: {0, 0, 1, 1} becomes {0, 1}, while {0,
// 1, 0} stays as it is. A value printed several times for one picture then counts once, and a
// later return to an old value still shows.
std::vector<long> Distinct(const std::vector<long>& v) {
    std::vector<long> out;
    for (long x : v)
        if (out.empty() || out.back() != x) out.push_back(x);
    return out;
}

// Fixes level 40, two reference frames and QP 26; the sequence test below expects the first two
// back as level_idc and max_num_ref_frames.
ns_avc::rvcEncStreamConfig Config(int width, int height, int profile) {
    return enc_test::StreamConfig(width, height, profile, 40, 2, 26);
}

std::vector<PictureScript> Pictures(const ns_avc::rvcEncStreamConfig& cfg, std::vector<rvcEncPictureType> types) {
    std::vector<PictureScript> out;
    for (size_t i = 0; i < types.size(); ++i) {
        PictureScript p;
        p.type = types[i];
        // Frames have the coded size even when the configuration crops; the display size is handed
        // to EncodeSequence separately.
        p.frame = enc_test::MakeFrame(cfg.width, cfg.height, int(i), 3);
        out.push_back(p);
    }
    return out;
}

TEST(EncoderCoreHeaders, SequenceFieldsCroppingAndVui) {
    // 176x144 is 11 by 9 macroblocks, hence the expected minus1 values of 10 and 8.
    ns_avc::rvcEncStreamConfig cfg = Config(176, 144, 100);
    // Crop offsets count units of two luma samples in 4:2:0 video: (176 - 170) / 2 = 3 on the
    // right and (144 - 140) / 2 = 2 at the bottom.
    cfg.displayWidth = 170;
    cfg.displayHeight = 140;
    cfg.vui_aspect = 1;
    cfg.vui_video_signal = 1;
    cfg.full_range = 1;
    cfg.md_non_standard = 0;
    ns_avc::rvcCEncoderCore core;
    ASSERT_EQ(core.Configure(cfg, 1), 0);
    enc_test::Coded coded;
    ASSERT_EQ(enc_test::EncodeSequence(&core, Pictures(cfg, {rvcEncPictureType::Idr, rvcEncPictureType::P}), 170, 140,
                                       &coded),
              0);
    const std::string trace = enc_test::TraceHeaders(coded.stream);
    struct Want {
        const char* field;
        long value;
    } wants[] = {{"profile_idc", 100},
                 {"level_idc", 40},
                 {"log2_max_frame_num_minus4", 12},
                 {"pic_order_cnt_type", 0},
                 {"log2_max_pic_order_cnt_lsb_minus4", 12},
                 {"max_num_ref_frames", 2},
                 {"pic_width_in_mbs_minus1", 10},
                 {"pic_height_in_map_units_minus1", 8},
                 {"frame_cropping_flag", 1},
                 {"frame_crop_left_offset", 0},
                 {"frame_crop_right_offset", 3},
                 {"frame_crop_top_offset", 0},
                 {"frame_crop_bottom_offset", 2},
                 {"aspect_ratio_idc", 1},
                 {"video_format", 5},
                 {"video_full_range_flag", 1},
                 {"colour_description_present_flag", 0}};
    for (const Want& w : wants) {
        const std::vector<long> got = Field(trace, w.field);
        // Without this check a field missing from the trace would pass, since the loop below would
        // have nothing to compare.
        ASSERT_FALSE(got.empty()) << w.field;
        for (long v : got) EXPECT_EQ(v, w.value) << w.field;
    }
    // The P picture: no parameter sets of its own, frame_num 1, POC 1.
    EXPECT_EQ(Distinct(Field(trace, "frame_num")), (std::vector<long>{0, 1}));
    EXPECT_EQ(Distinct(Field(trace, "pic_order_cnt_lsb")), (std::vector<long>{0, 1}));
    // Cropped pictures still decode to the cropped reconstruction.
    std::string err;
    EXPECT_EQ(enc_test::DecodeWithFfmpeg(coded.stream, &err), coded.recon);
    EXPECT_TRUE(err.empty()) << err;
}

// Both EncodeSequence calls append to the same stream, so a single trace shows all four ids. The
// first pair counts 2, 3. The second pair starts at the value set by hand and shows the step after
// it.
TEST(EncoderCoreHeaders, IdrPicIdCountsFromTwoAndWrapsToTwo) {
    ns_avc::rvcEncStreamConfig cfg = Config(32, 32, 66);
    ns_avc::rvcCEncoderCore core;
    ASSERT_EQ(core.Configure(cfg, 1), 0);
    enc_test::Coded coded;
    ASSERT_EQ(enc_test::EncodeSequence(&core, Pictures(cfg, {rvcEncPictureType::Idr, rvcEncPictureType::Idr}), 32, 32,
                                       &coded),
              0);
    // 65535 is the largest idr_pic_id the syntax allows. The next IDR picture takes this value
    // itself, and the one after it goes back to 2 rather than 0.
    core.SetIdrPicId(65535);
    ASSERT_EQ(enc_test::EncodeSequence(&core, Pictures(cfg, {rvcEncPictureType::Idr, rvcEncPictureType::Idr}), 32, 32,
                                       &coded),
              0);
    EXPECT_EQ(Field(enc_test::TraceHeaders(coded.stream), "idr_pic_id"), (std::vector<long>{2, 3, 65535, 2}));
    std::string err;
    EXPECT_EQ(enc_test::DecodeWithFfmpeg(coded.stream, &err), coded.recon);
    EXPECT_TRUE(err.empty()) << err;
}

// Each PPS uses its variant number as its id, so the ids may have gaps. Profile 77 leaves out 2
// and 4, the variants that rvcEncChoosePpsVariant picks for transform_mode 2, and profile 66 keeps
// variant 0 alone.
TEST(EncoderCoreHeaders, SeveralPpsCarryTheirVariantsAsIds) {
    struct Case {
        int profile;
        std::vector<long> ids;
    } cases[] = {{66, {0}}, {77, {0, 1, 3, 5}}, {100, {0, 1, 2, 3, 4, 5}}};
    for (const Case& c : cases) {
        ns_avc::rvcEncStreamConfig cfg = Config(32, 32, c.profile);
        cfg.several_pps = 1;
        ns_avc::rvcCEncoderCore core;
        ASSERT_EQ(core.Configure(cfg, 1), 0);
        enc_test::Coded coded;
        ASSERT_EQ(enc_test::EncodeSequence(&core, Pictures(cfg, {rvcEncPictureType::Idr}), 32, 32, &coded), 0);
        const std::string trace = enc_test::TraceHeaders(coded.stream);
        const std::vector<long> ids = Field(trace, "pic_parameter_set_id");
        // Slice headers print pic_parameter_set_id as well, and parameter sets may be printed more
        // than once, so ids are compared as a set.
        const std::set<long> got(ids.begin(), ids.end());
        EXPECT_EQ(got, std::set<long>(c.ids.begin(), c.ids.end())) << c.profile;
        // The flags each id carries.
        const std::vector<long> entropy = Field(trace, "entropy_coding_mode_flag");
        const std::vector<long> weighted = Field(trace, "weighted_pred_flag");
        ASSERT_GE(entropy.size(), c.ids.size());
        for (size_t k = 0; k < c.ids.size(); ++k) {
            // The k-th flag in the trace is taken to belong to the k-th listed id, which holds
            // only while the PPSs are written in ascending id order.
            const ns_avc::rvcPpsVariantFlags& f = ns_avc::rvcPpsVariant(int32_t(c.ids[k]));
            EXPECT_EQ(entropy[k], f.entropy_coding_mode_flag) << c.profile << " id " << c.ids[k];
            EXPECT_EQ(weighted[k], f.weighted_pred_flag) << c.profile << " id " << c.ids[k];
        }
    }
}

TEST(EncoderCoreHeaders, PpsVariantTables) {
    // With several set, the profile alone decides the list and the cabac and weighted columns have
    // no effect. With it clear, those two pick the single variant: profile 77 gives 1 for weighted
    // without CABAC, 3 for both and 0 for neither.
    struct Case {
        int profile, several, cabac, weighted;
        std::vector<int32_t> variants;
    } cases[] = {
        {66, 0, 0, 0, {0}}, {66, 1, 0, 1, {0}}, {77, 1, 0, 0, {0, 1, 3, 5}}, {100, 1, 1, 1, {0, 1, 2, 3, 4, 5}},
        {77, 0, 0, 1, {1}}, {77, 0, 0, 0, {0}}, {77, 0, 1, 1, {3}},          {100, 0, 1, 0, {5}},
    };
    for (const Case& c : cases) {
        ns_avc::rvcEncStreamConfig cfg = Config(32, 32, c.profile);
        cfg.several_pps = c.several;
        cfg.entropy_cabac = c.cabac;
        cfg.weighted_pred = c.weighted;
        int32_t v[ns_avc::kMaxPpsVariants];
        int32_t n = 0;
        ASSERT_EQ(ns_avc::rvcEncPpsVariants(cfg, v, &n), 0);
        EXPECT_EQ(std::vector<int32_t>(v, v + n), c.variants) << c.profile << " " << c.several << c.cabac << c.weighted;
    }
    // 88 is not among the profiles accepted here, so the call must return an error instead of a
    // default list.
    ns_avc::rvcEncStreamConfig bad = Config(32, 32, 88);
    int32_t v[ns_avc::kMaxPpsVariants];
    int32_t n = 0;
    EXPECT_EQ(ns_avc::rvcEncPpsVariants(bad, v, &n), ns_avc::enc_core_error::kBadProfile);

    // The last column is the variant expected for one picture. Variant 0 is also the fallback: it
    // is chosen when several is 0, when a scaling matrix is on, and for unweighted CABAC with
    // transform 2, although the same choice with transform 0 gives 5.
    struct Choice {
        int several, cabac, weighted, scaling, transform, variant;
    } choices[] = {{0, 1, 1, 0, 2, 0}, {1, 0, 1, 0, 0, 1}, {1, 0, 1, 0, 2, 2}, {1, 1, 1, 0, 0, 3}, {1, 1, 1, 0, 2, 4},
                   {1, 1, 0, 0, 0, 5}, {1, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 0, 0}, {1, 1, 0, 0, 2, 0}};
    for (const Choice& c : choices) {
        ns_avc::rvcEncStreamConfig cfg = Config(32, 32, 100);
        cfg.several_pps = c.several;
        cfg.entropy_cabac = c.cabac;
        cfg.scaling_matrix = c.scaling;
        cfg.transform_mode = c.transform;
        // Weighting is passed as an argument, not read from the configuration, so the choice can
        // differ between pictures of one stream.
        EXPECT_EQ(ns_avc::rvcEncChoosePpsVariant(cfg, c.weighted), c.variant)
            << c.several << c.cabac << c.weighted << c.scaling << c.transform;
    }
}

TEST(EncoderCoreHeaders, SlicesFollowTheEvenRowSplit) {
    // Four rows and three slices: two slices of two rows (the third range is
    // empty); with odd frame_num a P picture's first slice takes one more row.
    ns_avc::rvcEncStreamConfig cfg = Config(48, 64, 77);
    ns_avc::rvcCEncoderCore core;
    ASSERT_EQ(core.Configure(cfg, 3), 0);
    enc_test::Coded coded;
    ASSERT_EQ(
        enc_test::EncodeSequence(&core, Pictures(cfg, {rvcEncPictureType::Idr, rvcEncPictureType::P}), 48, 64, &coded),
        0);
    EXPECT_EQ(coded.results[0].slices, 2);
    const std::vector<long> firsts = Field(enc_test::TraceHeaders(coded.stream), "first_mb_in_slice");
    ASSERT_GE(firsts.size(), 2u);
    // The IDR picture comes first in the trace and has two slices, so the first two entries are
    // its own and everything after them belongs to the P picture.
    EXPECT_EQ(std::vector<long>(firsts.begin(), firsts.begin() + 2), (std::vector<long>{0, 6}));
    ns_util::rvcCPairList split;
    // SplitEven takes the wanted number of slices here and the loop below uses what it leaves, so
    // empty ranges add no expected entry.
    int32_t count = 3;
    split.SplitEven(1, 4, &count, 1);
    std::vector<long> want;
    // The first member of a pair is a row; three macroblocks per row turn it into a macroblock
    // address.
    for (int32_t s = 0; s < count; ++s) want.push_back(long(split.pairs()[size_t(s)].first) * 3);
    EXPECT_EQ(std::vector<long>(firsts.begin() + 2, firsts.end()), want);
    std::string err;
    EXPECT_EQ(enc_test::DecodeWithFfmpeg(coded.stream, &err), coded.recon);
    EXPECT_TRUE(err.empty()) << err;
}

// Fills the SPS directly, with no core or encoding. 1088 - 1080 = 8 lines give a bottom offset of
// 4, and 1376 - 1366 = 10 columns a right offset of 5. A display wider than the picture (180
// against 176) turns cropping off altogether, even though its height of 140 would fit.
TEST(EncoderCoreHeaders, CroppingOnlyWhenTheDisplayFitsInside) {
    struct Case {
        int w, h, dw, dh, flag, right, bottom;
    } cases[] = {{1920, 1088, 1920, 1080, 1, 0, 4},
                 {1376, 768, 1366, 768, 1, 5, 0},
                 {176, 144, 180, 140, 0, 0, 0},
                 {176, 144, 176, 144, 0, 0, 0}};
    for (const Case& c : cases) {
        ns_avc::rvcEncStreamConfig cfg = Config(c.w, c.h, 77);
        cfg.displayWidth = c.dw;
        cfg.displayHeight = c.dh;
        ns_avc::rvcCSpsWriter sps;
        ns_avc::rvcEncFillSps(cfg, &sps);
        EXPECT_EQ(sps.frame_cropping_flag, c.flag) << c.w << "x" << c.h;
        EXPECT_EQ(sps.frame_crop_right_offset, c.right) << c.w << "x" << c.h;
        EXPECT_EQ(sps.frame_crop_bottom_offset, c.bottom) << c.w << "x" << c.h;
    }
}

}  // namespace
