// The encoder's reference handling as a decoder sees it: temporal layers
// (nal_ref_idc and frame_num of non-reference pictures, the modification
// that picks a lower layer's picture), the sliding window, periodic
// long-term pictures with their marking commands, and the controls that
// read a picture's results. Every stream passes the stream check (ffmpeg
// decodes it to the core's own reconstruction).
#include <gtest/gtest.h>

#include <cstring>

#include "codec/enc_core/enc_core_result.h"
#include "tests/codec/base/annexb_support.h"
#include "tests/codec/enc_core/enc_stream_support.h"

namespace {

using enc_test::PictureScript;
using enc_test::TraceField;
using ns_avc::rvcEncPictureType;
using ns_avc::rvcMbChoice;
using ns_avc::rvcMbDecisionRecord;

ns_avc::rvcEncStreamConfig Config(int widthMbs, int heightMbs, int refs) {
    return enc_test::StreamConfig(16 * widthMbs, 16 * heightMbs, 77, 30, refs, 30);
}

// The values of field for the slice NAL units only (types 1 and 5).
std::vector<long> SliceNalField(const std::string& trace, const std::string& field) {
    const std::vector<long> types = TraceField(trace, "nal_unit_type");
    const std::vector<long> values = TraceField(trace, field);
    std::vector<long> out;
    for (size_t i = 0; i < types.size() && i < values.size(); ++i)
        if (types[i] == 1 || types[i] == 5) out.push_back(values[i]);
    return out;
}

TEST(EncoderCoreRefs, TemporalLayersGiveRefIdcsAndPredictFromLowerLayers) {
    const int wMbs = 6, hMbs = 4;
    ns_avc::rvcEncStreamConfig cfg = Config(wMbs, hMbs, 2);
    cfg.temporal_layers = 3;
    ns_avc::rvcCEncoderCore core;
    ASSERT_EQ(core.Configure(cfg, 1), 0);
    const int tids[] = {0, 2, 1, 2, 0, 2, 1, 2, 0};
    std::vector<PictureScript> pictures;
    for (int i = 0; i < 9; ++i) {
        PictureScript p;
        p.type = i == 0 ? rvcEncPictureType::Idr : rvcEncPictureType::P;
        p.temporal_id = tids[i];
        p.frame = enc_test::MakeFrame(cfg.width, cfg.height, i, 21);
        if (i > 0) p.decisions = enc_test::InterScript(wMbs, hMbs, 1, uint32_t(70 + i));
        pictures.push_back(p);
    }
    enc_test::Coded coded;
    ASSERT_EQ(enc_test::EncodeSequence(&core, pictures, cfg.width, cfg.height, &coded), 0);
    const long wantIdc[] = {3, 0, 2, 0, 3, 0, 2, 0, 3};
    const long wantFrameNum[] = {0, 1, 1, 2, 2, 3, 3, 4, 4};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(coded.results[size_t(i)].nal_ref_idc, wantIdc[i]) << "picture " << i;
        EXPECT_EQ(coded.results[size_t(i)].frame_num, wantFrameNum[i]) << "picture " << i;
    }
    const std::string trace = enc_test::TraceHeaders(coded.stream);
    EXPECT_EQ(SliceNalField(trace, "nal_ref_idc"), std::vector<long>(std::begin(wantIdc), std::end(wantIdc)));
    EXPECT_EQ(TraceField(trace, "frame_num"), std::vector<long>(std::begin(wantFrameNum), std::end(wantFrameNum)));
    // Picture 4 (temporal id 0) holds [picture 2 (id 1), IDR] and predicts
    // from the IDR: abs_diff_pic_num_minus1 = 2 - 0 - 1; picture 8 skips
    // picture 6 (layer 1) for picture 4 the same way.
    const std::vector<long> idcs = TraceField(trace, "modification_of_pic_nums_idc");
    const std::vector<long> diffs = TraceField(trace, "abs_diff_pic_num_minus1");
    ASSERT_FALSE(idcs.empty());
    EXPECT_EQ(diffs.size() * 2, idcs.size()) << "every modification is one command and its end";
    EXPECT_NE(std::find(diffs.begin(), diffs.end(), 1L), diffs.end());
    enc_test::ExpectDecodesToRecon(coded, cfg.width, cfg.height, "three temporal layers");
}

