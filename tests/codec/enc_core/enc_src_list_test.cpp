// The encoder's source-picture lists (rvcCEncSrclist and the screen-content
// rvcCScEncSrclist): creation by the switch, capacity and records, the
// current / previous / reference places, list 0 reordered to the reference
// list's choice, marking from a slice header's dec_ref_pic_marking (sliding
// window, IDR long-term flag, operations 1 to 6) with the error of an
// operation naming a source that is not held, memory going back to the pool,
// and marking in step with the reference list over long runs (long-term
// mode, layer quotas, non-reference pictures). The screen form's extra
// records: a match map per side record, the picture's three maps and the
// counters.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/enc_core/enc_ref_list.h"
#include "codec/enc_core/enc_sc_src_list.h"
#include "codec/enc_core/enc_src_list.h"
#include "codec/enc_core/enc_stream_config.h"

namespace {

using ns_avc::rvcCEncSrclist;
using ns_avc::rvcCScEncSrclist;
using ns_avc::rvcCSliceHdrWriter;
using ns_avc::rvcEncPicture;
using ns_avc::rvcEncSourceRecord;
using ns_avc::rvcMarkingOperation;
namespace err = ns_avc::enc_src_error;
namespace mark = ns_avc::enc_src_mark;
namespace kind = ns_avc::enc_src_kind;

uint16_t Kind(ns_util::rvcResult r) { return static_cast<uint16_t>(static_cast<uint32_t>(r) & 0xFFFF); }

// A list over a pool of 32 x 32 pictures, opened with `capacity`.
struct Fixture {
    ns_avc::rvcCEncPicturePool pool;
    std::unique_ptr<rvcCEncSrclist> list;
    explicit Fixture(int32_t capacity, int32_t screen = 0, int32_t widthMbs = 2, int32_t heightMbs = 2) {
        pool.Reset(16 * widthMbs, 16 * heightMbs);
        ns_util::rvcResult r = -1;
        list = rvcCEncSrclist::Create(0x5352, &r, screen, 0, &pool, 65536, nullptr);
        EXPECT_EQ(r, 0);
        list->SetPictureSize(widthMbs, heightMbs);
        EXPECT_EQ(list->Open(capacity), 0);
        EXPECT_EQ(list->AdvanceCurrentPicture(nullptr), 0);
    }
    // Codes one picture: acquire, stamp, mark with the header's marking.
    ns_util::rvcResult Code(int32_t k, int32_t frameNum, bool reference, const rvcCSliceHdrWriter& header,
                            int32_t request = 0, int32_t pictureId = -1, int32_t nextLtIdx = 0) {
        rvcEncPicture* p = nullptr;
        if (ns_util::rvcResult r = list->AcquireCurrentPicture(&p)) return r;
        p->y()[0] = static_cast<uint8_t>(frameNum);
        if (ns_util::rvcResult r =
                list->DescribeCurrentPicture(k, frameNum, 0, pictureId < 0 ? frameNum : pictureId, request))
            return r;
        if (reference) list->SetPendingMarking(header);
        if (ns_util::rvcResult r = list->MarkCurrentPicture(reference, nextLtIdx, nullptr, -1, nullptr)) return r;
        return list->AdvanceCurrentPicture(nullptr);
    }
    std::vector<int32_t> ShortFrameNums() const {
        std::vector<int32_t> v;
        for (int32_t i = 0; i < list->short_term_count(); ++i) v.push_back(list->short_term(i)->frame_num);
        return v;
    }
    std::vector<int32_t> LongIndices() const {
        std::vector<int32_t> v;
        for (int32_t i = 0; i < list->long_term_count(); ++i) v.push_back(list->long_term(i)->long_term_frame_idx);
        return v;
    }
    std::vector<int32_t> List0() const {
        std::vector<int32_t> v;
        for (int32_t i = 0; i < list->list0_length(); ++i) v.push_back(list->list0(i)->frame_num);
        return v;
    }
    // Records holding memory.
    int32_t Attached() const {
        int32_t n = 0;
        for (int32_t i = 0; i < list->short_term_count(); ++i) n += list->short_term(i)->picture ? 1 : 0;
        for (int32_t i = 0; i < list->long_term_count(); ++i) n += list->long_term(i)->picture ? 1 : 0;
        n += list->previous() != nullptr && list->previous()->picture ? 1 : 0;
        n += list->current() != nullptr && list->current()->picture ? 1 : 0;
        return n;
    }
};

rvcCSliceHdrWriter Sliding() { return rvcCSliceHdrWriter{}; }

rvcCSliceHdrWriter Idr(bool longTerm) {
    rvcCSliceHdrWriter h;
    h.long_term_reference_flag = longTerm ? 1 : 0;
    return h;
}

rvcCSliceHdrWriter Ops(std::vector<rvcMarkingOperation> ops) {
    rvcCSliceHdrWriter h;
    h.adaptive_ref_pic_marking_mode_flag = 1;
    for (size_t k = 0; k < ops.size(); ++k) h.markingOperation[k] = ops[k];
    return h;
}

rvcMarkingOperation Op(int32_t code, int32_t a = 0) {
    rvcMarkingOperation op;
    op.memory_management_control_operation = code;
    if (code == 1 || code == 3) op.difference_of_pic_nums_minus1 = a;
    if (code == 2) op.long_term_pic_num = a;
    if (code == 4) op.max_long_term_frame_idx_plus1 = a;
    if (code == 6) op.long_term_frame_idx = a;
    return op;
}

rvcMarkingOperation Op3(int32_t diffMinus1, int32_t idx) {
    rvcMarkingOperation op = Op(3, diffMinus1);
    op.long_term_frame_idx = idx;
    return op;
}

TEST(SourceList, CreateAndOpen) {
    ns_avc::rvcCEncPicturePool pool;
    const struct {
        int32_t screen, maxFrameNum;
        bool withPool;
        uint16_t kind;  // 0: made
        bool sc;
    } rows[] = {
        {0, 65536, true, 0, false},   {1, 65536, true, 0, true},     {2, 16, true, 0, false},
        {1, 15, true, 0xFFF2, false}, {0, 100, true, 0xFFF2, false}, {0, 16, false, 0xFFBF, false},
    };
    for (const auto& row : rows) {
        ns_util::rvcResult r = -1;
        auto list =
            rvcCEncSrclist::Create(9, &r, row.screen, 0, row.withPool ? &pool : nullptr, row.maxFrameNum, nullptr);
        EXPECT_EQ(Kind(r), row.kind) << row.screen << " " << row.maxFrameNum;
        ASSERT_EQ(list != nullptr, row.kind == 0);
        if (!list) continue;
        EXPECT_EQ(list->screen_content(), row.sc);
        EXPECT_EQ(list->instance_id(), 9u);
        // Closed: counts -1, every operation refused.
        EXPECT_FALSE(list->opened());
        EXPECT_EQ(list->short_term_count(), -1);
        rvcEncPicture* p = nullptr;
        const rvcEncPicture* q = nullptr;
        EXPECT_NE(list->AcquireCurrentPicture(&p), 0);
        EXPECT_NE(list->GetLastSource(&q), 0);
        EXPECT_NE(list->FindLongTermById(&q, 0), 0);
        EXPECT_NE(list->BuildReferenceList(0), 0);
        EXPECT_NE(list->MarkCurrentPicture(true, 0, nullptr, -1, nullptr), 0);
        // Capacity 1 .. 16; capacity + 2 records.
        for (int32_t capacity : {0, 17, -1}) EXPECT_EQ(list->Open(capacity), err::kBadCapacity) << capacity;
        for (int32_t capacity : {1, 4, 16}) {
            ASSERT_EQ(list->Open(capacity), 0);
            EXPECT_EQ(list->records(), capacity + 2);
            EXPECT_EQ(list->short_term_count(), 0);
            EXPECT_EQ(list->long_term_count(), 0);
            EXPECT_EQ(list->applied_max_long_term_idx(), -1);
        }
    }
}

TEST(SourceList, AcquireReleaseAndLastSource) {
    Fixture f(2);
    rvcEncPicture* p = nullptr;
    rvcEncPicture* again = nullptr;
    const rvcEncPicture* last = nullptr;
    EXPECT_EQ(Kind(f.list->GetLastSource(&last)), 0xFFF2);  // none marked yet
    ASSERT_EQ(f.list->AcquireCurrentPicture(&p), 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Kind(f.list->AcquireCurrentPicture(&again)), 0xFFF2);  // already out
    ASSERT_EQ(f.list->ReleaseCurrentPicture(), 0);
    ASSERT_EQ(f.list->AcquireCurrentPicture(&again), 0);
    EXPECT_EQ(again, p);  // handed back uncoded, the same picture again
    ASSERT_EQ(f.list->ReleaseCurrentPicture(), 0);
    ASSERT_EQ(f.Code(kind::kIdr, 0, true, Idr(false)), 0);
    ASSERT_EQ(f.list->GetLastSource(&last), 0);
    EXPECT_EQ(last, p);
    EXPECT_EQ(last->y()[0], 0);
    EXPECT_EQ(f.list->short_term(0)->marking, mark::kShortTerm);
}

// The sliding window keeps the newest `capacity` sources; the others' memory
// goes back to the pool, so no more than capacity + 2 pictures are attached.
TEST(SourceList, SlidingWindowAndMemory) {
    for (int32_t capacity : {1, 3, 16}) {
        Fixture f(capacity);
        ASSERT_EQ(f.Code(kind::kIdr, 0, true, Idr(false)), 0);
        for (int32_t n = 1; n < 40; ++n) {
            ASSERT_EQ(f.Code(kind::kP, n, true, Sliding()), 0) << n;
            const std::vector<int32_t> held = f.ShortFrameNums();
            ASSERT_EQ(static_cast<int32_t>(held.size()), std::min(capacity, n + 1));
            for (size_t i = 0; i < held.size(); ++i) EXPECT_EQ(held[i], n - static_cast<int32_t>(i));
            // Each record's samples are its own picture's.
            for (int32_t i = 0; i < f.list->short_term_count(); ++i)
                EXPECT_EQ(f.list->short_term(i)->picture->y()[0], static_cast<uint8_t>(held[static_cast<size_t>(i)]));
            EXPECT_LE(f.Attached(), capacity + 2);
        }
    }
}

// A non-reference picture sits right after the short-term sources with state
// 8 and is the last source; the next reference picture pushes it out and its
// record becomes the next current one.
TEST(SourceList, PreviousNonReferencePicture) {
    Fixture f(2);
    ASSERT_EQ(f.Code(kind::kIdr, 0, true, Idr(false)), 0);
    ASSERT_EQ(f.Code(kind::kP, 1, false, Sliding()), 0);
    const rvcEncSourceRecord* previous = f.list->position(1);
    ASSERT_NE(previous, nullptr);
    EXPECT_EQ(previous, f.list->previous());
    EXPECT_EQ(previous->marking, mark::kPrevious);
    EXPECT_EQ(f.list->position(2), f.list->current());
    const rvcEncPicture* last = nullptr;
    ASSERT_EQ(f.list->GetLastSource(&last), 0);
    EXPECT_EQ(last, previous->picture.get());
    EXPECT_EQ(last->y()[0], 1);
    EXPECT_EQ(f.ShortFrameNums(), std::vector<int32_t>({0}));
    // A second non-reference picture replaces the first.
    ASSERT_EQ(f.Code(kind::kP, 1, false, Sliding()), 0);
    EXPECT_NE(f.list->previous(), previous);
    previous = f.list->previous();
    ASSERT_EQ(f.Code(kind::kP, 1, true, Sliding()), 0);
    EXPECT_EQ(f.list->previous(), nullptr);
    EXPECT_EQ(f.list->current(), previous);
    EXPECT_EQ(previous->marking, mark::kUnused);
    EXPECT_EQ(f.ShortFrameNums(), std::vector<int32_t>({1, 0}));
    EXPECT_EQ(f.Attached(), 3);
}

// List 0 in the default order, then moved to the reference list's choice.
TEST(SourceList, ReferenceOrder) {
    struct Row {
        const char* name;
        std::vector<int32_t> chosen;
        bool alwaysModify;
        std::vector<int32_t> list0;
        uint16_t kind;
    };
    const Row rows[] = {
        {"default", {}, false, {9, 8, 7}, 0},
        {"only 7", {7}, false, {7, 9, 8}, 0},
        {"7 then 9", {7, 9}, false, {7, 9, 8}, 0},
        {"8 cut", {8}, true, {8}, 0},
        {"all reversed", {7, 8, 9}, true, {7, 8, 9}, 0},
        {"unknown", {5}, false, {}, 0xFFF2},
        {"twice (a repeat)", {9, 9}, true, {9, 9}, 0},
        {"8, 7, 8", {8, 7, 8}, false, {8, 7, 8, 9}, 0},
    };
    for (const Row& row : rows) {
        Fixture f(3);
        ASSERT_EQ(f.Code(kind::kIdr, 0, true, Idr(false)), 0);
        for (int32_t n = 1; n <= 9; ++n) ASSERT_EQ(f.Code(kind::kP, n, true, Sliding()), 0);
        ASSERT_EQ(f.list->BuildReferenceList(10), 0);
        const ns_util::rvcResult r =
            f.list->SetReferenceOrder(static_cast<int32_t>(row.chosen.size()), row.chosen.data(), row.alwaysModify);
        EXPECT_EQ(Kind(r), row.kind) << row.name;
        if (row.kind == 0) {
            EXPECT_EQ(f.List0(), row.list0) << row.name;
        }
    }
    // An empty list cannot be built or reordered.
    Fixture empty(2);
    EXPECT_EQ(Kind(empty.list->BuildReferenceList(0)), 0xFFF2);
    EXPECT_EQ(Kind(empty.list->ReorderList(0)), 0xFFF2);
}

// Short-term sources by descending PicNum across a frame_num wrap; a
// long-term source and a short-term one with the same frame_num are told
// apart by their part.
TEST(SourceList, DefaultOrderAcrossWrapAndParts) {
    Fixture f(4);
    ASSERT_EQ(f.Code(kind::kIdr, 0, true, Idr(true)), 0);  // long-term index 0, frame_num 0
    ASSERT_EQ(f.Code(kind::kP, 65534, true, Sliding()), 0);
    ASSERT_EQ(f.Code(kind::kP, 65535, true, Sliding()), 0);
    ASSERT_EQ(f.Code(kind::kP, 0, true, Sliding()), 0);
    ASSERT_EQ(f.list->BuildReferenceList(1), 0);
    EXPECT_EQ(f.List0(), std::vector<int32_t>({0, 65535, 65534, 0}));
    EXPECT_EQ(f.list->list0(3)->marking, mark::kLongTerm);
    const int32_t chosen[] = {0};
    const uint8_t longTerm[] = {1};
    ASSERT_EQ(f.list->SetReferenceOrder(1, chosen, true, longTerm), 0);
    ASSERT_EQ(f.list->list0_length(), 1);
    EXPECT_EQ(f.list->list0(0)->marking, mark::kLongTerm);
}

// Marking from the header's operations, as a decoder applies them.
TEST(SourceList, MarkingOperations) {
    struct Row {
        const char* name;
        std::vector<rvcMarkingOperation> ops;
        std::vector<int32_t> shortTerm;  // after marking picture 4
        std::vector<int32_t> longTerm;
        uint16_t kind;
    };
    // Before picture 4: short-term 3, 2 and long-term 0 (the IDR), 1 (picture 1).
    const Row rows[] = {
        {"op 1 drops picture 2", {Op(1, 1)}, {4, 3}, {0, 1}, 0},
        {"op 2 drops index 1", {Op(2, 1)}, {4, 3, 2}, {0}, 0},
        {"op 3 makes picture 3 index 2", {Op3(0, 2)}, {4, 2}, {0, 1, 2}, 0},
        {"op 3 onto a held index", {Op3(0, 0)}, {4, 2}, {0, 1}, 0},
        {"op 4 keeps index 0", {Op(4, 1)}, {4, 3, 2}, {0}, 0},
        {"op 4 to none", {Op(4, 0)}, {4, 3, 2}, {}, 0},
        {"op 5 empties (frame_num 0)", {Op(5)}, {0}, {}, 0},
        {"op 6 new index", {Op(4, 3), Op(6, 2)}, {3, 2}, {0, 1, 2}, 0},
        {"op 6 replaces index 1", {Op(6, 1)}, {3, 2}, {0, 1}, 0},
        {"op 1 of a missing picture", {Op(1, 5)}, {}, {}, 0xFF99},
        {"op 2 of a missing index", {Op(2, 3)}, {}, {}, 0xFF99},
        {"op 3 of a missing picture", {Op3(7, 3)}, {}, {}, 0xFF99},
    };
    for (const Row& row : rows) {
        Fixture f(5);
        ASSERT_EQ(f.Code(kind::kIdr, 0, true, Idr(true)), 0);
        ASSERT_EQ(f.Code(kind::kP, 1, true, Ops({Op(4, 2), Op(6, 1)})), 0);
        ASSERT_EQ(f.Code(kind::kP, 2, true, Sliding()), 0);
        ASSERT_EQ(f.Code(kind::kP, 3, true, Sliding()), 0);
        ASSERT_EQ(f.ShortFrameNums(), std::vector<int32_t>({3, 2}));
        ASSERT_EQ(f.LongIndices(), std::vector<int32_t>({0, 1}));
        const ns_util::rvcResult r = f.Code(kind::kP, 4, true, Ops(row.ops));
        EXPECT_EQ(Kind(r), row.kind) << row.name;
        if (row.kind != 0) continue;
        EXPECT_EQ(f.ShortFrameNums(), row.shortTerm) << row.name;
        EXPECT_EQ(f.LongIndices(), row.longTerm) << row.name;
        EXPECT_LE(f.Attached(), 5 + 2) << row.name;
    }
}

// An IDR with the long-term flag stores its source with LongTermFrameIdx 0;
// held long-term sources are found by their 16-bit picture id.
TEST(SourceList, LongTermById) {
    Fixture f(3);
    ASSERT_EQ(f.Code(kind::kIdr, 0, true, Idr(true), 1, 0x12345), 0);
    ASSERT_EQ(f.list->long_term_count(), 1);
    EXPECT_EQ(f.list->long_term(0)->long_term_frame_idx, 0);
    EXPECT_EQ(f.list->applied_max_long_term_idx(), 0);
    ASSERT_EQ(f.Code(kind::kP, 1, true, Ops({Op(4, 2), Op(6, 1)}), 1, 7), 0);
    const rvcEncPicture* p = nullptr;
    ASSERT_EQ(f.list->FindLongTermById(&p, 0x2345), 0);
    EXPECT_EQ(p, f.list->long_term(0)->picture.get());
    ASSERT_EQ(f.list->FindLongTermById(&p, 7), 0);
    EXPECT_EQ(p->y()[0], 1);
    EXPECT_EQ(Kind(f.list->FindLongTermById(&p, -1)), 0xFFF2);
    EXPECT_EQ(Kind(f.list->FindLongTermById(&p, 8)), 0xFFF2);
    EXPECT_EQ(p, nullptr);
    // A plain IDR starts over: one short-term source.
    ASSERT_EQ(f.Code(kind::kIdr, 0, true, Idr(false)), 0);
    EXPECT_EQ(f.list->long_term_count(), 0);
    EXPECT_EQ(f.ShortFrameNums(), std::vector<int32_t>({0}));
    EXPECT_EQ(f.list->applied_max_long_term_idx(), -1);
    EXPECT_EQ(Kind(f.list->FindLongTermById(&p, 7)), 0xFFF2);
}

// Driven by the reference list's own decisions and marking syntax, the
// source list holds the same references in the same order, whatever the
// long-term and layer settings; the sources are the pictures coded with them.
TEST(SourceList, InStepWithTheReferenceList) {
    struct Row {
        const char* name;
        int32_t screen;
        ns_avc::rvcEncRefSettings s;
        int32_t layers;
    };
    std::vector<Row> rows;
    {
        Row r{"sliding", 0, {}, 1};
        r.s.capacity = 4;
        rows.push_back(r);
    }
    {
        Row r{"long-term period 3", 0, {}, 1};
        r.s.capacity = 5;
        r.s.long_term = 1;
        r.s.long_term_period = 3;
        r.s.long_term_count = 3;
        rows.push_back(r);
    }
    {
        Row r{"screen layers", 1, {}, 3};
        r.s.capacity = 6;
        r.s.single = 1;
        r.s.layer_quota[0] = 3;
        r.s.layer_quota[1] = 1;
        r.s.layer_quota[2] = 1;
        rows.push_back(r);
    }
    {
        Row r{"screen layers long-term", 1, {}, 2};
        r.s.capacity = 8;
        r.s.single = 1;
        r.s.long_term = 1;
        r.s.long_term_period = 4;
        r.s.long_term_count = 4;
        r.s.layer_quota[0] = 3;
        r.s.layer_quota[1] = 1;
        r.s.layer_lt_quota[0] = 2;
        r.s.layer_lt_quota[1] = 2;
        r.s.layer_lt_fill = 1;
        rows.push_back(r);
    }
    for (const Row& row : rows) {
        std::unique_ptr<ns_avc::rvcCEncReflist> refs = ns_avc::rvcCEncReflist::Create(1, nullptr, row.screen, 65536);
        ASSERT_EQ(refs->Open(row.s), 0) << row.name;
        Fixture f(row.s.capacity, row.screen);
        std::mt19937 rng(7);
        int32_t frameNum = 0;
        int32_t adaptive = 0, longTerm = 0, dropped = 0;
        for (int32_t n = 0; n < 300; ++n) {
            const bool idr = n == 0 || rng() % 97 == 0;
            const int32_t tid = idr ? 0 : (n % 4 == 0 ? 0 : static_cast<int32_t>(rng() % row.layers));
            const bool reference = idr || tid + 1 < row.layers || row.layers == 1 ? rng() % 5 != 0 || idr : false;
            if (idr) frameNum = 0;
            const int32_t request = reference ? refs->DecideLongTerm(idr, tid, false, rng() % 3 == 0) : 0;
            rvcCSliceHdrWriter header;
            if (reference) refs->SetIdrMarking(idr, frameNum, request, &header, tid);
            adaptive += header.adaptive_ref_pic_marking_mode_flag;
            longTerm += request != 0 ? 1 : 0;
            dropped += header.markingOperation[0].memory_management_control_operation == 1 ? 1 : 0;
            const std::string at = std::string(row.name) + " picture " + std::to_string(n);
            rvcEncPicture* p = nullptr;
            ASSERT_EQ(f.list->AcquireCurrentPicture(&p), 0) << at;
            p->y()[0] = static_cast<uint8_t>(n);
            p->y()[1] = static_cast<uint8_t>(n >> 8);
            ASSERT_EQ(f.list->DescribeCurrentPicture(idr ? kind::kIdr : kind::kP, frameNum, tid, n, request), 0);
            if (reference) f.list->SetPendingMarking(header);
            ASSERT_EQ(f.list->MarkCurrentPicture(reference, refs->next_long_term_idx(), nullptr, -1, nullptr), 0) << at;
            ASSERT_EQ(f.list->AdvanceCurrentPicture(nullptr), 0) << at;
            if (reference) {
                refs->MarkCurrent(nullptr, idr, frameNum, tid, n, request);
                frameNum = (frameNum + 1) % 65536;
            } else {
                refs->CountNonReference();
            }
            ASSERT_EQ(f.list->short_term_count(), refs->short_term_count()) << at;
            ASSERT_EQ(f.list->long_term_count(), refs->long_term_count()) << at;
            for (int32_t i = 0; i < refs->short_term_count(); ++i) {
                const ns_avc::rvcEncRefEntry& e = refs->short_terms()[static_cast<size_t>(i)];
                const rvcEncSourceRecord* s = f.list->short_term(i);
                EXPECT_EQ(s->frame_num, e.frame_num) << at;
                EXPECT_EQ(s->picture_id, e.picture_id) << at;
                EXPECT_EQ(s->picture->y()[0] | s->picture->y()[1] << 8, e.picture_id) << at;
            }
            for (int32_t i = 0; i < refs->long_term_count(); ++i) {
                const ns_avc::rvcEncRefEntry& e = refs->long_terms()[static_cast<size_t>(i)];
                const rvcEncSourceRecord* s = f.list->long_term(i);
                EXPECT_EQ(s->long_term_frame_idx, e.long_term_idx) << at;
                EXPECT_EQ(s->picture_id, e.picture_id) << at;
                EXPECT_EQ(s->picture->y()[0] | s->picture->y()[1] << 8, e.picture_id) << at;
            }
            EXPECT_LE(f.Attached(), row.s.capacity + 2) << at;
        }
        // The runs went through the marking operations they are about.
        if (row.s.long_term) {
            EXPECT_GT(longTerm, 10) << row.name;
        }
        if (row.s.layer_quota[0] > 0) {
            EXPECT_GT(dropped, 10) << row.name;
        }
        if (row.s.long_term || row.s.layer_quota[0] > 0) {
            EXPECT_GT(adaptive, 10) << row.name;
        }
    }
}

// The screen form: a match map per side record, the picture's three maps,
// reset and reorder clearing the records, counters starting over at Open.
TEST(ScreenSourceList, ExtraRecords) {
    Fixture f(3, 1, 4, 3);  // 12 macroblocks
    auto* sc = dynamic_cast<rvcCScEncSrclist*>(f.list.get());
    ASSERT_NE(sc, nullptr);
    ns_avc::rvcEncStreamConfig cfg;
    cfg.screen_content = 1;
    cfg.sc_multi_reference = 1;
    ASSERT_EQ(sc->PreparePicture(cfg, 0), 0);
    EXPECT_EQ(sc->multi_reference_mode(), 1);
    ASSERT_NE(sc->GetMatchMap(), nullptr);
    ASSERT_NE(sc->GetMotionMap(), nullptr);
    ASSERT_NE(sc->GetRefIndexMap(), nullptr);
    ASSERT_EQ(f.Code(kind::kIdr, 0, true, Idr(false)), 0);
    for (int32_t n = 1; n <= 3; ++n) ASSERT_EQ(f.Code(kind::kP, n, true, Sliding()), 0);
    // Every record has its own 12-byte map; fill them as the analysis would.
    for (int32_t i = 0; i < 3; ++i) {
        ns_avc::rvcEncSourceSide* side = f.list->short_term(i)->side;
        ASSERT_NE(side, nullptr);
        ASSERT_NE(side->match_map, nullptr);
        for (int32_t mb = 0; mb < 12; ++mb) side->match_map[mb] = static_cast<uint8_t>(1 + i);
        side->measure = 12;
        side->flag = 1;
    }
    EXPECT_NE(f.list->short_term(0)->side->match_map, f.list->short_term(1)->side->match_map);
    sc->match_map()[11] = 2;
    sc->motion_map()[11] = 0x10002;
    sc->ref_index_map()[11] = 1;
    sc->SetReferenceCount(2);
    sc->SetLongTermHint(1, 3);
    *sc->static_counter() = 4;
    EXPECT_EQ(sc->GetReferenceCount(), 2);
    EXPECT_EQ(sc->HasLongTermHint(), 1);
    EXPECT_EQ(sc->GetLongTermHint(), 3);
    EXPECT_EQ(sc->GetSceneCounter(), 4);
    // List 0 [3, 2, 1] with one reference chosen: the others' records are cleared.
    ASSERT_EQ(f.list->BuildReferenceList(4), 0);
    const int32_t chosen[] = {2};
    ASSERT_EQ(f.list->SetReferenceOrder(1, chosen, false), 0);
    EXPECT_EQ(f.List0(), std::vector<int32_t>({2, 3, 1}));
    // Building and ordering list 0 leaves the picture's maps alone.
    EXPECT_EQ(sc->GetMatchMap()[11], 2);
    EXPECT_EQ(sc->GetMotionMap()[11], 0x10002);
    EXPECT_EQ(sc->GetRefIndexMap()[11], 1);
    for (int32_t i = 0; i < 3; ++i) {
        const ns_avc::rvcEncSourceSide* side = f.list->list0(i)->side;
        const bool kept = i == 0;
        EXPECT_EQ(side->measure, kept ? 12 : 0) << i;
        EXPECT_EQ(side->flag, kept ? 1 : 0) << i;
        EXPECT_EQ(side->match_map[5], kept ? 2 : 0) << i;  // picture 2 sat at short-term position 1
    }
    const rvcEncSourceRecord* kept = f.list->list0(0);
    // ClearReferenceList zeroes the picture's maps.
    f.list->ClearReferenceList();
    EXPECT_EQ(f.list->list0_length(), 0);
    EXPECT_EQ(sc->GetMatchMap()[11], 0);
    EXPECT_EQ(sc->GetMotionMap()[11], 0);
    EXPECT_EQ(sc->GetRefIndexMap()[11], 0);
    // An IDR resets every record.
    ASSERT_EQ(f.Code(kind::kIdr, 0, true, Idr(false)), 0);
    EXPECT_EQ(kept->side->measure, 0);
    EXPECT_EQ(kept->side->match_map[5], 0);
    // Open starts the counters over; the plain list has none of this.
    ASSERT_EQ(f.list->Open(3), 0);
    EXPECT_EQ(sc->GetSceneCounter(), 0);
    EXPECT_EQ(sc->HasLongTermHint(), 0);
    Fixture plain(3);
    EXPECT_EQ(plain.list->GetMatchMap(), nullptr);
    EXPECT_EQ(plain.list->GetReferenceCount(), 0);
    EXPECT_EQ(plain.list->GetSceneCounter(), 0);
    EXPECT_EQ(plain.list->short_term_count(), 0);
    EXPECT_EQ(plain.list->position(0), nullptr);  // no previous picture
    // The plain list refuses several references.
    EXPECT_EQ(Kind(plain.list->PreparePicture(cfg, 0)), 0xFFF2);
    cfg.sc_multi_reference = 0;
    EXPECT_EQ(plain.list->PreparePicture(cfg, 0), 0);
}

}  // namespace
