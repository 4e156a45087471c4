// The transcoder's output reference list: list 0 re-ordering towards the
// decoded stream's first reference, translation of the decoded marking into
// output operations (sliding window, scratch long-term picture, long-term
// index mapping) and the marking applied to the output pictures, with
// picture ids that wrap at 65536.
#include "codec/avc/transcoder/trc_reflist.h"

#include "codec/base/pps.h"
#include "codec/base/slice_header.h"
#include "codec/base/sps.h"
#include "tests/codec/decoder/raw_stream_support.h"
#include "tests/codec/decoder/reflist_harness.h"
#include "tests/codec/transcoder/trc_support.h"
#include "tests/support/skip_or_fail.h"

#include <gtest/gtest.h>

#include <vector>

namespace ns_avc::test {
namespace {

using V = std::vector<int32_t>;
using Ops = std::vector<rvcMarkingOperation>;

// What the decoded picture was.
struct Decoded {
    int32_t frameNum = 0;
    bool idr = false;
    bool reference = true;
    rvcDecRefPicMarking marking{};
    bool keyRequest = false;  // the output picture becomes IDR although this one is not
};


Decoded Idr(int32_t longTerm = 0) {
    Decoded d;
    d.idr = true;
    d.marking.long_term_reference_flag = longTerm;
    return d;
}

Decoded P(int32_t frameNum, rvcDecRefPicMarking marking = {}, bool reference = true) {
    Decoded d;
    d.frameNum = frameNum;
    d.marking = marking;
    d.reference = reference;
    return d;
}

Decoded Key(int32_t frameNum) {
    Decoded d = P(frameNum);
    d.keyRequest = true;
    return d;
}

// A decoder reference list over the decoded stream and the output list over
// its own pool, driven picture by picture the way the transcoder core does:
// the output picture takes the decoded picture's id and the output frame_num;
// the decoded marking is translated while the decoder's lists still hold the
// state before it.
class TrcHarness {
public:
    // decodedFrames: the decoded stream's max_num_ref_frames; outputFrames:
    // the output DPB frames (scratch index outputFrames - 2).
    TrcHarness(int32_t decodedFrames, int32_t outputFrames, int32_t maxFrameNum, uint16_t firstId = 0)
        : decoded(decodedFrames, maxFrameNum, true), maxIndex(outputFrames - 2), maxFrameNum_(maxFrameNum),
          nextId_(firstId) {
        const rvcCropRect crop{0, 0, 48, 32};
        EXPECT_EQ(dpb.Create({48, 32}, &crop, outputFrames + 1), 0);
        ns_util::rvcResult r = -1;
        out.reset(rvcCTrcScReflist::Create(9, &r, &dpb, decoded.list.get()));
        EXPECT_EQ(r, 0);
        EXPECT_EQ(out->Init(outputFrames), 0);
        out->SetMaxFrameNum(static_cast<uint32_t>(maxFrameNum));
        out->SetRecords(&modification, &marking);
    }

    // Starts both pictures; output list 0 is initialised for a non-IDR picture.
    ns_util::rvcResult Begin(const Decoded& d) {
        PictureSpec picture;
        picture.frameNum = d.frameNum;
        picture.kind = d.idr ? pickind::idr : pickind::other;
        picture.reference = d.reference;
        picture.pSlice = !d.idr;
        picture.marking = d.marking;
        ns_util::rvcResult r = decoded.Begin(picture);
        if (ns_util::rvcFailed(r)) return r;
        decoded.current->pictureId = static_cast<int16_t>(nextId_++);
        r = out->TakeCurrentPicture(&current);
        if (ns_util::rvcFailed(r)) return r;
        const bool outputIdr = d.idr || d.keyRequest;
        if (outputIdr) outFrameNum = 0;
        current->pictureId = decoded.current->pictureId;
        current->frameNum = current->picNum = outFrameNum;
        current->pictureKind = outputIdr ? pickind::idr : pickind::other;
        r = out->SetLongTermRange(&maxIndex);
        if (ns_util::rvcFailed(r)) return r;
        modification = {};
        marking = {};
        return outputIdr ? 0 : out->InitRefList();
    }

    // The output marking from the decoded picture's, as the core writes it.
    ns_util::rvcResult WriteMarking(const Decoded& d) {
        marking.no_output_of_prior_pics_flag = d.marking.no_output_of_prior_pics_flag;
        marking.long_term_reference_flag = d.marking.long_term_reference_flag;
        marking.adaptive_ref_pic_marking_mode_flag = d.marking.adaptive_ref_pic_marking_mode_flag;
        if (d.keyRequest) return out->MarkAsIdr(&marking, d.marking);
        if (d.idr) return 0;
        if (d.marking.adaptive_ref_pic_marking_mode_flag) {
            out->SetDecodedMarking(&d.marking);
            return out->TranslateMmcos(d.frameNum);
        }
        if (!d.reference) return out->MarkScratchLongTerm();
        return 0;
    }

    // Applies both markings and recycles both pictures.
    ns_util::rvcResult End(const Decoded& d) {
        PictureSpec picture;
        picture.frameNum = d.frameNum;
        picture.kind = d.idr ? pickind::idr : pickind::other;
        picture.reference = d.reference;
        picture.marking = d.marking;
        ns_util::rvcResult r = decoded.End(picture);
        if (ns_util::rvcFailed(r)) return r;
        allocator.Release(current->memory(), 0);
        r = out->MarkAfterDecode(marking, 1);
        if (ns_util::rvcFailed(r)) return r;
        outFrameNum = (outFrameNum + 1) % maxFrameNum_;
        return out->RecyclePicture(nullptr);
    }

