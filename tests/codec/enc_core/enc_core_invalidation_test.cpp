// A receiver's invalidation request in long-term mode: the long-term
// references it names go out of use, the picture that answers it recovers
// from a reference the receiver still holds, and nothing coded afterwards
// depends on a picture the receiver may have lost. The request tables of
// both lists (plain, and screen content with long-term indices per layer),
// the recovery picture's marking, and streams in which the lost pictures'
// content is changed: every later picture keeps its bytes and reconstruction.
#include <gtest/gtest.h>

#include <algorithm>

#include "codec/enc_core/enc_core_result.h"
#include "codec/enc_core/enc_sc_ref_list.h"
#include "tests/codec/base/annexb_support.h"
#include "tests/codec/enc_core/enc_stream_support.h"

namespace {

using enc_test::PictureScript;
using ns_avc::rvcEncInvalidation;
using ns_avc::rvcEncPictureType;

std::vector<int> UsableIds(const ns_avc::rvcCEncReflist& list, int tid) {
    std::vector<int> out;
    for (const auto* e : list.Eligible(tid)) out.push_back(e->picture_id);
    std::sort(out.begin(), out.end());
    return out;
}

// Screen content, two temporal layers, five long-term indices (layer 0:
// 0-2, layer 1: 3-4). Pictures 0 (the IDR, base long-term reference), 1
// (layer 1), 2 (layer 0), 3 (layer 1), 4 (layer 0) all become long-term.
void FillLayeredList(ns_avc::rvcCEncReflist* list) {
    ns_avc::rvcEncRefSettings s;
    s.capacity = 8;
    s.long_term = 1;
    s.long_term_count = 5;
    s.layer_quota[0] = 2;
    s.layer_quota[1] = 1;
    s.layer_lt_quota[0] = 3;
    s.layer_lt_quota[1] = 2;
    s.layer_lt_fill = 1;
    ASSERT_EQ(list->Open(s), 0);
    for (int i = 0; i < 5; ++i) {
        const bool idr = i == 0;
        const int tid = i % 2;
        ASSERT_EQ(list->DecideLongTerm(idr, tid), 1) << i;
        list->MarkCurrent(nullptr, idr, i, tid, i, 1);
    }
    ASSERT_EQ(list->long_term_count(), 5);
}

TEST(EncoderInvalidation, LayeredRequestsExpireWhatTheyName) {
    struct Case {
        const char* what;
        rvcEncInvalidation request;
        std::vector<int> usable0, usable1;  // ids layers 0 and 1 may still predict from
    };
    const Case cases[] = {
        {"none", {0, 0, 0, -1}, {0, 2, 4}, {0, 1, 2, 3, 4}},
        // Layer 1 and above, newer than picture 1.
        {"request 1 from layer 1", {1, 2, 1, -1}, {0, 2, 4}, {0, 1, 2, 4}},
        // Every layer, newer than picture 1: the base long-term reference stays.
        {"request 1 from layer 0", {1, 1, 1, -1}, {0}, {0, 1}},
        // Every layer-1 picture and layer 0's newer than picture 2.
        {"request 2", {2, 0, 2, -1}, {0, 2}, {0, 2}},
        // The bound wraps: 65535 counts as -1 before picture 5, so every
        // layer-0 picture is newer, the base excepted.
        {"request 2 with a wrapped bound", {2, 0, 65535, -1}, {0}, {0}},
        // Only the base and the kept layer-0 picture.
        {"request 3", {3, 0, 0, 4}, {0, 4}, {0, 4}},
        {"request 3 keeping a layer-1 picture", {3, 0, 0, 3}, {0}, {0}},
    };
    for (const Case& c : cases) {
        ns_avc::rvcCScEncReflist list;
        FillLayeredList(&list);
        const int expired = list.ExpireLongTermRefs(c.request, 5);
        EXPECT_EQ(UsableIds(list, 0), c.usable0) << c.what;
        EXPECT_EQ(UsableIds(list, 1), c.usable1) << c.what;
        EXPECT_EQ(expired, 5 - int(c.usable1.size())) << c.what;
        // Expired pictures stay held until the recovery picture unmarks them.
        EXPECT_EQ(list.long_term_count(), 5) << c.what;
    }
}

TEST(EncoderInvalidation, PlainRequestsExpireEveryNewerLongTermPicture) {
    ns_avc::rvcEncRefSettings s;
    s.capacity = 4;
    s.long_term = 1;
    s.long_term_count = 3;
    s.long_term_period = 0;  // every picture long-term while indices are free
    // Ids 65533, 65534, 65535 (indices 0 to 2), then the current picture 1:
    // the ids wrap, so 65533 is the oldest.
    auto fill = [&](ns_avc::rvcCEncReflist* list) {
        ASSERT_EQ(list->Open(s), 0);
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(list->DecideLongTerm(i == 0, 0), 1);
            list->MarkCurrent(nullptr, i == 0, i, 0, 65533 + i, 1);
        }
    };
    struct Case {
        int request, bound;
        std::vector<int> usable;
    };
    const Case cases[] = {
        {0, 65533, {65533, 65534, 65535}},
        {1, 65534, {65533, 65534}},
        // The plain list reads only the bound, whatever the request.
        {3, 65533, {65533}},
        {2, 0, {65533, 65534, 65535}},
        // Older than every one: nothing usable is left, no index is held in use.
        {1, 65532, {}},
    };
    for (const Case& c : cases) {
        ns_avc::rvcCEncReflist list;
        fill(&list);
        rvcEncInvalidation req;
        req.request = c.request;
        req.picture_id_bound = c.bound;
        list.ExpireLongTermRefs(req, 1);
        EXPECT_EQ(UsableIds(list, 0), c.usable) << "request " << c.request << " bound " << c.bound;
        EXPECT_EQ(list.HasUsableLongTerm(0), !c.usable.empty());
    }
    // Outside long-term mode a request does nothing.
    ns_avc::rvcCEncReflist list;
    s.long_term = 0;
    ASSERT_EQ(list.Open(s), 0);
    EXPECT_EQ(list.ExpireLongTermRefs(rvcEncInvalidation{1, 0, 0, -1}, 0), 0);
}

