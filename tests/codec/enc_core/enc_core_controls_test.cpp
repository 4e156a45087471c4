// The encoder core's source pictures as its caller sees them (the last coded
// source, a long-term reference's source by picture id, handing an uncoded
// source back) and the transcoding hint mapper of control 0x800001 (the
// decoded picture's QP, its hints reaching the decision), with the controls
// that have no effect on the plain core.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>

#include "codec/avc/decoder/annexb_units.h"
#include "codec/avc/decoder/decoder_core.h"
#include "codec/avc/decoder/trc_hint_mapper.h"
#include "codec/avc/decoder/trc_vid_helper.h"
#include "codec/enc_core/enc_core_result.h"
#include "codec/enc_core/enc_nal_output.h"
#include "tests/codec/enc_core/enc_stream_support.h"
#include "tests/codec/enc_core/md_stream_support.h"

namespace {

namespace err = ns_avc::enc_core_error;
using ns_avc::rvcEncPictureType;

ns_avc::rvcEncStreamConfig Config(int widthMbs, int heightMbs) {
    return enc_test::StreamConfig(16 * widthMbs, 16 * heightMbs, 77, 30, 3, 30);
}

// Codes one picture of `frame` with the decision; its result.
ns_util::rvcResult Code(ns_avc::rvcCEncoderCore* core, const std::vector<uint8_t>& frame,
                        const ns_avc::rvcEncPictureInput& input, ns_avc::rvcIMbDecision* decision,
                        std::vector<uint8_t>* stream, ns_avc::rvcEncPictureResult* result) {
    ns_avc::rvcEncPicture* src = nullptr;
    if (ns_util::rvcResult r = core->AcquireSourcePicture(&src)) return r;
    src->CopyFromI420(frame.data());
    std::vector<uint8_t> buffer(static_cast<size_t>(src->width() / 16 * src->height() / 16) * 800 + 4096);
    ns_avc::rvcCBsWriter writer(buffer.data(), static_cast<uint32_t>(buffer.size()), nullptr);
    if (ns_util::rvcResult r = core->EncodePicture(input, decision, &writer, result)) return r;
    return stream != nullptr ? ns_avc::rvcPackAnnexB(writer, stream) : 0;
}

// The picture's samples equal the packed I420 frame.
bool SameAs(const ns_avc::rvcEncPicture& p, const std::vector<uint8_t>& frame) {
    const int w = p.width(), h = p.height();
    for (int y = 0; y < h; ++y)
        if (std::memcmp(p.y() + y * p.stride_y(), frame.data() + static_cast<size_t>(y) * w, size_t(w)) != 0)
            return false;
    const uint8_t* cb = frame.data() + static_cast<size_t>(w) * h;
    const uint8_t* cr = cb + static_cast<size_t>(w / 2) * (h / 2);
    for (int y = 0; y < h / 2; ++y)
        if (std::memcmp(p.u() + y * p.stride_c(), cb + static_cast<size_t>(y) * (w / 2), size_t(w / 2)) != 0 ||
            std::memcmp(p.v() + y * p.stride_c(), cr + static_cast<size_t>(y) * (w / 2), size_t(w / 2)) != 0)
            return false;
    return true;
}

TEST(EncoderCoreControls, HeldSourcePicturesFollowTheirPictures) {
    ns_avc::rvcEncStreamConfig cfg = Config(4, 3);
    cfg.long_term = 1;
    cfg.long_term_period = 3;
    cfg.long_term_count = 1;
    cfg.temporal_layers = 2;
    ns_avc::rvcCEncoderCore core;
    ASSERT_EQ(core.Configure(cfg, 1), 0);
    const ns_avc::rvcEncPicture* held = nullptr;
    EXPECT_EQ(core.GetSourcePicture(nullptr, 0, 0), err::kNullArgument);
    EXPECT_EQ(core.GetSourcePicture(&held, 0, 0), err::kNoSourcePicture);  // nothing coded yet
    ns_avc::rvcCScriptedDecision decision;
    std::vector<std::vector<uint8_t>> frames;
    // Pictures 0 (IDR, long-term, id 500), then P pictures alternating temporal ids 0 and 1.
    for (int i = 0; i < 6; ++i) {
        frames.push_back(enc_test::MakeFrame(cfg.width, cfg.height, i, 41));
        ns_avc::rvcEncPictureInput input;
        input.type = i == 0 ? rvcEncPictureType::Idr : rvcEncPictureType::P;
        input.temporal_id = i % 2;
        input.picture_id = 500 + i;
        ns_avc::rvcEncPictureResult result;
        ASSERT_EQ(Code(&core, frames.back(), input, &decision, nullptr, &result), 0) << i;
        // The last coded picture's source, reference (temporal id 0) or not (1).
        ASSERT_EQ(core.GetSourcePicture(&held, 0, 0), 0) << i;
        EXPECT_TRUE(SameAs(*held, frames.back())) << i;
        EXPECT_EQ(result.nal_ref_idc != 0, i % 2 == 0) << i;
    }
    // The IDR is the long-term reference (index 0) until picture 4 replaces it.
    ASSERT_EQ(core.reference_list().long_term_count(), 1);
    const int32_t ltId = core.reference_list().long_terms()[0].picture_id;
    ASSERT_EQ(core.GetSourcePicture(&held, 1, ltId), 0);
    EXPECT_TRUE(SameAs(*held, frames[static_cast<size_t>(ltId - 500)]));
    struct Bad {
        int32_t id;
    };
    for (const Bad& b : {Bad{-1}, Bad{501}, Bad{ltId + 1000}}) {
        held = reinterpret_cast<const ns_avc::rvcEncPicture*>(&b);
        EXPECT_EQ(core.GetSourcePicture(&held, 1, b.id), err::kNoSourcePicture) << b.id;
        EXPECT_EQ(held, nullptr);
    }
    // Held sources survive a new configuration no longer: nothing is held after it.
    ASSERT_EQ(core.Configure(cfg, 1), 0);
    EXPECT_EQ(core.GetSourcePicture(&held, 0, 0), err::kNoSourcePicture);
}

TEST(EncoderCoreControls, AnUncodedSourcePictureIsHandedBack) {
    ns_avc::rvcCEncoderCore core;
    EXPECT_EQ(core.ReleaseSourcePicture(1), err::kNotConfigured);
    EXPECT_EQ(core.DiscardSourcePicture(1), err::kNotConfigured);
    ASSERT_EQ(core.Configure(Config(2, 2), 1), 0);
    ns_avc::rvcEncPicture* src = nullptr;
    ns_avc::rvcEncPicture* again = nullptr;
    using Hand = ns_util::rvcResult (ns_avc::rvcCEncoderCore::*)(int32_t);
    for (Hand hand : {&ns_avc::rvcCEncoderCore::ReleaseSourcePicture, &ns_avc::rvcCEncoderCore::DiscardSourcePicture}) {
        ASSERT_EQ(core.AcquireSourcePicture(&src), 0);
        EXPECT_NE(core.AcquireSourcePicture(&again), 0);  // still out
        EXPECT_EQ((core.*hand)(0), err::kBadFlag);        // a zero flag keeps it out
        EXPECT_NE(core.AcquireSourcePicture(&again), 0);
        EXPECT_EQ((core.*hand)(1), 0);
        ASSERT_EQ(core.AcquireSourcePicture(&again), 0);
        EXPECT_EQ(again, src);
        EXPECT_EQ((core.*hand)(1), 0);
    }
    // Coding needs an acquired picture: the handed-back one is not coded.
    ns_avc::rvcCScriptedDecision decision;
    std::vector<uint8_t> buffer(4096);
    ns_avc::rvcCBsWriter writer(buffer.data(), uint32_t(buffer.size()), nullptr);
    ns_avc::rvcEncPictureResult result;
    EXPECT_NE(core.EncodePicture(rvcEncPictureType::Idr, &decision, &writer, &result), 0);
    EXPECT_EQ(writer.BitPosition(), 0);
}

TEST(EncoderCoreControls, ControlsWithoutEffectOnThePlainCore) {
    ns_avc::rvcCEncoderCore core;
    ASSERT_EQ(core.Configure(Config(2, 2), 1), 0);
    uint32_t counter = 0xA5A5A5A5u;
    EXPECT_EQ(core.Control(ns_avc::enc_control::kSceneCounter, nullptr, &counter), 0);
    EXPECT_EQ(counter, 0xA5A5A5A5u);  // the screen-content core's counter
    EXPECT_EQ(core.Control(ns_avc::enc_control::kSceneCounter, nullptr, nullptr), 0);
    EXPECT_EQ(core.Control(ns_avc::enc_control::kNoEffect, nullptr, nullptr), 0);
    EXPECT_EQ(core.Control(0x12345678u, nullptr, nullptr), 0);
    EXPECT_EQ(core.Control(ns_avc::enc_control::kHintMapper, nullptr, nullptr), 0);  // null removes
}

// A decoded picture of w x h macroblocks as the decoder's hint export gives
// it (crop = the coded size, entries filled by the test) and the encoder
// side's mapper for the same grid, with the target class and scale chosen
// as the encode session does before it hands the mapper to the core.
struct HintedPicture {
    std::unique_ptr<ns_avc::rvcCTrcVidHelper> dec, enc;
    ns_avc::rvcTrcPicInfo* info = nullptr;
    ns_avc::rvcTrcHintMapper* mapper = nullptr;
    HintedPicture(int wMbs, int hMbs, uint8_t sliceKind, uint8_t sliceQp) {
        ns_util::rvcResult r = 0;
        dec.reset(ns_avc::rvcCTrcVidHelper::Create(1, ns_avc::rvcCTrcVidHelper::kDecoderSide, &r));
        enc.reset(ns_avc::rvcCTrcVidHelper::Create(1, ns_avc::rvcCTrcVidHelper::kEncoderSide, &r));
        EXPECT_EQ(dec->SetMbCount(uint32_t(wMbs * hMbs)), 0);
        EXPECT_EQ(enc->SetMbCount(uint32_t(wMbs * hMbs)), 0);
        info = dec->picInfo();
        info->widthMbs = uint16_t(wMbs);
        info->heightMbs = uint16_t(hMbs);
        info->cropWidth = 16 * wMbs;
        info->cropHeight = 16 * hMbs;
        info->kind = sliceKind;
        info->sliceQp = sliceQp;
        info->pictureId = 100;  // not the remembered IDR source (0)
        for (uint32_t n = 0; n < info->entryCount; ++n) {
            std::memset(&info->entries[n], 0, sizeof info->entries[n]);
            info->entries[n].qp = 26;
        }
        mapper = enc->mapper();
        mapper->source = info;
        mapper->widthMbs = uint16_t(wMbs);
        mapper->heightMbs = uint16_t(hMbs);
        mapper->cropWidth = 16 * wMbs;
        mapper->cropHeight = 16 * hMbs;
    }
    ns_avc::rvcTrcHintEntry& entry(size_t n) { return info->entries[n]; }
    void ChooseClassAndScale() {
        mapper->ChooseTargetClass();
        mapper->ComputeScale();
    }
};

// A transcoded picture: at fixed QP the decoded picture's QP is the
// picture's; on the same grid the mapper's hint mode is 0, so the core sets
// the decision to level 1 and the decoded macroblocks' kinds and vectors are
// what it codes. Without the mapper the decision has its own level back.
TEST(EncoderCoreControls, HintMapperGivesTheDecodedQpAndHints) {
    const int wMbs = 5, hMbs = 4;
    ns_avc::rvcEncStreamConfig cfg = Config(wMbs, hMbs);
    cfg.ref_frames = 1;
    ns_avc::rvcCEncoderCore core;
    ASSERT_EQ(core.Configure(cfg, 1), 0);
    ns_avc::rvcCModeDecisionSet md(0);
    ns_avc::rvcModeDecisionConfig mc;
    mc.decisionLevel = 2;
    mc.motionLevel = 3;
    ASSERT_EQ(md.Configure(mc), 0);
    md_test::RecordingDecision recorder(&md, wMbs * hMbs);

    HintedPicture hinted(wMbs, hMbs, /*P*/ 0, 35);
    for (size_t n = 0; n < size_t(wMbs * hMbs); ++n) {
        ns_avc::rvcTrcHintEntry& e = hinted.entry(n);
        // Every other macroblock Intra 16x16 DC, the rest 16x16 at (+4, -2) quarter samples.
        e.kind = n % 2 ? ns_avc::mbkind::kI16x16 : ns_avc::mbkind::kP16x16;
        e.i16Mode = 2;
        for (auto& mv : e.mvs) {
            mv[0] = 4;
            mv[1] = -2;
        }
    }

    enc_test::Coded coded;
    for (int i = 0; i < 3; ++i) {
        // Picture 1 is coded with the mapper, picture 2 after removing it.
        if (i == 1) hinted.ChooseClassAndScale();
        ASSERT_EQ(core.Control(ns_avc::enc_control::kHintMapper, i == 1 ? hinted.mapper : nullptr, nullptr), 0);
        ns_avc::rvcEncReconExport target;
        ASSERT_EQ(core.Control(ns_avc::enc_control::kExportRecon, nullptr, &target), 0);
        ns_avc::rvcEncPictureInput input;
        input.type = i == 0 ? rvcEncPictureType::Idr : rvcEncPictureType::P;
        ns_avc::rvcEncPictureResult result;
        ASSERT_EQ(Code(&core, enc_test::MakeFrame(cfg.width, cfg.height, i, 9), input, &recorder, &coded.stream,
                       &result),
                  0)
            << i;
        coded.results.push_back(result);
        coded.recon.insert(coded.recon.end(), target.i420.begin(), target.i420.end());
        EXPECT_EQ(result.qp, i == 1 ? 35 : 30) << i;
        // The decision's levels: the configured ones, 1 for the hinted picture, then the configured ones again.
        EXPECT_EQ(md.decisionLevel(), i == 1 ? 1 : 2) << i;
        EXPECT_EQ(md.motionLevel(), i == 1 ? 1 : 3) << i;
        if (i != 1) continue;
        EXPECT_EQ(hinted.mapper->mode, 0);
        EXPECT_EQ(hinted.mapper->hints, hinted.info->entries);
        for (size_t n = 0; n < size_t(wMbs * hMbs); ++n) {
            const ns_avc::rvcMbDecisionRecord& d = recorder.last()[n];
            if (n % 2) {
                EXPECT_EQ(d.kind, ns_avc::rvcMbChoice::Intra16x16) << n;
            } else {
                ASSERT_EQ(d.kind, ns_avc::rvcMbChoice::Inter) << n;
                EXPECT_EQ(d.partition, 0) << n;
                EXPECT_EQ(d.mvx, 4) << n;
                EXPECT_EQ(d.mvy, -2) << n;
            }
        }
    }
    EXPECT_EQ(recorder.levels()[0], 0);  // the last call gave the configured levels back
    EXPECT_EQ(recorder.levels()[1], 0);
    EXPECT_EQ(enc_test::TraceField(enc_test::TraceHeaders(coded.stream), "slice_qp_delta"),
              (std::vector<long>{4, 9, 4}));
    enc_test::ExpectDecodesToRecon(coded, cfg.width, cfg.height, "hinted picture");
}

// A transcoded picture's nal_ref_idc follows the decoded picture whatever
// its temporal layer: 2 when the decoded picture was a reference, 1 when it
// was not, 0 when the mapper's override record gives it up; without the
// mapper the top temporal layer's picture is no reference. The next picture
// holds the hinted one as a reference exactly when its nal_ref_idc is not 0,
// and ffmpeg reads the same nal_ref_idc and decodes to the reconstruction.
TEST(EncoderCoreControls, ATranscodedPicturesNalRefIdcFollowsTheDecodedPicture) {
    struct Case {
        const char* what;
        bool mapper;
        int marking;  // -1 none, else the decoded picture's reference flag
        uint32_t overrideFlag;
        int expected;
    };
    const int wMbs = 4, hMbs = 3;
    for (const Case& c :
         {Case{"no mapper, top temporal layer", false, -1, 0, 0},
          Case{"decoded picture without marking", true, -1, 0, 1}, Case{"decoded non-reference", true, 0, 0, 1},
          Case{"decoded reference", true, 1, 0, 2}, Case{"override flag on a decoded reference", true, 1, 1, 0}}) {
        ns_avc::rvcEncStreamConfig cfg = Config(wMbs, hMbs);
        cfg.temporal_layers = 3;
        ns_avc::rvcCEncoderCore core;
        ASSERT_EQ(core.Configure(cfg, 1), 0) << c.what;
        ns_avc::rvcCModeDecisionSet md(0);
        ns_avc::rvcModeDecisionConfig mc;
        mc.decisionLevel = 2;
        mc.motionLevel = 2;
        ASSERT_EQ(md.Configure(mc), 0);
        HintedPicture hinted(wMbs, hMbs, /*P*/ 0, 30);
        // The decoded picture's marking record is the helper's own (it frees it).
        ns_avc::rvcTrcMarkingInfo* const marking = hinted.info->marking;
        ASSERT_NE(marking, nullptr);
        marking->isReference = uint8_t(c.marking == 1 ? 1 : 0);
        struct GiveBack {
            ns_avc::rvcTrcPicInfo* info;
            ns_avc::rvcTrcMarkingInfo* marking;
            ~GiveBack() { info->marking = marking; }
        } giveBack{hinted.info, marking};
        if (c.marking < 0) hinted.info->marking = nullptr;
        ns_avc::rvcTrcOverride override;
        override.flag = c.overrideFlag;
        hinted.mapper->overrideRecord = &override;
        enc_test::Coded coded;
        for (int i = 0; i < 3; ++i) {
            // Picture 1 (temporal id 2) is the transcoded one.
            if (i == 1 && c.mapper) hinted.ChooseClassAndScale();
            ASSERT_EQ(
                core.Control(ns_avc::enc_control::kHintMapper, i == 1 && c.mapper ? hinted.mapper : nullptr, nullptr),
                0);
            ns_avc::rvcEncReconExport target;
            ASSERT_EQ(core.Control(ns_avc::enc_control::kExportRecon, nullptr, &target), 0);
            ns_avc::rvcEncPictureInput input;
            input.type = i == 0 ? rvcEncPictureType::Idr : rvcEncPictureType::P;
            input.temporal_id = i == 1 ? 2 : 0;
            input.picture_id = i;
            ns_avc::rvcEncPictureResult result;
            ASSERT_EQ(Code(&core, enc_test::MakeFrame(cfg.width, cfg.height, i, 5), input, &md, &coded.stream, &result),
                      0)
                << c.what << ", picture " << i;
            coded.results.push_back(result);
            coded.recon.insert(coded.recon.end(), target.i420.begin(), target.i420.end());
            if (i == 1) {
                EXPECT_EQ(result.nal_ref_idc, c.expected) << c.what;
                EXPECT_EQ(core.reference_count(), c.expected != 0 ? 2 : 1) << c.what;
            }
        }
        EXPECT_EQ(coded.results[2].nal_ref_idc, 3) << c.what;
        const std::vector<long> refIdcs = enc_test::TraceField(enc_test::TraceHeaders(coded.stream), "nal_ref_idc");
        ASSERT_FALSE(refIdcs.empty()) << c.what;
        // The last three NAL units are the three pictures' slices.
        ASSERT_GE(refIdcs.size(), 3u) << c.what;
        EXPECT_EQ(refIdcs[refIdcs.size() - 2], c.expected) << c.what;
        enc_test::ExpectDecodesToRecon(coded, cfg.width, cfg.height, c.what);
    }
}

// The hint mode the mapper chooses sets the decision and motion levels the
// core codes the picture with (mode 0, 1, 2: levels 1, 2, 4), and the
// stream still decodes (ffmpeg) to the reconstruction: the same grid from a
// P picture or an I picture (an IDR target; both mode 0), a decoded picture
// with a crop offset (mode 1), and an IDR asked for a decoded P picture
// (mode 2).
TEST(EncoderCoreControls, TheHintModeSetsTheDecisionLevels) {
    struct Case {
        const char* name;
        uint8_t sliceKind;  // 0 P, 2 I
        int32_t cropX;      // of the decoded picture
        bool idrTarget;     // the decoded picture was asked to become an IDR
        int32_t mode, level;  // level -1: no levels set, mode -1: none chosen
        bool exported = true;  // the decoded picture has hint entries
    };
    const Case cases[] = {
        {"same grid, P", 0, 0, false, 0, 1},
        {"same grid, I", 2, 0, false, 0, 1},
        {"crop offset", 0, 2, false, 1, 2},
        {"IDR from P", 0, 0, true, 2, 4},
        // Nothing to follow: the decision keeps its own levels.
        {"no hint entries", 0, 0, false, -1, -1, false},
    };
    const int wMbs = 4, hMbs = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ns_avc::rvcEncStreamConfig cfg = Config(wMbs, hMbs);
        cfg.ref_frames = 1;
        ns_avc::rvcCEncoderCore core;
        ASSERT_EQ(core.Configure(cfg, 1), 0);
        ns_avc::rvcCModeDecisionSet md(0);
        ns_avc::rvcModeDecisionConfig mc;
        mc.decisionLevel = 3;
        mc.motionLevel = 3;
        ASSERT_EQ(md.Configure(mc), 0);
        md_test::RecordingDecision recorder(&md, wMbs * hMbs);
        HintedPicture hinted(wMbs, hMbs, c.sliceKind, 30);
        hinted.info->cropX = c.cropX;
        for (size_t n = 0; n < size_t(wMbs * hMbs); ++n) {
            hinted.entry(n).kind = c.sliceKind == 2 ? ns_avc::mbkind::kI16x16 : ns_avc::mbkind::kP16x16;
            hinted.entry(n).i16Mode = 2;
        }
        if (c.idrTarget) hinted.mapper->idrSourceId = hinted.info->pictureId;
        if (!c.exported) hinted.info->entryCount = 0;
        hinted.mapper->mode = -1;
        enc_test::Coded coded;
        for (int i = 0; i < 2; ++i) {
            if (i == 1) hinted.ChooseClassAndScale();
            ASSERT_EQ(core.Control(ns_avc::enc_control::kHintMapper, i == 1 ? hinted.mapper : nullptr, nullptr), 0);
            ns_avc::rvcEncReconExport target;
            ASSERT_EQ(core.Control(ns_avc::enc_control::kExportRecon, nullptr, &target), 0);
            ns_avc::rvcEncPictureInput input;
            const bool idr = i == 0 || hinted.mapper->targetClass == 2;
            input.type = idr ? rvcEncPictureType::Idr : rvcEncPictureType::P;
            ns_avc::rvcEncPictureResult result;
            ASSERT_EQ(Code(&core, enc_test::MakeFrame(cfg.width, cfg.height, i, 5), input, &recorder,
                           &coded.stream, &result),
                      0)
                << i;
            coded.results.push_back(result);
            coded.recon.insert(coded.recon.end(), target.i420.begin(), target.i420.end());
        }
        // An I picture is an IDR target by itself.
        EXPECT_EQ(hinted.mapper->targetClass, c.idrTarget || c.sliceKind == 2 ? 2 : 0);
        EXPECT_EQ(hinted.mapper->mode, c.mode);
        EXPECT_EQ(recorder.levels()[0], c.level);
        EXPECT_EQ(recorder.levels()[1], c.level);
        EXPECT_EQ(md.decisionLevel(), c.level < 0 ? 3 : c.level);
        EXPECT_EQ(md.motionLevel(), c.level < 0 ? 3 : c.level);
        if (c.mode == 0) {
            // Level 1 followed the decoded kinds.
            const ns_avc::rvcMbChoice want =
                c.sliceKind == 2 ? ns_avc::rvcMbChoice::Intra16x16 : ns_avc::rvcMbChoice::Inter;
            for (size_t n = 0; n < size_t(wMbs * hMbs); ++n) EXPECT_EQ(recorder.last()[n].kind, want) << n;
        }
        enc_test::ExpectDecodesToRecon(coded, cfg.width, cfg.height, c.name);
    }
}

