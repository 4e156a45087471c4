/*
 * Drives the two parameter generators that may add one spatial layer on top of a source encoder
 * set. Each test builds a source, passes it with a capture format to a generator, feeds quality
 * samples or status, and then asks for parameters. GetParams answers true only when the choice has
 * changed, with a null set meaning that the source is to be used as it is. The added layer lives
 * in a set of the generator's own, and several checks confirm that the source keeps its values.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "orrery/orrery/source/core/record_param_gen.h"
#include "orrery/orrery/source/core/stream_levels.h"

namespace {

using namespace Orrery;

// A controller-like source set of `sizes.size()` layers.
struct Source {
    EncodeParamSet set{};
    EncodeLayerParams layers[5]{};
    float rates[5][4]{};
    explicit Source(const std::vector<std::pair<int32_t, int32_t>>& sizes, uint16_t connect = 3) {
        set.nInputFrameRate = set.nActualFrameRate = 30;
        set.nConnectMode = connect;
        set.nSpatialLayerNum = static_cast<int32_t>(sizes.size());
        set.pLayers = layers;
        for (size_t i = 0; i < sizes.size(); ++i) {
            layers[i].stSize = {sizes[i].first, sizes[i].second};
            layers[i].nFrameRate = 30;
            layers[i].nBitrate = 300000;
            layers[i].nTemporalLayerNum = 3;
            layers[i].nTemporalFrameRate = rates[i];
            layers[i].stReferenceFrameCtrl = {16, 1, 1};
            rates[i][0] = 7.5f;
            rates[i][1] = 15;
            rates[i][2] = 30;
        }
    }
};

// Leaves the generator enabled at 30 frames per second but without a quality sample, so a test
// that depends on quality has to feed its own.
CRecordParamGen* Ready(CRecordParamGen& g, const Source& s, int32_t w, int32_t h) {
    g.SetEnabled(true);
    g.SetSource(&s.set);
    g.SetCaptureFormat(w, h, 30);
    return &g;
}

TEST(RecordParamGen, ThreeLayersNeverGetAnExtraLayer) {
    Source s({{320, 180}, {640, 360}, {960, 540}});
    CRecordParamGen g;
    Ready(g, s, 1920, 1080);
    // A quality of 10 is far below the threshold of 76, so only the number of source layers can be
    // what holds the extra layer back.
    for (int q : {10, 10, 10, 10}) g.OnQualitySample(q);
    const EncodeParamSet* out = nullptr;
    EXPECT_FALSE(g.GetParams(&out));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(g.Mode(), 0);
}

// A 320x180 source under a 1280x720 capture gets the 640-wide layer once the
// smoothed quality is below 76, and keeps it while it stays below 85.
TEST(RecordParamGen, ExtraLayerFollowsTheSmoothedQuality) {
    Source s({{320, 180}}, 2);
    CRecordParamGen g;
    Ready(g, s, 1280, 720);
    const EncodeParamSet* out = nullptr;
    EXPECT_FALSE(g.GetParams(&out)) << "no quality sample yet";
    struct Step {
        int32_t sample;
        int32_t quality;
        int32_t mode;
    };
    // The first sample is taken as it is. Each later quality is (3 * previous + sample) / 4,
    // rounded down: 90 then 70 gives 340 / 4 = 85, and 85 then 60 gives 315 / 4 = 78. The rows at
    // 78, 81 and 83 keep the layer although they are above 76, and 86 drops it.
    const Step steps[] = {
        {90, 90, 0},  {70, 85, 0}, {60, 78, 0}, {70, 76, 0},  // 76 is not below 76
        {68, 74, 1},  {90, 78, 1}, {90, 81, 1}, {92, 83, 1}, {95, 86, 0},
    };
    for (const Step& st : steps) {
        g.OnQualitySample(st.sample);
        ASSERT_EQ(g.Quality(), st.quality);
        g.GetParams(&out);  // a set only when the choice changed
        EXPECT_EQ(g.Mode(), st.mode) << st.sample;
        // The set is read directly because GetParams reports nothing on steps that keep the same
        // mode. It is null while no layer is added.
        out = g.GetOwnSet();
        if (st.mode == 1) {
            ASSERT_NE(out, nullptr);
            ASSERT_EQ(out->nSpatialLayerNum, 2);
            const EncodeLayerParams& x = out->pLayers[1];
            EXPECT_EQ(x.stSize.width, 640);
            EXPECT_EQ(x.stSize.height, 360);
            EXPECT_EQ(x.nBitrate, 700000);
            EXPECT_FLOAT_EQ(x.nFrameRate, 24);
            EXPECT_EQ(x.stRandomAccessCtrl.nPeriod, 30);
            EXPECT_EQ(out->nConnectMode, 3) << "connect mode 2 becomes 3";
            EXPECT_EQ(out->pLayers[0].stReferenceFrameCtrl.nLtr, 0);
            EXPECT_TRUE(g.IsAddedLayer(1));
            EXPECT_TRUE(g.IsTopLayer(1));
            EXPECT_FALSE(g.IsTopLayer(0));
        } else {
            EXPECT_EQ(out, nullptr);
        }
    }
    // The source itself is never written.
    EXPECT_EQ(s.set.nConnectMode, 2);
    EXPECT_EQ(s.layers[0].stReferenceFrameCtrl.nLtr, 1);
}

TEST(RecordParamGen, SmallCaptureGetsThe320Layer) {
    Source s({{160, 90}});
    CRecordParamGen g;
    Ready(g, s, 1280, 720);
    const EncodeParamSet* out = nullptr;
    EXPECT_FALSE(g.GetParams(&out)) << "no quality sample: the source as it is";
    // A capture of 400x300 brings the 320-wide layer in without a quality sample, unlike the
    // 1280x720 capture above.
    g.SetCaptureFormat(400, 300, 30);
    ASSERT_TRUE(g.GetParams(&out));
    EXPECT_EQ(g.Mode(), 2);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->pLayers[1].stSize.width, 320);
    EXPECT_EQ(out->pLayers[1].stSize.height, 180);
    EXPECT_EQ(out->pLayers[1].nBitrate, 220000);
    EXPECT_FLOAT_EQ(out->pLayers[1].nFrameRate, 12);
    uint8_t changed[5];
    g.TakeChangedLayers(changed);
    EXPECT_EQ(changed[1], 1) << "the top moved to the added layer";
    // Reading the marks clears them, so a role change is reported to one reader only.
    g.TakeChangedLayers(changed);
    EXPECT_EQ(changed[1], 0) << "taken";
    // A capture rate below the layer's 12 lowers the layer to 8 at once, with no GetParams call in
    // between.
    g.SetCaptureFormat(400, 300, 8);
    EXPECT_FLOAT_EQ(g.GetOwnSet()->pLayers[1].nFrameRate, 8);
    // Disabling hands back the source once, marking the role change.
    g.SetEnabled(false);
    EXPECT_TRUE(g.GetParams(&out));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(g.Mode(), 0);
    EXPECT_FALSE(g.GetParams(&out));
    // State 4 in the status block disables too.
    g.SetEnabled(true);
    uint32_t status[13] = {4};
    g.SetStatus(nullptr, 0, status);
    EXPECT_FALSE(g.GetParams(&out));
    EXPECT_EQ(g.Mode(), 0);
}

EncodeLevel Level(uint32_t w, uint32_t h) {
    EncodeLevel l{};
    l.layerCount = 1;
    l.width[0] = w;
    l.height[0] = h;
    l.frameRate[0] = 15;
    l.bitrate[0] = 500000;
    return l;
}

// The share generator needs at least two increasing targets.
TEST(ShareVideoRecordParamGen, TargetsAndChain) {
    const std::vector<EncodeLevel> levels = {Level(320, 180), Level(480, 270), Level(640, 360), Level(960, 540),
                                             Level(1280, 720), Level(1920, 1080)};
    Source s({{320, 180}});
    CShareVideoRecordParamGen g;
    Ready(g, s, 1920, 1080);
    uint32_t status[13] = {};
    g.SetStatus(levels.data(), static_cast<uint32_t>(levels.size()), status);
    // The 320x180 source then gets 640x360 as its next layer, at 25 frames per second and a bit
    // rate taken from the model and not from the levels.
    EXPECT_EQ(g.ChainLength(), 3);
    g.OnQualitySample(50);
    const EncodeParamSet* out = nullptr;
    ASSERT_TRUE(g.GetParams(&out));
    ASSERT_NE(out, nullptr);
    const EncodeLayerParams& x = out->pLayers[1];
    EXPECT_EQ(x.stSize.width, 640);
    EXPECT_EQ(x.stSize.height, 360);
    EXPECT_FLOAT_EQ(x.nFrameRate, 25);
    EXPECT_EQ(x.nBitrate, static_cast<int32_t>(ModelBitrate(640, 360, 25, 1.5f)));
    EXPECT_FLOAT_EQ(x.nTemporalFrameRate[0], 25);
    // Temporal rates are capped at the layer rate in the generator's own copy.
    s.layers[0].nFrameRate = 10;
    g.SetCaptureFormat(1920, 1080, 30);
    // The edited source is handed over again before the next GetParams. Its temporal rates are
    // 7.5, 15 and 30, so a layer rate of 10 cuts the last one to 10 in the copy.
    g.SetSource(&s.set);
    ASSERT_TRUE(g.GetParams(&out));
    EXPECT_FLOAT_EQ(out->pLayers[0].nTemporalFrameRate[2], 10);
    EXPECT_FLOAT_EQ(s.rates[0][2], 30) << "the source's rates are untouched";

    // With no levels in the status, the chain comes from this list. In the second row 640x720 is
    // taller than 640x360 but no wider, and it does not lengthen the chain.
    const std::vector<std::vector<CShareVideoRecordParamGen::SizeRecord>> lists = {
        {{640, 360, {}}, {320, 180, {}}},                    // decreasing: chain 1
        {{320, 180, {}}, {640, 360, {}}, {640, 720, {}}},    // 2
        {{320, 180, {}}, {640, 360, {}}, {1280, 720, {}}},   // 3
    };
    const int32_t chains[] = {1, 2, 3};
    for (size_t i = 0; i < lists.size(); ++i) {
        CShareVideoRecordParamGen h;
        h.SetSizeList(lists[i].data(), static_cast<uint32_t>(lists[i].size()));
        h.SetStatus(nullptr, 0, status);
        EXPECT_EQ(h.ChainLength(), chains[i]);
    }
    CShareVideoRecordParamGen h;
    Ready(h, s, 1920, 1080);
    h.SetSizeList(lists[0].data(), 2);
    h.SetStatus(nullptr, 0, status);
    // The quality is as low as in the three-layer test, but a chain of 1 offers no larger target,
    // so no set is produced.
    h.OnQualitySample(10);
    EXPECT_FALSE(h.GetParams(&out));
}

}  // namespace
