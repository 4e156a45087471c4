// Recovery requests: the reference search of each request over a layer's
// references (long-term, temporal bounds, numbers wrapping at 65536), what
// turns into an IDR, and end to end a recovery picture that predicts from
// the chosen reference and decodes with ffmpeg to the reconstruction.
#include <gtest/gtest.h>

#include <cstring>

#include "codec/avc/enc_wrapper/encode_config.h"
#include "tests/codec/enc_wrapper/enc_front_support.h"

namespace {

using ns_codec::rvcCEncodeConfig;
using ns_codec::rvcEncRefInfo;
using ns_codec::rvcEncSettingsStore;
namespace recovery = ns_codec::recovery;

int32_t KindOf(ns_util::rvcResult r) { return r == 0 ? 0 : -static_cast<int32_t>(ns_util::rvcKindOf(r)); }

std::unique_ptr<rvcCEncodeConfig> Applied(int32_t profile, int32_t ltr, int32_t connect = 2) {
    rvcEncSettingsStore s;
    enc_front_test::PointToPoint(&s, 320, 240);
    s.get().connect_mode = static_cast<uint16_t>(connect);
    if (connect == 0x1001) s.layer(0).profile_idx = 2;
    s.layer(0).ref_frame_num = 4;
    s.layer(0).long_term_ref_enabled = ltr;
    if (profile >= 4) s.layer(0).temporal_values[0] = 30.0f;
    ns_codec::rvcEncPlatform p;
    p.cores = 4;
    ns_util::rvcResult r = 0;
    std::unique_ptr<rvcCEncodeConfig> c(rvcCEncodeConfig::Create(profile, nullptr, 1, 0, nullptr, &r, p));
    EXPECT_EQ(c->SetSettings(&s.get()), 0);
    return c;
}

void Hold(rvcCEncodeConfig* c, int32_t last, std::vector<rvcEncRefInfo> refs) {
    c->layer_state(0).last_picture_id = last;
    c->layer_state(0).references = std::move(refs);
}

rvcEncRefInfo Ref(int id, int tid, int lt = 0) {
    rvcEncRefInfo r;
    r.picture_id = static_cast<uint16_t>(id);
    r.temporal_id = static_cast<uint8_t>(tid);
    r.long_term = lt;
    return r;
}

TEST(EncoderRecovery, TheSearchOfEachRequest) {
    const std::vector<rvcEncRefInfo> held = {Ref(15, 1), Ref(14, 0), Ref(13, 1), Ref(10, 0, 1)};
    struct Row {
        const char* what;
        int32_t profile, ltr;
        int32_t kind;  // 1 by layer, 2 from base, 3 by frame
        int32_t t, frame;
        int32_t armed_reference;  // -1: an IDR instead
        int32_t bound;
    };
    const Row rows[] = {
        // From the base: the newest base-layer picture not after the last one.
        {"from base", 0, 1, 2, 0, 0, 14, 1},
        {"from base without long-term references", 0, 0, 2, 0, 0, -1, 0},
        // By layer: temporal id within the bound; long-term, below the bound or not after the reported frame.
        {"by layer t0 frame 12", 0, 1, 1, 0, 12, 10, 1},
        {"by layer t1 frame 12", 0, 1, 1, 1, 12, 14, 2},
        {"by layer t1 frame 15", 0, 1, 1, 1, 15, 15, 2},
        {"by layer without long-term references", 0, 0, 1, 1, 15, -1, 0},
        // By frame: screen profiles only; a long-term picture after the frame, else the base picture itself.
        {"by frame, screen, held", 4, 1, 3, 0, 14, 14, 1},
        {"by frame, screen, long-term after it", 4, 1, 3, 0, 9, 10, 1},
        {"by frame, screen, not held", 4, 1, 3, 0, 12, -1, 0},
        {"by frame, camera", 0, 1, 3, 0, 14, -1, 0},
    };
    for (const Row& r : rows) {
        auto c = Applied(r.profile, r.ltr);
        Hold(c.get(), 15, held);
        ns_util::rvcResult res = r.kind == 1   ? c->RequestRecoveryByLayer(0, r.t, r.frame)
                                 : r.kind == 2 ? c->RequestRecoveryFromBase(0)
                                               : c->RequestRecoveryByFrame(0, r.frame);
        ASSERT_EQ(res, 0) << r.what;
        const auto& st = c->layer_state(0);
        if (r.armed_reference < 0) {
            EXPECT_EQ(st.idr_requested, 1) << r.what;
            EXPECT_EQ(st.recovery_pending, 0) << r.what;
            continue;
        }
        EXPECT_EQ(st.idr_requested, 0) << r.what;
        EXPECT_EQ(st.recovery_pending, 1) << r.what;
        EXPECT_EQ(st.recovery_type, r.kind) << r.what;
        EXPECT_EQ(st.recovery_reference, r.armed_reference) << r.what;
        EXPECT_EQ(st.recovery_bound, r.bound) << r.what;
    }
}

TEST(EncoderRecovery, NumbersWrapAndPendingRequestsHold) {
    // The last picture is 3: 65534 counts as -2, older than 2.
    auto c = Applied(0, 1);
    Hold(c.get(), 3, {Ref(3, 1), Ref(2, 0), Ref(65534, 0, 1)});
    ASSERT_EQ(c->RequestRecoveryFromBase(0), 0);
    EXPECT_EQ(c->layer_state(0).recovery_reference, 2);
    // A by-layer request reporting 65535 (before 2): only the long-term picture qualifies at t 0.
    c->ClearLayerRequests(0);
    ASSERT_EQ(c->RequestRecoveryByLayer(0, 0, 65535), 0);
    EXPECT_EQ(c->layer_state(0).recovery_reference, 65534);
    // From the base again while that recovery is armed: the search starts from its reported frame.
    ASSERT_EQ(c->RequestRecoveryFromBase(0), 0);
    EXPECT_EQ(c->layer_state(0).recovery_type, recovery::from_base);
    EXPECT_EQ(c->layer_state(0).recovery_frame, 65535);
    EXPECT_EQ(c->layer_state(0).recovery_reference, 65534);
    // A pending IDR takes precedence over any recovery; a key frame waits behind a recovery.
    c->ClearLayerRequests(0);
    ASSERT_EQ(c->RequestIdr(0, 0), 0);
    ASSERT_EQ(c->RequestRecoveryFromBase(0), 0);
    EXPECT_EQ(c->layer_state(0).recovery_pending, 0);
    c->ClearLayerRequests(0);
    ASSERT_EQ(c->RequestRecoveryFromBase(0), 0);
    ASSERT_EQ(c->RequestKeyFrame(0), 0);
    EXPECT_EQ(c->layer_state(0).keyframe_requested, 0);
    // While a recovery is armed the picture takes temporal id 0.
    EXPECT_EQ(c->CapTemporalIdAfterChange(0, 0, 2), 0);
    // A type-3 recovery blocks later frames of type 3 and the other kinds.
    auto s = Applied(4, 1);
    Hold(s.get(), 20, {Ref(20, 0), Ref(18, 0), Ref(16, 0, 1)});
    ASSERT_EQ(s->RequestRecoveryByFrame(0, 18), 0);
    EXPECT_EQ(s->layer_state(0).recovery_reference, 18);
    ASSERT_EQ(s->RequestRecoveryByFrame(0, 20), 0);
    EXPECT_EQ(s->layer_state(0).recovery_reference, 18);
    ASSERT_EQ(s->RequestRecoveryFromBase(0), 0);
    EXPECT_EQ(s->layer_state(0).recovery_type, recovery::by_frame);
    // Refusals: temporal bound, layer, recording mode.
    // Every profile has 3 temporal layers: bounds 0 to 2.
    EXPECT_EQ(KindOf(c->RequestRecoveryByLayer(0, 3, 1)), -70);
    EXPECT_EQ(KindOf(c->RequestRecoveryByLayer(0, 5, 1)), -70);
    EXPECT_EQ(KindOf(c->RequestRecoveryByLayer(0, -1, 1)), -70);
    EXPECT_EQ(KindOf(c->RequestRecoveryByLayer(5, 0, 1)), -70);
    EXPECT_EQ(KindOf(c->RequestRecoveryByFrame(-1, 1)), -70);
    auto rec = Applied(0, 1, 0x1001);
    EXPECT_EQ(KindOf(rec->RequestRecoveryFromBase(0)), -11);
    EXPECT_EQ(KindOf(rec->RequestRecoveryByFrame(0, 1)), -11);
}

TEST(EncoderRecovery, ARecoveryPicturePredictsFromTheChosenReferenceAndDecodes) {
    const int32_t w = 320, h = 240, n = 12;
    const std::vector<uint8_t> frames = enc_front_test::TestFrames(w, h, n, "yuv420p");
    auto enc = std::make_unique<ns_codec::rvcCEncoderWrapper>(0);
    ASSERT_EQ(enc->Init(nullptr, 1, nullptr), 0);
    int32_t fixed = 1;
    ASSERT_EQ(enc->Control(ns_codec::ectl::encoder_switch, &fixed, nullptr), 0);
    rvcEncSettingsStore s;
    enc_front_test::PointToPoint(&s, w, h);
    s.layer(0).ref_frame_num = 4;
    s.layer(0).long_term_ref_enabled = 1;
    ASSERT_EQ(enc->SetParam(1, &s.get()), 0);
    std::vector<enc_front_test::LayerRun> layers;
    const size_t fb = size_t(w) * h * 3 / 2;
    ASSERT_EQ(enc_front_test::EncodeFrames(enc.get(), frames, w, h, ns_util::VIDEOFMT_I420, 6, &layers), 0);
    // The receiver lost pictures after 2: it reports 2 on temporal layer 0 (SetParam 2).
    uint8_t feedback[12] = {};
    const int32_t words[2] = {0, 0};
    std::memcpy(feedback, words, sizeof words);
    const uint16_t last_received = 2;
    std::memcpy(feedback + 8, &last_received, sizeof last_received);
    ASSERT_EQ(enc->SetParam(2, feedback), 0);
    ASSERT_EQ(enc->config()->layer_state(0).recovery_pending, 1);
    // The core holds the IDR (0) as its long-term reference and 3, 4, 5 in its
    // short-term window: only the long-term picture qualifies.
    const auto& held = enc->config()->layer_state(0).references;
    ASSERT_EQ(held.size(), 4u);
    EXPECT_EQ(enc->config()->layer_state(0).recovery_reference, 0);
    std::vector<enc_front_test::LayerRun> more;
    ASSERT_EQ(enc_front_test::EncodeFrames(enc.get(), std::vector<uint8_t>(frames.begin() + 6 * fb, frames.end()), w, h,
                                           ns_util::VIDEOFMT_I420, 6, &more),
              0);
    EXPECT_EQ(more[0].idr, (std::vector<int32_t>(6, 0)));
    EXPECT_EQ(enc->config()->layer_state(0).recovery_pending, 0);
    // One stream: strict decode equal to the reconstructions.
    enc_front_test::LayerRun whole = layers[0];
    whole.stream.insert(whole.stream.end(), more[0].stream.begin(), more[0].stream.end());
    whole.recon.insert(whole.recon.end(), more[0].recon.begin(), more[0].recon.end());
    whole.pictures += more[0].pictures;
    std::string err;
    const std::vector<uint8_t> decoded = enc_front_test::DecodeStrict(whole.stream, &err);
    EXPECT_TRUE(err.empty()) << err;
    EXPECT_TRUE(decoded == whole.recon);
    // Every P picture predicts from one reference moved to the head of its
    // list: the newest short-term one (modification_of_pic_nums_idc 0 or 1),
    // except the recovery picture, which names the long-term IDR (idc 2),
    // and the picture after it, which names the recovery picture (stored
    // long-term, so that later requests can recover from it).
    const std::string trace = enc_front_test::TraceHeaders(whole.stream);
    std::vector<int> idcs;
    size_t pos = 0;
    while ((pos = trace.find("modification_of_pic_nums_idc", pos)) != std::string::npos) {
        const size_t eq = trace.find('=', pos);
        const int v = std::atoi(trace.c_str() + eq + 1);
        if (v != 3) idcs.push_back(v);
        pos = eq;
    }
    // (The first P picture's list holds only the IDR and needs no command.)
    ASSERT_EQ(idcs.size(), 10u);
    for (size_t i = 0; i < idcs.size(); ++i) EXPECT_EQ(idcs[i], i == 4 || i == 5 ? 2 : 0) << i;
}

}  // namespace
