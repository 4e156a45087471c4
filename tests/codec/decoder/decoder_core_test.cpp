// The decoder core's access-unit rules, controls, refusals and recovery, on
// x264 streams edited unit by unit; ffmpeg's decode of the clean stream is the
// oracle for every frame after the core has recovered.
#include "tests/codec/decoder/decoder_stream_support.h"
#include "tests/codec/decoder/raw_stream_support.h"
#include "tests/support/skip_or_fail.h"

#include "codec/avc/decoder/annexb_units.h"
#include "codec/avc/decoder/decoder_result.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace ns_avc;
using dec_test::CoreRun;
using Units = std::vector<std::vector<uint8_t>>;
using AccessUnits = std::vector<Units>;

const std::string kTest = "testsrc2=size=64x48:rate=25";

struct Fixture {
    std::vector<uint8_t> stream;
    AccessUnits aus;
    std::vector<std::string> md5;  // ffmpeg's, one per access unit
};

// A CAVLC stream (unless the arguments ask for CABAC) and its access units;
// empty when the tools are missing.
Fixture Make(const std::string& lavfi, int frames, std::vector<std::string> args) {
    Fixture f;
    std::string err;
    args.insert(args.begin(), {"--no-cabac", "--weightp", "0"});
    f.stream = dec_test::MakeStream(lavfi, frames, args, &err);
    EXPECT_FALSE(f.stream.empty()) << err;
    f.aus = rvcGroupAccessUnits(rvcSplitAnnexB(f.stream.data(), f.stream.size()));
    f.md5 = dec_test::FfmpegFrameMd5(f.stream, &err);
    EXPECT_EQ(f.md5.size(), size_t(frames)) << err;
    EXPECT_EQ(f.aus.size(), size_t(frames));
    return f;
}

int Type(const std::vector<uint8_t>& unit) { return unit[0] & 31; }

// A core fed access units one call each.
class Core {
public:
    Core() : core_(rvcCreateDecoderCore(0, 0)) { core_->SetOutputInfo(&settings); }
    ns_util::rvcResult Feed(const Units& units, std::string* md5 = nullptr) {
        rvcCNalDescSet set(units);
        ns_util::rvcVppPicDesc frame;
        const ns_util::rvcResult r = core_->Decode(set.descs(), set.count(), &frame);
        if (md5) md5->clear();
        if (!ns_util::rvcFailed(r) && frame.plane[0]) {
            if (md5) *md5 = dec_test::PictureMd5(frame);
            core_->ReleasePicture();
            ++outputs;
        }
        return r;
    }
    rvcIDecoderCore* operator->() { return core_.get(); }
    rvcCDecoderCore* plain() { return static_cast<rvcCDecoderCore*>(core_.get()); }
    rvcDecoderCoreSettings settings;
    int outputs = 0;

private:
    std::unique_ptr<rvcIDecoderCore> core_;
};

uint32_t Low(ns_util::rvcResult r) { return rvcLowHalf(r); }

