// The decoder's reference lists: sliding window, IDR and long-term marking,
// memory management control operations, frame_num gaps and wrap, list 0
// initialisation and modification, and the screen-content eviction and log.
#include "reflist_harness.h"

#include <gtest/gtest.h>

namespace ns_avc::test {
namespace {

using V = std::vector<int32_t>;

// A nonzero longTerm sets long_term_reference_flag, so the IDR picture is kept as long-term index
// 0 instead of as a short-term reference. pSlice is off because an intra picture needs no list 0.
PictureSpec Idr(int32_t longTerm = 0) {
    PictureSpec s;
    s.frameNum = 0;
    s.kind = pickind::idr;
    s.pSlice = false;
    s.marking.long_term_reference_flag = longTerm;
    return s;
}

// The defaults give a reference picture without control operations, which the sliding window then
// handles. Tests that call Begin and End separately build the same spec twice, so both calls must
// get the same arguments.
PictureSpec P(int32_t frameNum, rvcDecRefPicMarking marking = {}, bool reference = true) {
    PictureSpec s;
    s.frameNum = frameNum;
    s.marking = marking;
    s.reference = reference;
    return s;
}

TEST(DecReflist, SlidingWindowKeepsTheNewestAndFreesTheRest) {
    ReflistHarness h(3, 16);
    ASSERT_EQ(h.Decode(Idr()), 0);
    for (int32_t fn = 1; fn <= 5; ++fn) {
        ASSERT_EQ(h.Begin(P(fn)), 0);
        // List 0 holds the earlier references in descending PicNum.
        V expected;
        // The window is max_num_ref_frames, here 3, and k >= 0 stops at the IDR picture: frame 2
        // expects {1, 0}, frame 5 expects {4, 3, 2}.
        for (int32_t k = fn - 1; k >= 0 && k >= fn - 3; --k) expected.push_back(k);
        EXPECT_EQ(h.List0(), expected) << "frame " << fn;
        ASSERT_EQ(h.End(P(fn)), 0);
        // Checked after each picture, so a buffer that outlives its reference shows up at the
        // frame that leaked it and not just at the end.
        EXPECT_EQ(h.Outstanding(), h.list->shortCount());
    }
    EXPECT_EQ(h.ShortFrameNums(), (V{5, 4, 3}));
    EXPECT_EQ(h.list->prevRefFrameNum(), 5);
    // A non-reference picture is neither listed nor kept.
    ASSERT_EQ(h.Decode(P(6, {}, false)), 0);
    EXPECT_EQ(h.ShortFrameNums(), (V{5, 4, 3}));
    EXPECT_EQ(h.Outstanding(), 3);
    // prevRefFrameNum stays at 5 although frame_num 6 was decoded: only reference pictures move
    // it, and gap detection starts from it.
    EXPECT_EQ(h.list->prevRefFrameNum(), 5);
}

TEST(DecReflist, OneReferenceFrameAlternatesTwoPictures) {
    ReflistHarness h(1, 16);
    ASSERT_EQ(h.Decode(Idr()), 0);
    // Kept only to compare addresses: the picture being decoded must not be the one it predicts
    // from.
    const rvcCYuvPicture* previous = h.list->shortAt(0);
    for (int32_t fn = 1; fn <= 4; ++fn) {
        ASSERT_EQ(h.Begin(P(fn)), 0);
        EXPECT_NE(h.current, previous);
        EXPECT_EQ(h.List0(), (V{fn - 1}));
        ASSERT_EQ(h.End(P(fn)), 0);
        EXPECT_EQ(h.ShortFrameNums(), (V{fn}));
        // One reference needs two pictures, the reference and the current one. The IDR picture
        // takes picture 0, frame 1 picture 1, frame 2 picture 0 again, hence fn % 2.
        EXPECT_EQ(h.list->shortAt(0), h.dpb.picture(fn % 2));
        previous = h.list->shortAt(0);
    }
    EXPECT_EQ(h.Outstanding(), 1);
}

TEST(DecReflist, FrameNumWrapGivesNegativePicNums) {
    // log2_max_frame_num 4: frame_num runs 13, 14, 15, 0, 1.
    ReflistHarness h(4, 16);
    ASSERT_EQ(h.Decode(Idr()), 0);
    for (int32_t fn = 1; fn <= 15; ++fn) ASSERT_EQ(h.Decode(P(fn)), 0);
    // An ordinary P picture whose frame_num wrapped to 0, not an IDR, so the earlier references
    // stay listed.
    ASSERT_EQ(h.Decode(P(0)), 0);
    ASSERT_EQ(h.Begin(P(1)), 0);
    // A frame_num above the current one lies before the wrap and has MaxFrameNum subtracted: with
    // current frame_num 1, 15 becomes 15 - 16 = -1, 14 becomes -2 and 13 becomes -3, while 0 stays
    // 0. Sorting by raw frame_num would put 15 first.
    EXPECT_EQ(h.List0(), (V{0, -1, -2, -3}));
    ASSERT_EQ(h.End(P(1)), 0);
    // ShortFrameNums reports the stored frame_num, not the PicNum, so 15 and 14 appear here
    // without the subtraction. Frame 13 slid out when frame 1 was marked.
    EXPECT_EQ(h.ShortFrameNums(), (V{1, 0, 15, 14}));
}

TEST(DecReflist, GapInfersOnlyAsManyFramesAsFit) {
    // PrevRefFrameNum 5, MaxFrameNum 16, max_num_ref_frames 4, frame_num 12:
    // frames 8 to 11 are inferred (6 and 7 skipped).
    struct Row {
        bool screenContent;
        V shortAfterBegin;
        V list0;
    };
    const Row rows[] = {
        {false, V{11, 10, 9, 8}, V{11, 10, 9, 8}},
        // The screen-content list drops nothing for a gap: with a full list
        // it infers no frame and keeps its references.
        {true, V{5, 4, 3, 2}, V{5, 4, 3, 2}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.screenContent ? "screen content" : "plain");
        ReflistHarness h(4, 16, row.screenContent, true);
        ASSERT_EQ(h.Decode(Idr()), 0);
        for (int32_t fn = 1; fn <= 5; ++fn) ASSERT_EQ(h.Decode(P(fn)), 0);
        // Inference happens in Begin, before frame 12 is marked, so the lists below contain the
        // inferred frames but not frame 12 itself.
        ASSERT_EQ(h.Begin(P(12)), 0);
        EXPECT_EQ(h.ShortFrameNums(), row.shortAfterBegin);
        EXPECT_EQ(h.List0(), row.list0);
        for (int32_t i = 0; i < h.list->shortCount(); ++i) {
            const rvcCYuvPicture* p = h.list->shortAt(i);
            // The threshold 8 separates the two origins: decoded references have frame_num 2 to 5
            // here, inferred ones 8 to 11. In the screen-content row only the decoded ones occur.
            EXPECT_EQ(p->markingState, p->frameNum >= 8 ? marking::gap_frame : marking::reference);
            // Inferred frames carry sample memory too, since a later macroblock may refer to them.
            EXPECT_NE(p->memory(), nullptr);
        }
        ASSERT_EQ(h.End(P(12)), 0);
        EXPECT_EQ(h.list->prevRefFrameNum(), 12);
        // Frame 12 joins a full list in both rows, so one older reference must have given its
        // buffer back.
        EXPECT_EQ(h.Outstanding(), 4);
    }
}

TEST(DecReflist, NumberingGivesEveryPictureTheNextId) {
    // Decoded and inferred pictures alike take the next id; list 0's first
    // entry names its picture.
    ReflistHarness h(4, 16, false, true);
    ASSERT_EQ(h.Decode(Idr()), 0);            // id 0
    ASSERT_EQ(h.Decode(P(1, {}, false)), 0);  // id 1, not kept
    // PrevRefFrameNum is still 0: frames 1 and 2 are inferred as ids 3 and 4.
    ASSERT_EQ(h.Begin(P(3)), 0);
    // The current picture takes its id before the gap is filled, so it gets 2 and the inferred
    // frames 1 and 2 get 3 and 4, although they precede it in frame_num order. Ids therefore do
    // not sort like frame_num.
    EXPECT_EQ(h.current->pictureId, 2);
    EXPECT_EQ(h.ShortFrameNums(), (V{2, 1, 0}));
    EXPECT_EQ(h.list->shortAt(0)->pictureId, 4);
    EXPECT_EQ(h.list->shortAt(1)->pictureId, 3);
    EXPECT_EQ(h.list->shortAt(2)->pictureId, 0);
    EXPECT_EQ(h.list->firstRefId(), 4);
    ASSERT_EQ(h.End(P(3)), 0);
    ASSERT_EQ(h.Begin(P(4)), 0);
    EXPECT_EQ(h.current->pictureId, 5);
    // Frame 3 now leads list 0 with the id 2 it received in Begin. The newest reference has a
    // lower id than the inferred frames behind it.
    EXPECT_EQ(h.list->firstRefId(), 2);
    rvcCYuvPicture* prev = nullptr;
    ASSERT_EQ(h.list->GetPrevRef(&prev), 0);
    EXPECT_EQ(prev->frameNum, 3);
}

TEST(DecReflist, GapWithPartialListSlidesItsOldestFrames) {
    ReflistHarness h(3, 16, false, true);
    ASSERT_EQ(h.Decode(Idr()), 0);
    ASSERT_EQ(h.Decode(P(1)), 0);
    // 2 and 3 missing: inferred, 0 slides out.
    ASSERT_EQ(h.Begin(P(4)), 0);
    // Frames 1 and 0 plus the inferred 2 and 3 make four, one more than the limit of 3, so frame 0
    // goes.
    EXPECT_EQ(h.ShortFrameNums(), (V{3, 2, 1}));
    ASSERT_EQ(h.End(P(4)), 0);
    EXPECT_EQ(h.ShortFrameNums(), (V{4, 3, 2}));
    // The gap wraps: from 4 to 1 misses 5 … 15 and 0; only the last 3 fit.
    ASSERT_EQ(h.Begin(P(1)), 0);
    EXPECT_EQ(h.ShortFrameNums(), (V{0, 15, 14}));
    // For current frame_num 1, the inferred frames 15 and 14 count as -1 and -2; inferred frames
    // are numbered by the same wrap rule as decoded ones.
    EXPECT_EQ(h.List0(), (V{0, -1, -2}));
    ASSERT_EQ(h.End(P(1)), 0);
    EXPECT_EQ(h.Outstanding(), 3);
}

TEST(DecReflist, IdrWithLongTermReference) {
    ReflistHarness h(3, 16);
    ASSERT_EQ(h.Decode(Idr()), 0);
    ASSERT_EQ(h.Decode(P(1)), 0);
    ASSERT_EQ(h.Decode(Idr(1)), 0);
    EXPECT_EQ(h.list->shortCount(), 0);
    EXPECT_EQ(h.LongIndices(), (V{0}));
    // Index 0 is the highest allowed after a long-term IDR, so later pictures cannot use index 1
    // until operation 4 raises the limit.
    EXPECT_EQ(h.list->maxLongTermFrameIdx(), 0);
    EXPECT_EQ(h.list->longAt(0)->longTerm, 1);
    EXPECT_EQ(h.Outstanding(), 1);
    ASSERT_EQ(h.Decode(P(1)), 0);
    ASSERT_EQ(h.Begin(P(2)), 0);
    // 100 is how List0 shows long-term index 0, which keeps it apart from PicNums. Short-term
    // references come first in the initial list, long-term ones after them.
    EXPECT_EQ(h.List0(), (V{1, 100}));
    ASSERT_EQ(h.End(P(2)), 0);
    // A plain IDR drops the long-term picture and the index limit.
    ASSERT_EQ(h.Decode(Idr()), 0);
    EXPECT_EQ(h.list->longCount(), 0);
    // -1 means that no long-term index is allowed, which differs from 0, where index 0 is still
    // usable.
    EXPECT_EQ(h.list->maxLongTermFrameIdx(), -1);
    EXPECT_EQ(h.Outstanding(), 1);
}

// One row per operation script on the references 0 … 3 (max_num_ref_frames 4,
// MaxFrameNum 16) decoded after an IDR, the script on frame_num 4.
struct MmcoRow {
    const char* name;
    // Each operation is five numbers: the operation, difference_of_pic_nums_minus1, a field left 0
    // in these tests, the long-term index, and the highest index plus 1 for operation 4.
    rvcDecRefPicMarking marking;
    uint32_t lowHalf;  // 0 for success
    // This and longAfter are compared only when lowHalf is 0; refused rows leave them empty, which
    // says nothing about the lists after a refusal.
    V shortAfter;
    V longAfter;
};

TEST(DecReflist, MemoryManagementOperations) {
    // The picture named by operations 1 and 3 is CurrPicNum - (difference + 1), with CurrPicNum 4
    // here: difference 1 names PicNum 2, difference 2 names PicNum 1, and differences 9 and 7 give
    // -6 and -4, which no reference has. Operation 1 accepts such a miss, operation 3 refuses it.
    // After operation 5 the current picture itself is stored with frame_num 0, hence {0}.
    const MmcoRow rows[] = {
        {"1 drops PicNum 2", Mmco({{1, 1, 0, 0, 0}}), 0, V{4, 3, 1, 0}, V{}},
        // Nothing dropped: the full list lets its oldest picture go.
        {"1 with no such picture", Mmco({{1, 9, 0, 0, 0}}), 0, V{4, 3, 2, 1}, V{}},
        {"4 then 3 makes PicNum 1 long-term", Mmco({{4, 0, 0, 0, 2}, {3, 2, 0, 1, 0}}), 0, V{4, 3, 2}, V{1}},
        {"4 then 6 makes the current picture long-term",
         Mmco({{4, 0, 0, 0, 1}, {6, 0, 0, 0, 0}}), 0, V{3, 2, 1}, V{0}},
        {"6 without long-term indices", Mmco({{6, 0, 0, 0, 0}}), deckind::mmco_bad_long_term_idx, V{}, V{}},
        {"3 without long-term indices", Mmco({{3, 0, 0, 0, 0}}), deckind::mmco_bad_long_term_idx, V{}, V{}},
        {"3 above the index limit", Mmco({{4, 0, 0, 0, 1}, {3, 0, 0, 1, 0}}), deckind::mmco_bad_long_term_idx, V{},
         V{}},
        {"3 towards a missing picture", Mmco({{4, 0, 0, 0, 1}, {3, 7, 0, 0, 0}}), deckind::mmco_no_short_term, V{},
         V{}},
        {"4 with a limit beyond MaxFrameNum", Mmco({{4, 0, 0, 0, 17}}), deckind::mmco_contradicts_current, V{}, V{}},
        {"5 forgets everything", Mmco({{5, 0, 0, 0, 0}}), 0, V{0}, V{}},
        {"2 on the current picture made long-term by 6",
         Mmco({{4, 0, 0, 0, 1}, {6, 0, 0, 0, 0}, {2, 0, 0, 0, 0}}), deckind::mmco_contradicts_current, V{}, V{}},
        {"4 below the current picture's index", Mmco({{4, 0, 0, 0, 2}, {6, 0, 0, 1, 0}, {4, 0, 0, 0, 1}}),
         deckind::mmco_contradicts_current, V{}, V{}},
        {"3 onto the current picture's index", Mmco({{4, 0, 0, 0, 2}, {6, 0, 0, 1, 0}, {3, 0, 0, 1, 0}}),
         deckind::mmco_contradicts_current, V{}, V{}},
    };
    for (const MmcoRow& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets its own harness, because the operations change the lists and the index
        // limit, which would otherwise carry over into the next row.
        ReflistHarness h(4, 16);
        ASSERT_EQ(h.Decode(Idr()), 0);
        for (int32_t fn = 1; fn <= 3; ++fn) ASSERT_EQ(h.Decode(P(fn)), 0);
        const ns_util::rvcResult r = h.Decode(P(4, row.marking));
        EXPECT_EQ(rvcLowHalf(r), row.lowHalf);
        if (row.lowHalf != 0) {
            // A refused marking leaves the current picture taken; releasing it must still succeed
            // after a script that stopped halfway, even one where operation 6 had already made it
            // long-term.
            ASSERT_EQ(h.list->ReleaseCurrent(), 0);
            continue;
        }
        EXPECT_EQ(h.ShortFrameNums(), row.shortAfter);
        EXPECT_EQ(h.LongIndices(), row.longAfter);
        // Short-term and long-term references share one pool of buffers, so their sum must match
        // what is still held; a picture moved between the lists must be counted once.
        EXPECT_EQ(h.Outstanding(), h.list->shortCount() + h.list->longCount());
    }
}

TEST(DecReflist, Mmco3FindsNegativePicNum) {
    // CurrPicNum 3, difference_of_pic_nums_minus1 4: PicNum -2, the picture
    // with frame_num 14 before the wrap. The marking picture is an I picture,
    // so no list was built for it: the PicNums come from the marking itself.
    ReflistHarness h(5, 16);
    ASSERT_EQ(h.Decode(Idr()), 0);
    for (int32_t fn = 1; fn <= 15; ++fn) ASSERT_EQ(h.Decode(P(fn)), 0);
    for (int32_t fn = 0; fn <= 2; ++fn) ASSERT_EQ(h.Decode(P(fn)), 0);
    EXPECT_EQ(h.ShortFrameNums(), (V{2, 1, 0, 15, 14}));
    PictureSpec three = P(3, Mmco({{4, 0, 0, 0, 1}, {3, 4, 0, 0, 0}}));
    three.pSlice = false;
    ASSERT_EQ(h.Decode(three), 0);
    EXPECT_EQ(h.LongIndices(), (V{0}));
    EXPECT_EQ(h.list->longAt(0)->frameNum, 14);
    EXPECT_EQ(h.list->longAt(0)->longTerm, 1);
    // Frame 14 left by becoming long-term, but it still counts towards the limit of 5. Adding
    // frame 3 therefore also pushes out frame 15, the oldest short-term picture left.
    EXPECT_EQ(h.ShortFrameNums(), (V{3, 2, 1, 0}));
    ASSERT_EQ(h.Begin(P(4)), 0);
    EXPECT_EQ(h.List0(), (V{3, 2, 1, 0, 100}));
}

TEST(DecReflist, Mmco6Overflow) {
    // Four short-term references, max 4: operation 6 makes a fifth; the plain
    // list drops the oldest short-term picture while the NAL check mode is 1
    // and refuses with 0xFB01 otherwise.
    for (uint32_t mode : {1u, 0u}) {
        SCOPED_TRACE(mode);
        ReflistHarness h(4, 16);
        ASSERT_EQ(h.Decode(Idr()), 0);
        // Operation 4 on frame 1 allows indices 0 and 1. The limit outlasts the plain pictures
        // that follow, so operation 6 on frame 5 may use index 1.
        ASSERT_EQ(h.Decode(P(1, Mmco({{4, 0, 0, 0, 2}}))), 0);
        for (int32_t fn = 2; fn <= 3; ++fn) ASSERT_EQ(h.Decode(P(fn)), 0);
        ASSERT_EQ(h.Decode(P(4)), 0);
        EXPECT_EQ(h.ShortFrameNums(), (V{4, 3, 2, 1}));
        // Set just before the overflowing picture, so the setup runs alike in both modes and only
        // the last marking can differ.
        ASSERT_EQ(h.list->SetNalCheckMode(mode), 0);
        const ns_util::rvcResult r = h.Decode(P(5, Mmco({{6, 0, 0, 1, 0}})));
        if (mode == 1) {
            ASSERT_EQ(r, 0);
            // Frame 1 makes room for the current picture, which went to the long-term list and so
            // does not appear here.
            EXPECT_EQ(h.ShortFrameNums(), (V{4, 3, 2}));
            EXPECT_EQ(h.LongIndices(), (V{1}));
            EXPECT_EQ(h.Outstanding(), 4);
        } else {
            EXPECT_EQ(rvcLowHalf(r), deckind::marking_not_allowed);
        }
    }
}

TEST(DecReflist, ScreenContentEvictionAndLog) {
    // Short-term references of layers 0 1 0 1 (frame_num 1 … 4), max 4.
    struct Row {
        const char* name;
        uint8_t currentLayer;
        rvcDecRefPicMarking marking;
        V shortAfter;
        V longAfter;
        std::vector<rvcMarkingOperation> log;
    };
    // An eviction is logged as an operation 1 that would have the same effect. With CurrPicNum 5,
    // evicting frame 2 gives difference 5 - 2 - 1 = 2, and evicting frame 1 gives 3. In the first
    // two rows difference 9 names PicNum -5, which drops nothing, so the list is still full and
    // must evict. Layer 3 has no references, and layers 0 and 1 tie at two each, so layer 1 loses
    // its oldest, frame 2. In the last row difference 0 drops frame 4, which leaves room.
    const Row rows[] = {
        {"layer 1 evicts the oldest layer-1 picture (frame 2)", 1, Mmco({{1, 9, 0, 0, 0}}), V{5, 4, 3, 1}, V{},
         {{1, 9, 0, 0, 0}, {1, 2, 0, 0, 0}}},
        {"layer 3 evicts by the most common layer, the higher on a tie", 3, Mmco({{1, 9, 0, 0, 0}}),
         V{5, 4, 3, 1}, V{}, {{1, 9, 0, 0, 0}, {1, 2, 0, 0, 0}}},
        {"operation 6 overfilling the list logs the eviction after it", 0,
         Mmco({{4, 0, 0, 0, 1}, {6, 0, 0, 0, 0}}), V{4, 3, 2}, V{0},
         {{4, 0, 0, 0, 1}, {6, 0, 0, 0, 0}, {1, 3, 0, 0, 0}}},
        {"a dropped picture makes room: no eviction", 0, Mmco({{1, 0, 0, 0, 0}}), V{5, 3, 2, 1}, V{},
         {{1, 0, 0, 0, 0}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ReflistHarness h(4, 16, true);
        ASSERT_EQ(h.Decode(Idr()), 0);
        // The IDR picture (layer 0) slides out as the list fills.
        for (int32_t fn = 1; fn <= 4; ++fn) {
            PictureSpec s = P(fn);
            // Frames 1 and 3 get layer 0, frames 2 and 4 layer 1, so the oldest picture of layer 1
            // is not the oldest overall and the two eviction rules can be told apart.
            s.layer = static_cast<uint8_t>((fn + 1) % 2);
            ASSERT_EQ(h.Decode(s), 0);
        }
        EXPECT_EQ(h.ShortFrameNums(), (V{4, 3, 2, 1}));
        PictureSpec s = P(5, row.marking);
        s.layer = row.currentLayer;
        ASSERT_EQ(h.Decode(s), 0);
        EXPECT_EQ(h.ShortFrameNums(), row.shortAfter);
        EXPECT_EQ(h.LongIndices(), row.longAfter);
        const rvcMarkingLog* log = h.list->GetMarking();
        ASSERT_NE(log, nullptr);
        EXPECT_EQ(log->adaptive_ref_pic_marking_mode_flag, 1);
        for (size_t i = 0; i < row.log.size(); ++i) EXPECT_EQ(log->operations[i], row.log[i]) << "entry " << i;
        // Operation 0 ends the log. Checking it right after the expected entries catches a surplus
        // eviction that the loop above would miss.
        EXPECT_EQ(log->operations[row.log.size()].memory_management_control_operation, 0);
        EXPECT_EQ(h.Outstanding(), h.list->shortCount() + h.list->longCount());
    }
}

TEST(DecReflist, ScreenContentPrefersInferredFrames) {
    ReflistHarness h(3, 16, true, true);
    ASSERT_EQ(h.Decode(Idr()), 0);
    // 1 missing: inferred (room for it), then 2 decoded.
    ASSERT_EQ(h.Decode(P(2)), 0);
    EXPECT_EQ(h.ShortFrameNums(), (V{2, 1, 0}));
    ASSERT_EQ(h.Decode(P(3, Mmco({{1, 9, 0, 0, 0}}))), 0);
    // Frame 0 is older, yet the inferred frame 1 is evicted, because a decoded picture is worth
    // more as a reference than an inferred one.
    EXPECT_EQ(h.ShortFrameNums(), (V{3, 2, 0}));
    const rvcMarkingLog* log = h.list->GetMarking();
    // Entry 0 is the stream's own operation, which named PicNum 3 - 10 = -7 and dropped nothing.
    // Entry 1 is the eviction of frame 1: 3 - 1 - 1 = 1.
    EXPECT_EQ(log->operations[1], (rvcMarkingOperation{1, 1, 0, 0, 0}));
}

TEST(DecReflist, ScreenContentSideRecords) {
    ReflistHarness h(2, 16, true);
    // The cast holds only because the harness was built with screen content on; the plain list is
    // another type.
    auto* sc = static_cast<rvcCScDecReflist*>(h.list.get());
    // Two references and the current picture make three pictures, each with its own side record.
    for (int32_t i = 0; i < 3; ++i) {
        ASSERT_NE(sc->sideAt(i), nullptr);
        EXPECT_EQ(h.dpb.picture(i)->side, sc->sideAt(i));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(sc->sideAt(i)) % 32, 0u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(sc->sideAt(i)->mbMap) % 32, 0u);
        for (int32_t k = 0; k < 4; ++k) EXPECT_EQ(sc->sideAt(i)->mbMap[k], 0u);
    }
    h.list->Uninit();
    // The pictures belong to the DPB and outlive the list's Uninit, so their side pointers must be
    // cleared or they would point at freed records.
    EXPECT_EQ(h.dpb.picture(0)->side, nullptr);
    EXPECT_EQ(sc->sideAt(0), nullptr);
    // The plain list keeps no log.
    ReflistHarness plain(2, 16);
    EXPECT_EQ(plain.list->GetMarking(), nullptr);
    EXPECT_EQ(plain.dpb.picture(0)->side, nullptr);
}

TEST(DecReflist, Modification) {
    // References 4 3 2 1 (long-term 0 made from frame 1) before frame 5.
    struct Row {
        const char* name;
        std::vector<rvcListModification> ops;
        uint32_t lowHalf;
        V list0;
    };
    // The prediction starts at CurrPicNum 5, and idc 0 subtracts the difference plus 1: difference
    // 2 gives PicNum 2, which moves to the front while the others keep their order. In the third
    // row the long-term step leaves the prediction at 5, so difference 1 then gives 3. Difference
    // 5 gives -1, which wraps to 15, and no reference has that number.
    const Row rows[] = {
        {"idc 0, diff 0: PicNum 4 first (already there)", {{0, 0, 0}}, 0, V{4, 3, 2, 100}},
        {"idc 0, diff 2: PicNum 2 first", {{0, 2, 0}}, 0, V{2, 4, 3, 100}},
        {"idc 2: long-term 0 first, then idc 1 back up to 3", {{2, 0, 0}, {0, 1, 0}}, 0, V{100, 3, 4, 2}},
        {"idc 0 past zero wraps to a missing picture", {{0, 5, 0}}, deckind::reference_missing, V{}},
        {"idc 2 towards a missing long-term picture", {{2, 0, 3}}, deckind::reference_missing, V{}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ReflistHarness h(4, 16);
        ASSERT_EQ(h.Decode(Idr()), 0);
        ASSERT_EQ(h.Decode(P(1)), 0);
        // For frame 2, difference 0 names PicNum 1, which becomes long-term index 0. Operation 4
        // must come first, since no index is allowed before it.
        ASSERT_EQ(h.Decode(P(2, Mmco({{4, 0, 0, 0, 1}, {3, 0, 0, 0, 0}}))), 0);
        for (int32_t fn = 3; fn <= 4; ++fn) ASSERT_EQ(h.Decode(P(fn)), 0);
        ASSERT_EQ(h.Begin(P(5)), 0);
        EXPECT_EQ(h.List0(), (V{4, 3, 2, 100}));
        rvcRefListModification m;
        m.flag = 1;
        size_t i = 0;
        for (; i < row.ops.size(); ++i) m.operations[i] = row.ops[i];
        // idc 3 ends the operations. It is not counted by modificationCount, which is compared
        // with the row's own number of operations below.
        m.operations[i].modification_of_pic_nums_idc = 3;
        h.list->SetModification(m);
        // Begin has already built the initial list; the modification reorders that list, so it
        // must be set and applied after Begin.
        const ns_util::rvcResult r = h.list->ModifyRefList();
        EXPECT_EQ(rvcLowHalf(r), row.lowHalf);
        if (row.lowHalf == 0) {
            EXPECT_EQ(h.List0(), row.list0);
            EXPECT_EQ(h.list->modificationCount(), static_cast<int32_t>(row.ops.size()));
            // The id of the first entry must follow the reordering, or it would still name the
            // picture that led the initial list.
            EXPECT_EQ(h.list->firstRefId(), h.list->list0At(0)->pictureId);
        }
        ASSERT_EQ(h.list->ReleaseCurrent(), 0);
    }
}

TEST(DecReflist, ReleaseCurrent) {
    ReflistHarness h(3, 16);
    ASSERT_EQ(h.Decode(Idr()), 0);
    ASSERT_EQ(h.Decode(P(1)), 0);
    // Abandoned before marking: the same picture is current again, unmarked.
    ASSERT_EQ(h.Begin(P(2)), 0);
    rvcCYuvPicture* abandoned = h.current;
    // The core gives back the reference it took for its caller.
    h.allocator.Release(h.current->memory(), 0);
    ASSERT_EQ(h.list->ReleaseCurrent(), 0);
    EXPECT_EQ(h.list->current(), abandoned);
    EXPECT_EQ(abandoned->markingState, marking::unused);
    EXPECT_EQ(h.list->shortCount(), 2);
    // Abandoned after it was marked short-term: shortCount one lower than
    // after the marking.
    ASSERT_EQ(h.Begin(P(2)), 0);
    h.allocator.Release(h.current->memory(), 0);
    ASSERT_EQ(h.list->MarkAfterDecode(rvcDecRefPicMarking{}, 1), 0);
    EXPECT_EQ(h.list->shortCount(), 3);
    // The picture already sits in the short-term list here, so releasing it must also take it out
    // of there; otherwise it would be both a reference and the next decoding target.
    ASSERT_EQ(h.list->ReleaseCurrent(), 0);
    EXPECT_EQ(h.list->shortCount(), 2);
    EXPECT_EQ(h.ShortFrameNums(), (V{1, 0}));
    EXPECT_EQ(h.list->current()->markingState, marking::unused);
    EXPECT_EQ(h.Outstanding(), 2);
    // Frame 2 decodes normally after being abandoned twice, which shows that neither attempt left
    // a reference or a taken picture behind.
    ASSERT_EQ(h.Decode(P(2)), 0);
    EXPECT_EQ(h.ShortFrameNums(), (V{2, 1, 0}));
}

TEST(DecReflist, RefusesUntilInitialised) {
    CountingPool pool;
    ns_util::rvcCAllocator allocator(&pool);
    rvcCDpbMgr dpb(&allocator);
    rvcCDecReflist list(1, &dpb);
    rvcCYuvPicture* p = nullptr;
    EXPECT_EQ(rvcLowHalf(list.TakeCurrentPicture(&p)), deckind::not_initialised);
    EXPECT_EQ(rvcLowHalf(list.ReleaseCurrent()), deckind::not_initialised);
    EXPECT_EQ(rvcLowHalf(list.InitRefList()), deckind::not_initialised);
    EXPECT_EQ(rvcLowHalf(list.MarkAfterDecode(rvcDecRefPicMarking{}, 1)), deckind::not_initialised);
    EXPECT_EQ(rvcLowHalf(list.GetPrevRef(&p)), deckind::not_initialised);
    EXPECT_EQ(rvcLowHalf(list.SetNalCheckMode(1)), deckind::not_initialised);
    // No DPB pictures yet, then more references than the DPB can hold.
    EXPECT_EQ(rvcLowHalf(list.Init(2)), deckind::missing_object);
    const rvcCropRect crop{0, 0, 16, 16};
    ASSERT_EQ(dpb.Create({16, 16}, &crop, 3), 0);
    // Three references need a fourth picture to decode into, but the DPB was created with three.
    // Init(2) fits exactly, and the two failed attempts do not prevent it.
    EXPECT_EQ(rvcLowHalf(list.Init(3)), deckind::limit_exceeded);
    ASSERT_EQ(list.Init(2), 0);
    // The current picture is taken once.
    ASSERT_EQ(list.TakeCurrentPicture(&p), 0);
    EXPECT_EQ(rvcLowHalf(list.TakeCurrentPicture(&p)), deckind::limit_exceeded);
}

}  // namespace
}  // namespace ns_avc::test