TEST(EncoderCoreRefs, SlidingWindowKeepsTheNewestFourWithoutCommands) {
    const int wMbs = 5, hMbs = 4;
    ns_avc::rvcEncStreamConfig cfg = Config(wMbs, hMbs, 4);
    ns_avc::rvcCEncoderCore core;
    ASSERT_EQ(core.Configure(cfg, 2), 0);
    std::vector<PictureScript> pictures;
    for (int i = 0; i < 9; ++i) {
        PictureScript p;
        p.type = i == 0 ? rvcEncPictureType::Idr : rvcEncPictureType::P;
        p.frame = enc_test::MakeFrame(cfg.width, cfg.height, i, 22);
        if (i > 0) p.decisions = enc_test::InterScript(wMbs, hMbs, std::min(i, 4), uint32_t(90 + i));
        pictures.push_back(p);
    }
    enc_test::Coded coded;
    ASSERT_EQ(enc_test::EncodeSequence(&core, pictures, cfg.width, cfg.height, &coded), 0);
    EXPECT_EQ(core.reference_list().short_term_count(), 4);
    const std::string trace = enc_test::TraceHeaders(coded.stream);
    const std::vector<long> adaptive = TraceField(trace, "adaptive_ref_pic_marking_mode_flag");
    // One per P slice (the split moves with frame_num, so the count varies).
    EXPECT_GE(adaptive.size(), 8u);
    EXPECT_EQ(adaptive, std::vector<long>(adaptive.size(), 0));
    const std::vector<long> modified = TraceField(trace, "ref_pic_list_modification_flag_l0");
    EXPECT_EQ(modified, std::vector<long>(adaptive.size(), 0));
    enc_test::ExpectDecodesToRecon(coded, cfg.width, cfg.height, "sliding window");
}

TEST(EncoderCoreRefs, LongTermEveryThirtyPicturesWithOperationsFourThenSix) {
    const int wMbs = 4, hMbs = 3;
    ns_avc::rvcEncStreamConfig cfg = Config(wMbs, hMbs, 4);
    cfg.long_term = 1;
    cfg.long_term_period = 30;
    cfg.long_term_count = 2;
    ns_avc::rvcCEncoderCore core;
    ASSERT_EQ(core.Configure(cfg, 1), 0);
    std::vector<PictureScript> pictures;
    for (int i = 0; i < 34; ++i) {
        PictureScript p;
        p.type = i == 0 ? rvcEncPictureType::Idr : rvcEncPictureType::P;
        p.frame = enc_test::MakeFrame(cfg.width, cfg.height, i, 23);
        // References 2 and 3 of list 0 are the long-term pictures once there are four.
        if (i > 0) p.decisions = enc_test::InterScript(wMbs, hMbs, std::min(i, 4), uint32_t(120 + i));
        pictures.push_back(p);
    }
    enc_test::Coded coded;
    ASSERT_EQ(enc_test::EncodeSequence(&core, pictures, cfg.width, cfg.height, &coded), 0);
    std::vector<int> longTerm;
    for (size_t i = 0; i < coded.results.size(); ++i)
        if (coded.results[i].long_term) longTerm.push_back(int(i));
    // The IDR (index 0), then picture 1 while an index is free, then the
    // 30th picture after it, which replaces index 0.
    EXPECT_EQ(longTerm, (std::vector<int>{0, 1, 31}));
    const std::string trace = enc_test::TraceHeaders(coded.stream);
    EXPECT_EQ(TraceField(trace, "long_term_reference_flag"), std::vector<long>{1});
    EXPECT_EQ(TraceField(trace, "memory_management_control_operation"), (std::vector<long>{4, 6, 0, 4, 6, 0}));
    EXPECT_EQ(TraceField(trace, "max_long_term_frame_idx_plus1"), (std::vector<long>{2, 2}));
    EXPECT_EQ(TraceField(trace, "long_term_frame_idx"), (std::vector<long>{1, 0}));
    EXPECT_EQ(core.reference_list().long_term_count(), 2);
    EXPECT_EQ(core.reference_list().short_term_count(), 2);
    enc_test::ExpectDecodesToRecon(coded, cfg.width, cfg.height, "long-term period 30");
}