#define SKIP_WITHOUT_TOOLS() \
    if (!dec_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing"

// ------------------------------------------------------------------ refusals

struct Refusal {
    const char* name;
    std::vector<std::string> args;
    uint32_t kind;  // low half every refused unit fails with
};

TEST(DecoderCore, RefusedStreamsOutputNothingAndTheNextIdrDecodes) {
    SKIP_WITHOUT_TOOLS();
    const Fixture good = Make(kTest, 4, {});
    const std::vector<Refusal> rows = {
        {"i444", {"--output-csp", "i444"}, 0xFF30},             // profile 244
        {"depth10", {"--output-depth", "10"}, 0xFF30},          // profile 110
        {"i400", {"--output-csp", "i400"}, 0xFF2F},             // chroma_format_idc 0
        {"tff", {"--tff"}, 0xFF2F},                             // field coding
    };
    for (const Refusal& row : rows) {
        std::string err;
        std::vector<std::string> args = {"--no-cabac", "--weightp", "0"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const std::vector<uint8_t> bad = dec_test::MakeStream(kTest, 4, args, &err);
        ASSERT_FALSE(bad.empty()) << row.name << ": " << err;
        Core core;
        std::vector<uint32_t> kinds;
        for (const Units& au : rvcGroupAccessUnits(rvcSplitAnnexB(bad.data(), bad.size()))) {
            const ns_util::rvcResult r = core.Feed(au);
            EXPECT_TRUE(ns_util::rvcFailed(r)) << row.name;
            kinds.push_back(Low(r));
        }
        EXPECT_EQ(core.outputs, 0) << row.name;
        if (row.kind != 0) {
            EXPECT_EQ(kinds.front(), row.kind) << row.name << std::hex << " got " << kinds.front();
        }
        // The supported stream that follows decodes from its IDR on.
        for (size_t i = 0; i < good.aus.size(); ++i) {
            std::string md5;
            ASSERT_EQ(core.Feed(good.aus[i], &md5), 0) << row.name << " then good unit " << i;
            EXPECT_EQ(md5, good.md5[i]) << row.name << " then good frame " << i;
        }
    }
}

TEST(DecoderCore, BSlicesAreRefusedAndIPicturesStillDecode) {
    SKIP_WITHOUT_TOOLS();
    // Both entropy codings: the refusal comes from the slice header, before
    // any slice data is read.
    for (const char* entropy : {"--no-cabac", "--cabac"}) {
        std::string err;
        const std::vector<uint8_t> bad = dec_test::MakeStream(
            kTest, 6, {entropy, "--weightp", "0", "--bframes", "3", "--b-adapt", "0", "--b-pyramid", "none"}, &err);
        ASSERT_FALSE(bad.empty()) << entropy << ": " << err;
        // ffmpeg's frames in display order; the B pictures are not
        // references, so every I and P picture decodes exactly and the
        // outputs (in decoding order) are those frames in the same order.
        const std::vector<std::string> oracle = dec_test::FfmpegFrameMd5(bad, &err);
        ASSERT_EQ(oracle.size(), 6u) << err;
        Core core;
        int refused = 0;
        size_t next = 0;  // where the next output must be found in the oracle
        const auto aus = rvcGroupAccessUnits(rvcSplitAnnexB(bad.data(), bad.size()));
        for (size_t i = 0; i < aus.size(); ++i) {
            std::string md5;
            const ns_util::rvcResult r = core.Feed(aus[i], &md5);
            if (ns_util::rvcFailed(r)) {
                EXPECT_EQ(Low(r), 0xFF2Fu) << entropy;
                ++refused;
                continue;
            }
            while (next < oracle.size() && oracle[next] != md5) ++next;
            EXPECT_LT(next, oracle.size()) << entropy << ": unit " << i << " is none of ffmpeg's later frames";
            ++next;
        }
        EXPECT_GT(refused, 0) << entropy;
        EXPECT_EQ(core.outputs + refused, int(aus.size())) << entropy;
        EXPECT_GT(core.outputs, 1) << entropy << ": the IDR and at least one P picture";
    }
}

// ------------------------------------------------------------------ access-unit codes

TEST(DecoderCore, AccessUnitRulesGiveTheirKinds) {
    SKIP_WITHOUT_TOOLS();
    const Fixture f = Make(kTest, 6, {"--slices", "3", "--keyint", "3"});
    const Units& idr = f.aus[0];
    // Slices of the IDR access unit (after SPS, PPS and SEI).
    Units params, slices;
    for (const auto& u : idr) (Type(u) == 5 ? slices : params).push_back(u);
    ASSERT_EQ(slices.size(), 3u);
    std::string md5;
    {
        // Parameter sets only: 0 and no picture.
        Core core;
        EXPECT_EQ(core.Feed(params), 0);
        EXPECT_EQ(core.outputs, 0);
        // A parameter set after the last slice fails, stored all the same.
        Units late = slices;
        late.push_back(params[0]);
        EXPECT_EQ(Low(core.Feed(late)), 0xFF44u);
        EXPECT_EQ(core.Feed(slices, &md5), 0);
        EXPECT_EQ(md5, f.md5[0]);
    }
    {
        Core core;
        Units twice = params;
        twice.insert(twice.end(), {slices[0], slices[0], slices[1], slices[2]});
        EXPECT_EQ(Low(core.Feed(twice)), 0xFFF1u) << "two slices with one first macroblock";
        Units noFirst = params;
        noFirst.insert(noFirst.end(), {slices[1], slices[2]});
        EXPECT_EQ(Low(core.Feed(noFirst)), 0xFF43u) << "first slice not at macroblock 0";
        Units missingLast = params;
        missingLast.insert(missingLast.end(), {slices[0], slices[1]});
        EXPECT_EQ(Low(core.Feed(missingLast)), 0xFF3Eu) << "last slice missing";
        EXPECT_EQ(core.Feed(idr, &md5), 0);
        EXPECT_EQ(md5, f.md5[0]);
        // Slices of two pictures in one unit (frame_num differs).
        Units mixed = {f.aus[1][0], f.aus[2][1], f.aus[2][2]};
        EXPECT_EQ(Low(core.Feed(mixed)), 0xFF42u);
        // frame_num jumping by 2 without gaps allowed.
        EXPECT_EQ(Low(core.Feed(f.aus[2])), 0xFF40u);
        EXPECT_EQ(core.Feed(f.aus[1], &md5), 0);
        EXPECT_EQ(md5, f.md5[1]);
    }
    {
        // Waiting for an IDR: P units fail, the IDR decodes.
        Core core;
        int32_t on = 1;
        EXPECT_EQ(core->Control(decctl::wait_for_idr, &on, nullptr), 0);
        EXPECT_EQ(Low(core.Feed(f.aus[1])), 0xFF80u);
        EXPECT_EQ(core.Feed(f.aus[3], &md5), 0);
        EXPECT_EQ(md5, f.md5[3]);
    }
    {
        // Slice input: the picture completes over several calls.
        Core core;
        core.settings.sliceInput = 1;
        Units first = params;
        first.push_back(slices[0]);
        EXPECT_EQ(core.Feed(first, &md5), 0);
        EXPECT_TRUE(md5.empty());
        EXPECT_EQ(core.Feed({slices[2]}, &md5), 0);
        EXPECT_TRUE(md5.empty());
        EXPECT_EQ(core.Feed({slices[1]}, &md5), 0);
        EXPECT_EQ(md5, f.md5[0]);
    }
}

TEST(DecoderCore, SliceInputRefusesAFirstMacroblockReceivedTwice) {
    SKIP_WITHOUT_TOOLS();
    const Fixture f = Make(kTest, 2, {"--slices", "3"});
    Units params, slices;
    for (const auto& u : f.aus[0]) (Type(u) == 5 ? slices : params).push_back(u);
    ASSERT_EQ(slices.size(), 3u);
    Core core;
    core.settings.sliceInput = 1;
    Units first = params;
    first.push_back(slices[0]);
    std::string md5;
    EXPECT_EQ(core.Feed(first, &md5), 0);
    EXPECT_TRUE(md5.empty());
    EXPECT_EQ(Low(core.Feed({slices[0]}, &md5)), 0xFFF1u) << "macroblock 0 again";
    // The picture in progress was dropped; the units decode afresh.
    EXPECT_EQ(core.Feed(f.aus[0], &md5), 0);
    EXPECT_EQ(md5, f.md5[0]);
    EXPECT_EQ(core.Feed(f.aus[1], &md5), 0);
    EXPECT_EQ(md5, f.md5[1]);
}

TEST(DecoderCore, NonReferencePicturesAreNotMarked) {
    dec_test::RawSequence seq;
    seq.maxRefFrames = 1;
    std::vector<uint8_t> head = dec_test::RawParameterSets(seq);
    const std::vector<uint8_t> idrUnit = dec_test::RawSliceUnit(seq, dec_test::CleanIdr());
    head.insert(head.end(), idrUnit.begin(), idrUnit.end());
    struct Step {
        const char* name;
        std::vector<uint8_t> annexB;
        int32_t listedFrameNum;  // the one short-term reference afterwards
    };
    const Step steps[] = {
        {"IDR", head, 0},
        {"non-reference P", dec_test::RawSliceUnit(seq, dec_test::SkippedP(1, 1, false)), 0},
        {"reference P with the same frame_num", dec_test::RawSliceUnit(seq, dec_test::SkippedP(1)), 1},
        {"next non-reference P", dec_test::RawSliceUnit(seq, dec_test::SkippedP(2, 1, false)), 1},
        {"reference P", dec_test::RawSliceUnit(seq, dec_test::SkippedP(2)), 2},
    };
    Core core;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        ASSERT_EQ(core.Feed(rvcSplitAnnexB(s.annexB.data(), s.annexB.size())), 0);
        const rvcCDecReflist* list = core.plain()->refList();
        ASSERT_EQ(list->shortCount(), 1);
        EXPECT_EQ(list->shortAt(0)->frameNum, s.listedFrameNum);
        EXPECT_EQ(list->prevRefFrameNum(), s.listedFrameNum);
    }
    EXPECT_EQ(core.outputs, 5);
}

namespace {
// Records the stages a core reports; answers `failAt` with a failure.
struct StageViewer : ns_base::rvcIInfoViewer {
    std::vector<int32_t> stages;
    std::vector<int32_t> sliceIndexes;  // of the slice-ready stage
    int32_t failAt = -1;
    ns_util::rvcResult ViewInfo(int32_t event, void*, int32_t index) override {
        stages.push_back(event);
        if (event == ns_base::viewinfo::slice_ready) sliceIndexes.push_back(index);
        return event == failAt ? static_cast<ns_util::rvcResult>(0xFE00FFF0u) : 0;
    }
};
}  // namespace

TEST(DecoderCore, TheViewerHearsEveryCallWithSlicesAndItsCompletionAnswerIsReturned) {
    SKIP_WITHOUT_TOOLS();
    const Fixture f = Make(kTest, 2, {"--slices", "3", "--keyint", "3"});
    Units params, slices;
    for (const auto& u : f.aus[0]) (Type(u) == 5 ? slices : params).push_back(u);
    ASSERT_EQ(slices.size(), 3u);
    std::string md5;
    {
        // Slice input: picture start and parameters on each call, each slice
        // once its reference lists are built, completion once.
        Core core;
        StageViewer viewer;
        core.plain()->SetInfoViewer(&viewer);
        core.settings.sliceInput = 1;
        Units first = params;
        first.push_back(slices[0]);
        EXPECT_EQ(core.Feed(first), 0);
        EXPECT_EQ(core.Feed({slices[1]}), 0);
        EXPECT_EQ(core.Feed({slices[2]}, &md5), 0);
        EXPECT_EQ(md5, f.md5[0]);
        EXPECT_EQ(viewer.stages, (std::vector<int32_t>{0, 1, 2, 0, 1, 2, 0, 1, 2, 3}));
        EXPECT_EQ(viewer.sliceIndexes, (std::vector<int32_t>{0, 1, 2}));
        EXPECT_EQ(core.Feed(params), 0);  // no slices: nothing heard
        EXPECT_EQ(viewer.stages.size(), 10u);
    }
    {
        // A failing completion answer is the call's result; the picture is
        // finished all the same and the next one decodes.
        Core core;
        StageViewer viewer;
        viewer.failAt = ns_base::viewinfo::picture_complete;
        core.plain()->SetInfoViewer(&viewer);
        rvcCNalDescSet set(f.aus[0]);
        ns_util::rvcVppPicDesc frame;
        EXPECT_EQ(static_cast<uint32_t>(core->Decode(set.descs(), set.count(), &frame)), 0xFE00FFF0u);
        ASSERT_NE(frame.plane[0], nullptr);
        EXPECT_EQ(dec_test::PictureMd5(frame), f.md5[0]);
        core->ReleasePicture();
        viewer.failAt = -1;
        EXPECT_EQ(core.Feed(f.aus[1], &md5), 0);
        EXPECT_EQ(md5, f.md5[1]);
    }
    {
        // A whole unit of three slices: every slice is heard in order; a
        // failing slice-ready answer fails the unit.
        Core core;
        StageViewer viewer;
        core.plain()->SetInfoViewer(&viewer);
        EXPECT_EQ(core.Feed(f.aus[0], &md5), 0);
        EXPECT_EQ(viewer.stages, (std::vector<int32_t>{0, 1, 2, 2, 2, 3}));
        EXPECT_EQ(viewer.sliceIndexes, (std::vector<int32_t>{0, 1, 2}));
        viewer.failAt = ns_base::viewinfo::slice_ready;
        EXPECT_EQ(static_cast<uint32_t>(core.Feed(f.aus[0])), 0xFE00FFF0u);
        EXPECT_EQ(core.outputs, 1);
    }
}

TEST(DecoderCore, NonIdrPictureOfAChangedSequenceFailsUntilTheNextIdr) {
    SKIP_WITHOUT_TOOLS();
    const Fixture a = Make(kTest, 4, {"--keyint", "2"});
    const Fixture b = Make("testsrc2=size=80x48:rate=25", 1, {});
    Core core;
    std::string md5;
    EXPECT_EQ(core.Feed(a.aus[0]), 0);
    // The other stream's SPS (same id, another width) replaces the active one.
    Units sps;
    for (const auto& u : b.aus[0])
        if (Type(u) == 7) sps.push_back(u);
    EXPECT_EQ(core.Feed(sps), 0);
    EXPECT_EQ(Low(core.Feed(a.aus[1])), 0xFF41u);
    EXPECT_EQ(core.Feed(a.aus[2], &md5), 0);  // an IDR with its own SPS
    EXPECT_EQ(md5, a.md5[2]);
    EXPECT_EQ(core.Feed(a.aus[3], &md5), 0);
    EXPECT_EQ(md5, a.md5[3]);
}

// ------------------------------------------------------------------ controls

TEST(DecoderCore, ControlsReportAndClamp) {
    SKIP_WITHOUT_TOOLS();
    Core core;
    rvcLastNalInfo last;
    last.type = 0;
    last.isIdr = 9;
    EXPECT_EQ(core->Control(decctl::last_nal, &last, nullptr), 0);
    EXPECT_EQ(last.type, 0xFF);
    EXPECT_EQ(last.isIdr, 0u);
    EXPECT_EQ(core->Control(0x7ABCDEF, nullptr, nullptr), 0) << "unknown ids succeed";
    EXPECT_EQ(core->Control(decctl::layer, nullptr, nullptr), static_cast<ns_util::rvcResult>(0xFFFFFFC0));
    EXPECT_EQ(core->Control(decctl::first_reference, nullptr, nullptr), static_cast<ns_util::rvcResult>(0xFFFFFFC0));

    const Fixture big = Make("testsrc2=size=1280x720:rate=25", 1, {"--ref", "1"});
    EXPECT_EQ(core.Feed(big.aus[0]), 0);
    last = {};
    EXPECT_EQ(core->Control(decctl::last_nal, &last, nullptr), 0);
    EXPECT_EQ(last.type, 5);
    EXPECT_EQ(last.isIdr, 1u);
    EXPECT_EQ(last.isReference, 1u);
    uint32_t kib = 0;
    EXPECT_EQ(core->Control(decctl::memory_estimate, &kib, nullptr), 0);
    EXPECT_EQ(kib, 5400u) << "(1 + 3) x 3600 macroblocks x 384 bytes";
    // The size of an SPS given as bytes (x264 crops 1280 x 720 from 80 x 45 macroblocks).
    for (const auto& u : big.aus[0]) {
        if (Type(u) != 7) continue;
        const rvcSpsBytes bytes{u.data(), int32_t(u.size())};
        const uint32_t* size = nullptr;
        EXPECT_EQ(core->Control(decctl::sps_size, const_cast<rvcSpsBytes*>(&bytes), &size), 0);
        ASSERT_NE(size, nullptr);
        EXPECT_EQ(size[0], 1280u);
        EXPECT_EQ(size[1], 720u);
        EXPECT_EQ(size[2], 100u);
    }

    // The layer byte is clamped to 0..4 and stamped into each new picture.
    const Fixture f = Make(kTest, 2, {"--ref", "2"});
    uint8_t layer[4] = {0x34, 0x12, 0, uint8_t(int8_t(9))};
    EXPECT_EQ(core->Control(decctl::layer, layer, nullptr), 0);
    EXPECT_EQ(core.Feed(f.aus[0]), 0);
    layer[3] = uint8_t(int8_t(-3));
    EXPECT_EQ(core->Control(decctl::layer, layer, nullptr), 0);
    EXPECT_EQ(core.Feed(f.aus[1]), 0);
    rvcCYuvPicture* ref = nullptr;
    EXPECT_EQ(core->Control(decctl::first_reference, nullptr, &ref), 0);
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ref->layerValue, 4) << "layer 9 stored as 4";
    EXPECT_EQ(ref->pictureKind, pickind::idr);
    rvcPictureProps info;
    EXPECT_EQ(core->Control(decctl::picture_info, &info, nullptr), 0);
    EXPECT_EQ(info.coded_size, ((3u << 16) | 4u) << 4);
    EXPECT_EQ(info.pictureKind, pickind::other);
    ASSERT_NE(info.mbKinds, nullptr);
    // The 72-byte side record: x264 writes no VUI range, so limited (1); the crop of 64 x 48.
    ns_util::rvcDecodedPictureInfo side;
    side.range_code = 9;
    EXPECT_EQ(core->Control(decctl::side_info, &side, nullptr), 0);
    EXPECT_EQ(side.range_code, 1);
    EXPECT_EQ(side.visible_w, 64);
    EXPECT_EQ(side.visible_h, 48);
    EXPECT_EQ(core->Control(decctl::side_info, nullptr, nullptr), static_cast<ns_util::rvcResult>(0xFFFFFFC0));
}