// An override record (the encode session's secondary input, with its flag):
// the mapper hints every macroblock as skipped except near the rectangles,
// where the refined guided decision chooses among 16x16 (searched), Intra
// 4x4 and Intra 16x16; the stream decodes to the reconstruction.
TEST(EncoderCoreControls, OverrideRectanglesRefineTheGuidedDecision) {
    const int wMbs = 12, hMbs = 6;
    ns_avc::rvcEncStreamConfig cfg = Config(wMbs, hMbs);
    cfg.ref_frames = 1;
    ns_avc::rvcCEncoderCore core;
    ASSERT_EQ(core.Configure(cfg, 1), 0);
    ns_avc::rvcCModeDecisionSet md(0);
    ns_avc::rvcModeDecisionConfig mc;
    mc.decisionLevel = 2;
    mc.motionLevel = 3;
    ASSERT_EQ(md.Configure(mc), 0);
    md_test::RecordingDecision recorder(&md, wMbs * hMbs);
    HintedPicture hinted(wMbs, hMbs, /*P*/ 0, 30);
    // One rectangle at x 160: with its 80-sample margin it covers macroblock columns 5 to 11 of every row.
    static const int32_t rects[1][4] = {{160, 0, 16, 16}};
    ns_avc::rvcTrcOverride over;
    over.rects = rects;
    over.count = 1;
    over.flag = 1;
    hinted.mapper->overrideRecord = &over;
    enc_test::Coded coded;
    for (int i = 0; i < 3; ++i) {
        if (i > 0) hinted.ChooseClassAndScale();
        ASSERT_EQ(core.Control(ns_avc::enc_control::kHintMapper, i > 0 ? hinted.mapper : nullptr, nullptr), 0);
        ns_avc::rvcEncReconExport target;
        ASSERT_EQ(core.Control(ns_avc::enc_control::kExportRecon, nullptr, &target), 0);
        ns_avc::rvcEncPictureInput input;
        input.type = i == 0 ? rvcEncPictureType::Idr : rvcEncPictureType::P;
        ns_avc::rvcEncPictureResult result;
        ASSERT_EQ(Code(&core, enc_test::MakeFrame(cfg.width, cfg.height, i, 9), input, &recorder, &coded.stream,
                       &result),
                  0)
            << i;
        coded.results.push_back(result);
        coded.recon.insert(coded.recon.end(), target.i420.begin(), target.i420.end());
        if (i == 0) continue;
        EXPECT_EQ(md.decisionLevel(), 1) << i;
        int refined = 0;
        for (size_t n = 0; n < size_t(wMbs * hMbs); ++n) {
            const ns_avc::rvcMbDecisionRecord& d = recorder.last()[n];
            if (n % wMbs < 5) {
                EXPECT_EQ(d.kind, ns_avc::rvcMbChoice::Skip) << i << " " << n;
                continue;
            }
            if (d.kind == ns_avc::rvcMbChoice::Skip) continue;  // the skip test may still win
            ++refined;
            if (d.kind == ns_avc::rvcMbChoice::Inter) EXPECT_EQ(d.partition, 0) << i << " " << n;
            else
                EXPECT_TRUE(d.kind == ns_avc::rvcMbChoice::Intra16x16 || d.kind == ns_avc::rvcMbChoice::Intra4x4)
                    << i << " " << n;
        }
        EXPECT_GT(refined, 0) << i;  // the moving content is re-decided
    }
    enc_test::ExpectDecodesToRecon(coded, cfg.width, cfg.height, "override rectangles");
}