TEST(EncoderCoreRefs, RefusesLongTermSettingsThatLeaveNoShortTermRoom) {
    struct Case {
        int refs, count, want_ok;
    } cases[] = {{4, 3, 1}, {4, 4, 0}, {2, 1, 1}, {1, 1, 0}, {4, 0, 0}};
    for (const Case& c : cases) {
        ns_avc::rvcEncStreamConfig cfg = Config(2, 2, c.refs);
        cfg.long_term = 1;
        cfg.long_term_count = c.count;
        ns_avc::rvcCEncoderCore core;
        const ns_util::rvcResult r = core.Configure(cfg, 1);
        EXPECT_EQ(r == 0, c.want_ok != 0) << c.refs << " references, " << c.count << " long-term indices";
        if (!c.want_ok) {
            EXPECT_EQ(r, ns_avc::enc_core_error::kBadConfig);
        }
    }
}

// Codes one picture of a flat frame (all samples 128) with the decisions.
ns_util::rvcResult CodeFlat(ns_avc::rvcCEncoderCore* core, const ns_avc::rvcEncPictureInput& input,
                            const std::vector<rvcMbDecisionRecord>& decisions, ns_avc::rvcEncPictureResult* result) {
    ns_avc::rvcEncPicture* src = nullptr;
    if (ns_util::rvcResult r = core->AcquireSourcePicture(&src)) return r;
    std::vector<uint8_t> frame(size_t(src->width()) * src->height() * 3 / 2, 128);
    // A bright corner so that the deblocking filter has an edge to change.
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) frame[size_t(y) * src->width() + x] = 200;
    src->CopyFromI420(frame.data());
    ns_avc::rvcCScriptedDecision decision;
    decision.SetPicture(decisions);
    std::vector<uint8_t> buffer(1 << 16);
    ns_avc::rvcCBsWriter writer(buffer.data(), uint32_t(buffer.size()), nullptr);
    return core->EncodePicture(input, &decision, &writer, result);
}

