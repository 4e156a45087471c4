// The list-editing operations and marking primitives of the picture-list
// operator, on pictures of a small DPB.
#include "codec/avc/decoder/decoder_result.h"
#include "codec/avc/decoder/piclist_operator.h"

#include <gtest/gtest.h>

#include <string>

namespace ns_avc {
namespace {

class Operator : public rvcCPiclistoperator {
public:
    explicit Operator(rvcCDpbMgr* dpb) : rvcCPiclistoperator(dpb) {}
    void SetMaxFrameNum(int32_t v) { maxFrameNum_ = v; }
};

class PiclistOperatorTest : public testing::Test {
protected:
    void SetUp() override {
        allocator.SetMaxBuffers(16);
        allocator.SetBatch(5);
        const rvcCropRect crop{0, 0, 16, 16};
        ASSERT_EQ(dpb.Create({16, 16}, &crop, 5), 0);
        for (int32_t i = 0; i < 5; ++i) pics[i] = dpb.picture(i);
        op.SetLimits(4, 5);
    }
    // The list as letters, A for DPB picture 0 ('.' for an empty entry).
    std::string Letters(rvcPicList list, int32_t n) const {
        std::string s;
        for (int32_t i = 0; i < n; ++i) {
            char c = list[i] ? '?' : '.';
            for (int32_t k = 0; k < 5; ++k)
                if (list[i] == pics[k]) c = static_cast<char>('A' + k);
            s += c;
        }
        return s;
    }
    void Fill(rvcPicList list) {
        for (int32_t i = 0; i < 5; ++i) list[i] = pics[i];
    }

