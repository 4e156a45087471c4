// A transcoded stream's references follow the decoded stream's: the
// decoded picture's marking record (what the decoder held after it, which
// picture it predicted from first, whether it was long-term or a reference)
// reaches the encoder core through the hint mapper of control 0x800001.
// Each stream passes the stream check (ffmpeg decodes it to the core's own
// reconstruction), and ffmpeg's header trace shows the marking commands.
#include <gtest/gtest.h>

#include <vector>

#include "codec/avc/decoder/trc_vid_helper.h"
#include "codec/enc_core/enc_core_result.h"
#include "tests/codec/enc_core/enc_stream_support.h"

namespace {

using enc_test::PictureScript;
using enc_test::TraceField;
using ns_avc::rvcEncPictureType;

// One picture of the decoded stream as the decoder's export describes it.
struct DecodedPicture {
    int id = 0;
    bool idr = false;
    bool longTerm = false;  // the decoded picture was stored long-term
    bool reference = true;
    int firstRef = 0;                        // the id list 0 started with
    std::vector<int> shorts;                 // short-term ids held after its marking
    std::vector<std::pair<int, int>> longs;  // long-term ids and their LongTermFrameIdx
    int ownLongIdx = 0;
};

// The decoded picture's record and the mapper that carries it (no hint
// entries: only the references are followed).
struct HintRecords {
    ns_avc::rvcTrcMarkingInfo marking{};
    ns_avc::rvcTrcPicInfo info{};
    ns_avc::rvcTrcOverride overrideRecord{};
    ns_avc::rvcTrcHintMapper mapper{};
    HintRecords() {
        info.marking = &marking;
        mapper.source = &info;
    }
    void Describe(const DecodedPicture& d, int qp) {
        info.pictureId = uint16_t(d.id);
        info.kind = uint8_t((d.idr ? 2 : 0) | (d.longTerm ? ns_avc::kTrcLongTerm : 0));
        info.sliceQp = uint8_t(qp);
        marking = ns_avc::rvcTrcMarkingInfo{};
        marking.isReference = d.reference ? 1 : 0;
        marking.firstRefId = uint16_t(d.firstRef);
        marking.shortCount = int32_t(d.shorts.size());
        for (size_t i = 0; i < d.shorts.size(); ++i) marking.shortIds[i] = uint16_t(d.shorts[i]);
        marking.longCount = int32_t(d.longs.size());
        for (size_t i = 0; i < d.longs.size(); ++i) {
            marking.longIds[i] = uint16_t(d.longs[i].first);
            marking.longIdx[i] = d.longs[i].second;
        }
        marking.ownLongIdx = d.ownLongIdx;
        mapper.firstRefMissing = 0xEE;  // the core writes it for every P picture
    }
};

ns_avc::rvcEncStreamConfig Config(int widthMbs, int heightMbs, int refs) {
    return enc_test::StreamConfig(16 * widthMbs, 16 * heightMbs, 77, 30, refs, 30);
}

// Four reference frames, three long-term indices (the highest kept for
// pictures whose decoded picture is not a reference), no long-term period.
ns_avc::rvcEncStreamConfig LongTermConfig(int widthMbs, int heightMbs) {
    ns_avc::rvcEncStreamConfig cfg = Config(widthMbs, heightMbs, 4);
    cfg.long_term = 1;
    cfg.long_term_count = 3;
    cfg.long_term_period = 1000;
    return cfg;
}

// Codes the decoded pictures in order, each with its record.
ns_util::rvcResult Transcode(ns_avc::rvcCEncoderCore* core, HintRecords* hints, const std::vector<DecodedPicture>& pics,
                             const ns_avc::rvcEncStreamConfig& cfg, uint32_t seed, enc_test::Coded* coded,
                             std::vector<int>* missing) {
    const int wMbs = cfg.width / 16, hMbs = cfg.height / 16;
    for (size_t i = 0; i < pics.size(); ++i) {
        hints->Describe(pics[i], cfg.qp);
        if (ns_util::rvcResult r = core->Control(ns_avc::enc_control::kHintMapper, &hints->mapper, nullptr)) return r;
        PictureScript p;
        p.type = pics[i].idr ? rvcEncPictureType::Idr : rvcEncPictureType::P;
        p.picture_id = pics[i].id;
        p.frame = enc_test::MakeFrame(cfg.width, cfg.height, int(i), seed);
        if (!pics[i].idr) p.decisions = enc_test::InterScript(wMbs, hMbs, 1, seed + uint32_t(i));
        if (ns_util::rvcResult r = enc_test::EncodeSequence(core, {p}, cfg.width, cfg.height, coded)) return r;
        missing->push_back(hints->mapper.firstRefMissing);
    }
    return 0;
}

// Without long-term references: each P picture predicts from the picture
// its decoded picture predicted from first (moved to the head of list 0 by
// a modification command), or from the newest held one when that picture
// is gone, which the mapper's missing byte tells. A picture whose decoded
// one was not a reference is coded all the same (no marking commands).
TEST(EncoderCoreHintRefs, FirstReferenceFollowsTheDecodedPicture) {
    const int wMbs = 5, hMbs = 4;
    ns_avc::rvcEncStreamConfig cfg = Config(wMbs, hMbs, 4);
    ns_avc::rvcCEncoderCore core;
    ASSERT_EQ(core.Configure(cfg, 1), 0);
    HintRecords hints;
    std::vector<DecodedPicture> pics(6);
    const int firstRefs[] = {0, 10, 11, 12, 11, 99};
    for (int i = 0; i < 6; ++i) {
        pics[size_t(i)].id = 10 + i;
        pics[size_t(i)].idr = i == 0;
        pics[size_t(i)].firstRef = firstRefs[i];
        for (int k = std::max(0, i - 3); k <= i; ++k)
            pics[size_t(i)].shorts.insert(pics[size_t(i)].shorts.begin(), 10 + k);
    }
    // Picture 3's decoded picture was not a reference: the encoder still
    // codes it as one, marked by the sliding window.
    pics[3].reference = false;
    enc_test::Coded coded;
    std::vector<int> missing;
    ASSERT_EQ(Transcode(&core, &hints, pics, cfg, 300, &coded, &missing), 0);
    // The IDR leaves the byte alone; picture 5's reference (id 99) is not held.
    EXPECT_EQ(missing, (std::vector<int>{0xEE, 0, 0, 0, 0, 1}));
    const std::string trace = enc_test::TraceHeaders(coded.stream);
    // Pictures 2 to 5 hold several references: one command each, naming
    // frame_num 1 (picture 2), 2 (3), 1 (4: id 11 again) and 4 (5: the newest).
    EXPECT_EQ(TraceField(trace, "modification_of_pic_nums_idc"), (std::vector<long>{0, 3, 0, 3, 0, 3, 0, 3}));
    EXPECT_EQ(TraceField(trace, "abs_diff_pic_num_minus1"), (std::vector<long>{0, 0, 2, 0}));
    EXPECT_EQ(TraceField(trace, "num_ref_idx_l0_active_minus1"), (std::vector<long>{0, 0, 0, 0, 0}));
    enc_test::ExpectDecodesToRecon(coded, cfg.width, cfg.height, "first references of the decoded stream");
}

// Long-term references as the decoded stream keeps them (three indices:
// 0 and 1 follow the decoded stream, 2 is kept for pictures whose decoded
// picture is not a reference):
//   0 IDR, long-term in the decoded stream: long_term_reference_flag;
//   3 the decoded stream made picture 1 long-term (index 1): operations 4, 3;
//   4 decoded as a non-reference picture: long-term in index 2, the full
//     buffer drops its oldest short-term picture first: operations 1, 4, 6;
//   6 the decoded stream dropped the IDR: operation 2.
TEST(EncoderCoreHintRefs, LongTermMarkingFollowsTheDecodedStream) {
    const int wMbs = 5, hMbs = 4;
    const ns_avc::rvcEncStreamConfig cfg = LongTermConfig(wMbs, hMbs);
    ns_avc::rvcCEncoderCore core;
    ASSERT_EQ(core.Configure(cfg, 1), 0);
    HintRecords hints;
    std::vector<DecodedPicture> pics(8);
    pics[0] = {0, true, true, true, 0, {}, {{0, 0}}, 0};
    pics[1] = {1, false, false, true, 0, {1}, {{0, 0}}, 0};
    pics[2] = {2, false, false, true, 1, {2, 1}, {{0, 0}}, 0};
    pics[3] = {3, false, false, true, 1, {3, 2}, {{0, 0}, {1, 1}}, 0};
    pics[4] = {4, false, false, false, 3, {3, 2}, {{0, 0}, {1, 1}}, 0};
    pics[5] = {5, false, false, true, 3, {5, 3}, {{0, 0}, {1, 1}}, 0};
    pics[6] = {6, false, false, true, 5, {6, 5}, {{1, 1}}, 0};
    pics[7] = {7, false, false, true, 1, {7, 6}, {{1, 1}}, 0};
    enc_test::Coded coded;
    std::vector<int> missing;
    ASSERT_EQ(Transcode(&core, &hints, pics, cfg, 320, &coded, &missing), 0);
    EXPECT_EQ(missing, (std::vector<int>{0xEE, 0, 0, 0, 0, 0, 0, 0}));
    std::vector<int> longTerm;
    for (size_t i = 0; i < coded.results.size(); ++i)
        if (coded.results[i].long_term) longTerm.push_back(int(i));
    EXPECT_EQ(longTerm, (std::vector<int>{0, 4}));
    const std::string trace = enc_test::TraceHeaders(coded.stream);
    EXPECT_EQ(TraceField(trace, "long_term_reference_flag"), std::vector<long>{1});
    EXPECT_EQ(TraceField(trace, "memory_management_control_operation"), (std::vector<long>{4, 3, 0, 1, 4, 6, 0, 2, 0}));
    EXPECT_EQ(TraceField(trace, "long_term_frame_idx"), (std::vector<long>{1, 2}));
    EXPECT_EQ(TraceField(trace, "max_long_term_frame_idx_plus1"), (std::vector<long>{3, 3}));
    // Picture 3 turns frame_num 1 long-term, picture 4 drops frame_num 2.
    EXPECT_EQ(TraceField(trace, "difference_of_pic_nums_minus1"), (std::vector<long>{1, 1}));
    // Held at the end: the pictures of ids 1 (index 1) and 4 (index 2), and 7 and 6.
    const ns_avc::rvcCEncReflist& list = core.reference_list();
    ASSERT_EQ(list.long_term_count(), 2);
    EXPECT_EQ(list.long_terms()[0].picture_id, 1);
    EXPECT_EQ(list.long_terms()[1].picture_id, 4);
    ASSERT_EQ(list.short_term_count(), 2);
    EXPECT_EQ(list.short_terms()[0].picture_id, 7);
    EXPECT_EQ(list.short_terms()[1].picture_id, 6);
    enc_test::ExpectDecodesToRecon(coded, cfg.width, cfg.height, "long-term references of the decoded stream");
}

// A decoded stream the held references cannot follow stops the picture:
// one that holds as short-term a picture the encoder made long-term, or one
// that holds the picture of the reserved highest index long-term.
TEST(EncoderCoreHintRefs, ContradictingDecodedMarkingFailsThePicture) {
    const int wMbs = 4, hMbs = 3;
    struct Case {
        const char* what;
        DecodedPicture last;
        ns_util::rvcResult want;
    };
    const Case cases[] = {
        {"long-term held as short-term",
         {3, false, false, true, 2, {2, 1}, {{0, 0}}, 0},
         ns_avc::enc_core_error::kHintMarking},
        {"reserved index held long-term",
         {3, false, false, true, 0, {2}, {{0, 0}, {1, 2}}, 0},
         ns_avc::enc_core_error::kHintList},
    };
    for (const Case& c : cases) {
        const ns_avc::rvcEncStreamConfig cfg = LongTermConfig(wMbs, hMbs);
        ns_avc::rvcCEncoderCore core;
        ASSERT_EQ(core.Configure(cfg, 1), 0);
        HintRecords hints;
        // Picture 1 is decoded as a non-reference picture: long-term in index 2.
        std::vector<DecodedPicture> pics = {{0, true, true, true, 0, {}, {{0, 0}}, 0},
                                            {1, false, false, false, 0, {}, {{0, 0}}, 0},
                                            {2, false, false, true, 0, {2}, {{0, 0}}, 0}};
        enc_test::Coded coded;
        std::vector<int> missing;
        ASSERT_EQ(Transcode(&core, &hints, pics, cfg, 340, &coded, &missing), 0) << c.what;
        ASSERT_EQ(core.reference_list().long_term_count(), 2) << c.what;
        EXPECT_EQ(Transcode(&core, &hints, {c.last}, cfg, 350, &coded, &missing), c.want) << c.what;
    }
}

// An IDR picture is long-term only when its decoded picture was.
TEST(EncoderCoreHintRefs, IdrIsLongTermOnlyWhenTheDecodedOneWas) {
    const int wMbs = 4, hMbs = 3;
    for (bool decodedLongTerm : {false, true}) {
        ns_avc::rvcEncStreamConfig cfg = Config(wMbs, hMbs, 4);
        cfg.long_term = 1;
        cfg.long_term_count = 3;
        ns_avc::rvcCEncoderCore core;
        ASSERT_EQ(core.Configure(cfg, 1), 0);
        HintRecords hints;
        DecodedPicture idr{0, true, decodedLongTerm, true, 0, {}, {}, 0};
        if (decodedLongTerm)
            idr.longs = {{0, 0}};
        else
            idr.shorts = {0};
        enc_test::Coded coded;
        std::vector<int> missing;
        ASSERT_EQ(Transcode(&core, &hints, {idr}, cfg, 360, &coded, &missing), 0);
        EXPECT_EQ(coded.results[0].long_term, decodedLongTerm ? 1 : 0);
        EXPECT_EQ(core.reference_list().long_term_count(), decodedLongTerm ? 1 : 0);
        const std::string trace = enc_test::TraceHeaders(coded.stream);
        EXPECT_EQ(TraceField(trace, "long_term_reference_flag"), std::vector<long>{decodedLongTerm ? 1 : 0});
    }
}

}  // namespace