TEST(EncoderCoreRefs, ControlsReadThePictureResults) {
    ns_avc::rvcEncStreamConfig cfg = Config(4, 3, 2);
    cfg.temporal_layers = 2;
    cfg.displayWidth = 60;
    ns_avc::rvcCEncoderCore core;
    ASSERT_EQ(core.Configure(cfg, 3), 0);
    // Null records fail, reported as the failure's class without its site;
    // 0x800004 and unknown ids are accepted.
    const ns_util::rvcResult nullClass = ns_util::rvcErrorClass(ns_avc::enc_core_error::kNullArgument);
    ASSERT_NE(nullClass, ns_avc::enc_core_error::kNullArgument);
    EXPECT_EQ(core.Control(ns_avc::enc_control::kIdrPicId, nullptr, nullptr), nullClass);
    EXPECT_EQ(core.Control(ns_avc::enc_control::kPictureInfo, nullptr, nullptr), nullClass);
    EXPECT_EQ(core.Control(ns_avc::enc_control::kReconRequest, nullptr, nullptr), nullClass);
    EXPECT_EQ(core.Control(ns_avc::enc_control::kExportRecon, nullptr, nullptr), nullClass);
    EXPECT_EQ(core.Control(ns_avc::enc_control::kStaticMbs, nullptr, nullptr), nullClass);
    EXPECT_EQ(core.Control(ns_avc::enc_control::kNoEffect, nullptr, nullptr), 0);
    EXPECT_EQ(core.Control(0x12345, nullptr, nullptr), 0);

    const int32_t wrapId = 65535;
    ASSERT_EQ(core.Control(ns_avc::enc_control::kIdrPicId, &wrapId, nullptr), 0);
    ns_avc::rvcEncPictureInput input;
    input.picture_id = 5;
    input.layer_index = 2;
    ns_avc::rvcEncPictureResult result;
    ASSERT_EQ(CodeFlat(&core, input, {}, &result), 0);
    EXPECT_EQ(result.idr_pic_id, 65535);
    ns_avc::rvcEncPictureInfo info;
    ASSERT_EQ(core.Control(ns_avc::enc_control::kPictureInfo, nullptr, &info), 0);
    EXPECT_EQ(info.picture_id, 5);
    EXPECT_EQ(info.spatial_layer, 2);
    EXPECT_EQ(info.idr_or_long_term, 1);
    EXPECT_EQ(info.kind, 2);
    EXPECT_EQ(info.idr, 1);
    EXPECT_EQ(info.base_layer, 1);
    // The crop rectangle: x, y, width, height of the displayed part.
    int32_t crop[4];
    std::memcpy(crop, info.crop, sizeof crop);
    EXPECT_EQ(crop[0], 0);
    EXPECT_EQ(crop[1], 0);
    EXPECT_EQ(crop[2], 60);
    EXPECT_EQ(crop[3], 48);
    uint8_t slices = 0;
    ASSERT_EQ(core.Control(ns_avc::enc_control::kSliceCount, nullptr, &slices), 0);
    EXPECT_EQ(slices, result.slices);
    EXPECT_GE(slices, 1);
    ASSERT_EQ(CodeFlat(&core, input, {}, &result), 0);
    EXPECT_EQ(result.idr_pic_id, 2) << "65535 is followed by 2";

    // A P picture of the flat frame (4 x 3 macroblocks): no block leaves a
    // residual, so a 16x16 macroblock with a zero vector is static; moved
    // ones and P_Skip are not, nor a zero vector that is the P_Skip vector
    // (coded as P_Skip). The first row and column move two samples; block 5
    // then has a moved P_Skip vector (static), blocks 6 and 9 a zero one.
    std::vector<rvcMbDecisionRecord> d(12);
    for (int i = 0; i < 12; ++i) {
        d[size_t(i)].kind = i == 7 || i >= 10 ? rvcMbChoice::Skip : rvcMbChoice::Inter;
        if (i < 4 || i % 4 == 0) d[size_t(i)].mvx = 8;
    }
    input.type = rvcEncPictureType::P;
    input.picture_id = 6;
    ASSERT_EQ(CodeFlat(&core, input, d, &result), 0);
    int32_t statics = -1;
    ASSERT_EQ(core.Control(ns_avc::enc_control::kStaticMbs, nullptr, &statics), 0);
    EXPECT_EQ(statics, 1);
    ASSERT_EQ(core.Control(ns_avc::enc_control::kPictureInfo, nullptr, &info), 0);
    EXPECT_EQ(info.kind, 0);
    EXPECT_EQ(info.idr_or_long_term, 0);
    EXPECT_EQ(info.reference_id, 5) << "the newest reference's id";
    uint32_t flags = 1;
    ASSERT_EQ(core.Control(ns_avc::enc_control::kErrorFlags, nullptr, &flags), 0);
    EXPECT_EQ(flags, 0u);

    // A picture on a PPS with weighted prediction counts no static macroblocks.
    cfg.profile_idc = 100;
    cfg.several_pps = 1;
    cfg.weighted_pred = 1;
    ns_avc::rvcCEncoderCore weighted;
    ASSERT_EQ(weighted.Configure(cfg, 1), 0);
    input.type = rvcEncPictureType::Idr;
    ASSERT_EQ(CodeFlat(&weighted, input, {}, &result), 0);
    input.type = rvcEncPictureType::P;
    ASSERT_EQ(CodeFlat(&weighted, input, d, &result), 0);
    ASSERT_EQ(weighted.Control(ns_avc::enc_control::kStaticMbs, nullptr, &statics), 0);
    EXPECT_EQ(statics, 0);
}

