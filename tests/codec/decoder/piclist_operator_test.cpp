// The list-editing operations and marking primitives of the picture-list
// operator, on pictures of a small DPB.
#include "codec/avc/decoder/decoder_result.h"
#include "codec/avc/decoder/piclist_operator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
        {"insert E at 1, end 4", [](Operator& o, rvcPicList l, rvcCYuvPicture** p) { o.Insert(l, p[4], 4, 1); },
         "AEBCD"},
        {"insert C where it sits", [](Operator& o, rvcPicList l, rvcCYuvPicture** p) { o.Insert(l, p[2], 4, 2); },
         "ABCDE"},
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

TEST_F(PiclistOperatorTest, UnmarkLongTermByNumberAndAboveAnIndex) {
    // Long-term B (index 0), C (1), D (3); short-term A and E fill the
    // 5 - 3 places the short array has beside them.
    rvcCYuvPicture* longArray[5] = {pics[1], pics[2], pics[3], nullptr, nullptr};
    rvcCYuvPicture* shortArray[5] = {pics[0], pics[4], nullptr, nullptr, nullptr};
    const int32_t idx[] = {0, 1, 3};
    for (int32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(rvcCPiclistoperator::rvc_acquire_current_picture(&dpb, longArray[i]), 0);
        rvcCPiclistoperator::SetLongTerm(longArray[i], idx[i], idx[i]);
        longArray[i]->longTerm = 1;
    }
    int32_t longCount = 3;

    // No long-term picture with that number: nothing changes.
    ASSERT_EQ(op.UnmarkLongTermPic(longArray, &longCount, 2, shortArray), 0);
    EXPECT_EQ(longCount, 3);
    EXPECT_EQ(Letters(longArray, 5), "BCD..");

    // LongTermPicNum 1 (C): unmarked, memory back, appended to the short
    // array's free part at 5 - 3, gone from the long-term array.
    ASSERT_EQ(op.UnmarkLongTermPic(longArray, &longCount, 1, shortArray), 0);
    EXPECT_EQ(longCount, 2);
    EXPECT_EQ(Letters(longArray, 5), "BD...");
    EXPECT_EQ(Letters(shortArray, 5), "AEC..");
    EXPECT_EQ(pics[2]->markingState, marking::unused);
    EXPECT_EQ(pics[2]->longTerm, 0);
    EXPECT_EQ(pics[2]->memory(), nullptr);

    // Indices above 0 go (D, index 3); B (index 0) stays.
    ASSERT_EQ(op.UnmarkLongTermAbove(longArray, &longCount, 0, shortArray), 0);
    EXPECT_EQ(longCount, 1);
    EXPECT_EQ(Letters(longArray, 5), "B....");
    EXPECT_EQ(Letters(shortArray, 5), "AECD.");
    EXPECT_EQ(pics[3]->markingState, marking::unused);
    EXPECT_NE(pics[1]->memory(), nullptr);

    // No index allowed (max_long_term_frame_idx_plus1 0): every one goes.
    ASSERT_EQ(op.UnmarkLongTermAbove(longArray, &longCount, -1, shortArray), 0);
    EXPECT_EQ(longCount, 0);
    EXPECT_EQ(Letters(longArray, 5), ".....");
    EXPECT_EQ(Letters(shortArray, 5), "AECDB");
    EXPECT_EQ(pics[1]->markingState, marking::unused);
    EXPECT_EQ(pics[1]->memory(), nullptr);
}

TEST_F(PiclistOperatorTest, MarkHeldSwapsIntoPlace) {
    rvcCYuvPicture* list[5];
    Fill(list);
    rvcCPiclistoperator::SetLongTerm(pics[3], 2, 2);
    int32_t position = 0;
    op.MarkHeld(list, &position, 3);
    EXPECT_EQ(Letters(list, 5), "DBCAE");
    EXPECT_EQ(pics[3]->markingState, marking::held);
    EXPECT_EQ(pics[3]->longTermFrameIdx, 0);
    EXPECT_EQ(pics[3]->longTermPicNum, 0);
}