TEST(DecoderCore, AverageQpOfAConstantQpStreamIsThatQp) {
    SKIP_WITHOUT_TOOLS();
    const Fixture f = Make(kTest, 6, {"--qp", "30", "--aq-mode", "0", "--ipratio", "1", "--pbratio", "1"});
    Core core;
    for (const Units& au : f.aus) {
        ASSERT_EQ(core.Feed(au), 0);
        rvcPictureProps info;
        EXPECT_EQ(core->Control(decctl::picture_info, &info, nullptr), 0);
        EXPECT_EQ(info.averageQp, 30u);
    }
}

TEST(DecoderCore, SliceJobsFollowTheThreadRequest) {
    SKIP_WITHOUT_TOOLS();
    const Fixture f = Make("testsrc2=size=176x144:rate=25", 2, {"--slices", "4"});
    for (uint32_t threads : {1u, 4u}) {
        Core core;
        core.settings.threadRequest = threads;
        core.plain()->threads().SetCoresForTest(8);
        std::string md5;
        ASSERT_EQ(core.Feed(f.aus[0], &md5), 0);
        EXPECT_EQ(md5, f.md5[0]);
        EXPECT_EQ(core.plain()->threadsForJob(), int32_t(threads));
        EXPECT_EQ(core.plain()->sliceJobCount(), threads > 1 ? int32_t(threads) + 1 : 1);
    }
}