TEST(EncoderCoreRefs, NonReferencePicturesAreFilteredOnlyWhenWanted) {
    ns_avc::rvcEncStreamConfig cfg = Config(4, 3, 2);
    cfg.temporal_layers = 2;
    ns_avc::rvcCEncoderCore core;
    ASSERT_EQ(core.Configure(cfg, 1), 0);
    ns_avc::rvcEncPictureInput input;
    ns_avc::rvcEncPictureResult result;
    ASSERT_EQ(CodeFlat(&core, input, {}, &result), 0);
    EXPECT_TRUE(result.deblocked);
    input.type = rvcEncPictureType::P;
    input.temporal_id = 1;
    std::vector<rvcMbDecisionRecord> intra(12);  // Intra 16x16 DC everywhere: edges to filter
    ASSERT_EQ(CodeFlat(&core, input, intra, &result), 0);
    EXPECT_EQ(result.nal_ref_idc, 0);
    EXPECT_FALSE(result.deblocked) << "nobody predicts from or looks at it";

    ns_avc::rvcEncReconExport target;
    ASSERT_EQ(core.Control(ns_avc::enc_control::kExportRecon, nullptr, &target), 0);
    ASSERT_EQ(CodeFlat(&core, input, intra, &result), 0);
    EXPECT_TRUE(result.deblocked);
    EXPECT_EQ(target.i420.size(), size_t(64 * 48 * 3 / 2));
    ASSERT_EQ(CodeFlat(&core, input, intra, &result), 0);
    EXPECT_FALSE(result.deblocked) << "an export target serves one picture";

    ns_avc::rvcEncReconRequest request;
    request.flags = 1;
    ASSERT_EQ(core.Control(ns_avc::enc_control::kReconRequest, &request, nullptr), 0);
    ASSERT_EQ(CodeFlat(&core, input, intra, &result), 0);
    EXPECT_TRUE(result.deblocked);
    // Non-reference pictures keep frame_num: the next base-layer picture has the same one.
    input.temporal_id = 0;
    ASSERT_EQ(CodeFlat(&core, input, intra, &result), 0);
    EXPECT_EQ(result.frame_num, 1);
    EXPECT_EQ(result.nal_ref_idc, 3);
}

}  // namespace