// The recovery picture's marking: operation 1 for the short-term pictures it
// may not trust (layer 0: all of them), operation 2 for every expired
// long-term picture, then 4 and 6; afterwards nothing expired is held and the
// recovery picture is layer 0's newest long-term reference.
TEST(EncoderInvalidation, RecoveryPictureUnmarksTheExpiredPictures) {
    ns_avc::rvcCScEncReflist list;
    FillLayeredList(&list);
    // Two short-term pictures (layers 0 and 1) after the long-term ones.
    ASSERT_EQ(list.DecideLongTerm(false, 0), 0);
    list.MarkCurrent(nullptr, false, 5, 0, 5, 0);
    ASSERT_EQ(list.DecideLongTerm(false, 1), 0);
    list.MarkCurrent(nullptr, false, 6, 1, 6, 0);
    ASSERT_EQ(list.short_term_count(), 2);
    EXPECT_EQ(list.ExpireLongTermRefs(rvcEncInvalidation{2, 0, 2, -1}, 7), 3);  // pictures 1, 3 and 4
    ASSERT_EQ(list.DecideLongTerm(false, 0, false, false, true), 2);
    ns_avc::rvcCSliceHdrWriter header;
    list.SetIdrMarking(false, 7, 2, &header, 0);
    EXPECT_EQ(header.adaptive_ref_pic_marking_mode_flag, 1);
    std::vector<int> ops, unmarkedLongTerm;
    for (const auto& op : header.markingOperation) {
        if (op.memory_management_control_operation == 0) break;
        ops.push_back(op.memory_management_control_operation);
        if (op.memory_management_control_operation == 2) unmarkedLongTerm.push_back(op.long_term_pic_num);
    }
    EXPECT_EQ(ops, (std::vector<int>{1, 1, 2, 2, 2, 4, 6}));
    EXPECT_EQ(unmarkedLongTerm, (std::vector<int>{2, 3, 4}));
    list.MarkCurrent(nullptr, false, 7, 0, 7, 2);
    EXPECT_EQ(list.short_term_count(), 0);
    for (const auto& e : list.long_terms()) EXPECT_TRUE(e.in_use) << e.picture_id;
    EXPECT_EQ(UsableIds(list, 0), (std::vector<int>{0, 2, 7}));
    EXPECT_EQ(UsableIds(list, 1), (std::vector<int>{0, 2, 7}));
}