TEST(DecoderCore, ParseOnlyCoreKeepsNoSamplesAndReportsTheSameAverages) {
    SKIP_WITHOUT_TOOLS();
    for (const char* entropy : {"--no-cabac", "--cabac"}) {
        const Fixture f =
            Make("testsrc2=size=96x64:rate=25", 8, {entropy, "--slices", "2", "--ref", "3", "--crf", "30"});
        std::unique_ptr<rvcIDecoderCore> parse(rvcCreateDecoderCore(0x20, 0));
        ASSERT_NE(parse, nullptr);
        const auto* pool = static_cast<rvcCDecoderCore*>(parse.get())->fakePool();
        ASSERT_NE(pool, nullptr);
        rvcDecoderCoreSettings settings;
        parse->SetOutputInfo(&settings);
        Core full;
        for (size_t i = 0; i < f.aus.size(); ++i) {
            ASSERT_EQ(full.Feed(f.aus[i]), 0) << entropy;
            rvcCNalDescSet set(f.aus[i]);
            ns_util::rvcVppPicDesc frame;
            ASSERT_EQ(parse->Decode(set.descs(), set.count(), &frame), 0) << entropy << " unit " << i;
            for (int p = 0; p < 3; ++p) EXPECT_EQ(frame.plane[p], pool->cell()) << entropy << " unit " << i;
            rvcPictureProps a, b;
            EXPECT_EQ(full->Control(decctl::picture_info, &a, nullptr), 0);
            EXPECT_EQ(parse->Control(decctl::picture_info, &b, nullptr), 0);
            EXPECT_EQ(a.averageQp, b.averageQp) << entropy << " unit " << i;
            EXPECT_EQ(a.pictureKind, b.pictureKind) << entropy << " unit " << i;
            EXPECT_EQ(parse->ReleasePicture(), 0);
        }
    }
    EXPECT_EQ(rvcCreateDecoderCore(0x31, 0), nullptr) << "the transcoder is not built by this factory";
}