namespace {

// A side-information writer that writes each payload as user data
// (payload type 5: a 16-byte UUID, then a four-character tag and one byte).
class TagWriter : public ns_avc::rvcIEncSideInfoWriter {
public:
    uint32_t clock = 0;
    bool BitsInfoEnabled() const override { return true; }
    uint32_t Clock() const override { return clock; }
    ns_util::rvcResult WriteBitsInfo(ns_avc::rvcCBsWriter* w, const ns_avc::rvcEncStreamConfig&, bool idr) override {
        return Write(w, "BSIF", idr ? 1 : 0);
    }
    ns_util::rvcResult WriteRegions(ns_avc::rvcCBsWriter* w, const ns_avc::rvcEncRegionOfInterest& roi) override {
        return Write(w, "XQPR", uint8_t(roi.count));
    }
    ns_util::rvcResult WriteVideoAssist(ns_avc::rvcCBsWriter* w, const uint8_t values[16]) override {
        return Write(w, "TARN", values[0]);
    }

private:
    static ns_util::rvcResult Write(ns_avc::rvcCBsWriter* w, const char* tag, uint8_t value) {
        w->PutBits(8, 5);
        w->PutBits(8, 21);
        for (int i = 0; i < 16; ++i) w->PutBits(8, uint32_t(0x40 + i));
        for (int i = 0; i < 4; ++i) w->PutBits(8, uint8_t(tag[i]));
        w->PutBits(8, value);
        w->EndNalUnit();
        return 0;
    }
};

TEST(EncoderCoreRefs, SideInformationSeiComesBeforeEachPictureAsScheduled) {
    ns_avc::rvcEncStreamConfig cfg = Config(3, 2, 1);
    cfg.sei_bits_info = cfg.sei_regions = cfg.sei_video_assist = 1;
    ns_avc::rvcCEncoderCore core;
    ASSERT_EQ(core.Configure(cfg, 1), 0);
    {
        // A switch on without a writer fails the picture before anything is written.
        ns_avc::rvcEncPicture* src = nullptr;
        ASSERT_EQ(core.AcquireSourcePicture(&src), 0);
        ns_avc::rvcCScriptedDecision decision;
        std::vector<uint8_t> buffer(4096);
        ns_avc::rvcCBsWriter writer(buffer.data(), uint32_t(buffer.size()), nullptr);
        ns_avc::rvcEncPictureResult result;
        EXPECT_EQ(core.EncodePicture(rvcEncPictureType::Idr, &decision, &writer, &result),
                  ns_avc::enc_core_error::kNoSideInfoWriter);
        EXPECT_EQ(writer.BitPosition(), 0);
    }
    TagWriter tags;
    ns_avc::rvcEncRegionOfInterest roi;
    roi.count = 2;
    roi.video_assist[0] = 9;
    ASSERT_EQ(core.Control(ns_avc::enc_control::kSideInfoWriter, &tags, nullptr), 0);
    ASSERT_EQ(core.Control(ns_avc::enc_control::kRegions, &roi, nullptr), 0);
    for (int i = 1; i < 16; ++i) roi.video_assist[i] = uint8_t(0xA0 + i);
    const rvcEncPictureType types[] = {rvcEncPictureType::Idr, rvcEncPictureType::P, rvcEncPictureType::P,
                                       rvcEncPictureType::I, rvcEncPictureType::P, rvcEncPictureType::P};
    const uint32_t clocks[] = {0, 600, 1200, 1300, 1900, 2301};
    enc_test::Coded coded;
    for (int i = 0; i < 6; ++i) {
        tags.clock = clocks[i];
        PictureScript p;
        p.type = types[i];
        p.frame = enc_test::MakeFrame(cfg.width, cfg.height, i, 24);
        ASSERT_EQ(enc_test::EncodeSequence(&core, {p}, cfg.width, cfg.height, &coded), 0);
        // Control 0x810002's tail: the video-assist values the side information sends.
        ns_avc::rvcEncPictureInfo info;
        ASSERT_EQ(core.Control(ns_avc::enc_control::kPictureInfo, nullptr, &info), 0);
        EXPECT_EQ(std::memcmp(info.crop, roi.video_assist, 16), 0) << "picture " << i;
    }
    // The tags before each picture's slice.
    std::vector<std::string> perPicture(1);
    for (const auto& nal : syntax_test::SplitAnnexB(coded.stream)) {
        const int type = nal[0] & 0x1F;
        if (type == 6) {
            EXPECT_EQ(nal[0] >> 5, 0) << "nal_ref_idc 0";
            perPicture.back() += std::string(nal.begin() + 19, nal.begin() + 23) + " ";
        } else if (type == 7) {
            perPicture.back() += "SPS ";
        } else if (type == 1 || type == 5) {
            perPicture.emplace_back();
        }
    }
    perPicture.pop_back();
    const std::vector<std::string> want = {"BSIF XQPR TARN SPS ", "XQPR ", "BSIF XQPR ", "BSIF XQPR TARN SPS ",
                                           "XQPR ", "BSIF XQPR "};
    EXPECT_EQ(perPicture, want);
    enc_test::ExpectDecodesToRecon(coded, cfg.width, cfg.height, "with side information");
}

}  // namespace

