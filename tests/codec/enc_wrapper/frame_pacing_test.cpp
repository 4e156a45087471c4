// Frame control beside the layer pacing, on the injected clock: whole
// pictures dropped for static screens, a clean screen picture coded as an
// IDR while a request is pending, the device's macroblock rate, temporal
// layers paced by a rate list, the refresh and screen timers.
#include <gtest/gtest.h>

#include <string>

#include "codec/avc/enc_wrapper/encode_config.h"
#include "compat/clock/clock.h"
#include "tests/codec/enc_wrapper/enc_front_support.h"

namespace {

using ns_codec::rvcCEncodeConfig;
using ns_codec::rvcEncSettingsStore;

struct Rig {
    Rig(rvcEncSettingsStore* s, int32_t profile) : clock(10000), use(clock) {
        ns_codec::rvcEncPlatform p;
        p.cores = 8;
        ns_util::rvcResult r = 0;
        config.reset(rvcCEncodeConfig::Create(profile, nullptr, 1, 0, nullptr, &r, p));
        EXPECT_EQ(config->SetSettings(&s->get()), 0);
        frame.assign(64 * 64 * 3 / 2, 0);
        Next(false);
        EXPECT_EQ(config->ApplySettings(), 0);
    }
    // The next input picture, after `ms` on the clock, with or without a changed rectangle.
    void Next(bool changed, uint64_t ms = 0) {
        clock.advance_ms(ms);
        enc_front_test::MakeInput(&in, frame.data(), 64, 64, ns_util::VIDEOFMT_I420);
        if (changed) {
            in.whole = ns_util::rvcEncRect{0, 0, 64, 64};
            in.side.regions = &in.whole;
            in.side.region_count = 1;
        }
        config->ClearFrameInput();
        EXPECT_EQ(config->PrepareFrame(&in.desc), 0);
    }
    compat::manual_clock clock;
    compat::scoped_clock_source use;
    std::unique_ptr<rvcCEncodeConfig> config;
    std::vector<uint8_t> frame;
    enc_front_test::Input in;
};

// Screen profiles give every layer its rate list.
void ScreenSettings(rvcEncSettingsStore* s) {
    enc_front_test::PointToPoint(s, 64, 64);
    s->layer(0).temporal_values[0] = 30.0f;
    s->layer(0).long_term_ref_enabled = 1;
    s->layer(0).ref_frame_num = 3;
}

TEST(EncoderFramePacing, StaticScreenPicturesAreDroppedUnlessARequestIsPending) {
    rvcEncSettingsStore s;
    ScreenSettings(&s);
    Rig rig(&s, 4);
    rvcCEncodeConfig& c = *rig.config;
    int32_t budget = 0;
    // Nothing changed and nothing asked for: the whole picture is dropped, the layer skips.
    EXPECT_EQ(c.DropWholeFrame(0, 0), 1);
    EXPECT_EQ(c.SkipLayerFrame(0, &budget), 1);
    EXPECT_EQ(c.layer_state(0).frame_skipped, 1);
    // The same clean picture with an IDR request pending is coded, as an IDR.
    rig.Next(false, 33);
    ASSERT_EQ(c.RequestIdr(0, 0), 0);
    EXPECT_EQ(c.DropWholeFrame(0, 0), 0);
    EXPECT_EQ(c.SkipLayerFrame(0, &budget), 0);
    EXPECT_EQ(c.DecideFrameType(0, 5), 2);
    c.OnLayerEncoded(0, 1, 0, 2);
    c.ClearLayerRequests(0);
    // A changed rectangle makes the picture due; the mark lasts until the layer codes a picture.
    rig.Next(true, 33);
    EXPECT_EQ(c.layer_state(0).regions_seen, 1);
    EXPECT_EQ(c.layer_state(0).regions_significant, 1);
    EXPECT_EQ(c.DropWholeFrame(0, 0), 0);
    EXPECT_EQ(c.SkipLayerFrame(0, &budget), 0);
    c.ClearLayerRequests(0);
    EXPECT_EQ(c.layer_state(0).regions_seen, 0);
    // A skip request and the session's skip budget still skip a changed picture.
    rig.Next(true, 33);
    ASSERT_EQ(c.RequestSkipFrame(0), 0);
    EXPECT_EQ(c.SkipLayerFrame(0, &budget), 1);
    budget = 1;
    EXPECT_EQ(c.SkipLayerFrame(0, &budget), 1);
    EXPECT_EQ(budget, 0);
}

TEST(EncoderFramePacing, CameraPicturesWaitForTheDevicesMacroblockRate) {
    rvcEncSettingsStore s;
    enc_front_test::PointToPoint(&s, 64, 64);
    s.get().connect_mode = 4 << 12;  // device mode, connect variant 4
    s.layer(0).level_idx = 8;
    // 16 macroblocks at 1600 per second: 10 ms a picture; static macroblocks at 1,600,000.
    s.layer(0).custom_max_mbps = 1600;
    s.layer(0).max_static_mbps = 1600000;
    Rig rig(&s, 0);
    rvcCEncodeConfig& c = *rig.config;
    ASSERT_EQ(c.layer_state(0).max_static_mbps, 1600000);
    EXPECT_EQ(c.DeviceTooSoon(0), 0);  // nothing coded yet
    c.OnLayerEncoded(0, 0, 0, 2, 0, 0);
    struct Row {
        uint64_t after_ms;
        int32_t static_mbs;
        int32_t too_soon;
    };
    // floor(1 / ((16 - s) / 16 / 1600 + s / 16 / 1600000)) macroblocks per second for the 16 of the picture.
    const Row rows[] = {{5, 0, 1}, {10, 0, 1}, {11, 0, 0}, {5, 8, 1}, {6, 8, 0}, {1, 16, 0}};
    for (const Row& r : rows) {
        c.OnLayerEncoded(0, 0, 0, 0, 0, r.static_mbs);
        rig.Next(false, r.after_ms);
        EXPECT_EQ(c.DeviceTooSoon(0), r.too_soon) << r.after_ms << " ms, " << r.static_mbs << " static";
    }
    // The whole-picture drop of a camera asks the device too.
    c.OnLayerEncoded(0, 0, 0, 0, 0, 0);
    rig.Next(false, 1);
    int32_t budget = 0;
    EXPECT_EQ(c.SkipLayerFrame(0, &budget), 1);
}

TEST(EncoderFramePacing, TemporalLayersFollowTheirRateList) {
    rvcEncSettingsStore s;
    enc_front_test::PointToPoint(&s, 64, 64);
    s.layer(0).temporal_layer_num = 2;
    s.layer(0).temporal_values[0] = 10.0f;
    s.layer(0).temporal_values[1] = 30.0f;
    Rig rig(&s, 2);  // a movie profile: camera profiles take no rate list
    rvcCEncodeConfig& c = *rig.config;
    ASSERT_EQ(c.layer_state(0).explicit_temporal, 1);
    // Clock: temporal layer 0 is due once a tenth of a second per coded base picture has passed.
    std::vector<int32_t> clock_ids;
    for (int i = 0; i < 9; ++i) {
        const int32_t t = c.NextTemporalId(0, i);
        clock_ids.push_back(t);
        c.OnLayerEncoded(0, i, t, 0);
        rig.Next(false, i % 3 == 2 ? 34 : 33);
    }
    EXPECT_EQ(clock_ids, (std::vector<int32_t>{0, 1, 1, 0, 1, 1, 0, 1, 1}));
    // Fixed timing: every round(30 / 10) = 3rd frame index.
    c.SetFixedTiming(1);
    std::vector<int32_t> fixed_ids;
    for (int i = 0; i < 7; ++i) fixed_ids.push_back(c.NextTemporalId(0, i));
    EXPECT_EQ(fixed_ids, (std::vector<int32_t>{0, 1, 1, 0, 1, 1, 0}));
}

// A new rate list restarts the pacing of the temporal layers whose rate
// changed, a new temporal structure that of all; counted pacing (fixed
// timing) restarts when the source or the layer rate changes at all.
TEST(EncoderFramePacing, RateChangesRestartThePacing) {
    rvcEncSettingsStore s;
    enc_front_test::PointToPoint(&s, 64, 64);
    s.layer(0).temporal_layer_num = 2;
    s.layer(0).temporal_values[0] = 10.0f;
    s.layer(0).temporal_values[1] = 30.0f;
    s.layer(0).ref_frame_num = 2;
    Rig rig(&s, 2);
    rvcCEncodeConfig& c = *rig.config;
    struct Row {
        const char* what;
        int8_t temporal;
        float rates[3];
        bool restarted;
    };
    const Row rows[] = {
        {"the same list", 2, {10.0f, 30.0f, 0.0f}, false},
        {"base rate 15", 2, {15.0f, 30.0f, 0.0f}, true},
        {"three layers", 3, {15.0f, 20.0f, 30.0f}, true},
        {"the middle rate only", 3, {15.0f, 25.0f, 30.0f}, true},
    };
    for (const Row& r : rows) {
        for (int i = 0; i < 4; ++i) {
            const int32_t t = c.NextTemporalId(0, i);
            c.OnLayerEncoded(0, i, t, 0);
            rig.Next(false, 33);
            ASSERT_EQ(c.ApplySettings(), 0);
        }
        const auto& st = c.layer_state(0);
        ASSERT_GT(st.temporal_counter[0], 0) << r.what;
        ASSERT_EQ(st.temporal_stamped[0], 1) << r.what;
        const int32_t base_before = st.temporal_counter[0];
        s.layer(0).temporal_layer_num = r.temporal;
        for (int k = 0; k < 3; ++k) s.layer(0).temporal_values[k] = r.rates[k];
        ASSERT_EQ(c.SetSettings(&s.get()), 0) << r.what;
        rig.Next(false, 33);
        ASSERT_EQ(c.ApplySettings(), 0) << r.what;
        if (std::string(r.what) == "the middle rate only") {
            // Only temporal layer 1 changed: the base layer keeps its count.
            EXPECT_EQ(st.temporal_counter[0], base_before) << r.what;
            EXPECT_EQ(st.temporal_counter[1], 0) << r.what;
            EXPECT_EQ(st.temporal_stamped[1], 0) << r.what;
        } else {
            EXPECT_EQ(st.temporal_counter[0] == 0 && st.temporal_stamped[0] == 0, r.restarted) << r.what;
        }
    }

    // Counted pacing: a 10 fps layer of a 30 fps source, then a 29 fps source.
    rvcEncSettingsStore f;
    enc_front_test::PointToPoint(&f, 64, 64);
    f.layer(0).frame_rate = 10.0f;
    Rig counted(&f, 0);
    rvcCEncodeConfig& k = *counted.config;
    k.SetFixedTiming(1);
    ASSERT_EQ(k.ApplySettings(), 0);
    for (int i = 0; i < 4; ++i) k.PaceLayer(0);
    ASSERT_EQ(k.layer_state(0).source_counter, 4);
    ASSERT_EQ(k.layer_state(0).pace_count, 2);
    const float rates[] = {29.0f, 29.0f, 10.0f};
    ASSERT_EQ(k.SetFrameRates(rates, 3), 0);
    counted.Next(false);
    ASSERT_EQ(k.ApplySettings(), 0);
    EXPECT_EQ(k.layer_state(0).source_counter, 0);
    EXPECT_EQ(k.layer_state(0).pace_count, 0);
    EXPECT_EQ(k.PaceLayer(0), 0);  // the first picture of the new count is due
}

TEST(EncoderFramePacing, RefreshAndScreenTimers) {
    rvcEncSettingsStore s;
    ScreenSettings(&s);
    Rig rig(&s, 4);
    rvcCEncodeConfig& c = *rig.config;
    c.layer_state(0).tools.refresh_timer = 1;
    c.layer_state(0).tools.rate_mode = 0;
    // Clock: a refresh is due at first, then again once a second has passed; type 4 always.
    EXPECT_EQ(c.RefreshDue(0, 0, 0), 1);
    EXPECT_EQ(c.RefreshDue(0, 0, 1), 0);  // held
    EXPECT_EQ(c.RefreshDue(0, 0, 0), 1);
    c.OnLayerEncoded(0, 0, 0, 0);
    rig.Next(false, 500);
    EXPECT_EQ(c.RefreshDue(0, 0, 0), 0);
    // The same test without effects: the refresh-due word stays as the last RefreshDue left it.
    EXPECT_EQ(c.RefreshNotDue(0, 0, 0), 1);
    EXPECT_EQ(c.RefreshNotDue(0, 4, 0), 0);
    EXPECT_EQ(c.layer_state(0).refresh_due, 0);
    EXPECT_EQ(c.RefreshDue(0, 4, 0), 1);
    EXPECT_EQ(c.RefreshNotDue(0, 0, 0), 1);
    EXPECT_EQ(c.layer_state(0).refresh_due, 1);
    rig.Next(false, 500);
    EXPECT_EQ(c.RefreshDue(0, 0, 0), 1);
    // Fixed timing: every frame_rate coded pictures.
    c.SetFixedTiming(1);
    c.OnLayerEncoded(0, 1, 0, 0);  // the due picture restarts the counter at 1
    int32_t due_after = -1;
    for (int i = 1; i <= 40 && due_after < 0; ++i) {
        if (c.RefreshDue(0, 0, 0)) due_after = i;
        else c.OnLayerEncoded(0, 1 + i, 0, 0);
    }
    EXPECT_EQ(due_after, 30);
    // Layers with a bit rate have no refresh timer.
    c.layer_state(0).tools.rate_mode = 1;
    EXPECT_EQ(c.RefreshDue(0, 4, 0), 0);
    EXPECT_EQ(c.RefreshNotDue(0, 4, 0), 1);
    // Screen timer: idle once the base layer has not been coded for a second.
    c.SetFixedTiming(0);
    rig.Next(false, 10);
    c.OnLayerEncoded(0, 50, 0, 0);
    EXPECT_EQ(c.AllLayersIdle(), 0);
    rig.Next(false, 999);
    EXPECT_EQ(c.AllLayersIdle(), 0);
    rig.Next(false, 1);
    EXPECT_EQ(c.AllLayersIdle(), 1);
    // The picture counter's next number wraps at 65536.
    c.SetPictureCounter(65535);
    EXPECT_EQ(c.NextSequenceNumber(), 0);
    EXPECT_EQ(c.picture_counter(), 0);
}

TEST(EncoderFramePacing, ARandomAccessPointOfType1IsABaseLayerInterPicture) {
    // Random access of type 1 exists in screen profiles only.
    rvcEncSettingsStore s;
    ScreenSettings(&s);
    s.layer(0).temporal_layer_num = 2;
    s.layer(0).temporal_values[0] = 15.0f;
    s.layer(0).temporal_values[1] = 30.0f;
    s.layer(0).ref_frame_num = 4;  // two temporal layers and the long-term pair
    s.layer(0).ra_period = 1;
    s.layer(0).ra_type = 1;
    Rig rig(&s, 4);
    rvcCEncodeConfig& c = *rig.config;
    c.SetFixedTiming(1);
    // An IDR, then one more picture: the point falls due before picture 29 (odd, top layer).
    // (the session clears the layer's requests after each coded picture).
    c.OnLayerEncoded(0, 0, 0, 2);
    c.ClearLayerRequests(0);
    c.OnLayerEncoded(0, 0, 1, 0);
    c.ClearLayerRequests(0);
    std::vector<int32_t> types, ids;
    for (int i = 1; i <= 31; ++i) {
        c.CheckRandomAccess(0);
        const int32_t type = c.DecideFrameType(0, i);
        const int32_t t = type == 2 ? 0 : c.CapTemporalIdAfterChange(0, type, c.NextTemporalId(0, i));
        types.push_back(type);
        ids.push_back(t);
        c.OnLayerEncoded(0, i, t, type);
        c.ClearLayerRequests(0);
    }
    // Due after 30 pictures (1 s at 30 fps): an inter picture on temporal layer 0, never an IDR.
    EXPECT_EQ(std::count(types.begin(), types.end(), 2), 0);
    EXPECT_EQ(ids[26], 1);  // picture 27
    EXPECT_EQ(ids[28], 0);  // picture 29: the random-access point
    EXPECT_EQ(ids[30], 1);  // picture 31
}

TEST(EncoderFramePacing, CameraWholePictureDropFollowsTheFastestLayersPacing) {
    rvcEncSettingsStore s;
    enc_front_test::PointToPoint(&s, 64, 64, 30.0f);
    s.layer(0).frame_rate = 10.0f;
    Rig rig(&s, 0);
    rvcCEncodeConfig& c = *rig.config;
    std::vector<int32_t> dropped;
    for (int i = 0; i < 9; ++i) {
        dropped.push_back(c.DropWholeFrame(0, 0));
        if (dropped.back()) {
            int32_t budget = 0;
            EXPECT_EQ(c.SkipLayerFrame(0, &budget), 1) << i;
        }
        rig.Next(false, i % 3 == 2 ? 34 : 33);
    }
    EXPECT_EQ(dropped, (std::vector<int32_t>{0, 1, 1, 0, 1, 1, 0, 1, 1}));
    // A caller's access unit is never dropped.
    std::vector<uint8_t> unit(16, 0);
    ns_util::rvcAccessUnit desc;
    desc.kind = 1;
    desc.single.data = unit.data();
    desc.single.length = desc.single.length2 = 16;
    c.SetDirectInput(0, &desc);
    EXPECT_EQ(c.DropWholeFrame(0, 0), 0);
}

}  // namespace