TEST(DecoderCore, ParseLevelsOneAndTwoReportTheSliceQpAverages) {
    SKIP_WITHOUT_TOOLS();
    for (const char* entropy : {"--no-cabac", "--cabac"}) {
        // Without adaptive quantisation every macroblock carries its slice's QP.
        const Fixture f = Make("testsrc2=size=96x64:rate=25", 8,
                               {entropy, "--slices", "3", "--crf", "28", "--aq-mode", "0", "--no-mbtree"});
        Core full;
        std::vector<uint32_t> averages;
        for (const Units& au : f.aus) {
            ASSERT_EQ(full.Feed(au), 0) << entropy;
            rvcPictureProps info;
            full->Control(decctl::picture_info, &info, nullptr);
            averages.push_back(info.averageQp);
        }
        for (uint8_t level : {uint8_t(1), uint8_t(2)}) {
            std::unique_ptr<rvcIDecoderCore> parse(rvcCreateDecoderCore(0x20, 0));
            rvcDecoderCoreSettings settings;
            parse->SetOutputInfo(&settings);
            EXPECT_EQ(parse->Control(0x800003, &level, nullptr), 0);
            for (size_t i = 0; i < f.aus.size(); ++i) {
                rvcCNalDescSet set(f.aus[i]);
                ns_util::rvcVppPicDesc frame;
                ASSERT_EQ(parse->Decode(set.descs(), set.count(), &frame), 0)
                    << entropy << " level " << int(level) << " unit " << i;
                rvcPictureProps info;
                parse->Control(decctl::picture_info, &info, nullptr);
                EXPECT_EQ(info.averageQp, averages[i]) << entropy << " level " << int(level) << " unit " << i;
                parse->ReleasePicture();
            }
        }
    }
}