ns_avc::rvcEncStreamConfig PlainConfig(int single) {
    ns_avc::rvcEncStreamConfig cfg = enc_test::StreamConfig(16 * 4, 16 * 3, 77, 30, 4, 30);
    cfg.single_reference = single;
    cfg.long_term = 1;
    cfg.long_term_period = 4;
    cfg.long_term_count = 2;
    return cfg;
}

constexpr int kPictures = 16;
constexpr int kRecovery = 10;  // answers a request naming picture 6 as the last one received
constexpr int kRestart = 13;   // answers one naming picture 2: nothing held is that old

int IdOf(int i) { return (65530 + i) & 0xFFFF; }

// The plain core's stream: picture ids wrap through 65535; the request at
// picture 10 names picture 6 and also names picture 9 (lost) as the
// reference to recover from. With lostSeed, pictures 7 to 9 carry other
// content. With single, every P picture predicts from one reference.
void EncodePlain(int single, uint32_t lostSeed, enc_test::Coded* coded) {
    const ns_avc::rvcEncStreamConfig cfg = PlainConfig(single);
    ns_avc::rvcCEncoderCore core;
    ASSERT_EQ(core.Configure(cfg, 1), 0);
    for (int i = 0; i < kPictures; ++i) {
        PictureScript p;
        p.type = i == 0 ? rvcEncPictureType::Idr : rvcEncPictureType::P;
        p.picture_id = IdOf(i);
        const bool lost = i >= 7 && i <= 9;
        p.frame = enc_test::MakeFrame(cfg.width, cfg.height, i, lost && lostSeed != 0 ? lostSeed : 17);
        if (i == kRecovery) {
            p.invalidation = rvcEncInvalidation{1, 1, IdOf(6), -1};
            p.reference_picture_id = IdOf(9);
        } else if (i == kRestart) {
            p.invalidation = rvcEncInvalidation{2, 1, IdOf(2), -1};
        }
        if (i > 0 && i != kRestart) {
            // Every held reference in list 0, except for a recovery picture (one).
            const auto& list = core.reference_list();
            const int refs = i == kRecovery || single ? 1 : list.short_term_count() + list.long_term_count();
            p.decisions = enc_test::InterScript(cfg.width / 16, cfg.height / 16, refs, uint32_t(300 + i));
        }
        ASSERT_EQ(enc_test::EncodeSequence(&core, {p}, cfg.width, cfg.height, coded), 0) << "picture " << i;
        // The picture information flags IDR pictures and the recovery picture alike.
        ns_avc::rvcEncPictureInfo info;
        ASSERT_EQ(core.Control(ns_avc::enc_control::kPictureInfo, nullptr, &info), 0);
        EXPECT_EQ(info.idr_or_long_term, i == 0 || i == kRecovery || i == kRestart ? 1 : 0) << "picture " << i;
        EXPECT_EQ(info.idr, i == 0 || i == kRestart ? 1 : 0) << "picture " << i;
        if (i < kRecovery || single) continue;  // one reference: the lost ones may stay held, unused
        for (const auto* entries : {&core.reference_list().short_terms(), &core.reference_list().long_terms()})
            for (const auto& e : *entries)
                EXPECT_TRUE(e.picture_id != IdOf(7) && e.picture_id != IdOf(8) && e.picture_id != IdOf(9))
                    << "picture " << i << " holds lost picture " << e.picture_id;
    }
}