    // A whole picture; P pictures re-order output list 0 first.
    ns_util::rvcResult Run(const Decoded& d) {
        ns_util::rvcResult r = Begin(d);
        if (ns_util::rvcFailed(r)) return r;
        if (!d.idr && !d.keyRequest) {
            r = out->BuildModification(0);
            if (ns_util::rvcFailed(r)) return r;
        }
        r = WriteMarking(d);
        if (ns_util::rvcFailed(r)) return r;
        return End(d);
    }

    Ops WrittenOps() const {
        Ops v;
        for (const auto& op : marking.operations) {
            if (op.memory_management_control_operation == 0) break;
            v.push_back(op);
        }
        return v;
    }
    // Output list 0 as output frame_nums (long-term entries: 100 + index).
    V OutList0() const {
        V v;
        for (int32_t i = 0; i < out->list0Length(); ++i) {
            const rvcCYuvPicture* p = out->list0At(i);
            v.push_back(p->longTerm ? 100 + p->longTermFrameIdx : p->frameNum);
        }
        return v;
    }
    V OutShortFrameNums() const {
        V v;
        for (int32_t i = 0; i < out->shortCount(); ++i) v.push_back(out->shortAt(i)->frameNum);
        return v;
    }
    // Long-term pictures as (index, picture id) pairs flattened.
    V OutLong() const {
        V v;
        for (int32_t i = 0; i < out->longCount(); ++i) {
            v.push_back(out->longAt(i)->longTermFrameIdx);
            v.push_back(static_cast<uint16_t>(out->longAt(i)->pictureId));
        }
        return v;
    }
    V Committed() const {
        V v;
        for (int32_t i = 0; i < rvcCTrcScReflist::kLongTermSlots; ++i) v.push_back(out->committedAt(i));
        return v;
    }
    // Every output reference and nothing else holds memory.
    void ExpectMemoryMatches() const {
        EXPECT_EQ(pool.outstanding, out->shortCount() + out->longCount());
    }