// A textured I420 picture moved `shift` samples to the left (circularly, so
// the luma sum stays the same) with its luma scaled by fade / 16.
std::vector<uint8_t> MovedFaded(int w, int h, int shift, int fade) {
    std::vector<uint8_t> f(size_t(w) * h * 3 / 2);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int sx = (x + shift) % w;
            const int base = 40 + (sx * 7 + y * 13 + ((sx / 8 + y / 8) % 2) * 60) % 150;
            f[size_t(y) * w + x] = uint8_t((base * fade + 8) >> 4);
        }
    uint8_t* c = f.data() + size_t(w) * h;
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x) {
            c[size_t(y) * (w / 2) + x] = uint8_t(128 + ((x + shift / 2) % 16) - 8);
            c[size_t(w / 2) * (h / 2) + size_t(y) * (w / 2) + x] = uint8_t(120 + (y % 8));
        }
    return f;
}

uint64_t LumaSum(const std::vector<uint8_t>& frame, int w, int h) {
    uint64_t s = 0;
    for (size_t i = 0; i < size_t(w) * h; ++i) s += frame[i];
    return s;
}

// The decoded picture's weighting word and the core's own weighted
// prediction (luma measure on, wp_mode 1, one PPS with weighted_pred_flag),
// one stream picture by picture:
// - with the mapper and a mode word of 0 the word is the decision: 1 weights
//   a picture whose luma sum did not change (weight 32) and 0 weights none
//   of a fade the core would weight by itself;
// - with a mode word the core decides itself (a fade is weighted with the
//   weight of the luma sums, a moved picture is not);
// - a weighted decoded picture's hints wait for the decision: a picture that
//   ends up weighted is decided at the configured levels (3), one that does
//   not follows the hints at the level of the hint mode (mode 1 under a mode
//   word: level 2); an unweighted decoded picture's hints are followed
//   (mode 0: level 1).
// The slice headers (trace_headers) carry exactly the kept weights, and
// ffmpeg decodes the stream (strictly) to the core's reconstruction.
TEST(EncoderCoreControls, TheDecodedWeightingWordDecidesWeightingAndWhenHintsApply) {
    const int wMbs = 8, hMbs = 6, w = 16 * wMbs, h = 16 * hMbs;
    ns_avc::rvcEncStreamConfig cfg = Config(wMbs, hMbs);
    cfg.ref_frames = 1;
    cfg.weighted_pred = 1;
    cfg.layer.wp.wp_detect = 1;
    cfg.layer.wp.wp_mode = 1;
    ns_avc::rvcCEncoderCore core;
    ASSERT_EQ(core.Configure(cfg, 1), 0);
    ns_avc::rvcCModeDecisionSet md(0);
    ns_avc::rvcModeDecisionConfig mc;
    mc.decisionLevel = 3;
    mc.motionLevel = 3;
    ASSERT_EQ(md.Configure(mc), 0);
    md_test::RecordingDecision recorder(&md, wMbs * hMbs);
    HintedPicture hinted(wMbs, hMbs, /*P*/ 0, 30);
    for (size_t n = 0; n < size_t(wMbs * hMbs); ++n) hinted.entry(n).kind = ns_avc::mbkind::kP16x16;  // vector 0

    struct Step {
        const char* what;
        int shift, fade;    // the picture
        int mapper;         // -1 none, else the decoded picture's weighting word
        uint16_t modeWord;  // the mapper's
        bool weighted;      // the picture is coded with a weight
        int level;          // the decision level it is coded at
    };
    const Step steps[] = {
        {"IDR", 0, 16, -1, 0, false, 3},
        {"moved, word 1: weight 32", 4, 16, 1, 0, true, 3},
        {"faded, word 0: no weight, hints followed", 4, 13, 0, 0, false, 1},
        {"faded, word 1: weighted, hints not followed", 4, 11, 1, 0, true, 3},
        {"faded, word 1 under a mode word: own decision weights", 4, 9, 1, 1, true, 3},
        {"moved, word 1 under a mode word: own decision does not, hints followed", 8, 9, 1, 1, false, 2},
        {"faded, no mapper: own decision", 8, 7, -1, 0, true, 3},
    };
    enc_test::Coded coded;
    std::vector<long> wantWeights;  // of the weighted pictures, in order
    std::vector<long> wantFlags;    // one per P picture
    std::vector<long> wantDenoms;   // one per P picture (0 when not weighted)
    uint64_t prevSum = 0;
    for (size_t i = 0; i < std::size(steps); ++i) {
        const Step& s = steps[i];
        SCOPED_TRACE(s.what);
        const std::vector<uint8_t> frame = MovedFaded(w, h, s.shift, s.fade);
        const uint64_t sum = LumaSum(frame, w, h);
        if (s.mapper >= 0) {
            hinted.info->weightedPred = s.mapper;
            hinted.mapper->modeWord = s.modeWord;
            hinted.ChooseClassAndScale();
        }
        ASSERT_EQ(core.Control(ns_avc::enc_control::kHintMapper, s.mapper >= 0 ? hinted.mapper : nullptr, nullptr),
                  0);
        ns_avc::rvcEncReconExport target;
        ASSERT_EQ(core.Control(ns_avc::enc_control::kExportRecon, nullptr, &target), 0);
        ns_avc::rvcEncPictureInput input;
        input.type = i == 0 ? rvcEncPictureType::Idr : rvcEncPictureType::P;
        ns_avc::rvcEncPictureResult result;
        ASSERT_EQ(Code(&core, frame, input, &recorder, &coded.stream, &result), 0);
        coded.results.push_back(result);
        coded.recon.insert(coded.recon.end(), target.i420.begin(), target.i420.end());
        // The weight of the luma sums, rounded half up.
        const long sumWeight = i == 0 ? 0 : long((64 * sum + prevSum) / (2 * prevSum));
        prevSum = sum;
        EXPECT_EQ(result.luma_weight, s.weighted ? sumWeight : 0);
        if (i > 0) {
            wantFlags.push_back(s.weighted ? 1 : 0);
            wantDenoms.push_back(s.weighted ? 5 : 0);
        }
        if (s.weighted) wantWeights.push_back(sumWeight);
        EXPECT_EQ(md.decisionLevel(), s.level);
        EXPECT_EQ(md.motionLevel(), s.level);
        if (s.level == 1) {
            for (size_t n = 0; n < size_t(wMbs * hMbs); ++n) {
                const ns_avc::rvcMbDecisionRecord& d = recorder.last()[n];
                ASSERT_EQ(d.kind, ns_avc::rvcMbChoice::Inter) << n;
                EXPECT_EQ(d.mvx, 0) << n;
                EXPECT_EQ(d.mvy, 0) << n;
            }
        } else if (s.mapper >= 0) {
            // Decided by itself: the move is found (the hints say vector 0).
            int moved = 0;
            for (const ns_avc::rvcMbDecisionRecord& d : recorder.last())
                moved += d.kind == ns_avc::rvcMbChoice::Inter && d.mvx != 0 ? 1 : 0;
            if (s.shift != steps[i - 1].shift) {
                EXPECT_GT(moved, wMbs * hMbs / 4);
            }
        }
    }
    // The sums themselves: the moved pictures keep them, the faded ones do not.
    EXPECT_EQ(coded.results[1].luma_weight, 32);
    EXPECT_NE(coded.results[3].luma_weight, 32);

    const std::string trace = enc_test::TraceHeaders(coded.stream);
    EXPECT_EQ(enc_test::TraceField(trace, "luma_weight_l0_flag"), wantFlags);
    EXPECT_EQ(enc_test::TraceField(trace, "luma_weight_l0"), wantWeights);
    EXPECT_EQ(enc_test::TraceField(trace, "luma_log2_weight_denom"), wantDenoms);
    enc_test::ExpectDecodesToRecon(coded, w, h, "weighting word");
}

