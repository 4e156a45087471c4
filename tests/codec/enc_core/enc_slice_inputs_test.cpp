// What a slice-data writer and a slice encoder take besides their
// macroblocks: the checks on list 0, its source pictures and the weights;
// the CABAC slice start; the hint that follows the macroblock; the
// statistics of the coded macroblocks (against the core's own count of the
// picture); the screen-content classes and the maps they hand on; and the
// result kinds of the wavefront preparation.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "codec/enc_core/enc_core.h"
#include "codec/enc_core/enc_sc_slice.h"
#include "codec/enc_core/enc_sc_slice_data.h"
#include "codec/enc_core/enc_slice.h"
#include "codec/enc_core/enc_slice_data.h"
#include "tests/codec/enc_core/enc_stream_support.h"

namespace {

using ns_avc::rvcEncStats;
namespace mbkind = ns_avc::mbkind;

// Records what the slice-data writer shows while each macroblock is decided.
class HintWatch : public ns_avc::rvcCScriptedDecision {
public:
    const ns_avc::rvcCEncSliceData* data = nullptr;
    std::vector<const ns_avc::rvcMbHint*> seen;
    ns_util::rvcResult DecideInSlice(int32_t slot, int32_t mbAddr, int32_t sliceType,
                                     ns_avc::rvcMbDecisionRecord* out) override {
        seen.push_back(data->current_hint());
        return rvcCScriptedDecision::DecideInSlice(slot, mbAddr, sliceType, out);
    }
};

// A slice-data writer over a picture of w x h macroblocks, CAVLC.
struct Writer {
    int w, h;
    std::vector<ns_avc::rvcEncMbState> states;
    std::unique_ptr<ns_avc::rvcCEncSliceData> data;
    ns_avc::rvcEncPicture source, recon, reference;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(1 << 16);
    ns_avc::rvcCBsWriter bits;

