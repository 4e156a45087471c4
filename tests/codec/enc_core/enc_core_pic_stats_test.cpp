// The encoder core's picture statistics: three objects sized by the layer
// configuration's switches, the analysis measuring every picture against the
// source picture it predicts from (never its coarser reconstruction), the
// adaptive quantiser's P pictures below the top temporal layer against the
// previous source picture. The expected values are the test's own sums over
// the frames it handed the core.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "codec/enc_core/enc_core.h"
#include "codec/enc_core/mode_decision.h"
#include "tests/codec/enc_core/enc_stream_support.h"

namespace {

constexpr int kWMbs = 6, kHMbs = 4, kW = 16 * kWMbs, kH = 16 * kHMbs;

ns_avc::rvcEncStreamConfig Config(uint32_t rc, uint32_t wp, uint32_t aq, uint32_t bgd, int layers) {
    ns_avc::rvcEncStreamConfig cfg = enc_test::StreamConfig(kW, kH, 77, 30, 2, 40);
    cfg.temporal_layers = layers;
    cfg.layer.ratectrl_mode = rc;
    if (rc != 0) {
        cfg.layer.bitrate = 300000;
        cfg.layer.frame_rate = 30;
        cfg.layer.max_frame_rate = 30 * 1024;
    }
    cfg.layer.wp.wp_detect = wp;
    cfg.layer.aq_mode = aq;
    cfg.layer.bgd_mode = bgd;
    return cfg;
}

TEST(EncoderCorePictureStats, ArraysFollowTheSwitchesOfTheConfiguration) {
    struct Case {
        const char* what;
        uint32_t rc, wp, aq, bgd, arrays;
    } cases[] = {
        {"nothing switched on", 0, 0, 0, 0, 0x00},
        {"rate control: sums and 8x8 SADs", 1, 0, 0, 0, 0x0D},
        {"weighted-prediction detection: 8x8 SADs", 0, 1, 0, 0, 0x01},
        {"adaptive quantisation: sums, SADs and SSD", 0, 0, 1, 0, 0x0F},
        {"background detection: differences", 0, 0, 0, 1, 0x71},
        {"everything", 1, 1, 1, 1, 0x7F},
    };
    ns_avc::rvcCEncoderCore core;
    EXPECT_EQ(core.analysis_stats(), nullptr);
    ASSERT_EQ(core.Open(), 0);
    ASSERT_NE(core.analysis_stats(), nullptr);
    ASSERT_NE(core.aq_stats(), nullptr);
    ASSERT_NE(core.weighted_stats(), nullptr);
    for (const Case& c : cases) {
        ASSERT_EQ(core.Configure(Config(c.rc, c.wp, c.aq, c.bgd, 1), 1), 0) << c.what;
        for (const ns_avc::rvcCPicStats* s : {core.analysis_stats(), core.aq_stats(), core.weighted_stats()}) {
            EXPECT_EQ(s->allocated(), c.arrays) << c.what;
            EXPECT_EQ(s->width_mbs(), kWMbs) << c.what;
            EXPECT_EQ(s->height_mbs(), kHMbs) << c.what;
            EXPECT_EQ(s->band_count(), 1) << c.what;
        }
    }
    core.Close();
    EXPECT_EQ(core.analysis_stats(), nullptr);
}

// The test's own measures of frame a against frame b (luma only).
struct Measures {
    std::vector<int> sad8x8, diff8x8, maxDiff8x8, sum, ssd;
    int total = 0;
};

Measures Measure(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    Measures m;
    for (int my = 0; my < kHMbs; ++my)
        for (int mx = 0; mx < kWMbs; ++mx) {
            int sum = 0, ssd = 0;
            for (int k = 0; k < 4; ++k) {
                int sad = 0, diff = 0, peak = 0;
                for (int y = 0; y < 8; ++y)
                    for (int x = 0; x < 8; ++x) {
                        const size_t i = size_t((16 * my + 8 * (k / 2) + y) * kW + 16 * mx + 8 * (k % 2) + x);
                        const int d = int(a[i]) - int(b[i]);
                        sad += std::abs(d);
                        diff += d;
                        peak = std::max(peak, std::abs(d));
                        sum += a[i];
                        ssd += d * d;
                    }
                m.sad8x8.push_back(sad);
                m.diff8x8.push_back(diff);
                m.maxDiff8x8.push_back(peak);
                m.total += sad;
            }
            m.sum.push_back(sum);
            m.ssd.push_back(ssd);
        }
    return m;
}

template <typename T>
std::vector<int> Values(const T* array, size_t n) {
    return array != nullptr ? std::vector<int>(array, array + n) : std::vector<int>{};
}

TEST(EncoderCorePictureStats, PicturesAreMeasuredAgainstTheSourcesTheyPredictFrom) {
    // Two temporal layers: pictures 0, 2, 4 on layer 0 (each predicting
    // from the one two before), 1, 3, 5 on layer 1 (from the one before).
    // QP 40 makes every reconstruction clearly differ from its source.
    constexpr int kPictures = 6;
    std::vector<std::vector<uint8_t>> frames;
    for (int t = 0; t < kPictures; ++t) frames.push_back(enc_test::MakeFrame(kW, kH, t, 17));
    ns_avc::rvcCEncoderCore core;
    ASSERT_EQ(core.Configure(Config(0, 0, 1, 1, 2), 1), 0);
    ns_avc::rvcCModeDecisionSet md(0);
    ns_avc::rvcModeDecisionConfig mc;
    mc.decisionLevel = 2;
    mc.motionLevel = 2;
    ASSERT_EQ(md.Configure(mc), 0);
    std::vector<uint8_t> buffer(1 << 20);
    const size_t mbs = size_t(kWMbs * kHMbs);
    for (int t = 0; t < kPictures; ++t) {
        const std::string what = "picture " + std::to_string(t);
        ns_avc::rvcEncPicture* src = nullptr;
        ASSERT_EQ(core.AcquireSourcePicture(&src), 0) << what;
        src->CopyFromI420(frames[size_t(t)].data());
        ns_avc::rvcCBsWriter writer(buffer.data(), uint32_t(buffer.size()), nullptr);
        ns_avc::rvcEncPictureInput input;
        input.type = t == 0 ? ns_avc::rvcEncPictureType::Idr : ns_avc::rvcEncPictureType::P;
        input.temporal_id = t % 2;
        input.picture_id = t;
        ns_avc::rvcEncPictureResult result;
        ASSERT_EQ(core.EncodePicture(input, &md, &writer, &result), 0) << what;

        const ns_avc::rvcPicStatsData* s = core.current_stats();
        ASSERT_NE(s, nullptr) << what;
        ASSERT_EQ(s, core.analysis_stats()->record()) << what;
        // The IDR picture is measured against itself (it has no previous
        // picture): its sums, and no difference.
        const int reference = t == 0 ? 0 : t % 2 == 1 ? t - 1 : t - 2;
        const Measures want = Measure(frames[size_t(t)], frames[size_t(reference)]);
        EXPECT_EQ(Values(s->sad8x8, 4 * mbs), want.sad8x8) << what;
        if (t != 0) {
            // The background detection's differences (intra pictures do not ask for them).
            EXPECT_EQ(Values(s->diff8x8, 4 * mbs), want.diff8x8) << what;
            EXPECT_EQ(Values(s->max_diff8x8, 4 * mbs), want.maxDiff8x8) << what;
        }
        EXPECT_EQ(core.analysis_stats()->total(), t == 0 ? 0 : want.total) << what;
        if (t == 0 || t % 2 == 1) {
            // The top layer (and intra pictures) ask for the sums and the SSD too.
            EXPECT_EQ(Values(s->sum, mbs), want.sum) << what;
            EXPECT_EQ(Values(s->ssd, mbs), want.ssd) << what;
        } else {
            // Layer 0 P pictures: the adaptive quantiser measures them
            // against the previous source picture (the layer-1 one before).
            const Measures aq = Measure(frames[size_t(t)], frames[size_t(t - 1)]);
            const ns_avc::rvcPicStatsData* q = core.aq_stats()->record();
            EXPECT_EQ(Values(q->sad8x8, 4 * mbs), aq.sad8x8) << what;
            EXPECT_EQ(Values(q->ssd, mbs), aq.ssd) << what;
            EXPECT_EQ(Values(q->sum, mbs), aq.sum) << what;
        }
    }
}

}  // namespace