TEST(DecoderCore, WavefrontIsChosenForLargeSingleSlicePicturesWithFourThreads) {
    SKIP_WITHOUT_TOOLS();
    struct Case {
        int w, h;
        uint32_t threads;
        uint32_t sliceInput;
        const char* slices;
        int32_t expected;
        bool cabac = false;
    };
    const std::vector<Case> cases = {
        {1280, 720, 4, 0, "1", 1}, {1280, 720, 3, 0, "1", 0},      {640, 368, 4, 0, "1", 0},
        {656, 368, 4, 0, "1", 1},  {1280, 720, 9, 0, "1", 1},      {1280, 720, 4, 1, "1", 0},
        {1280, 720, 4, 0, "2", 0}, {656, 368, 4, 0, "1", 1, true}, {1280, 720, 9, 0, "1", 1, true},
    };
    for (const Case& c : cases) {
        std::vector<std::string> x264 = {"--slices", c.slices};
        if (c.cabac) x264.push_back("--cabac");
        const Fixture f =
            Make("testsrc2=size=" + std::to_string(c.w) + "x" + std::to_string(c.h) + ":rate=25", 2, x264);
        Core core;
        core.plain()->threads().SetCoresForTest(8);
        core.settings.threadRequest = c.threads;
        core.settings.wavefront = 1;
        core.settings.sliceInput = c.sliceInput;
        for (size_t i = 0; i < f.aus.size(); ++i) {
            std::string md5;
            if (c.sliceInput) {
                for (const auto& u : f.aus[i]) ASSERT_EQ(core.Feed({u}, &md5), 0);
            } else {
                ASSERT_EQ(core.Feed(f.aus[i], &md5), 0);
            }
            EXPECT_EQ(md5, f.md5[i]) << c.w << "x" << c.h << " threads " << c.threads;
            EXPECT_EQ(core.settings.wavefrontActive, c.expected) << c.w << "x" << c.h << " threads " << c.threads
                                                                 << " slices " << c.slices;
            // A wavefront slice runs the parse job and one reconstruction job
            // under CABAC, two under CAVLC.
            if (c.expected) {
                EXPECT_EQ(core.plain()->sliceData(0)->jobCount(), c.cabac ? 2 : 3) << c.w << "x" << c.h;
            }
        }
    }
}