std::vector<std::vector<uint8_t>> SliceNals(const std::vector<uint8_t>& stream) {
    std::vector<std::vector<uint8_t>> out;
    for (auto& nal : syntax_test::SplitAnnexB(stream))
        if (!nal.empty() && ((nal[0] & 0x1F) == 1 || (nal[0] & 0x1F) == 5)) out.push_back(nal);
    return out;
}

TEST(EncoderInvalidation, NothingAfterTheRecoveryDependsOnTheLostPictures) {
  for (int single : {0, 1}) {
    SCOPED_TRACE(single ? "one reference per picture" : "every reference in list 0");
    enc_test::Coded sent, other;
    EncodePlain(single, 0, &sent);
    EncodePlain(single, 99, &other);
    ASSERT_FALSE(HasFailure());
    const ns_avc::rvcEncStreamConfig cfg = PlainConfig(single);
    for (const enc_test::Coded* c : {&sent, &other}) {
        const std::string what = c == &sent ? "as sent" : "lost pictures changed";
        enc_test::ExpectDecodesToRecon(*c, cfg.width, cfg.height, what);
        enc_test::ExpectOwnDecoderGivesRecon(*c, cfg.width, cfg.height, false, what);
        ASSERT_EQ(c->results.size(), size_t(kPictures));
        // The recovery picture is a long-term P picture; the second request
        // leaves nothing usable and starts over with an IDR picture.
        EXPECT_EQ(c->results[kRecovery].idr_pic_id, -1) << what;
        EXPECT_EQ(c->results[kRecovery].long_term, 1) << what;
        EXPECT_GE(c->results[kRestart].idr_pic_id, 0) << what;
    }
    // The lost pictures differ; from the recovery picture on, every slice and
    // every reconstruction is the same whatever the lost pictures held.
    const size_t frame = size_t(cfg.width) * cfg.height * 3 / 2;
    const auto nalsSent = SliceNals(sent.stream), nalsOther = SliceNals(other.stream);
    ASSERT_EQ(nalsSent.size(), size_t(kPictures));
    ASSERT_EQ(nalsOther.size(), size_t(kPictures));
    ASSERT_EQ(sent.recon.size(), frame * kPictures);
    ASSERT_EQ(other.recon.size(), frame * kPictures);
    for (int i = 0; i < kPictures; ++i) {
        const bool sameRecon = std::equal(sent.recon.begin() + long(frame * i), sent.recon.begin() + long(frame * (i + 1)),
                                          other.recon.begin() + long(frame * i));
        if (i >= 7 && i <= 9) {
            EXPECT_FALSE(sameRecon) << "lost picture " << i;
        } else if (i >= kRecovery) {
            EXPECT_TRUE(sameRecon) << "picture " << i;
            EXPECT_EQ(nalsSent[size_t(i)], nalsOther[size_t(i)]) << "picture " << i;
        }
    }
    // The recovery picture's marking unmarks the expired long-term picture.
    const std::vector<long> ops = enc_test::TraceField(enc_test::TraceHeaders(sent.stream),
                                                       "memory_management_control_operation");
    EXPECT_NE(std::find(ops.begin(), ops.end(), 2L), ops.end());
  }
}