namespace {

// Static pictures: one of temporal layer 1 is not coded at all; one of the
// base layer repeats its reference exactly (zero vectors without residual,
// not a reference itself); with quality enhancement both are coded like P
// pictures from the caller's decisions. Every stream passes the stream check.
TEST(EncoderCoreRefs, StaticPicturesRepeatTheirReferenceOrAreCoded) {
    const int wMbs = 5, hMbs = 4;
    for (int quality : {0, 1}) {
        ns_avc::rvcEncStreamConfig cfg = Config(wMbs, hMbs, 2);
        cfg.temporal_layers = 2;
        cfg.quality_enhancement = quality;
        ns_avc::rvcCEncoderCore core;
        ASSERT_EQ(core.Configure(cfg, 2), 0);
        const rvcEncPictureType types[] = {rvcEncPictureType::Idr, rvcEncPictureType::P, rvcEncPictureType::Static,
                                           rvcEncPictureType::Static, rvcEncPictureType::P};
        const int tids[] = {0, 1, 1, 0, 0};
        enc_test::Coded coded;
        for (int i = 0; i < 5; ++i) {
            PictureScript p;
            p.type = types[i];
            p.temporal_id = tids[i];
            p.frame = enc_test::MakeFrame(cfg.width, cfg.height, i, 25);
            if (i > 0) p.decisions = enc_test::InterScript(wMbs, hMbs, 1, uint32_t(140 + i));
            ASSERT_EQ(enc_test::EncodeSequence(&core, {p}, cfg.width, cfg.height, &coded), 0) << i;
        }
        const std::string what = quality ? "with quality enhancement" : "repeating";
        const size_t frame = size_t(cfg.width) * cfg.height * 3 / 2;
        if (!quality) {
            EXPECT_EQ(coded.results[2].bytes, 0) << "temporal layer 1: not coded";
            EXPECT_EQ(coded.results[3].nal_ref_idc, 0);
            // Four reconstructions: the static base-layer picture equals the IDR's.
            ASSERT_EQ(coded.recon.size(), 4 * frame);
            EXPECT_TRUE(std::equal(coded.recon.begin() + 2 * frame, coded.recon.begin() + 3 * frame,
                                   coded.recon.begin()))
                << "the repeated picture is its reference";
            // The P picture after it predicts from the IDR again: frame_num did not move.
            EXPECT_EQ(coded.results[4].frame_num, coded.results[3].frame_num);
        } else {
            EXPECT_GT(coded.results[2].bytes, 0);
            EXPECT_EQ(coded.results[2].nal_ref_idc, 0);
            EXPECT_EQ(coded.results[3].nal_ref_idc, 3);
            ASSERT_EQ(coded.recon.size(), 5 * frame);
        }
        enc_test::ExpectDecodesToRecon(coded, cfg.width, cfg.height, what);
    }
}

}  // namespace

namespace {

// A static picture coded with quality enhancement is a reference picture
// that refines its reference; it stays short-term even where the long-term
// period asks for a long-term picture (its marking carries no operation 6),
// and the pictures around it keep the period. ffmpeg decodes the stream to
// the reconstruction.
TEST(EncoderCoreRefs, StaticPicturesNeverBecomeLongTerm) {
    const int wMbs = 5, hMbs = 4;
    ns_avc::rvcEncStreamConfig cfg = Config(wMbs, hMbs, 4);
    cfg.long_term = 1;
    cfg.long_term_period = 1;
    cfg.long_term_count = 2;
    cfg.quality_enhancement = 1;
    ns_avc::rvcCEncoderCore core;
    ASSERT_EQ(core.Configure(cfg, 1), 0);
    const rvcEncPictureType types[] = {rvcEncPictureType::Idr, rvcEncPictureType::P,      rvcEncPictureType::Static,
                                       rvcEncPictureType::P,   rvcEncPictureType::Static, rvcEncPictureType::Static,
                                       rvcEncPictureType::P};
    std::vector<PictureScript> pictures;
    for (int i = 0; i < 7; ++i) {
        PictureScript p;
        p.type = types[i];
        p.frame = enc_test::MakeFrame(cfg.width, cfg.height, i, 27);
        if (i > 0) p.decisions = enc_test::InterScript(wMbs, hMbs, 1, uint32_t(160 + i));
        pictures.push_back(p);
    }
    enc_test::Coded coded;
    ASSERT_EQ(enc_test::EncodeSequence(&core, pictures, cfg.width, cfg.height, &coded), 0);
    ASSERT_EQ(coded.results.size(), 7u);
    const bool wantLongTerm[] = {true, true, false, true, false, false, true};
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(coded.results[i].nal_ref_idc != 0, true) << "picture " << i;
        EXPECT_EQ(coded.results[i].long_term != 0, wantLongTerm[i]) << "picture " << i;
    }
    // Operation 6 only in the three long-term P pictures.
    const std::string trace = enc_test::TraceHeaders(coded.stream);
    EXPECT_EQ(TraceField(trace, "long_term_frame_idx").size(), 3u);
    EXPECT_EQ(core.reference_list().long_term_count(), 2);
    enc_test::ExpectDecodesToRecon(coded, cfg.width, cfg.height, "static pictures in long-term mode");
}

}  // namespace