// ------------------------------------------------------------------ loss and damage

// Every frame from the next IDR on equals the clean decode, whatever the damage before it.
void ExpectRecovery(const Fixture& f, const std::vector<Units>& damaged, size_t nextIdr, const std::string& what) {
    Core core;
    int32_t wait = 1;
    for (size_t i = 0; i < damaged.size(); ++i) {
        std::string md5;
        const ns_util::rvcResult r = core.Feed(damaged[i], &md5);
        if (ns_util::rvcFailed(r) && i < nextIdr) core->Control(decctl::wait_for_idr, &wait, nullptr);
        if (i >= nextIdr) {
            EXPECT_EQ(r, 0) << what << ": unit " << i;
            EXPECT_EQ(md5, f.md5[i]) << what << ": frame " << i;
        }
    }
}

TEST(DecoderCore, DamagedUnitsFailOrDecodeAndTheNextIdrRecovers) {
    SKIP_WITHOUT_TOOLS();
    const Fixture f = Make("testsrc2=size=96x64:rate=25", 16, {"--keyint", "8", "--slices", "2"});
    ASSERT_EQ(f.aus.size(), 16u);
    std::mt19937 rng(31);
    for (size_t target : {0u, 1u, 3u, 6u}) {
        // A dropped slice unit.
        std::vector<Units> drop = f.aus;
        for (size_t k = drop[target].size(); k-- > 0;)
            if (Type(drop[target][k]) == 1 || Type(drop[target][k]) == 5) {
                drop[target].erase(drop[target].begin() + long(k));
                break;
            }
        ExpectRecovery(f, drop, 8, "dropped slice in unit " + std::to_string(target));
        // A dropped access unit (kept as an empty call).
        std::vector<Units> gone = f.aus;
        gone[target].clear();
        ExpectRecovery(f, gone, 8, "dropped unit " + std::to_string(target));
        // Truncated slices and flipped bytes.
        for (int round = 0; round < 12; ++round) {
            std::vector<Units> hurt = f.aus;
            for (auto& u : hurt[target]) {
                if (Type(u) != 1 && Type(u) != 5) continue;
                if (round % 2 == 0) {
                    u.resize(1 + rng() % u.size());
                } else {
                    for (int n = 0; n < 3; ++n) u[1 + rng() % (u.size() - 1)] ^= uint8_t(1u << (rng() % 8));
                }
            }
            ExpectRecovery(f, hurt, 8, "damaged unit " + std::to_string(target) + " round " + std::to_string(round));
        }
    }
}

TEST(DecoderCore, NoisyAndCutStreamsDecodeWithoutCrashing) {
    SKIP_WITHOUT_TOOLS();
    const Fixture f = Make("testsrc2=size=96x64:rate=25", 20, {"--keyint", "5", "--slices", "2"});
    std::mt19937 rng(7);
    for (int round = 0; round < 40; ++round) {
        std::vector<uint8_t> s = f.stream;
        const int flips = 1 + int(rng() % 20);
        for (int n = 0; n < flips; ++n) s[rng() % s.size()] ^= uint8_t(rng());
        if (round % 3 == 0) s.resize(rng() % s.size());
        rvcDecoderCoreSettings settings;
        settings.threadRequest = round % 2 ? 4 : 1;
        const CoreRun run = dec_test::RunCore(s, settings);
        EXPECT_LE(run.md5.size(), f.md5.size() + 2);
    }
}

}  // namespace