// Per picture of a trace: whether any of its slices sets a luma_weight_l0_flag,
// and the flags of its first slice (a first_mb_in_slice of 0 starts a picture).
struct TracedWeights {
    std::vector<int> weighted;
    std::vector<std::vector<long>> firstSliceFlags;
};
TracedWeights TraceWeights(const std::string& trace) {
    TracedWeights t;
    const std::regex field("\\] \\d+\\s+(first_mb_in_slice|luma_weight_l0_flag)(\\[\\d+\\])?\\s+[01]+ = (-?\\d+)");
    std::istringstream in(trace);
    bool first = false;
    std::smatch m;
    for (std::string l; std::getline(in, l);) {
        if (!std::regex_search(l, m, field)) continue;
        const long v = std::stol(m[3]);
        if (m[1] == "first_mb_in_slice") {
            first = v == 0;
            if (first) {
                t.weighted.push_back(0);
                t.firstSliceFlags.emplace_back();
            }
            continue;
        }
        if (t.weighted.empty()) continue;
        if (v != 0) t.weighted.back() = 1;
        if (first) t.firstSliceFlags.back().push_back(v);
    }
    return t;
}

// The decoder's weighting word on streams this core codes with the caller's
// weights over two references and several slices: a luma weight on reference 1
// only sets it (the word looks at every active reference), chroma weights
// alone do not, a luma weight on reference 0 does; our own decoder's word
// equals what trace_headers shows and ffmpeg decodes the stream to the
// reconstruction.
TEST(EncoderCoreControls, DecodedWeightingWordOfTheCallersWeights) {
    const int wMbs = 6, hMbs = 6, w = 16 * wMbs, h = 16 * hMbs;
    ns_avc::rvcEncStreamConfig cfg = Config(wMbs, hMbs);
    cfg.ref_frames = 2;
    cfg.weighted_pred = 1;
    ns_avc::rvcCEncoderCore core;
    ASSERT_EQ(core.Configure(cfg, 3), 0);
    ns_avc::rvcCModeDecisionSet md(0);
    ns_avc::rvcModeDecisionConfig mc;
    mc.decisionLevel = 3;
    mc.motionLevel = 3;
    ASSERT_EQ(md.Configure(mc), 0);
    ns_avc::rvcEncPredWeights ref1Luma, chromaOnly, ref0Luma;
    ref1Luma.logWD = ref0Luma.logWD = chromaOnly.chromaLogWD = 5;
    ref1Luma.flag[1] = 1;
    ref1Luma.weight[1] = 36;
    chromaOnly.chromaFlag[0] = 1;
    chromaOnly.chromaWeight[0][0] = chromaOnly.chromaWeight[0][1] = 30;
    ref0Luma.flag[0] = 1;
    ref0Luma.weight[0] = 28;
    ref0Luma.offset[0] = 3;
    const ns_avc::rvcEncPredWeights* weights[] = {nullptr, nullptr, &ref1Luma, &chromaOnly, &ref0Luma, nullptr};
    const std::vector<int> want = {0, 0, 1, 0, 1, 0};
    enc_test::Coded coded;
    for (int i = 0; i < 6; ++i) {
        ns_avc::rvcEncReconExport target;
        ASSERT_EQ(core.Control(ns_avc::enc_control::kExportRecon, nullptr, &target), 0);
        ns_avc::rvcEncPictureInput input;
        input.type = i == 0 ? rvcEncPictureType::Idr : rvcEncPictureType::P;
        input.weights = weights[i];
        ns_avc::rvcEncPictureResult result;
        ASSERT_EQ(Code(&core, MovedFaded(w, h, 2 * i, 16 - i), input, &md, &coded.stream, &result), 0) << i;
        coded.results.push_back(result);
        coded.recon.insert(coded.recon.end(), target.i420.begin(), target.i420.end());
    }
    const TracedWeights traced = TraceWeights(enc_test::TraceHeaders(coded.stream));
    ASSERT_EQ(traced.weighted, want);
    EXPECT_EQ(traced.firstSliceFlags[2], (std::vector<long>{0, 1}));  // two active references

    std::unique_ptr<ns_avc::rvcIDecoderCore> dec(ns_avc::rvcCreateDecoderCore(0, 0));
    ASSERT_NE(dec, nullptr);
    ns_avc::rvcDecoderCoreSettings settings;
    dec->SetOutputInfo(&settings);
    int32_t on = 1;
    ASSERT_EQ(dec->Control(ns_avc::decctl::hint_export, &on, nullptr), 0);
    const auto units = ns_avc::rvcGroupAccessUnits(ns_avc::rvcSplitAnnexB(coded.stream.data(), coded.stream.size()));
    ASSERT_EQ(units.size(), want.size());
    for (size_t i = 0; i < units.size(); ++i) {
        ns_avc::rvcCNalDescSet set(units[i]);
        ns_util::rvcVppPicDesc frame;
        ASSERT_EQ(dec->Decode(set.descs(), set.count(), &frame), 0) << i;
        ns_avc::rvcTrcPicInfo* info = nullptr;
        ASSERT_EQ(dec->Control(ns_avc::decctl::transcode_info, nullptr, &info), 0);
        ASSERT_NE(info, nullptr);
        EXPECT_GE(info->sliceCount, 2) << i;
        EXPECT_EQ(info->weightedPred, want[i]) << i;
        dec->ReleasePicture();
    }
    enc_test::ExpectDecodesToRecon(coded, w, h, "caller weights");
}

}  // namespace