    ReflistHarness decoded;
    CountingPool pool;
    ns_util::rvcCAllocator allocator{&pool};
    rvcCDpbMgr dpb{&allocator};
    std::unique_ptr<rvcCTrcScReflist> out;
    rvcRefListModification modification;
    rvcDecRefPicMarking marking;
    int32_t maxIndex;
    int32_t outFrameNum = 0;
    rvcCYuvPicture* current = nullptr;

private:
    int32_t maxFrameNum_;
    uint16_t nextId_;
};

std::vector<rvcListModification> Commands(const rvcRefListModification& m) {
    std::vector<rvcListModification> v;
    for (const auto& c : m.operations) {
        v.push_back(c);
        if (c.modification_of_pic_nums_idc == 3) break;
    }
    return v;
}

// The commands, fed to the decoder's own list modification on the same list,
// give the order BuildModification left in list 0.
void ExpectDecoderAgrees(TrcHarness& h) {
    std::vector<const rvcCYuvPicture*> built;
    for (int32_t i = 0; i < h.out->list0Length(); ++i) built.push_back(h.out->list0At(i));
    h.out->SetModification(h.modification);
    ASSERT_EQ(h.out->InitRefList(), 0);
    ASSERT_EQ(h.out->ModifyRefList(), 0);
    ASSERT_EQ(h.out->list0Length(), static_cast<int32_t>(built.size()));
    for (int32_t i = 0; i < h.out->list0Length(); ++i) EXPECT_EQ(h.out->list0At(i), built[i]) << "entry " << i;
}

// A decoded P picture whose list 0 starts with the picture `firstAge`
// references back (1: the previous one), possibly after frame_num wrapped.
struct ReorderRow {
    const char* name;
    int32_t maxFrameNum;
    int32_t pictures;  // decoded P pictures before the one re-ordered
    int32_t firstAge;  // 1 = previous picture
    V list0;           // output list 0 after the re-ordering (frame_nums)
    std::vector<rvcListModification> commands;
};

TEST(TrcReflist, ListZeroStartsWithTheDecodedFirstReference) {
    const ReorderRow rows[] = {
        // frame_num 4, references 3, 2, 1: each one below the last.
        {"previous picture first", 16, 3, 1, V{3, 2, 1}, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {3, 0, 0}}},
        // picNumPred 4 -> 1 (idc 0, 4-1-1 = 2) -> 3 (idc 1, 3-1-1 = 1) -> 2 (idc 0, 0).
        {"oldest picture first", 16, 3, 3, V{1, 3, 2}, {{0, 2, 0}, {1, 1, 0}, {0, 0, 0}, {3, 0, 0}}},
        // frame_num 1 after 13, 14, 15, 0 (MaxFrameNum 16), references 0, 15, 14:
        // 1 -> 14 (idc 1, 14-1-1 = 12: 1+13 = 14, PicNum -2) -> 0 (idc 0, 13)
        // -> 15 (idc 1, 14: 0+15 = 15, PicNum -1).
        {"frame_num wrap", 16, 16, 3, V{14, 0, 15}, {{1, 12, 0}, {0, 13, 0}, {1, 14, 0}, {3, 0, 0}}},
    };
    for (const ReorderRow& row : rows) {
        SCOPED_TRACE(row.name);
        TrcHarness h(3, 3, row.maxFrameNum);
        ASSERT_EQ(h.Run(Idr()), 0);
        int32_t fn = 0;
        for (int32_t k = 1; k <= row.pictures; ++k) ASSERT_EQ(h.Run(P(fn = (fn + 1) % row.maxFrameNum)), 0);
        fn = (fn + 1) % row.maxFrameNum;
        ASSERT_EQ(h.Begin(P(fn)), 0);
        // The decoded slice's own modification puts the wanted picture first.
        rvcRefListModification decodedModification;
        decodedModification.flag = 1;
        decodedModification.operations[0] = {0, row.firstAge - 1, 0};
        decodedModification.operations[1] = {3, 0, 0};
        h.decoded.list->SetModification(decodedModification);
        ASSERT_EQ(h.decoded.list->ModifyRefList(), 0);
        const int16_t wanted = h.decoded.list->list0At(0)->pictureId;

        ASSERT_EQ(h.out->BuildModification(0), 0);
        EXPECT_EQ(h.out->sameFirstReference(), 1);
        EXPECT_EQ(h.out->list0At(0)->pictureId, wanted);
        EXPECT_EQ(h.modification.flag, 1);
        EXPECT_EQ(h.OutList0(), row.list0);
        EXPECT_EQ(Commands(h.modification), row.commands);
        ExpectDecoderAgrees(h);
    }
}

TEST(TrcReflist, DecodedFirstReferenceMissingFallsBackToTheMostRecent) {
    // The decoded list 0 starts with a picture that never became an output
    // reference: flag 0, the most recent output picture first.
    TrcHarness h(3, 4, 16);
    ASSERT_EQ(h.Run(Idr()), 0);
    ASSERT_EQ(h.Run(P(1)), 0);
    ASSERT_EQ(h.Begin(P(2)), 0);
    h.decoded.list->list0At(0)->pictureId = 4000;
    ASSERT_EQ(h.out->BuildModification(0), 0);
    EXPECT_EQ(h.out->sameFirstReference(), 0);
    EXPECT_EQ(h.OutList0(), (V{1, 0}));
    EXPECT_EQ(Commands(h.modification), (std::vector<rvcListModification>{{0, 0, 0}, {0, 0, 0}, {3, 0, 0}}));
}

TEST(TrcReflist, MostRecentCountsIdsAboveTheCurrentOneAsOlder) {
    // Ids 65534 (IDR), 65535, 0, then the current picture 1: the most recent
    // is id 0 although 65535 is the larger number.
    for (const uint16_t firstId : {uint16_t{10}, uint16_t{65534}}) {
        SCOPED_TRACE(firstId);
        TrcHarness h(3, 4, 16, firstId);
        ASSERT_EQ(h.Run(Idr()), 0);
        ASSERT_EQ(h.Run(P(1)), 0);
        ASSERT_EQ(h.Run(P(2)), 0);
        ASSERT_EQ(h.Begin(P(3)), 0);
        ASSERT_EQ(h.out->BuildModification(1), 0);
        EXPECT_EQ(h.out->sameFirstReference(), 0);
        EXPECT_EQ(static_cast<uint16_t>(h.out->list0At(0)->pictureId), static_cast<uint16_t>(firstId + 2));
        EXPECT_EQ(h.OutList0(), (V{2, 1, 0}));
    }
}

TEST(TrcReflist, OperationOneAloneBecomesSlidingWindow) {
    TrcHarness h(3, 4, 16);
    ASSERT_EQ(h.Run(Idr()), 0);
    for (int32_t fn = 1; fn <= 3; ++fn) ASSERT_EQ(h.Run(P(fn)), 0);
    const Decoded d = P(4, Mmco({{1, 1, 0, 0, 0}}));
    ASSERT_EQ(h.Begin(d), 0);
    ASSERT_EQ(h.WriteMarking(d), 0);
    EXPECT_EQ(h.marking.adaptive_ref_pic_marking_mode_flag, 0);
    EXPECT_EQ(h.WrittenOps(), Ops{});
    ASSERT_EQ(h.End(d), 0);
    // Four output references: the oldest slid out.
    EXPECT_EQ(h.OutShortFrameNums(), (V{4, 3, 2, 1}));
    h.ExpectMemoryMatches();
}

TEST(TrcReflist, NonReferencePictureBecomesTheScratchLongTermPicture) {
    // Output DPB 4: scratch index 2.
    TrcHarness h(3, 4, 16);
    ASSERT_EQ(h.Run(Idr()), 0);
    ASSERT_EQ(h.Run(P(1)), 0);
    ASSERT_EQ(h.Run(P(2)), 0);

    // Three output references, room for one more: no drop.
    Decoded d = P(3, {}, false);
    ASSERT_EQ(h.Begin(d), 0);
    ASSERT_EQ(h.WriteMarking(d), 0);
    EXPECT_EQ(h.marking.adaptive_ref_pic_marking_mode_flag, 1);
    EXPECT_EQ(h.WrittenOps(), (Ops{{4, 0, 0, 0, 3}, {6, 0, 0, 2, 0}}));
    ASSERT_EQ(h.End(d), 0);
    EXPECT_EQ(h.OutLong(), (V{2, 3}));
    EXPECT_EQ(h.out->committedAt(2), 1);

    // The scratch index is in use: the new picture replaces the old one.
    d = P(3, {}, false);
    ASSERT_EQ(h.Begin(d), 0);
    ASSERT_EQ(h.WriteMarking(d), 0);
    EXPECT_EQ(h.WrittenOps(), (Ops{{4, 0, 0, 0, 3}, {6, 0, 0, 2, 0}}));
    ASSERT_EQ(h.End(d), 0);
    EXPECT_EQ(h.OutLong(), (V{2, 4}));
    EXPECT_EQ(h.OutShortFrameNums(), (V{2, 1, 0}));
    h.ExpectMemoryMatches();

    // A decoded reference afterwards slides the short-term window (output
    // frame_num 5); the scratch picture stays.
    ASSERT_EQ(h.Run(P(3)), 0);
    EXPECT_EQ(h.OutShortFrameNums(), (V{5, 2, 1}));
    EXPECT_EQ(h.OutLong(), (V{2, 4}));
    h.ExpectMemoryMatches();
}

TEST(TrcReflist, NonReferencePictureIntoAFullDpbDropsTheOldestFirst) {
    TrcHarness h(3, 4, 16);
    ASSERT_EQ(h.Run(Idr()), 0);
    for (int32_t fn = 1; fn <= 3; ++fn) ASSERT_EQ(h.Run(P(fn)), 0);
    EXPECT_EQ(h.OutShortFrameNums(), (V{3, 2, 1, 0}));
    const Decoded d = P(4, {}, false);
    ASSERT_EQ(h.Begin(d), 0);
    ASSERT_EQ(h.out->BuildModification(0), 0);
    ASSERT_EQ(h.WriteMarking(d), 0);
    // Output frame_num 4; the last short-term entry of list 0 is frame 0.
    EXPECT_EQ(h.WrittenOps(), (Ops{{1, 3, 0, 0, 0}, {4, 0, 0, 0, 3}, {6, 0, 0, 2, 0}}));
    ASSERT_EQ(h.End(d), 0);
    EXPECT_EQ(h.OutShortFrameNums(), (V{3, 2, 1}));
    EXPECT_EQ(h.OutLong(), (V{2, 4}));
    EXPECT_EQ(h.Committed(), (V{0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    const rvcMarkingLog* log = h.out->GetMarking();
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(log->operations[0], (rvcMarkingOperation{1, 3, 0, 0, 0}));
    EXPECT_EQ(log->operations[2].memory_management_control_operation, 6);
    h.ExpectMemoryMatches();
}

TEST(TrcReflist, NonReferencePictureAfterFrameNumWrap) {
    // MaxFrameNum 16: output frame_num 1 with references 0, 15, 14, 13; the
    // dropped picture is frame 13, PicNum -3: difference 1 - (-3) - 1 = 3.
    TrcHarness h(3, 4, 16);
    ASSERT_EQ(h.Run(Idr()), 0);
    for (int32_t fn = 1; fn <= 16; ++fn) ASSERT_EQ(h.Run(P(fn % 16)), 0);
    EXPECT_EQ(h.OutShortFrameNums(), (V{0, 15, 14, 13}));
    const Decoded d = P(1, {}, false);
    ASSERT_EQ(h.Begin(d), 0);
    ASSERT_EQ(h.out->BuildModification(0), 0);
    ASSERT_EQ(h.WriteMarking(d), 0);
    EXPECT_EQ(h.WrittenOps()[0], (rvcMarkingOperation{1, 3, 0, 0, 0}));
    ASSERT_EQ(h.End(d), 0);
    EXPECT_EQ(h.OutShortFrameNums(), (V{0, 15, 14}));
    h.ExpectMemoryMatches();
}

TEST(TrcReflist, LongTermIdrMarking) {
    struct Row {
        const char* name;
        rvcDecRefPicMarking decodedMarking;
        int32_t longTerm;
    };
    rvcDecRefPicMarking idrLong;
    idrLong.long_term_reference_flag = 1;
    const Row rows[] = {
        {"decoded picture without long-term marking", Mmco({{1, 0, 0, 0, 0}}), 0},
        {"decoded operation 6", Mmco({{4, 0, 0, 0, 1}, {6, 0, 0, 0, 0}}), 1},
        {"decoded IDR with long_term_reference_flag", idrLong, 1},
        {"operation 6 after the list's end", Mmco({{1, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {6, 0, 0, 0, 0}}), 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TrcHarness h(3, 4, 16);
        ASSERT_EQ(h.Run(Idr()), 0);
        ASSERT_EQ(h.Run(P(1)), 0);
        // Key request: the output picture becomes an IDR picture.
        Decoded d = Idr();
        ASSERT_EQ(h.Begin(d), 0);
        ASSERT_EQ(h.out->MarkAsIdr(&h.marking, row.decodedMarking), 0);
        EXPECT_EQ(h.marking.no_output_of_prior_pics_flag, 0);
        EXPECT_EQ(h.marking.long_term_reference_flag, row.longTerm);
        EXPECT_EQ(h.marking.adaptive_ref_pic_marking_mode_flag, 0);
        EXPECT_EQ(h.out->workingAt(0), row.longTerm);
        ASSERT_EQ(h.End(d), 0);
        EXPECT_EQ(h.out->committedAt(0), row.longTerm);
        EXPECT_EQ(h.out->longCount(), row.longTerm);
        EXPECT_EQ(h.out->shortCount(), 1 - row.longTerm);
        EXPECT_EQ(h.out->maxLongTermFrameIdx(), row.longTerm ? 0 : -1);
        h.ExpectMemoryMatches();
    }
}

TEST(TrcReflist, DecodedLongTermIdrGivesALongTermOutputIdr) {
    TrcHarness h(3, 4, 16);
    ASSERT_EQ(h.Run(Idr()), 0);
    ASSERT_EQ(h.Run(P(1, Mmco({{4, 0, 0, 0, 2}, {6, 0, 0, 1, 0}}))), 0);
    EXPECT_EQ(h.out->committedAt(1), 1);
    ASSERT_EQ(h.Run(Idr(1)), 0);
    EXPECT_EQ(h.Committed(), (V{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(h.OutLong(), (V{0, 2}));
    EXPECT_EQ(h.out->shortCount(), 0);
    h.ExpectMemoryMatches();
}

// Decoded stream with eight reference frames and long-term indices up to 7;
// output DPB 4 (scratch 2, translated 0..1).
TEST(TrcReflist, LongTermIndexAboveTheRangeReusesTheOldest) {
    for (const uint16_t firstId : {uint16_t{100}, uint16_t{65534}}) {
        SCOPED_TRACE(firstId);
        TrcHarness h(8, 4, 16, firstId);
        ASSERT_EQ(h.Run(Idr()), 0);
        // id firstId + 1
        const Decoded p1 = P(1, Mmco({{4, 0, 0, 0, 8}, {6, 0, 0, 0, 0}}));
        ASSERT_EQ(h.Begin(p1), 0);
        ASSERT_EQ(h.out->BuildModification(0), 0);
        ASSERT_EQ(h.WriteMarking(p1), 0);
        EXPECT_EQ(h.WrittenOps(), (Ops{{4, 0, 0, 0, 3}, {6, 0, 0, 0, 0}}));
        ASSERT_EQ(h.End(p1), 0);
        EXPECT_EQ(h.maxIndex, 2);
        // id firstId + 2 takes index 1.
        ASSERT_EQ(h.Run(P(2, Mmco({{6, 0, 0, 1, 0}}))), 0);
        EXPECT_EQ(h.out->highestTranslatedIndex(), 1);
        // Index 5 is above the range and both translated indices are used:
        // the oldest output long-term picture (index 0, id firstId + 1; with
        // ids 65535 and 0 the smaller number is the newer one) gives its
        // index up.
        const Decoded p3 = P(3, Mmco({{6, 0, 0, 5, 0}}));
        ASSERT_EQ(h.Begin(p3), 0);
        int32_t isFree = -1;
        EXPECT_EQ(h.out->MapLongTermIndex(5, &isFree), 0);
        EXPECT_EQ(isFree, 0);
        ASSERT_EQ(h.out->BuildModification(0), 0);
        ASSERT_EQ(h.WriteMarking(p3), 0);
        EXPECT_EQ(h.WrittenOps(), (Ops{{6, 0, 0, 0, 0}}));
        ASSERT_EQ(h.End(p3), 0);
        EXPECT_EQ(h.OutLong(), (V{0, static_cast<uint16_t>(firstId + 3), 1, static_cast<uint16_t>(firstId + 2)}));
        EXPECT_EQ(h.Committed(), (V{1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
        h.ExpectMemoryMatches();
    }
}

TEST(TrcReflist, MapLongTermIndexTakesTheLowestFreeIndex) {
    TrcHarness h(8, 6, 16);  // scratch 4, translated 0..3
    ASSERT_EQ(h.Run(Idr()), 0);
    // A decoded operation 4 wider than the output range keeps the range
    // (repeated, it must not narrow it picture by picture).
    ASSERT_EQ(h.Run(P(1, Mmco({{4, 0, 0, 0, 8}, {6, 0, 0, 1, 0}}))), 0);
    EXPECT_EQ(h.maxIndex, 4);
    ASSERT_EQ(h.Run(P(2, Mmco({{4, 0, 0, 0, 8}}))), 0);
    EXPECT_EQ(h.maxIndex, 4);
    ASSERT_EQ(h.Begin(P(3)), 0);
    EXPECT_EQ(h.out->highestTranslatedIndex(), 3);
    int32_t isFree = -1;
    EXPECT_EQ(h.out->MapLongTermIndex(1, &isFree), 1);
    EXPECT_EQ(isFree, 0);
    EXPECT_EQ(h.out->MapLongTermIndex(3, &isFree), 3);
    EXPECT_EQ(isFree, 1);
    EXPECT_EQ(h.out->MapLongTermIndex(7, &isFree), 0);
    EXPECT_EQ(isFree, 1);
    // A corrupt (negative) index is treated as one above the range.
    EXPECT_EQ(h.out->MapLongTermIndex(-5, &isFree), 0);
    EXPECT_EQ(isFree, 1);
}

TEST(TrcReflist, DecodedShortTermToLongTermFollowsThePicture) {
    // Decoded operation 3 on decoded frame 1 (difference 1 from frame 3):
    // the output picture with that id, output frame_num 1, becomes long-term.
    TrcHarness h(4, 5, 16);
    ASSERT_EQ(h.Run(Idr()), 0);
    ASSERT_EQ(h.Run(P(1)), 0);
    ASSERT_EQ(h.Run(P(2)), 0);
    const Decoded d = P(3, Mmco({{4, 0, 0, 0, 2}, {3, 1, 0, 0, 0}}));
    ASSERT_EQ(h.Begin(d), 0);
    ASSERT_EQ(h.out->BuildModification(0), 0);
    ASSERT_EQ(h.WriteMarking(d), 0);
    EXPECT_EQ(h.WrittenOps(), (Ops{{4, 0, 0, 0, 3}, {3, 1, 0, 0, 0}}));
    ASSERT_EQ(h.End(d), 0);
    EXPECT_EQ(h.OutShortFrameNums(), (V{3, 2, 0}));
    EXPECT_EQ(h.OutLong(), (V{0, 1}));
    EXPECT_EQ(h.out->committedAt(0), 1);

    // Decoded operation 2 on that picture unmarks its output twin.
    const Decoded d2 = P(4, Mmco({{2, 0, 0, 0, 0}}));
    ASSERT_EQ(h.Begin(d2), 0);
    ASSERT_EQ(h.out->BuildModification(0), 0);
    ASSERT_EQ(h.WriteMarking(d2), 0);
    EXPECT_EQ(h.WrittenOps(), (Ops{{2, 0, 0, 0, 0}}));
    ASSERT_EQ(h.End(d2), 0);
    EXPECT_EQ(h.OutLong(), V{});
    EXPECT_EQ(h.out->committedAt(0), 0);
    h.ExpectMemoryMatches();

    // Operation 3 towards a decoded picture that does not exist.
    const Decoded d3 = P(5, Mmco({{3, 9, 0, 0, 0}}));
    ASSERT_EQ(h.Begin(d3), 0);
    ASSERT_EQ(h.WriteMarking(d3), static_cast<ns_util::rvcResult>(0xfd7ffff2));
}

TEST(TrcReflist, OutputMarkingRecordBounds) {
    TrcHarness h(3, 4, 16);
    ASSERT_EQ(h.Run(Idr()), 0);
    for (int32_t fn = 1; fn <= 3; ++fn) ASSERT_EQ(h.Run(P(fn)), 0);
    // Sixty-four decoded operations 6 into a full output DPB: the first needs
    // an operation 1 in front, one more than the record holds.
    rvcDecRefPicMarking many;
    many.adaptive_ref_pic_marking_mode_flag = 1;
    for (auto& op : many.operations) op = {6, 0, 0, 0, 0};
    const Decoded d = P(4, many);
    ASSERT_EQ(h.Begin(d), 0);
    ASSERT_EQ(h.out->BuildModification(0), 0);
    EXPECT_EQ(rvcLowHalf(h.WriteMarking(d)), deckind::limit_exceeded);
}

TEST(TrcReflist, RangeAndStateChecks) {
    CountingPool pool;
    ns_util::rvcCAllocator allocator{&pool};
    rvcCDpbMgr dpb{&allocator};
    ReflistHarness decoded(3, 16, true);
    ns_util::rvcResult r = 0;
    EXPECT_EQ(rvcCTrcScReflist::Create(1, &r, &dpb, nullptr), nullptr);
    EXPECT_EQ(rvcLowHalf(r), deckind::missing_object);
    std::unique_ptr<rvcCTrcScReflist> list(rvcCTrcScReflist::Create(1, &r, &dpb, decoded.list.get()));
    ASSERT_NE(list, nullptr);
    int32_t maximum = 2;
    EXPECT_EQ(list->SetLongTermRange(&maximum), static_cast<ns_util::rvcResult>(0xff60fff6));

    const rvcCropRect crop{0, 0, 64, 48};
    ASSERT_EQ(dpb.Create({64, 48}, &crop, 5), 0);
    ASSERT_EQ(list->Init(4), 0);
    // Every pool picture has its side record and arrays.
    for (int32_t i = 0; i < 5; ++i) {
        const rvcScPictureSide* side = dpb.picture(i)->side;
        ASSERT_NE(side, nullptr);
        EXPECT_EQ(side, list->outputSideAt(i));
        EXPECT_NE(side->mbKinds, nullptr);
        EXPECT_NE(side->mbQps, nullptr);
        EXPECT_NE(side->mbCosts, nullptr);
        EXPECT_NE(side->mbVectors, nullptr);
        EXPECT_NE(side->composeMap, nullptr);
        EXPECT_EQ(side->mbMap, nullptr);
        // 4 x 3 macroblocks.
        static_cast<uint32_t*>(side->composeMap)[11] = 1;
        side->mbVectors[11] = 1;
    }
    // The tables have sixteen entries.
    maximum = 16;
    EXPECT_EQ(rvcLowHalf(list->SetLongTermRange(&maximum)), 0xFFC0u);
    maximum = 2;
    EXPECT_EQ(list->SetLongTermRange(&maximum), 0);
    EXPECT_EQ(list->scratchIndex(), 2);
    EXPECT_EQ(list->highestTranslatedIndex(), 1);
    // No records to write into.
    EXPECT_EQ(rvcLowHalf(list->MarkScratchLongTerm()), deckind::missing_object);
    list->Uninit();
    for (int32_t i = 0; i < 5; ++i) EXPECT_EQ(dpb.picture(i)->side, nullptr);
    EXPECT_EQ(list->SetLongTermRange(&maximum), static_cast<ns_util::rvcResult>(0xff60fff6));
}

// An output slice header carrying the list's records, written by the codec's
// writers (2x2 macroblocks, MaxFrameNum 16, every macroblock skipped).
std::vector<uint8_t> OutputSlice(bool idr, int32_t frameNum, int32_t activeRefs, const rvcRefListModification& m,
                                 const rvcDecRefPicMarking& marking) {
    rvcCSpsWriter sps;
    sps.SetHeader(3, 7);
    sps.profile_idc = 66;
    sps.level_idc = 30;
    sps.seq_parameter_set_id = 0;
    sps.log2_max_frame_num_minus4 = 0;
    sps.pic_order_cnt_type = 2;
    sps.max_num_ref_frames = 4;
    sps.pic_width_in_mbs_minus1 = 1;
    sps.pic_height_in_map_units_minus1 = 1;
    sps.frame_mbs_only_flag = 1;
    sps.direct_8x8_inference_flag = 1;
    rvcCPpsWriter pps;
    pps.SetHeader(3, 8);
    pps.pic_parameter_set_id = 0;
    pps.seq_parameter_set_id = 0;
    pps.deblocking_filter_control_present_flag = 1;
    std::vector<uint8_t> out;
    if (idr) {
        out = dec_test::PackNal(0x67, [&](rvcCBsWriter* w) { sps.Process(w); });
        const auto p = dec_test::PackNal(0x68, [&](rvcCBsWriter* w) { pps.Process(w); });
        out.insert(out.end(), p.begin(), p.end());
    }
    const int type = idr ? 5 : 1;
    const auto slice = dec_test::PackNal(uint8_t(1 << 5 | type), [&](rvcCBsWriter* w) {
        rvcCSliceHdrWriter h;
        h.SetHeader(1, type);
        h.sps = &sps;
        h.pps = &pps;
        h.slice_type = idr ? 7 : 5;
        h.pic_parameter_set_id = 0;
        h.frame_num = frameNum;
        h.idr_pic_id = 0;
        h.num_ref_idx_active_override_flag = idr ? 0 : 1;
        h.num_ref_idx_l0_active_minus1 = activeRefs > 0 ? activeRefs - 1 : 0;
        h.disable_deblocking_filter_idc = 1;
        rvc_store_records(&h, m, marking);
        h.Process(w);
        if (idr) {
            for (int i = 0; i < 4; ++i) dec_test::WriteFlatIntraMb(w);
        } else {
            w->WriteUe(4);  // mb_skip_run over the picture
        }
    });
    out.insert(out.end(), slice.begin(), slice.end());
    return out;
}

// Outside reading of the written records: ffmpeg's trace_headers parses the
// output slice headers of a run that re-orders, slides, keeps scratch
// pictures and translates long-term marking, and prints the same commands;
// ffmpeg's decoder runs the stream's reference handling without complaint.
TEST(TrcReflist, FfmpegReadsTheWrittenRecords) {
    if (!trc_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "ffmpeg missing";
    TrcHarness h(3, 4, 16);
    std::vector<uint8_t> stream;
    V idc, absDiff, mmco, difference, ltIdx, maxPlus1;
    const Decoded pictures[] = {
        Idr(), P(1), P(2, Mmco({{4, 0, 0, 0, 2}, {6, 0, 0, 1, 0}})), P(3), P(3, {}, false), P(3, {}, false), P(3),
        P(4, Mmco({{1, 0, 0, 0, 0}})), P(5),
        // A key request mid-stream, then decoded long-term marking that the
        // output stream's reset range must be opened for.
        Key(6), P(7, Mmco({{6, 0, 0, 0, 0}})), P(8, {}, false), P(9),
    };
    for (const Decoded& d : pictures) {
        const bool outputIdr = d.idr || d.keyRequest;
        ASSERT_EQ(h.Begin(d), 0);
        if (!outputIdr) {
            // The oldest reference first, so that every command kind appears.
            ASSERT_EQ(h.out->BuildModification(0), 0);
        }
        ASSERT_EQ(h.WriteMarking(d), 0);
        const auto unit =
            OutputSlice(outputIdr, h.current->frameNum, h.out->list0Length(), h.modification, h.marking);
        stream.insert(stream.end(), unit.begin(), unit.end());
        if (!outputIdr) {
            for (const auto& c : Commands(h.modification)) {
                idc.push_back(c.modification_of_pic_nums_idc);
                if (c.modification_of_pic_nums_idc < 2) absDiff.push_back(c.abs_diff_pic_num_minus1);
            }
        }
        if (h.marking.adaptive_ref_pic_marking_mode_flag) {
            for (const auto& op : h.WrittenOps()) {
                mmco.push_back(op.memory_management_control_operation);
                const int32_t k = op.memory_management_control_operation;
                if (k == 1 || k == 3) difference.push_back(op.difference_of_pic_nums_minus1);
                if (k == 3 || k == 6) ltIdx.push_back(op.long_term_frame_idx);
                if (k == 4) maxPlus1.push_back(op.max_long_term_frame_idx_plus1);
            }
            mmco.push_back(0);
        }
        ASSERT_EQ(h.End(d), 0);
    }
    ASSERT_FALSE(idc.empty());
    ASSERT_FALSE(mmco.empty());
    const std::string trace = trc_test::Trace(stream);
    const auto tail = [](const std::vector<long>& all, size_t n) {
        V v;
        for (size_t i = all.size() >= n ? all.size() - n : 0; i < all.size(); ++i) v.push_back(int32_t(all[i]));
        return v;
    };
    const auto field = [&](const char* name, const V& expected) {
        const std::vector<long> all = trc_test::Field(trace, name);
        EXPECT_EQ(tail(all, expected.size()), expected) << name << "\n" << trace.substr(0, 4000);
    };
    field("modification_of_pic_nums_idc", idc);
    field("abs_diff_pic_num_minus1", absDiff);
    field("memory_management_control_operation", mmco);
    field("difference_of_pic_nums_minus1", difference);
    field("long_term_frame_idx", ltIdx);
    field("max_long_term_frame_idx_plus1", maxPlus1);

    // ffmpeg's decoder follows the re-ordering and marking through the whole
    // run without a complaint (a command towards a missing picture, or a
    // marking that overfills its DPB, is reported).
    std::string err;
    const auto decodedPictures = trc_test::FfmpegPictures(stream, 32, 32, &err);
    EXPECT_EQ(err, "");
    EXPECT_EQ(decodedPictures.size(), std::size(pictures));
    // So does the codec's own decoder, which refuses long-term marking beyond
    // the stream's MaxLongTermFrameIdx.
    const auto ownPictures = trc_test::OwnDecoderPictures(stream, 32, 32, &err);
    EXPECT_EQ(err, "");
    EXPECT_EQ(ownPictures.size(), std::size(pictures));
}

TEST(TrcReflist, LongTermMarkingAfterAKeyRequestOpensTheRangeFirst) {
    TrcHarness h(3, 4, 16);
    ASSERT_EQ(h.Run(Idr()), 0);
    ASSERT_EQ(h.Run(P(1, Mmco({{4, 0, 0, 0, 2}, {6, 0, 0, 1, 0}}))), 0);
    EXPECT_EQ(h.out->streamMaxLongTermFrameIdx(), 2);
    // The output IDR picture (no long-term marking) resets the output
    // stream's range; the decoded stream keeps its own.
    ASSERT_EQ(h.Run(Key(2)), 0);
    EXPECT_EQ(h.out->streamMaxLongTermFrameIdx(), -1);
    const Decoded d = P(3, Mmco({{6, 0, 0, 0, 0}}));
    ASSERT_EQ(h.Begin(d), 0);
    ASSERT_EQ(h.out->BuildModification(0), 0);
    ASSERT_EQ(h.WriteMarking(d), 0);
    EXPECT_EQ(h.WrittenOps(), (Ops{{4, 0, 0, 0, 3}, {6, 0, 0, 0, 0}}));
    ASSERT_EQ(h.End(d), 0);
    EXPECT_EQ(h.out->streamMaxLongTermFrameIdx(), 2);
    // Once open, the next operation needs no second operation 4.
    const Decoded d2 = P(4, Mmco({{6, 0, 0, 1, 0}}));
    ASSERT_EQ(h.Begin(d2), 0);
    ASSERT_EQ(h.out->BuildModification(0), 0);
    ASSERT_EQ(h.WriteMarking(d2), 0);
    EXPECT_EQ(h.WrittenOps(), (Ops{{6, 0, 0, 1, 0}}));
    ASSERT_EQ(h.End(d2), 0);
    h.ExpectMemoryMatches();
}


// Decoded marking that the output cannot follow: the translation refuses it
// with the code of its step, before the output picture is marked.
TEST(TrcReflist, UntranslatableDecodedMarkingIsRefused) {
    struct Row {
        const char* what;
        int32_t outputFrames;
        rvcDecRefPicMarking decodedMarking;
        uint32_t want;
    };
    const Row rows[] = {
        // Output DPB 2: scratch index 0, no translated long-term index.
        {"short-term to long-term without a translated range", 2, Mmco({{3, 0, 0, 0, 0}}), 0xfe3efff2u},
        {"current to long-term without a translated range", 2, Mmco({{6, 0, 0, 0, 0}}), 0xfe1efff2u},
        // Decoded frame_num 2 - 5 - 1 wraps to 12, which the decoder does not hold.
        {"short-term picture the decoder does not hold", 4, Mmco({{3, 5, 0, 0, 0}}), 0xfd7ffff2u},
    };
    for (const Row& r : rows) {
        TrcHarness h(3, r.outputFrames, 16);
        ASSERT_EQ(h.Run(Idr()), 0) << r.what;
        ASSERT_EQ(h.Run(P(1)), 0) << r.what;
        const Decoded d = P(2, r.decodedMarking);
        ASSERT_EQ(h.Begin(d), 0) << r.what;
        ASSERT_EQ(h.out->BuildModification(0), 0) << r.what;
        EXPECT_EQ(static_cast<uint32_t>(h.WriteMarking(d)), r.want) << r.what;
    }
}

// An output list 0 entry whose long-term mark is neither 0 nor 1 cannot be
// named by a re-ordering command.
TEST(TrcReflist, ModificationRefusesACorruptLongTermMark) {
    TrcHarness h(3, 4, 16);
    ASSERT_EQ(h.Run(Idr()), 0);
    ASSERT_EQ(h.Run(P(1)), 0);
    ASSERT_EQ(h.Begin(P(2)), 0);
    ASSERT_GE(h.out->list0Length(), 2);
    h.out->list0At(1)->longTerm = 2;
    EXPECT_EQ(static_cast<uint32_t>(h.out->BuildModification(1)), 0xfeeffff2u);
    h.out->list0At(1)->longTerm = 0;
}

// Output marking that contradicts itself is refused when it is applied to
// the output lists (the record the core writes is checked like a decoder
// would check it).
TEST(TrcReflist, AppliedMarkingRefusesContradictions) {
    struct Row {
        const char* what;
        rvcDecRefPicMarking marking;
        uint32_t want;
    };
    const Row rows[] = {
        {"unmarking the current long-term picture", Mmco({{4, 0, 0, 0, 3}, {6, 0, 0, 0, 0}, {2, 0, 0, 0, 0}}),
         0xfaddff5fu},
        {"maximum index below the current picture's own", Mmco({{4, 0, 0, 0, 3}, {6, 0, 0, 2, 0}, {4, 0, 0, 0, 1}}),
         0xfa7eff5fu},
        // MaxFrameNum 16: a maximum index of 16 is beyond MaxFrameNum - 1.
        {"maximum index beyond MaxFrameNum - 1", Mmco({{4, 0, 0, 0, 17}}), 0xfa7eff5fu},
        // The list's maximum index is the settings' 2.
        {"current to long-term above the maximum index", Mmco({{6, 0, 0, 3, 0}}), 0xfa5cff49u},
    };
    for (const Row& r : rows) {
        TrcHarness h(3, 4, 16);
        ASSERT_EQ(h.Run(Idr()), 0) << r.what;
        ASSERT_EQ(h.Run(P(1)), 0) << r.what;
        ASSERT_EQ(h.Begin(P(2)), 0) << r.what;
        EXPECT_EQ(static_cast<uint32_t>(h.out->MarkAfterDecode(r.marking, 1)), r.want) << r.what;
    }
    // The same records in a valid order are applied: the current picture
    // becomes long-term with index 2, the settings' maximum follows the
    // operation 4.
    TrcHarness h(3, 4, 16);
    ASSERT_EQ(h.Run(Idr()), 0);
    ASSERT_EQ(h.Run(P(1)), 0);
    ASSERT_EQ(h.Begin(P(2)), 0);
    ASSERT_EQ(h.out->MarkAfterDecode(Mmco({{4, 0, 0, 0, 3}, {6, 0, 0, 2, 0}}), 1), 0);
    EXPECT_EQ(h.maxIndex, 2);
    EXPECT_EQ(h.out->committedAt(2), 1);
    ASSERT_EQ(h.out->longCount(), 1);
    EXPECT_EQ(h.out->longAt(0)->longTermFrameIdx, 2);
}

}  // namespace
}  // namespace ns_avc::test