    Writer(int wMbs, int hMbs, int screenFlag) : w(wMbs), h(hMbs), states(size_t(wMbs * hMbs)) {
        ns_util::rvcResult made = -1;
        data = ns_avc::rvcCEncSliceData::Create(0, screenFlag, {}, w, h, states.data(), &made);
        EXPECT_EQ(made, 0);
        EXPECT_EQ(source.Allocate(16 * w, 16 * h), 0);
        EXPECT_EQ(recon.Allocate(16 * w, 16 * h), 0);
        EXPECT_EQ(reference.Allocate(16 * w, 16 * h), 0);
        const std::vector<uint8_t> frame = enc_test::MakeFrame(16 * w, 16 * h, 0, 3);
        source.CopyFromI420(frame.data());
        reference.CopyFromI420(frame.data());
        reference.PadBorders();
        ns_avc::rvcEncStreamConfig cfg = enc_test::StreamConfig(16 * w, 16 * h, 77, 40, 1, 28);
        EXPECT_EQ(data->Configure(cfg, ns_avc::rvcMbInfoArrays{}, false), 0);
        EXPECT_EQ(data->SelectEntropyCoder(0, 0), 0);
        ns_avc::rvcEncSliceQpMaps maps;
        maps.sliceQp = 28;
        data->SetQuantMaps(maps);
        EXPECT_EQ(bits.Attach(buffer.data(), uint32_t(buffer.size())), 0);
    }
    // Codes macroblocks [first, end) as one slice of sliceType.
    ns_util::rvcResult Code(ns_avc::rvcIMbDecision* decision, int32_t sliceType, int32_t first, int32_t end) {
        std::vector<const ns_avc::rvcEncPicture*> list0;
        if (sliceType == 0) list0.push_back(&reference);
        if (ns_util::rvcResult r = data->SetCheckedRefPictures(&source, &recon, list0, sliceType, 0, nullptr)) return r;
        ns_avc::rvcMbDecisionSlice& s = data->decision_slice();
        s.sliceType = sliceType;
        s.widthMbs = w;
        s.heightMbs = h;
        s.source = &source;
        s.recon = &recon;
        s.states = states.data();
        if (ns_util::rvcResult r = data->StartSlice(decision, 0, first, &bits)) return r;
        return data->EncodeSliceData(-1, first, end, sliceType, &bits, {});
    }
};

TEST(SliceDataInputs, ListZeroSourcesAndWeightsMustHaveTheirPlanes) {
    Writer wr(2, 2, 0);
    ns_avc::rvcCEncSliceData& data = *wr.data;
    ns_avc::rvcEncPicture empty;  // never allocated: no planes
    constexpr ns_util::rvcResult kMissing = ns_avc::enc_slice_data_error::kMissingInput;
    EXPECT_EQ(static_cast<uint32_t>(kMissing) & 0xFFFFu, 0xFFBFu);
    struct Case {
        const char* what;
        std::vector<const ns_avc::rvcEncPicture*> list0;
        ns_util::rvcResult want;
    } cases[] = {
        {"one reference", {&wr.reference}, 0},
        {"no reference (I)", {}, 0},
        {"a null reference", {&wr.reference, nullptr}, kMissing},
        {"a reference without planes", {&empty}, kMissing},
    };
    for (const Case& c : cases)
        EXPECT_EQ(data.SetCheckedRefPictures(&wr.source, &wr.recon, c.list0, 0, 0, nullptr), c.want) << c.what;

    // Source references: null entries are sources not kept; a kept one needs its planes.
    const std::vector<const ns_avc::rvcEncPicture*> kept = {&wr.source, nullptr};
    EXPECT_EQ(data.SetSourceRefPictures(&kept), 0);
    EXPECT_EQ(data.decision_slice().refSources, &kept);
    const std::vector<const ns_avc::rvcEncPicture*> bad = {&empty};
    EXPECT_EQ(data.SetSourceRefPictures(&bad), kMissing);
    EXPECT_EQ(data.decision_slice().refSources, &kept);  // the old list stays
    EXPECT_EQ(data.SetSourceRefPictures(nullptr), 0);
    EXPECT_EQ(data.decision_slice().refSources, nullptr);

    // Weights: weighted prediction needs its table; without it none is kept.
    ns_avc::rvcEncPredWeights weights;
    EXPECT_EQ(data.SetWeightedReference(nullptr, 1), kMissing);
    EXPECT_EQ(data.SetWeightedReference(&weights, 1), 0);
    EXPECT_EQ(data.weighted_reference(), &weights);
    EXPECT_EQ(data.SetWeightedReference(&weights, 0), 0);
    EXPECT_EQ(data.weighted_reference(), nullptr);
    EXPECT_EQ(data.SetWeightedReference(nullptr, 0), 0);
}

TEST(SliceDataInputs, CabacSliceStartsWithAlignmentOnes) {
    struct Case {
        int pending;  // bits written before, all zero
        int64_t wantPosition;
    } cases[] = {{0, 0}, {3, 8}, {8, 8}, {13, 16}};
    for (const Case& c : cases) {
        Writer wr(1, 1, 0);
        enc_test::CabacNeighbourArrays records(1);
        ns_avc::rvcEncStreamConfig cfg = enc_test::StreamConfig(16, 16, 77, 40, 1, 28);
        cfg.entropy_cabac = 1;
        ASSERT_EQ(wr.data->Configure(cfg, records.arrays, false), 0);
        ASSERT_EQ(wr.data->SelectEntropyCoder(1, 0), 0);
        for (int k = 0; k < c.pending; ++k) wr.bits.PutBits(1, 0);
        wr.data->StartCabacSlice(&wr.bits, 0, 28);
        EXPECT_EQ(wr.bits.BitPosition(), c.wantPosition) << c.pending;
        wr.bits.FlushToByte();
        // cabac_alignment_one_bit: every bit after the pending ones is 1.
        for (int64_t at = c.pending; at < c.wantPosition; ++at)
            EXPECT_EQ((wr.buffer[size_t(at >> 3)] >> (7 - (at & 7))) & 1, 1) << c.pending << " bit " << at;
    }
}

TEST(SliceDataInputs, TheHintFollowsTheMacroblock) {
    // 3 x 2 macroblocks; hints for the first five only.
    Writer wr(3, 2, 0);
    std::vector<ns_avc::rvcMbHint> hints(5);
    wr.data->decision_slice().hints = &hints;
    HintWatch decision;
    decision.data = wr.data.get();
    ASSERT_EQ(wr.Code(&decision, 2, 1, 6), 0);
    ASSERT_EQ(decision.seen.size(), 5u);
    // Macroblocks 1..4 see their own hint (the row change found again), 5 none.
    for (int a = 1; a <= 4; ++a) EXPECT_EQ(decision.seen[size_t(a - 1)], &hints[size_t(a)]) << a;
    EXPECT_EQ(decision.seen[4], nullptr);
    // Without hints nothing is shown.
    wr.data->decision_slice().hints = nullptr;
    decision.seen.clear();
    ASSERT_EQ(wr.Code(&decision, 2, 0, 6), 0);
    for (const ns_avc::rvcMbHint* h : decision.seen) EXPECT_EQ(h, nullptr);
}

TEST(SliceDataInputs, StatisticsCountTheCodedMacroblocksWithTheSwitch) {
    struct Case {
        const char* what;
        int screenFlag, sliceType, on;
        int32_t wantCounted, wantInter, wantKindWord, wantMarks;
    } cases[] = {
        // Scripted defaults: Intra 16x16 in I slices, P_Skip in P slices.
        {"I slice, switch on", 0, 2, 1, 6, 0, mbkind::kI16x16, 0},
        {"I slice, switch off", 0, 2, 0, 0, 0, mbkind::kI16x16, 0},
        {"P slice, switch on", 0, 0, 1, 6, 6, mbkind::kPSkip, 0},
        // Screen content: the P slice's macroblocks marked 2 in the match map.
        {"screen-content P slice", 1, 0, 1, 6, 6, mbkind::kPSkip, 3},
        {"screen-content I slice: no marks", 1, 2, 1, 6, 0, mbkind::kI16x16, 0},
    };
    const uint8_t matchMap[6] = {2, 0, 2, 1, 2, 0};
    for (const Case& c : cases) {
        Writer wr(3, 2, c.screenFlag);
        wr.data->SetMatchMap(matchMap);  // ignored by the plain writer
        rvcEncStats stats;
        wr.data->SetStatistics(&stats, c.on);
        ns_avc::rvcCScriptedDecision decision;
        ASSERT_EQ(wr.Code(&decision, c.sliceType, 0, 6), 0) << c.what;
        EXPECT_EQ(stats.words[rvcEncStats::kMbCounted], c.wantCounted) << c.what;
        EXPECT_EQ(stats.words[rvcEncStats::kInterMbs], c.wantInter) << c.what;
        EXPECT_EQ(stats.words[rvcEncStats::kMbTypes + c.wantKindWord], c.wantCounted) << c.what;
        EXPECT_EQ(stats.words[rvcEncStats::kScreenMarks], c.wantMarks) << c.what;
        for (int a = 0; a < 6; ++a) EXPECT_EQ(wr.states[size_t(a)].kind, c.wantKindWord) << c.what << " mb " << a;
    }
}

TEST(SliceEncoderInputs, CreateBuildsTheScreenContentClassesForTheScreenFlag) {
    std::vector<ns_avc::rvcEncMbState> states(4);
    for (int flag : {0, 1}) {
        ns_util::rvcResult made = -1;
        auto data = ns_avc::rvcCEncSliceData::Create(0, flag, {}, 2, 2, states.data(), &made);
        ASSERT_EQ(made, 0);
        EXPECT_EQ(dynamic_cast<ns_avc::rvcCScEncSliceData*>(data.get()) != nullptr, flag == 1) << flag;
        auto slice = ns_avc::rvcCEncSlice::Create(2, flag, std::move(data));
        ASSERT_NE(slice, nullptr);
        EXPECT_EQ(slice->slot(), 2);
        EXPECT_EQ(dynamic_cast<ns_avc::rvcCScEncSlice*>(slice.get()) != nullptr, flag == 1) << flag;
    }
    EXPECT_EQ(ns_avc::rvcCEncSlice::Create(0, 0, nullptr), nullptr);
}

TEST(SliceEncoderInputs, ScreenPlanesAreCheckedAndReachTheDecision) {
    std::vector<ns_avc::rvcEncMbState> states(4);
    ns_util::rvcResult made = -1;
    auto slice =
        ns_avc::rvcCEncSlice::Create(0, 1, ns_avc::rvcCEncSliceData::Create(0, 1, {}, 2, 2, states.data(), &made));
    ASSERT_NE(slice, nullptr);
    const uint8_t cls[4] = {1, 0, 0, 2}, a[4] = {}, b[4] = {};
    const uint8_t* planes[3] = {cls, a, b};
    const uint8_t* noFirst[3] = {nullptr, a, b};
    EXPECT_EQ(slice->SetAnalysisBuffers(nullptr), ns_avc::enc_slice_job_error::kMissing);
    EXPECT_EQ(slice->SetAnalysisBuffers(noFirst), ns_avc::enc_slice_job_error::kMissing);
    EXPECT_EQ(slice->slice_data().decision_slice().textClass, nullptr);
    EXPECT_EQ(slice->SetAnalysisBuffers(planes), 0);
    const ns_avc::rvcMbDecisionSlice& seen = slice->slice_data().decision_slice();
    EXPECT_EQ(seen.textClass, cls);
    EXPECT_EQ(seen.textMeasureA, a);
    EXPECT_EQ(seen.textMeasureB, b);
    // The plain slice encoder takes and ignores them.
    auto plain =
        ns_avc::rvcCEncSlice::Create(0, 0, ns_avc::rvcCEncSliceData::Create(0, 0, {}, 2, 2, states.data(), &made));
    EXPECT_EQ(plain->SetAnalysisBuffers(nullptr), 0);
    EXPECT_EQ(plain->SetAnalysisBuffers(planes), 0);
    EXPECT_EQ(plain->slice_data().decision_slice().textClass, nullptr);
    // The thread-count and missing-input failures have the kinds callers test.
    EXPECT_EQ(static_cast<uint32_t>(ns_avc::enc_slice_job_error::kMissing) & 0xFFFFu, 0xFFBFu);
    EXPECT_EQ(static_cast<uint32_t>(ns_avc::enc_slice_job_error::kThreadCount) & 0xFFFFu, 0xFFF5u);
}

// Through the core: a slice encoder with its statistics switch on counts
// the picture's macroblocks as the core's own count of the picture does
// (one slice, one job), one slice unit per NAL slice; off, only the units.
// In wavefront rows the workers count nothing themselves: the slice counts
// its rows once they are written.
TEST(SliceEncoderInputs, StatisticsAndScreenMapsThroughTheCore) {
    struct Case {
        const char* what;
        int wavefront, threads, on;
    } cases[] = {
        {"one thread, switch on", 0, 1, 1},
        {"one thread, switch off", 0, 1, 0},
        {"wavefront rows on three threads, switch on", 1, 3, 1},
    };
    std::vector<std::vector<uint8_t>> streams;  // per case, both pictures
    for (const Case& c : cases) {
        streams.emplace_back();
        ns_avc::rvcEncStreamConfig cfg = enc_test::StreamConfig(64, 48, 77, 40, 1, 28);
        cfg.wavefront = c.wavefront;
        cfg.threads = c.threads;
        ns_avc::rvcCEncoderCore core;
        ASSERT_EQ(core.Configure(cfg, 1), 0) << c.what;
        core.slice_encoder(0)->SetStatisticsSwitch(c.on);
        EXPECT_EQ(core.slice_encoder(0)->statistics_switch(), c.on);
        enc_test::PictureScript idr;
        idr.frame = enc_test::MakeFrame(64, 48, 0, 9);
        enc_test::PictureScript p = idr;
        p.type = ns_avc::rvcEncPictureType::P;
        p.frame = enc_test::MakeFrame(64, 48, 1, 9);
        for (const enc_test::PictureScript& pic : {idr, p}) {
            enc_test::Coded coded;
            ASSERT_EQ(enc_test::EncodeSequence(&core, {pic}, 64, 48, &coded), 0) << c.what;
            streams.back().insert(streams.back().end(), coded.stream.begin(), coded.stream.end());
            const rvcEncStats& mine = core.slice_encoder(0)->slice_stats();
            const rvcEncStats& picture = core.picture_stats();
            EXPECT_EQ(mine.words[rvcEncStats::kSliceUnits], 1) << c.what;
            for (int w = rvcEncStats::kMbCounted; w < rvcEncStats::kWords; ++w) {
                EXPECT_EQ(mine.words[w], c.on ? picture.words[w] : 0) << c.what << " word " << w;
            }
            if (c.on) {
                EXPECT_EQ(mine.words[rvcEncStats::kMbCounted], 12) << c.what;
            }
        }
    }
    // Counting changes no bit.
    EXPECT_EQ(streams[0], streams[1]);
}

}  // namespace