namespace {

// Demotion with three temporal layers and two reference frames: once the
// buffer is full, a picture of a higher layer whose oldest reference is the
// only one of a lower layer takes that layer (its nal_ref_idc follows) and
// pushes the oldest out; without demotion the layers stay as the caller gave
// them. ffmpeg decodes both streams to the reconstruction.
TEST(EncoderCoreRefs, DemotionTakesTheLayerOfALoneOldestReference) {
    const int wMbs = 5, hMbs = 4;
    const int tids[] = {0, 1, 2, 2, 1, 2};
    struct Case {
        int demotion;
        long wantTid[6];
        long wantIdc[6];
    };
    const Case cases[] = {
        {0, {0, 1, 2, 2, 1, 2}, {3, 2, 0, 0, 2, 0}},
        {1, {0, 1, 0, 1, 0, 1}, {3, 2, 3, 2, 3, 2}},
    };
    for (const Case& c : cases) {
        ns_avc::rvcEncStreamConfig cfg = Config(wMbs, hMbs, 2);
        cfg.temporal_layers = 3;
        cfg.demotion = c.demotion;
        ns_avc::rvcCEncoderCore core;
        ASSERT_EQ(core.Configure(cfg, 1), 0);
        std::vector<PictureScript> pictures;
        for (int i = 0; i < 6; ++i) {
            PictureScript p;
            p.type = i == 0 ? rvcEncPictureType::Idr : rvcEncPictureType::P;
            p.temporal_id = tids[i];
            p.frame = enc_test::MakeFrame(cfg.width, cfg.height, i, 28);
            if (i > 0) p.decisions = enc_test::InterScript(wMbs, hMbs, 1, uint32_t(180 + i));
            pictures.push_back(p);
        }
        enc_test::Coded coded;
        ASSERT_EQ(enc_test::EncodeSequence(&core, pictures, cfg.width, cfg.height, &coded), 0) << c.demotion;
        ASSERT_EQ(coded.results.size(), 6u);
        for (size_t i = 0; i < 6; ++i) {
            EXPECT_EQ(coded.results[i].temporal_id, c.wantTid[i]) << "demotion " << c.demotion << " picture " << i;
            EXPECT_EQ(coded.results[i].nal_ref_idc, c.wantIdc[i]) << "demotion " << c.demotion << " picture " << i;
        }
        const std::string trace = enc_test::TraceHeaders(coded.stream);
        EXPECT_EQ(SliceNalField(trace, "nal_ref_idc"), std::vector<long>(std::begin(c.wantIdc), std::end(c.wantIdc)));
        EXPECT_EQ(core.reference_list().short_term_count(), 2);
        enc_test::ExpectDecodesToRecon(coded, cfg.width, cfg.height,
                                       c.demotion ? "demoted pictures" : "layers without demotion");
    }
}

}  // namespace