// A caller's buffer provider that counts its calls.
class CallerProvider : public ns_util::rvcIBufferCallBack {
public:
    ns_util::rvcResult Alloc(void** pointer, int32_t* external, int32_t size, int32_t) override {
        ++allocs;
        blocks.emplace_back(static_cast<size_t>(size));
        *pointer = blocks.back().data();
        *external = externalFlag;
        return 0;
    }
    ns_util::rvcResult AddRef(void*) override {
        ++addRefs;
        return 0;
    }
    ns_util::rvcResult Release(void*) override {
        ++releases;
        return 0;
    }
    std::vector<std::vector<uint8_t>> blocks;
    int32_t allocs = 0, addRefs = 0, releases = 0, externalFlag = 0;
};

TEST_F(PiclistOperatorTest, CallerBuffersAreHeldOnceAndReleasedOncePerUnmarking) {
    CallerProvider provider;
    ns_util::rvcCAllocator callers(&provider);
    rvcCDpbMgr callerDpb(&callers);
    const rvcCropRect crop{0, 0, 16, 16};
    ASSERT_EQ(callerDpb.Create({16, 16}, &crop, 2), 0);
    rvcCYuvPicture* p = callerDpb.picture(0);

    ASSERT_EQ(rvcCPiclistoperator::rvc_acquire_current_picture(&callerDpb, p), 0);
    EXPECT_EQ(p->markingState, marking::current);
    EXPECT_EQ(provider.allocs, 1);
    EXPECT_EQ(provider.addRefs, 1);
    ASSERT_EQ(rvcCPiclistoperator::rvc_unmark_reference_picture(p), 0);
    EXPECT_EQ(provider.releases, 1);
    // Unmarking a picture without memory gives nothing back again.
    ASSERT_EQ(rvcCPiclistoperator::rvc_release_current_picture(p), 0);
    EXPECT_EQ(provider.releases, 1);

    // A provider that marks its buffers external (all planes at the base):
    // held and given back like any other buffer.
    provider.externalFlag = 1;
    rvcCYuvPicture* q = callerDpb.picture(1);
    ASSERT_EQ(rvcCPiclistoperator::rvc_acquire_current_picture(&callerDpb, q), 0);
    EXPECT_EQ(q->plane_y(), q->memory());
    EXPECT_EQ(provider.addRefs, 2);
    ASSERT_EQ(rvcCPiclistoperator::rvc_unmark_reference_picture(q), 0);
    EXPECT_EQ(provider.releases, 2);

    // A picture over the caller's own planes: acquiring fails with 0xFFF4;
    // unmarking clears the marking fields first, then fails the same way.
    uint8_t y[64] = {}, u[16] = {}, v[16] = {};
    const ns_util::rvcVppPicDesc d{.plane = {y, u, v},
                                   .width = 8,
                                   .height = 8,
                                   .cropWidth = 8,
                                   .cropHeight = 8,
                                   .stride = {8, 4, 4},
                                   .format = 0x500};
    rvcCYuvPicture* ext = rvcCYuvPicture::Create(d);
    ASSERT_NE(ext, nullptr);
    ext->SetProvider(&callers);
    EXPECT_EQ(rvcLowHalf(rvcCPiclistoperator::rvc_acquire_current_picture(&callerDpb, ext)), deckind::external_planes);
    ext->frameNum = 7;
    EXPECT_EQ(rvcLowHalf(rvcCPiclistoperator::rvc_unmark_reference_picture(ext)), deckind::external_planes);
    EXPECT_EQ(ext->markingState, marking::unused);
    EXPECT_EQ(ext->frameNum, 0);
    EXPECT_EQ(provider.releases, 2);
    delete ext;

    // No provider: 0xFFBF.
    rvcCYuvPicture* bare = rvcCYuvPicture::Create(16, 16);
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(rvcLowHalf(rvcCPiclistoperator::rvc_acquire_current_picture(&callerDpb, bare)), deckind::missing_object);
    EXPECT_EQ(rvcLowHalf(rvcCPiclistoperator::rvc_unmark_reference_picture(bare)), deckind::missing_object);
    delete bare;
}

}  // namespace
}  // namespace ns_avc