// Screen content with two temporal layers and long-term indices per layer:
// request 3 keeps only the base long-term reference and one layer-0
// long-term picture; every picture after the kept one may be lost. Changing
// their content changes nothing from the recovery picture on, and both
// decoders give the reconstruction.
void EncodeLayered(int changedAfter, enc_test::Coded* coded, int* keptId) {
    ns_avc::rvcEncStreamConfig cfg;
    cfg.width = 16 * 4;
    cfg.height = 16 * 3;
    cfg.profile_idc = 77;
    cfg.level_idc = 30;
    cfg.qp = 30;
    cfg.screen_content = 1;
    cfg.sc_level = 0;
    cfg.sc_copies = 0;
    cfg.sc_multi_reference = 0;
    cfg.temporal_layers = 2;
    cfg.ref_frames = 6;
    cfg.long_term = 1;
    cfg.long_term_count = 4;  // layer 0: indices 0-2, layer 1: index 3
    cfg.long_term_period = 2;
    ns_avc::rvcCEncoderCore core;
    ASSERT_EQ(core.Configure(cfg, 1), 0);
    for (int i = 0; i < 14; ++i) {
        PictureScript p;
        p.type = i == 0 ? rvcEncPictureType::Idr : rvcEncPictureType::P;
        p.temporal_id = i % 2;
        p.picture_id = i;
        const bool changed = changedAfter >= 0 && i > changedAfter && i < 10;
        p.frame = enc_test::MakeFrame(cfg.width, cfg.height, i, changed ? 77 : 5);
        if (i > 0) p.decisions = enc_test::InterScript(4, 3, 1, uint32_t(500 + i));
        if (i == 10) {
            // Keep the oldest layer-0 long-term picture but the base (the IDR).
            int keep = -1;
            for (const auto& e : core.reference_list().long_terms())
                if (e.temporal_id == 0 && e.picture_id != 0 && (keep < 0 || e.picture_id < keep)) keep = e.picture_id;
            ASSERT_GT(keep, 0) << "no layer-0 long-term picture but the IDR";
            *keptId = keep;
            p.invalidation = rvcEncInvalidation{3, 1, 0, keep};
        }
        ASSERT_EQ(enc_test::EncodeSequence(&core, {p}, cfg.width, cfg.height, coded), 0) << "picture " << i;
    }
    // Only the base, the kept picture and the pictures from the recovery on are held.
    for (const auto* entries : {&core.reference_list().short_terms(), &core.reference_list().long_terms()})
        for (const auto& e : *entries)
            EXPECT_TRUE(e.picture_id == 0 || e.picture_id == *keptId || e.picture_id >= 10) << e.picture_id;
}

TEST(EncoderInvalidation, LayeredRecoveryKeepsOnlyTheBaseAndTheKeptPicture) {
    enc_test::Coded sent, other;
    int kept = -1, keptOther = -1;
    EncodeLayered(-1, &sent, &kept);
    ASSERT_FALSE(HasFailure());
    EncodeLayered(kept, &other, &keptOther);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(kept, keptOther);
    ASSERT_LT(kept, 9);  // something to lose
    const int w = 64, h = 48;
    for (const enc_test::Coded* c : {&sent, &other}) {
        const std::string what = c == &sent ? "as sent" : "lost pictures changed";
        enc_test::ExpectDecodesToRecon(*c, w, h, what);
        enc_test::ExpectOwnDecoderGivesRecon(*c, w, h, true, what);
        EXPECT_EQ(c->results[10].long_term, 1) << what;
        EXPECT_EQ(c->results[10].idr_pic_id, -1) << what;
    }
    const size_t frame = size_t(w) * h * 3 / 2;
    const auto nalsSent = SliceNals(sent.stream), nalsOther = SliceNals(other.stream);
    ASSERT_EQ(nalsSent.size(), 14u);
    ASSERT_EQ(nalsOther.size(), 14u);
    for (int i = kept + 1; i < 14; ++i) {
        const bool sameRecon = std::equal(sent.recon.begin() + long(frame * i), sent.recon.begin() + long(frame * (i + 1)),
                                          other.recon.begin() + long(frame * i));
        if (i < 10) {
            EXPECT_FALSE(sameRecon) << "lost picture " << i;
        } else {
            EXPECT_TRUE(sameRecon) << "picture " << i;
            EXPECT_EQ(nalsSent[size_t(i)], nalsOther[size_t(i)]) << "picture " << i;
        }
    }
}

}  // namespace
