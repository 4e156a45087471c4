// The encoder core's source pictures as its caller sees them (the last coded
// source, a long-term reference's source by picture id, handing an uncoded
// source back) and the transcoding hint mapper of control 0x800001 (the
// decoded picture's QP, its hints reaching the decision), with the controls
// that have no effect on the plain core.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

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
    ns_avc::rvcEncStreamConfig cfg;
    cfg.width = 16 * widthMbs;
    cfg.height = 16 * heightMbs;
    cfg.profile_idc = 77;
    cfg.level_idc = 30;
    cfg.ref_frames = 3;
    cfg.qp = 30;
    return cfg;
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
        ns_avc::rvcTrcChooseTargetClass(mapper);
        ns_avc::rvcTrcComputeScale(mapper);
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

}  // namespace