    ns_util::rvcCAllocator allocator;
    rvcCDpbMgr dpb{&allocator};
    Operator op{&dpb};
    rvcCYuvPicture* pics[5] = {};
};

TEST_F(PiclistOperatorTest, ListEditing) {
    struct Row {
        const char* name;
        void (*edit)(Operator&, rvcPicList, rvcCYuvPicture**);
        const char* expected;
    };
    const Row rows[] = {
        {"move 3 to 0", [](Operator& o, rvcPicList l, rvcCYuvPicture**) { o.Move(l, 3, 0); }, "DABCE"},
        {"move 0 to 3", [](Operator& o, rvcPicList l, rvcCYuvPicture**) { o.Move(l, 0, 3); }, "BCDAE"},
        {"move in place", [](Operator& o, rvcPicList l, rvcCYuvPicture**) { o.Move(l, 2, 2); }, "ABCDE"},
        {"remove 1 of 5", [](Operator& o, rvcPicList l, rvcCYuvPicture**) { o.Remove(l, 5, 1); }, "ACDE."},
        {"remove 0 of 3", [](Operator& o, rvcPicList l, rvcCYuvPicture**) { o.Remove(l, 3, 0); }, "BC.DE"},
        {"swap 1 4", [](Operator& o, rvcPicList l, rvcCYuvPicture**) { o.Swap(l, 1, 4); }, "AECDB"},
        {"insert E at 1, end 4",
         [](Operator& o, rvcPicList l, rvcCYuvPicture** p) { o.Insert(l, p[4], 4, 1); }, "AEBCD"},
        {"insert C where it sits",
         [](Operator& o, rvcPicList l, rvcCYuvPicture** p) { o.Insert(l, p[2], 4, 2); }, "ABCDE"},
    };
    for (const Row& r : rows) {
        rvcCYuvPicture* list[5];
        Fill(list);
        r.edit(op, list, pics);
        EXPECT_EQ(Letters(list, 5), r.expected) << r.name;
    }
}

TEST_F(PiclistOperatorTest, UnmarkClearsEveryMarkingFieldAndReturnsMemory) {
    rvcCYuvPicture* p = pics[0];
    ASSERT_EQ(rvcCPiclistoperator::rvc_acquire_current_picture(&dpb, p), 0);
    EXPECT_EQ(p->markingState, marking::current);
    ASSERT_NE(p->memory(), nullptr);
    p->pictureId = 9;
    p->spatialLayer = 1;
    p->layerValue = 2;
    p->pictureKind = pickind::idr;
    p->spsId = 3;
    p->frameNum = p->picNum = 5;
    p->longTermFrameIdx = p->longTermPicNum = 1;
    p->longTerm = 1;
    ASSERT_EQ(rvcCPiclistoperator::rvc_unmark_reference_picture(p), 0);
    EXPECT_EQ(p->pictureId, 0);
    EXPECT_EQ(p->spatialLayer, 0);
    EXPECT_EQ(p->layerValue, 0xFF);
    EXPECT_EQ(p->pictureKind, 0);
    EXPECT_EQ(p->markingState, 0u);
    EXPECT_EQ(p->spsId, 0u);
    EXPECT_EQ(p->frameNum, 0);
    EXPECT_EQ(p->picNum, 0);
    EXPECT_EQ(p->longTermFrameIdx, 0);
    EXPECT_EQ(p->longTermPicNum, 0);
    EXPECT_EQ(p->longTerm, 0);
    EXPECT_EQ(p->memory(), nullptr);
    EXPECT_EQ(p->plane_y(), nullptr);
}

TEST_F(PiclistOperatorTest, MarkShortTermKeepsCountWhenFull) {
    // listLimit 2, one long-term and one short-term picture: the new picture
    // goes to the front and the former short-term one waits at position 1.
    op.SetLimits(2, 5);
    rvcCYuvPicture* shortArray[5];
    Fill(shortArray);
    int32_t shortCount = 1;
    op.MarkShortTerm(shortArray, &shortCount, 1, 1);
    EXPECT_EQ(shortCount, 1);
    EXPECT_EQ(Letters(shortArray, 5), "BACDE");
    EXPECT_EQ(pics[1]->markingState, marking::reference);
    // With room the count grows.
    op.SetLimits(4, 5);
    op.MarkGapFrame(shortArray, &shortCount, 2, 1);
    EXPECT_EQ(shortCount, 2);
    EXPECT_EQ(Letters(shortArray, 5), "CBADE");
    EXPECT_EQ(pics[2]->markingState, marking::gap_frame);
}

TEST_F(PiclistOperatorTest, UnmarkShortTermByPicNum) {
    rvcCYuvPicture* shortArray[5];
    Fill(shortArray);
    for (int32_t i = 0; i < 3; ++i) {
        rvcCPiclistoperator::SetReference(pics[i]);
        pics[i]->picNum = 10 - i;
    }
    int32_t shortCount = 3;
    // No picture with that PicNum: nothing changes.
    ASSERT_EQ(op.UnmarkShortTermPic(shortArray, &shortCount, 4, 0), 0);
    EXPECT_EQ(shortCount, 3);
    EXPECT_EQ(Letters(shortArray, 5), "ABCDE");
    // PicNum 9 (B) leaves for the end of the free part (5 - longCount 1 - 1).
    ASSERT_EQ(op.UnmarkShortTermPic(shortArray, &shortCount, 9, 1), 0);
    EXPECT_EQ(shortCount, 2);
    EXPECT_EQ(Letters(shortArray, 5), "ACDBE");
    EXPECT_EQ(pics[1]->markingState, marking::unused);
}

TEST_F(PiclistOperatorTest, AssignLongTermIndexHeldByAnother) {
    // Short A B C (C current at 2 is not counted), long D with index 1;
    // the short array has room for 5 - 1 pictures.
    rvcCYuvPicture* shortArray[5] = {pics[0], pics[1], pics[2], pics[4], nullptr};
    rvcCYuvPicture* longArray[5] = {pics[3], nullptr, nullptr, nullptr, nullptr};
    int32_t shortCount = 2, longCount = 1;
    for (auto* p : {pics[0], pics[1]}) rvcCPiclistoperator::SetReference(p);
    rvcCPiclistoperator::SetLongTerm(pics[3], 1, 1);
    pics[3]->longTerm = 1;

    // A new index: B joins the long-term array in order, leaves the short one.
    pics[1]->longTerm = 1;
    ASSERT_EQ(op.rvc_assign_long_term_frame_idx(longArray, &longCount, 0, shortArray, &shortCount, 1), 0);
    EXPECT_EQ(longCount, 2);
    EXPECT_EQ(shortCount, 1);
    EXPECT_EQ(Letters(longArray, 5), "BD...");
    EXPECT_EQ(Letters(shortArray, 5), "ACE..");

    // Index 1 again (held by D): A takes D's place, D is unmarked and put into
    // the short array's free part; longCount stays.
    pics[0]->longTerm = 1;
    ASSERT_EQ(op.rvc_assign_long_term_frame_idx(longArray, &longCount, 1, shortArray, &shortCount, 0), 0);
    EXPECT_EQ(longCount, 2);
    EXPECT_EQ(shortCount, 0);
    EXPECT_EQ(Letters(longArray, 5), "BA...");
    EXPECT_EQ(Letters(shortArray, 5), "CED..");
    EXPECT_EQ(pics[3]->markingState, marking::unused);
    EXPECT_EQ(pics[0]->longTermFrameIdx, 1);
    EXPECT_EQ(pics[0]->markingState, marking::reference);
}

TEST_F(PiclistOperatorTest, PicNumsWrapBelowZero) {
    op.SetMaxFrameNum(16);
    rvcCYuvPicture* list[5];
    Fill(list);
    const int32_t frameNums[] = {2, 1, 0, 15, 14};
    for (int32_t i = 0; i < 5; ++i) list[i]->frameNum = frameNums[i];
    rvcCYuvPicture* out[5] = {};
    int32_t n = 0;
    op.ComputePicNums(3, list, 5, out, &n);
    EXPECT_EQ(n, 5);
    const int32_t expected[] = {2, 1, 0, -1, -2};
    for (int32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(out[i], list[i]);
        EXPECT_EQ(list[i]->picNum, expected[i]);
    }
    list[0]->longTermFrameIdx = 3;
    op.CopyLongTermPicNums(list, 1, out, &n);
    EXPECT_EQ(list[0]->longTermPicNum, 3);
}

TEST_F(PiclistOperatorTest, UnmarkAllButCurrent) {
    rvcCYuvPicture* shortArray[5];
    Fill(shortArray);
    rvcCYuvPicture* longArray[5] = {pics[0], pics[1], nullptr, nullptr, nullptr};
    for (auto* p : pics) ASSERT_EQ(rvcCPiclistoperator::rvc_acquire_current_picture(&dpb, p), 0);
    int32_t shortCount = 3, longCount = 2;
    ASSERT_EQ(op.UnmarkAllButCurrent(shortArray, &shortCount, longArray, &longCount, pics[3], 0), 0);
    EXPECT_EQ(Letters(shortArray, 5), "DBCAE");
    EXPECT_EQ(shortCount, 0);
    EXPECT_EQ(longCount, 0);
    EXPECT_EQ(Letters(longArray, 5), ".....");
    EXPECT_EQ(pics[3]->markingState, marking::current);
    EXPECT_NE(pics[3]->memory(), nullptr);
    for (int32_t i : {0, 1, 2, 4}) {
        EXPECT_EQ(pics[i]->markingState, marking::unused);
        EXPECT_EQ(pics[i]->memory(), nullptr);
    }
}

}  // namespace
}  // namespace ns_avc
