// The reference lists' per-picture reports and choices: the reference id a
// picture reports (the newest reference it may predict from, long-term ones
// included, ids compared with wrap-around), the layer reference id of screen
// content, the published long-term references, the short-term picture a full
// layer drops and the layers holding short-term pictures, and the caller's
// long-term index that a layer's next long-term picture takes or not, and
// the demotion of a picture to the layer of a lone oldest short-term picture.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/enc_core/enc_sc_ref_list.h"

namespace {

using ns_avc::rvcCEncReflist;
using ns_avc::rvcCScEncReflist;
using ns_avc::rvcEncRefSettings;

// Codes one reference picture into the list as the core does: decision,
// marking, store. Returns the long-term request.
int Store(rvcCEncReflist* list, bool idr, int frameNum, int tid, int pictureId, bool intra = false,
          bool suggested = false) {
    const int request = list->DecideLongTerm(idr, tid, intra, suggested);
    ns_avc::rvcCSliceHdrWriter header;
    list->SetIdrMarking(idr, frameNum, request, &header, tid);
    list->MarkCurrent(nullptr, idr, frameNum, tid, pictureId, request);
    return request;
}

TEST(EncoderRefList, NewestReferenceIdIsTheNewestUsableReference) {
    struct Row {
        std::string what;
        int longTermCount, period;  // 0: no long-term mode
        std::vector<int> ids;       // picture ids stored in order (the first an IDR)
        int expireBound;            // >= 0: an invalidation request 2 with this bound
        int current, expected;
    };
    const Row rows[] = {
        {"short-term only: the newest", 0, 0, {10, 11, 12}, -1, 13, 12},
        // 10 and 11 fill both long-term indices, 12 stays short-term, and 13
        // becomes long-term once the period passed: the newest short-term
        // picture (12) is not the newest reference.
        {"a long-term picture newest", 2, 2, {10, 11, 12, 13}, -1, 14, 13},
        {"only long-term pictures", 3, 100, {10, 11, 12}, -1, 13, 12},
        // Ids wrap: relative to 5, 65530 is -6 and older than 3.
        {"ids wrap", 0, 0, {65530, 3}, -1, 5, 3},
        {"ids wrap, newest first held", 0, 0, {3, 65530}, -1, 5, 3},
        // The newest long-term picture expired: never predicted from, never reported.
        {"expired long-term skipped", 3, 2, {10, 11, 12}, 11, 13, 11},
        {"nothing held", 0, 0, {}, -1, 13, 13},
    };
    for (const Row& r : rows) {
        rvcEncRefSettings s;
        s.capacity = 4;
        s.long_term = r.longTermCount > 0 ? 1 : 0;
        s.long_term_count = r.longTermCount > 0 ? r.longTermCount : 1;
        s.long_term_period = r.period;
        rvcCEncReflist list(0, 16);
        ASSERT_EQ(list.Open(s), 0) << r.what;
        for (size_t i = 0; i < r.ids.size(); ++i) Store(&list, i == 0, static_cast<int>(i), 0, r.ids[i]);
        if (r.expireBound >= 0) {
            ns_avc::rvcEncInvalidation req;
            req.request = 2;
            req.picture_id_bound = r.expireBound;
            list.ExpireLongTermRefs(req, r.current);
        }
        int id = r.current;
        list.GetNewestReferenceId(r.current, &id);
        EXPECT_EQ(id, r.expected) << r.what;
    }
}

TEST(EncoderRefList, ReportedReferenceIsTheOneASingleReferencePicturePredictsFrom) {
    // One reference per picture, long-term every third: the picture after a
    // long-term picture predicts from it, and reports it.
    rvcEncRefSettings s;
    s.capacity = 4;
    s.single = 1;
    s.long_term = 1;
    s.long_term_count = 2;
    s.long_term_period = 3;
    rvcCEncReflist list(0, 16);
    ASSERT_EQ(list.Open(s), 0);
    int longTermPictures = 0;
    for (int i = 0; i < 12; ++i) {
        const int frameNum = i % 16;
        if (i > 0) {
            const ns_avc::rvcEncRefEntry* chosen = list.SelectReferences(frameNum, 0, -1, false);
            ASSERT_NE(chosen, nullptr) << i;
            int id = -1;
            list.GetNewestReferenceId(100 + i, &id);
            EXPECT_EQ(id, chosen->picture_id) << i;
            EXPECT_EQ(id, 100 + i - 1) << i;
        }
        longTermPictures += Store(&list, i == 0, frameNum, 0, 100 + i) != 0;
    }
    EXPECT_GE(longTermPictures, 3);
}

TEST(EncoderRefList, PublishesTheLongTermReferencesInUse) {
    // Plain list: the IDR (index 0) and two more long-term pictures; the
    // newest expires and leaves the table.
    rvcEncRefSettings s;
    s.capacity = 6;
    s.long_term = 1;
    s.long_term_count = 3;
    s.long_term_period = 0;
    rvcCEncReflist plain(0, 16);
    ASSERT_EQ(plain.Open(s), 0);
    EXPECT_EQ(plain.published_count(), 0);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Store(&plain, i == 0, i, 0, 40 + i), 1) << i;
    ASSERT_EQ(plain.published_count(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(plain.published_long_term_refs()[i].picture_id, 40 + i) << i;
        EXPECT_EQ(plain.published_long_term_refs()[i].flag, 0) << i;
    }
    ns_avc::rvcEncInvalidation req;
    req.request = 2;
    req.picture_id_bound = 41;
    ASSERT_EQ(plain.ExpireLongTermRefs(req, 43), 1);
    plain.CountNonReference();  // a non-reference picture publishes too
    ASSERT_EQ(plain.published_count(), 2);
    EXPECT_EQ(plain.published_long_term_refs()[1].picture_id, 41);
    plain.Reset();
    EXPECT_EQ(plain.published_count(), 0);

    // Outside long-term mode nothing is published.
    rvcEncRefSettings shortOnly;
    shortOnly.capacity = 2;
    rvcCEncReflist none(0, 16);
    ASSERT_EQ(none.Open(shortOnly), 0);
    Store(&none, true, 0, 0, 1);
    EXPECT_EQ(none.published_count(), 0);

    // Screen content with long-term indices per layer: the base long-term
    // reference (the IDR) carries flag 1.
    rvcEncRefSettings l;
    l.capacity = 6;
    l.long_term = 1;
    l.long_term_count = 3;
    l.layer_quota[0] = 2;
    l.layer_quota[1] = 1;
    l.layer_lt_quota[0] = 2;
    l.layer_lt_quota[1] = 1;
    l.layer_lt_fill = 1;
    rvcCScEncReflist layered(0, 16);
    ASSERT_EQ(layered.Open(l), 0);
    ASSERT_EQ(Store(&layered, true, 0, 0, 7), 1);
    ASSERT_EQ(Store(&layered, false, 1, 1, 8), 1);
    ASSERT_EQ(layered.published_count(), 2);
    EXPECT_EQ(layered.published_long_term_refs()[0].picture_id, 7);
    EXPECT_EQ(layered.published_long_term_refs()[0].flag, 1);
    EXPECT_EQ(layered.published_long_term_refs()[1].picture_id, 8);
    EXPECT_EQ(layered.published_long_term_refs()[1].temporal_id, 1);
    EXPECT_EQ(layered.published_long_term_refs()[1].flag, 0);
    EXPECT_EQ(layered.GetBaseLayerLongTermIndex(), 0);
}

TEST(EncoderRefList, LayersReportTheirDroppedPictureAndTheirFlags) {
    // Two layers, short-term quotas 2 and 1, no long-term mode.
    rvcEncRefSettings s;
    s.capacity = 3;
    s.layer_quota[0] = 2;
    s.layer_quota[1] = 1;
    rvcCScEncReflist list(0, 16);
    ASSERT_EQ(list.Open(s), 0);
    rvcCEncReflist plain(0, 16);
    rvcEncRefSettings p;
    p.capacity = 3;
    ASSERT_EQ(plain.Open(p), 0);
    struct Step {
        int tid;
        int drop0, drop1;  // GetDroppedFrameNum for layers 0 and 1 after the picture
        uint8_t flags0, flags1;
    };
    // frame_num = step index; the IDR first.
    const Step steps[] = {
        {0, -1, -1, 1, 0},  // 0
        {1, -1, 1, 1, 1},   // 1: layer 1 full (quota 1): its next picture drops frame 1
        {0, 0, 1, 1, 1},    // 2: layer 0 full: its next picture drops frame 0
        {1, 0, 3, 1, 1},    // 3: replaced frame 1
        {0, 2, 3, 1, 1},    // 4: replaced frame 0
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        const Step& st = steps[i];
        Store(&list, i == 0, static_cast<int>(i), st.tid, static_cast<int>(i));
        Store(&plain, i == 0, static_cast<int>(i), st.tid, static_cast<int>(i));
        EXPECT_EQ(list.GetDroppedFrameNum(0), st.drop0) << i;
        EXPECT_EQ(list.GetDroppedFrameNum(1), st.drop1) << i;
        EXPECT_EQ(plain.GetDroppedFrameNum(0), -1) << i;
        uint8_t flags[5] = {9, 9, 9, 9, 9};
        list.GetLayerFlags(flags);
        EXPECT_EQ(flags[0], st.flags0) << i;
        EXPECT_EQ(flags[1], st.flags1) << i;
        EXPECT_EQ(flags[2] + flags[3] + flags[4], 0) << i;
        plain.GetLayerFlags(flags);
        EXPECT_EQ(flags[0] + flags[1], 0) << i;
    }
    // An IDR restarts the layers.
    Store(&list, true, 0, 0, 10);
    uint8_t flags[5] = {};
    list.GetLayerFlags(flags);
    EXPECT_EQ(flags[0], 1);
    EXPECT_EQ(flags[1], 0);
    EXPECT_EQ(list.GetDroppedFrameNum(1), -1);
}

TEST(EncoderRefList, LayerReferenceIdIsTheNewestOfTheLayer) {
    rvcEncRefSettings s;
    s.capacity = 4;
    s.layer_quota[0] = 2;
    s.layer_quota[1] = 2;
    rvcCScEncReflist list(0, 16);
    ASSERT_EQ(list.Open(s), 0);
    int id = 77;
    list.GetLayerReferenceId(1, 0, &id);
    EXPECT_EQ(id, 77) << "nothing held: left alone";
    const int tids[] = {0, 1, 0, 0};
    for (int i = 0; i < 4; ++i) Store(&list, i == 0, i, tids[i], 20 + i);
    id = -1;
    list.GetLayerReferenceId(0, 4, &id);
    EXPECT_EQ(id, 23);
    id = -1;
    list.GetLayerReferenceId(1, 4, &id);
    EXPECT_EQ(id, 21);
    // The plain list has no layer reference.
    rvcCEncReflist plain(0, 16);
    rvcEncRefSettings p;
    p.capacity = 2;
    ASSERT_EQ(plain.Open(p), 0);
    Store(&plain, true, 0, 0, 5);
    id = 77;
    plain.GetLayerReferenceId(0, 1, &id);
    EXPECT_EQ(id, 77);
}

TEST(EncoderRefList, CallersLongTermIndexIsTakenOnlyWhileApplied) {
    // Layer 0 owns indices 0-2 (0: the IDR, the base); the next long-term
    // picture takes the lowest free index (1) unless the caller applied one
    // of the layer's indices (2); applying the base index or withdrawing the
    // index leaves the list's own choice.
    struct Row {
        int apply, idx, expected;
    };
    const Row rows[] = {{0, -1, 1}, {1, 2, 2}, {1, 0, 1}, {1, 7, 1}, {0, 2, 1}};
    for (const Row& r : rows) {
        rvcEncRefSettings s;
        s.capacity = 5;
        s.long_term = 1;
        s.long_term_count = 3;
        s.layer_quota[0] = 2;
        s.layer_lt_quota[0] = 3;
        s.layer_lt_fill = 1;
        rvcCScEncReflist list(0, 16);
        ASSERT_EQ(list.Open(s), 0);
        ASSERT_EQ(Store(&list, true, 0, 0, 0), 1);
        list.SetLongTermIndex(1, 2);
        list.SetLongTermIndex(r.apply, r.idx);
        ASSERT_EQ(list.DecideLongTerm(false, 0, false, true), 1);
        EXPECT_EQ(list.next_long_term_idx(), r.expected) << r.apply << " " << r.idx;
    }
}

TEST(EncoderRefList, DemotionTakesTheLayerOfALoneOldestPicture) {
    struct Row {
        std::string what;
        int demotion, capacity;
        bool longTerm;          // long-term mode: the IDR is a long-term reference of layer 0
        std::vector<int> tids;  // temporal ids stored in order (the first an IDR)
        bool allowed;
        int request, tid;  // the picture considered
        bool idr;
        int expectedTid;
    };
    const Row rows[] = {
        // Full buffer (0, 1, 2): the oldest is the only layer-0 picture.
        {"demoted", 1, 3, false, {0, 1, 2}, true, 0, 2, false, 0},
        {"switch off", 0, 3, false, {0, 1, 2}, true, 0, 2, false, 2},
        {"not allowed", 1, 3, false, {0, 1, 2}, false, 0, 2, false, 2},
        {"buffer not full", 1, 4, false, {0, 1, 2}, true, 0, 2, false, 2},
        // The oldest is not alone in its layer.
        {"oldest has a sibling", 1, 3, false, {0, 0, 2}, true, 0, 2, false, 2},
        // The oldest is of the picture's own layer: nothing lower to take.
        {"oldest not lower", 1, 3, false, {0, 1, 2}, true, 0, 0, false, 0},
        // A usable long-term reference: nothing changes.
        {"usable long-term", 1, 3, true, {0, 1}, true, 0, 2, false, 2},
        // A long-term picture with no usable long-term reference restarts as an IDR.
        {"long-term without one", 0, 3, false, {0, 1, 2}, true, 1, 2, true, 0},
        {"long-term with one", 0, 3, true, {0, 1}, true, 1, 1, false, 1},
    };
    for (const Row& r : rows) {
        rvcEncRefSettings s;
        s.capacity = r.capacity;
        s.demotion = r.demotion;
        s.long_term = r.longTerm ? 1 : 0;
        s.long_term_count = 1;
        s.long_term_period = 1000;
        rvcCEncReflist list(0, 16);
        ASSERT_EQ(list.Open(s), 0) << r.what;
        for (size_t i = 0; i < r.tids.size(); ++i)
            Store(&list, i == 0, static_cast<int>(i), r.tids[i], static_cast<int>(i));
        bool idr = true;
        int tid = r.tid;
        list.ConsiderDemotion(r.allowed, r.request, &idr, &tid);
        EXPECT_EQ(idr, r.idr) << r.what;
        EXPECT_EQ(tid, r.expectedTid) << r.what;
    }
}

}  // namespace
