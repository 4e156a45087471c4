// The video rate controller and its basic-unit and model pieces on the
// virtual clock: setters and limits, the first intra picture's table QP and
// budget, the temporal-layer shares, the fallback QP walk, the window around
// the reference QP (held while owing), the unit grid, the model fit and the step tables, and a
// randomised drive that keeps every QP within its limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "codec/enc_analysis/bu_qp_calc.h"
#include "codec/enc_analysis/rate_model.h"
#include "codec/enc_analysis/video_rate_ctrl.h"
#include "codec/util/aligned_memory.h"
#include "compat/clock/clock.h"

namespace {

using namespace ns_avc;

rvcEncLayerConfig Config720(uint32_t bitrate, int mode = 1) {
    rvcEncLayerConfig c;
    c.width = 1280;
    c.height = 720;
    c.frame_rate = 30;
    c.max_frame_rate = 30 * 1024;
    c.bitrate = bitrate;
    c.ratectrl_mode = mode;
    c.ratectrl_flags = 4;  // virtual clock
    return c;
}

// Statistics of a textured picture (per-macroblock sums and squares).
struct Stats {
    std::vector<uint16_t> sum, sad;
    std::vector<uint32_t> sq;
    rvcPicStatsData data;
    Stats(int mbs, int spread, int sadPerMb) : sum(mbs), sad(4 * mbs), sq(mbs) {
        for (int m = 0; m < mbs; ++m) {
            // Half the samples at 128 - spread, half at 128 + spread.
            sum[m] = uint16_t(256 * 128);
            sq[m] = uint32_t(128 * (128 - spread) * (128 - spread) + 128 * (128 + spread) * (128 + spread));
            for (int k = 0; k < 4; ++k) sad[4 * m + k] = uint16_t(sadPerMb / 4);
        }
        data.sum = sum.data();
        data.sum_sq = sq.data();
        data.sad8x8 = sad.data();
    }
};

std::unique_ptr<rvcCVideoRateCtrl> Make(const rvcEncLayerConfig& cfg) {
    ns_util::rvcResult r = -1;
    auto rc = std::make_unique<rvcCVideoRateCtrl>(9, &r, cfg.ratectrl_mode);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(rc->Configure(&cfg), 0);
    rc->SetMaxSliceCount(8);
    rc->SetSliceCount(1);
    return rc;
}

// Codes a picture: every macroblock takes bits / macroblocks bits.
void Code(rvcCVideoRateCtrl& rc, int mbs, int32_t bits, std::vector<uint8_t>* qps = nullptr) {
    ns_util::rvcCPairList layout;
    layout.SetPair(0, uint32_t(mbs - 1), 0);
    ASSERT_EQ(rc.SetSliceLayout(1, &layout), 0);
    std::vector<uint8_t> buf(size_t(bits / 8 + 64));
    ns_util::rvcResult r = 0;
    rvcCBsWriter w(buf.data(), uint32_t(buf.size()), &r);
    ASSERT_EQ(rc.StartSlice(0, 0, 0, mbs - 1, &w), 0);
    const rvcRcQpLimits* l = rc.GetQpLimits();
    for (int mb = 0; mb < mbs; ++mb) {
        uint8_t qp = 0;
        ASSERT_EQ(rc.GetMbQp(0, mb, &qp, &w), 0);
        ASSERT_GE(qp, l->min_qp);
        ASSERT_LE(qp, l->max_qp);
        if (qps) qps->push_back(qp);
        const int32_t b = bits / mbs + (mb < bits % mbs ? 1 : 0);
        for (int32_t k = b; k > 0; k -= 16) w.PutBits(uint32_t(k > 16 ? 16 : k), 0);
        ASSERT_EQ(rc.UpdateMb(0, 0, mb, qp, &w), 0);
    }
    ASSERT_EQ(rc.EndSlice(0, 0, &w), 0);
}

TEST(VideoRateCtrl, SettersAndLimits) {
    auto cfg = Config720(500);
    auto rc = Make(cfg);
    EXPECT_EQ(rc->bit_rate(), 1000u);
    EXPECT_EQ(rc->GetMode(), 1);
    const rvcRcQpLimits* l = rc->GetQpLimits();
    EXPECT_EQ(l->min_qp, 12);
    EXPECT_EQ(l->max_qp, 36);
    EXPECT_EQ(l->min_intra_qp, 24);
    EXPECT_EQ(l->max_intra_qp, 33);
    EXPECT_EQ(l->bu_step, 2);
    EXPECT_EQ(l->picture_step, 3);
    EXPECT_EQ(l->bu_spread, 3);
    EXPECT_EQ(rc->bu_size(), 80 * 4);  // 80 macroblocks wide: four rows a unit in mode 1
    EXPECT_EQ(static_cast<uint32_t>(rc->SetFrameRate(0)), 0xFCFAFFABu);
    rvcEncLayerConfig zero = cfg;
    zero.frame_rate = 0;
    ns_util::rvcResult r = 0;
    rvcCVideoRateCtrl other(1, &r, 2);
    EXPECT_EQ(static_cast<uint32_t>(other.Configure(&zero)), 0xFCFAFFABu);
    // Mode 2: one or two rows a unit and wider steps.
    auto cfg2 = Config720(1000000, 2);
    auto rc2 = Make(cfg2);
    EXPECT_EQ(rc2->bu_size(), 80 * 2);
    EXPECT_EQ(rc2->GetQpLimits()->picture_step, 5);
    EXPECT_EQ(rc2->GetQpLimits()->bu_spread, 9);
    // The creator keeps a video controller across modes 1 and 2.
    ns_util::rvcResult res = 0;
    rvcCRateCtrlBase* v = rvcCreateRateCtrl(1, &res, 1, nullptr);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(rvcCreateRateCtrl(1, &res, 2, v), v);
    rvcCRateCtrlBase* f = rvcCreateRateCtrl(1, &res, 0, v);  // replaced
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->GetMode(), 0);
    delete f;
}

TEST(VideoRateCtrl, FirstIntraPictureFromTheTable) {
    auto cfg = Config720(1000000);
    auto rc = Make(cfg);
    Stats st(3600, 20, 0);
    ASSERT_EQ(rc->SetPictureStats(1, &st.data), 0);
    EXPECT_GT(rc->complexity(), 1);
    ASSERT_EQ(rc->StartPicture(&cfg, 1, 0, 0, 0, 28, 0), 0);
    EXPECT_EQ(rc->model_mode(), 0);
    EXPECT_EQ(rc->GetPictureQp(), 32);
    EXPECT_EQ(rc->picture_target(), 99999);
    EXPECT_EQ(rvcCFrameQpCalc::InitialIntraQp(80, 45, 1000000, 30720), 32);
}

TEST(VideoRateCtrl, TemporalLayerShares) {
    auto cfg = Config720(1000000);
    cfg.temporal_layer_num = 2;
    auto rc = Make(cfg);
    ASSERT_EQ(rc->SetFrameRate(30720), 0);  // as the first picture's estimate would
    EXPECT_EQ(rc->layer_weight_mode(), 0);
    // 8 frame budgets of 33333 bits, 600 and 400 per mille of them.
    EXPECT_EQ(rc->PredictedTarget(1, 0, 0), 266664 * 600 / 4000);
    EXPECT_EQ(rc->base_layer_budget(), 2 * 600 * 33333 / 1000);
    EXPECT_EQ(rc->PredictedTarget(1, 1, 1), 266664 * 400 / 4000);
    // Layer rates in the ratio 2 keep the table; other ratios weigh by rates.
    cfg.layer_frame_rate[0] = 15 * 1024;
    cfg.layer_frame_rate[1] = 30 * 1024;
    rc->ComputeLayerWeights(&cfg);
    EXPECT_EQ(rc->layer_weight_mode(), 0);
    rvcEncLayerConfig odd = cfg;
    odd.layer_frame_rate[0] = 10 * 1024;
    odd.layer_frame_rate[1] = 30 * 1024;
    auto rc2 = Make(odd);
    ASSERT_EQ(rc2->StartPicture(&odd, 1, 0, 0, 0, 28, 0), 0);
    EXPECT_EQ(rc2->layer_weight_mode(), 1);
    // x = (3 x 0.5 - 1) x 0.25 + 1 = 1.125: weights 675 and 400.
    EXPECT_EQ(rc2->layer_weights()[0], 675 * 1024);
    EXPECT_EQ(rc2->layer_weights()[1], 400 * 1024);
    EXPECT_EQ(rc2->weight_sum(), 675 * 10 * 1024 + 400 * 20 * 1024);
}

TEST(VideoRateCtrl, StaticPicturesWalkTheFallbackQpDown) {
    // 2.16 Mbit/s at 720p30: the first intra picture's table QP is 30.
    auto cfg = Config720(2160000);
    auto rc = Make(cfg);
    Stats st(3600, 20, 0);
    rc->SetPictureStats(1, &st.data);
    ASSERT_EQ(rc->StartPicture(&cfg, 1, 0, 0, 0, 28, 0), 0);
    EXPECT_EQ(rc->GetPictureQp(), 30);
    Code(*rc, 3600, 50000);
    int32_t skip = -1, flag = -1;
    ASSERT_EQ(rc->EndPicture(0, 50000, &skip, &flag), 0);
    EXPECT_EQ(rc->reference_qp(), 30);
    for (uint8_t want : {27, 24, 21, 18, 18}) {
        rc->SetPictureStats(0, &st.data);
        rc->SetBackgroundInfo(nullptr, 0);
        rc->SetPictureSad(200u * 1280 * 720 / 1024);  // complexity 200: static
        ASSERT_EQ(rc->StartPicture(&cfg, 0, 0, 0, 0, 30, 0), 0);
        EXPECT_EQ(rc->fallback(), 1);
        EXPECT_EQ(rc->GetPictureQp(), want);
        Code(*rc, 3600, 100);
        ASSERT_EQ(rc->EndPicture(0, 100, &skip, &flag), 0);
    }
}

TEST(VideoRateCtrl, FirstPredictedPictureWindowAndLayerStart) {
    auto cfg = Config720(2160000);
    cfg.temporal_layer_num = 3;
    auto rc = Make(cfg);
    Stats st(3600, 30, 3600 * 2000);
    // An intra picture from the table (QP 30) becomes the reference QP.
    rc->SetPictureStats(1, &st.data);
    ASSERT_EQ(rc->StartPicture(&cfg, 1, 0, 0, 0, 28, 0), 0);
    ASSERT_EQ(rc->GetPictureQp(), 30);
    Code(*rc, 3600, 200000);
    int32_t skip = 0, flag = 0;
    ASSERT_EQ(rc->EndPicture(0, 200000, &skip, &flag), 0);
    ASSERT_EQ(rc->reference_qp(), 30);
    rc->SetPictureStats(0, &st.data);
    rc->SetPictureSad(5u * 1280 * 720);  // complexity 5 x 1024: busy
    // Layer 2 of three with reference QP 30 starts from 34; the jump widens
    // the window to 27..36.
    ASSERT_EQ(rc->StartPicture(&cfg, 0, 0, 0, 2, 30, 0), 0);
    EXPECT_EQ(rc->model_mode(), 1);
    EXPECT_EQ(rc->GetPictureQp(), 34);
    EXPECT_EQ(rc->ClampQp(0, 50), 36);
    EXPECT_EQ(rc->ClampQp(0, 5), 27);
    // Layer 0's first picture starts at the reference QP.
    ASSERT_EQ(rc->StartPicture(&cfg, 0, 0, 0, 0, 30, 0), 0);
    EXPECT_EQ(rc->GetPictureQp(), 30);
}

// Predicted pictures that take their share keep the window below the
// reference QP open; once the window holds 1.2 times what the bit rate
// allowed (overshoot level 3), a picture's QP no longer falls below the last
// picture's average, however large its budget's floor.
TEST(VideoRateCtrl, OwingPicturesDoNotLowerTheirQp) {
    struct Case {
        int32_t bits;  // of every predicted picture; 33333 is one frame's share at 1 Mbit/s
        int32_t level;
    };
    for (const Case c : {Case{33333, 1}, Case{26000, 0}, Case{42000, 3}, Case{90000, 3}}) {
        SCOPED_TRACE(c.bits);
        auto cfg = Config720(1000000);
        auto rc = Make(cfg);
        Stats st(3600, 30, 3600 * 2000);
        rc->SetPictureStats(1, &st.data);
        ASSERT_EQ(rc->StartPicture(&cfg, 1, 0, 0, 0, 28, 0), 0);
        Code(*rc, 3600, 30000);  // within one frame's share: nothing owed
        int32_t skip = 0, flag = 0;
        ASSERT_EQ(rc->EndPicture(0, 30000, &skip, &flag), 0);
        ASSERT_EQ(rc->history().carried(), 0);
        for (int i = 0; i < 6; ++i) {
            rc->SetPictureStats(0, &st.data);
            rc->SetPictureSad(5u * 1280 * 720);  // busy: the model serves
            ASSERT_EQ(rc->StartPicture(&cfg, 0, 0, 0, 0, rc->reference_qp(), 0), 0);
            ASSERT_EQ(rc->model_mode(), 1);
            Code(*rc, 3600, c.bits);
            ASSERT_EQ(rc->EndPicture(0, c.bits, &skip, &flag), 0);
        }
        rc->SetPictureStats(0, &st.data);
        rc->SetPictureSad(5u * 1280 * 720);
        const uint8_t ref = rc->reference_qp();
        ASSERT_EQ(rc->StartPicture(&cfg, 0, 0, 0, 0, ref, 0), 0);
        EXPECT_EQ(rc->overshoot_level(), c.level);
        if (c.level >= 3) {
            EXPECT_EQ(rc->ClampQp(0, 12), ref);
            EXPECT_GE(rc->GetPictureQp(), ref);
        } else {
            EXPECT_LT(rc->ClampQp(0, 12), ref);
        }
    }
}

TEST(VideoRateCtrl, HoldChangesOnlyTheVirtualClock) {
    auto cfg = Config720(1000000);
    auto rc = Make(cfg);
    Stats st(3600, 20, 0);
    rc->SetPictureStats(1, &st.data);
    ASSERT_EQ(rc->StartPicture(&cfg, 1, 0, 0, 0, 28, 0), 0);
    Code(*rc, 3600, 90000);
    int32_t skip = 0, flag = 0;
    rc->EndPicture(0, 90000, &skip, &flag);
    const int64_t clock = rc->history().virtual_clock_value();
    const uint8_t qp = rc->GetPictureQp();
    const uint8_t ref = rc->reference_qp();
    ASSERT_EQ(rc->StartPicture(&cfg, 0, 1, 1, 0, 28, 0), 0);
    uint8_t mbqp = 0;
    EXPECT_EQ(rc->GetMbQp(0, 0, &mbqp, nullptr), 0);
    EXPECT_EQ(mbqp, qp);
    rc->EndPicture(0, 123, &skip, &flag);
    EXPECT_EQ(rc->GetPictureQp(), qp);
    EXPECT_EQ(rc->reference_qp(), ref);
    EXPECT_EQ(rc->history().virtual_clock_value(), clock + 1024000000 / 30720);
}

TEST(VideoRateCtrl, PictureQpOnlyGivesEveryMacroblockThePictureQp) {
    auto cfg = Config720(1000000);
    cfg.picture_qp_only = 1;
    auto rc = Make(cfg);
    Stats st(3600, 20, 0);
    rc->SetPictureStats(1, &st.data);
    ASSERT_EQ(rc->StartPicture(&cfg, 1, 0, 0, 0, 28, 0), 0);
    std::vector<uint8_t> qps;
    Code(*rc, 3600, 90000, &qps);
    for (uint8_t q : qps) ASSERT_EQ(q, rc->GetPictureQp());
    EXPECT_EQ(rc->mb_bits(0), 0);  // nothing recorded
}

// The intra complexity from integer per-sample means and variances: every
// macroblock has half its samples at a and half at b.
TEST(VideoRateCtrl, IntraComplexityFromIntegerMeanAndVariance) {
    const struct {
        int a, b;
        int32_t complexity;  // trunc(((sqrt variance) / 1024)^0.1 in [0.5, 16] x 1024), 1 without variance
    } cases[] = {
        {100, 100, 1},                   // flat
        {0, 1, 1},                       // mean 0, squares 0 (of 0.5): no variance
        {0, 3, 540},                     // mean 1, squares 4: variance 3
        {0, 64, 724},                    // variance 1024: 32^0.1 / 2 = 2^-0.5
        {108, 148, 690}, {0, 255, 831},  // variance 16383
    };
    auto cfg = Config720(1000000);
    auto rc = Make(cfg);
    const int mbs = 3600;
    for (const auto& c : cases) {
        std::vector<uint16_t> sum(mbs, uint16_t(128 * c.a + 128 * c.b));
        std::vector<uint32_t> sq(mbs, uint32_t(128 * c.a * c.a + 128 * c.b * c.b));
        rvcPicStatsData data;
        data.sum = sum.data();
        data.sum_sq = sq.data();
        ASSERT_EQ(rc->SetPictureStats(1, &data), 0);
        EXPECT_EQ(rc->complexity(), c.complexity) << c.a << " " << c.b;
    }
    // A predicted picture's statistics leave the complexity to the SAD.
    const int32_t before = rc->complexity();
    Stats st(mbs, 50, 0);
    ASSERT_EQ(rc->SetPictureStats(0, &st.data), 0);
    EXPECT_EQ(rc->complexity(), before);
    rc->SetPictureSad(3u * 1280 * 720);
    EXPECT_EQ(rc->complexity(), 3 * 1024);
}

// Codes one picture in the given layer (busy content, so the model serves).
void CodeLayerPicture(rvcCVideoRateCtrl& rc, rvcEncLayerConfig& cfg, int intra, int layer) {
    const int mbs = 3600;
    Stats st(mbs, 30, mbs * 2000);
    rc.SetPictureStats(intra, &st.data);
    if (!intra) rc.SetPictureSad(5u * 1280 * 720);
    ASSERT_EQ(rc.StartPicture(&cfg, intra, 0, 0, layer, rc.reference_qp(), 0), 0);
    Code(rc, mbs, 20000);
    int32_t skip = 0, flag = 0;
    ASSERT_EQ(rc.EndPicture(layer, 20000, &skip, &flag), 0);
}

// The budget window: restarted by intra pictures, advanced by upper-layer
// pictures and by base-layer pictures inside the cycle, restarted when the
// base-layer phase comes round. A new layer count (the period changes)
// empties the position but keeps the phase.
TEST(VideoRateCtrl, BudgetWindowPositions) {
    auto cfg = Config720(1000000);
    cfg.temporal_layer_num = 2;
    auto rc = Make(cfg);
    const struct {
        int intra, layer, layers;
        int32_t position;
    } steps[] = {
        {1, 0, 2, 0},                // restart
        {0, 1, 2, 1}, {0, 0, 2, 2},  // phase 1 of 4
        {0, 1, 2, 3}, {0, 0, 2, 4},  // phase 2
        {0, 1, 2, 5}, {0, 0, 2, 6},  // phase 3
        {0, 1, 2, 7}, {0, 0, 2, 0},  // position 7 reached: restart
        {0, 1, 2, 1}, {0, 0, 2, 2},  // phase 1
        {0, 1, 3, 0},                // three layers: position emptied, then advanced; phase still 1
        {0, 0, 3, 0},                // phase (1 + 1) mod 2 = 0: restart
        {0, 2, 3, 1}, {0, 0, 3, 2},  // phase 1
        {0, 2, 3, 3}, {0, 0, 3, 0},  // phase 0: restart
    };
    int n = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE("picture " + std::to_string(n++));
        cfg.temporal_layer_num = s.layers;
        CodeLayerPicture(*rc, cfg, s.intra, s.layer);
        EXPECT_EQ(rc->window_position(), s.position);
    }
    // window_reset restarts it too.
    cfg.window_reset = 1;
    CodeLayerPicture(*rc, cfg, 0, 2);
    EXPECT_EQ(rc->window_position(), 0);
}

// A later intra picture's budget: three frame budgets, or with the intra
// low-QP attempt (ratectrl_flags bit 4, once a base-layer picture, intra or
// predicted, left its average QP) two, whether or not the model's QP for
// them stays at or below that average. The configured intra budget in
// frames serves only with the attempt or after overshooting.
TEST(VideoRateCtrl, LaterIntraPictureBudgets) {
    const struct {
        uint32_t flags;
        int32_t budgetFrames;
        bool predictedFirst;  // a base-layer predicted picture between the two intra pictures
        int64_t frames;       // the budget in frame budgets
    } cases[] = {
        {4, 0, true, 3}, {4, 5, true, 3}, {4 | 16, 0, true, 2}, {4 | 16, 5, true, 2}, {4 | 16, 0, false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.flags) + " " + std::to_string(c.budgetFrames) + " " +
                     std::to_string(c.predictedFirst));
        auto cfg = Config720(1000000);
        cfg.ratectrl_flags = c.flags;
        cfg.intra_budget_frames = c.budgetFrames;
        auto rc = Make(cfg);
        CodeLayerPicture(*rc, cfg, 1, 0);
        ASSERT_EQ(rc->model_mode(), 0);  // the first: from the table
        if (c.predictedFirst) CodeLayerPicture(*rc, cfg, 0, 0);
        ASSERT_EQ(rc->overshoot_level(), 0);
        CodeLayerPicture(*rc, cfg, 1, 0);
        EXPECT_EQ(rc->model_mode(), 1);
        const int64_t perFrame = int64_t{1000000} * 1024 / rc->frame_rate();
        EXPECT_EQ(rc->picture_target(), c.frames * perFrame);
    }
}

// A predicted picture's budget stays within [(f / 3) x min_budget_thirds,
// 3 f / 2] of its nominal share f (one layer: one frame budget), whatever
// the window owes or has left over.
TEST(VideoRateCtrl, PredictedBudgetBounds) {
    const struct {
        int32_t bits;      // of every picture before
        int32_t thirds;    // min_budget_thirds
        int64_t num, den;  // the budget as a share of f: (f / den) x num, or 3 f / 2
    } cases[] = {
        {200, 2, 3, 2},                        // far below the rate: the upper bound
        {200, 4, 3, 2},    {400000, 2, 2, 3},  // far above it: the lower bound
        {400000, 1, 1, 3}, {400000, 3, 3, 3},  // three thirds: the whole share
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.bits) + " " + std::to_string(c.thirds));
        auto cfg = Config720(1000000);
        cfg.min_budget_thirds = c.thirds;
        auto rc = Make(cfg);
        const int mbs = 3600;
        Stats st(mbs, 30, mbs * 2000);
        for (int pic = 0; pic < 6; ++pic) {
            const int intra = pic == 0;
            rc->SetPictureStats(intra, &st.data);
            if (!intra) rc->SetPictureSad(5u * 1280 * 720);
            ASSERT_EQ(rc->StartPicture(&cfg, intra, 0, 0, 0, rc->reference_qp(), 0), 0);
            Code(*rc, mbs, c.bits);
            int32_t skip = 0, flag = 0;
            ASSERT_EQ(rc->EndPicture(0, c.bits, &skip, &flag), 0);
        }
        const int64_t f = int64_t{1000000} * 1024 / rc->frame_rate();
        const int64_t want = c.num == 3 && c.den == 2 ? 3 * f / 2 : (f / c.den) * c.num;
        EXPECT_EQ(rc->PredictedTarget(0, 0, 3), want);
        EXPECT_EQ(rc->base_layer_budget(), f);
    }
}

uint64_t TagOf(const void* payload) {
    uint64_t tag = 0;
    std::memcpy(&tag, ns_util::rvcAlignedRawBlock(payload), sizeof tag);
    return tag;
}

// Ten slices (more than the core's eight): each per-slice array is a tagged
// block of the controller, and the picture's budget is split over all ten
// by their weights (equal content: equal shares) and handed to their slices.
TEST(VideoRateCtrl, SliceStateForEverySliceOfTheLayout) {
    auto cfg = Config720(1000000);
    auto rc = Make(cfg);
    const int mbs = 3600, slices = 10, per = mbs / slices;
    CodeLayerPicture(*rc, cfg, 1, 0);
    Stats st(mbs, 30, mbs * 2000);
    rc->SetPictureStats(0, &st.data);
    rc->SetPictureSad(5u * 1280 * 720);
    ASSERT_EQ(rc->StartPicture(&cfg, 0, 0, 0, 0, rc->reference_qp(), 0), 0);
    ASSERT_EQ(rc->model_mode(), 1);
    ns_util::rvcCPairList layout;
    for (int i = 0; i < slices; ++i) layout.SetPair(uint32_t(per * i), uint32_t(per * i + per - 1), uint32_t(i));
    ASSERT_EQ(rc->SetSliceLayout(slices, &layout), 0);
    ASSERT_EQ(rc->slice_capacity(), slices);
    const struct {
        const void* array;
        uint32_t site;
    } arrays[] = {{rc->slice_mbs(), 0x75C},      {rc->slice_targets(), 0x75F},      {rc->slice_remaining(), 0x762},
                  {rc->slice_budgets(), 0x774},  {rc->slice_complexities(), 0x777}, {rc->slice_qp_sums(), 0x77A},
                  {rc->slice_mbs_coded(), 0x77B}};
    for (const auto& a : arrays) {
        ASSERT_NE(a.array, nullptr) << std::hex << a.site;
        EXPECT_EQ(TagOf(a.array), ns_util::rvcTag(a.site, 9)) << std::hex << a.site;
    }
    const double share = double(rc->picture_target()) / slices;
    double total = 0;
    for (int i = 0; i < slices; ++i) {
        EXPECT_EQ(rc->slice_mbs()[i], per) << i;
        // The mean absolute difference per sample in 1/1024 units.
        EXPECT_EQ(rc->slice_complexities()[i], 4u * st.sad[0] * 1024 / 256) << i;
        EXPECT_NEAR(rc->slice_budgets()[i].target, share, 1e-6) << i;
        total += rc->slice_budgets()[i].target;
        ASSERT_EQ(rc->StartSlice(0, i, per * i, per * i + per - 1, nullptr), 0);
        EXPECT_EQ(rc->slice_targets()[i], int32_t(rc->slice_budgets()[i].target)) << i;
        EXPECT_EQ(rc->slice_remaining()[i], rc->slice_targets()[i]) << i;
    }
    EXPECT_NEAR(total, rc->picture_target(), 1e-6);
    // Growing the layout again reallocates every array for the new capacity.
    ASSERT_EQ(rc->SetSliceLayout(slices + 2, &layout), 0);
    EXPECT_EQ(rc->slice_capacity(), slices + 2);
    EXPECT_EQ(TagOf(rc->slice_budgets()), ns_util::rvcTag(0x774, 9));
}

// The last macroblock QP that a picture-QP-only picture repeats is written
// by the wavefront form, except in held pictures.
TEST(VideoRateCtrl, HeldWavefrontMacroblocksLeaveTheLastQp) {
    auto cfg = Config720(1000000);
    auto rc = Make(cfg);
    const int mbs = 3600;
    CodeLayerPicture(*rc, cfg, 1, 0);
    // A static picture: the fallback QP while the slice has bits, then the
    // picture QP + 9 (at most the maximum 36).
    Stats st(mbs, 30, 0);
    rc->SetPictureStats(0, &st.data);
    rc->SetPictureSad(100u * 1280 * 720 / 1024);
    ASSERT_EQ(rc->StartPicture(&cfg, 0, 0, 0, 0, rc->reference_qp(), 0), 0);
    ASSERT_EQ(rc->fallback(), 1);
    const uint8_t pictureQp = rc->GetPictureQp();
    ns_util::rvcCPairList layout;
    layout.SetPair(0, uint32_t(mbs - 1), 0);
    ASSERT_EQ(rc->SetSliceLayout(1, &layout), 0);
    std::vector<uint8_t> buf(1 << 20);
    ns_util::rvcResult r = 0;
    rvcCBsWriter w(buf.data(), uint32_t(buf.size()), &r);
    ASSERT_EQ(rc->StartSlice(0, 0, 0, mbs - 1, &w), 0);
    uint8_t qp = 0;
    ASSERT_EQ(rc->GetMbQpWpp(0, 0, &qp, &w), 0);
    EXPECT_EQ(qp, pictureQp);
    for (int k = 0; k < 40000; ++k) w.PutBits(16, 0);  // far beyond the slice's target
    ASSERT_EQ(rc->UpdateMbWpp(0, 0, 0, qp, &w), 0);
    ASSERT_EQ(rc->GetMbQpWpp(0, 1, &qp, &w), 0);
    const uint8_t overrun = std::min(std::max(pictureQp + 9, 18), 36);
    EXPECT_EQ(qp, overrun);
    ASSERT_EQ(rc->EndSlice(0, 0, &w), 0);
    int32_t skip = 0, flag = 0;
    ASSERT_EQ(rc->EndPicture(0, 640000, &skip, &flag), 0);
    // Held pictures: the wavefront form gives the kept picture QP and leaves
    // the last QP, which a picture-QP-only held picture then repeats.
    ASSERT_EQ(rc->StartPicture(&cfg, 0, 1, 1, 0, 28, 0), 0);
    ASSERT_EQ(rc->SetSliceLayout(1, &layout), 0);
    ASSERT_EQ(rc->StartSlice(0, 0, 0, mbs - 1, &w), 0);
    ASSERT_EQ(rc->GetMbQpWpp(0, 0, &qp, &w), 0);
    EXPECT_EQ(qp, pictureQp);
    ASSERT_EQ(rc->EndPicture(0, 100, &skip, &flag), 0);
    cfg.picture_qp_only = 1;
    ASSERT_EQ(rc->StartPicture(&cfg, 0, 1, 1, 0, 28, 0), 0);
    ASSERT_EQ(rc->GetMbQp(0, 0, &qp, &w), 0);
    EXPECT_EQ(qp, overrun);
}

TEST(BuQpCalc, UnitGrid) {
    rvcRcQpLimits limits;
    rvcCBuQpCalcNew c(1, &limits);
    c.SetGridOrigin(100);
    ASSERT_EQ(c.SetupSlice(100, 121, 8), 0);
    ASSERT_EQ(c.records_in_use(), 3);
    EXPECT_EQ(c.records()[0].mbNum, 8);
    EXPECT_EQ(c.records()[1].mbNum, 8);
    EXPECT_EQ(c.records()[2].mbNum, 6);
    // Accumulated values stay when the slice restarts inside the layout slice.
    c.SetPictureQp(30);
    c.Update(500, 30);
    ASSERT_EQ(c.SetupSlice(105, 121, 8), 0);
    EXPECT_EQ(c.records()[0].mbNum, 3);
    EXPECT_EQ(c.records()[0].coded, 500);
}

TEST(BuQpCalc, UnitQpsStayInTheirLimits) {
    rvcRcQpLimits limits;
    limits.min_qp = 12;
    limits.max_qp = 36;
    limits.bu_step = 2;
    limits.bu_spread = 3;
    std::vector<uint32_t> complexity = {300, 3000, 9000, 1000, 200};
    for (int32_t ends : {0, 1})
        for (int32_t target : {-500, 100, 20000, 400000}) {
            rvcCBuQpCalcNew c(1, &limits);
            c.SetPictureType(0);
            c.SetGridOrigin(0);
            c.SetUnitSize(8);
            ASSERT_EQ(c.SetupSlice(0, 39, 8), 0);
            c.SetUnitComplexities(complexity.data());
            c.SetPictureComplexity(2000);
            c.SetPictureLambda(LambdaFromQp(30));
            c.SetReferenceQp(30);
            c.SetEndsPicture(ends);
            c.StartSliceBudget(target);
            c.SetPictureQp(30);
            for (int mb = 0; mb < 40; ++mb) {
                // The spread around the picture QP, and 5 more for a unit
                // that overran its budget.
                const uint8_t q = c.BuQp(mb);
                ASSERT_GE(q, 30 - 3);
                ASSERT_LE(q, 30 + 3 + 5);
                ASSERT_LE(q, limits.max_qp);
                c.Update(target > 0 ? target / 30 : 100, q);
            }
        }
}

// The row plan of wavefront rows is the calculator's own planning: given
// the bits really spent before each unit, every unit's QP equals the one
// BuQp gives at its first macroblock, and planning changes nothing (asked
// twice, the same answer; the records untouched). Inside a unit a row
// escapes once its own bits pass its share of the unit's target.
TEST(BuQpCalc, RowPlanEqualsTheRunningPlanForTheSameBits) {
    rvcRcQpLimits limits;
    limits.min_qp = 12;
    limits.max_qp = 45;
    limits.bu_step = 2;
    limits.bu_spread = 4;
    const std::vector<uint32_t> complexity = {300, 3000, 9000, 1000, 200, 4000};
    auto setup = [&](rvcCBuQpCalcNew* c, int32_t target) {
        c->SetPictureType(0);
        c->SetGridOrigin(0);
        c->SetUnitSize(8);
        ASSERT_EQ(c->SetupSlice(0, 47, 8), 0);
        c->SetUnitComplexities(complexity.data());
        c->SetPictureComplexity(2000);
        c->SetPictureLambda(LambdaFromQp(30));
        c->SetReferenceQp(30);
        c->SetEndsPicture(1);
        c->StartSliceBudget(target);
        c->SetPictureQp(30);
    };
    for (int32_t target : {-300, 2000, 20000, 300000}) {
        rvcCBuQpCalcNew running(1, &limits);
        setup(&running, target);
        std::vector<int32_t> spent, unitQps;
        int32_t total = 0;
        for (int mb = 0; mb < 48; ++mb) {
            const uint8_t q = running.BuQp(mb);
            if (mb % 8 == 0) {
                spent.push_back(total);
                unitQps.push_back(q);
            }
            const int32_t bits = 40 + (mb * 37) % 300 + (mb / 8 == 2 ? 900 : 0);
            running.Update(bits, q);
            total += bits;
        }
        rvcCBuQpCalcNew planned(1, &limits);
        setup(&planned, target);
        for (int u = 0; u < 6; ++u) {
            rvcRcRowUnit row, again;
            ASSERT_EQ(planned.PlanRowUnit(8 * u, spent.data(), &row), 0);
            ASSERT_EQ(planned.PlanRowUnit(8 * u, spent.data(), &again), 0);
            EXPECT_EQ(row.qp, unitQps[size_t(u)]) << "target " << target << " unit " << u;
            EXPECT_EQ(again.qp, row.qp);
            EXPECT_EQ(row.unit, u);
            EXPECT_EQ(planned.records()[u].lambda, 0.0) << "planning wrote a record";
            // A row of 4 of the unit's 8 macroblocks: its share is half the unit's target.
            if (complexity[size_t(u)] < 512) {
                ASSERT_EQ(row.escape, 1);
                const int32_t share = static_cast<int32_t>(row.unitTarget * 4 / 8);
                EXPECT_EQ(planned.RowMbQp(row, 4, std::max(share, 0) + 1), row.escapeQp) << "unit " << u;
                EXPECT_EQ(row.escapeQp, std::min<int>(row.qp + 5, limits.max_qp));
            }
        }
        EXPECT_EQ(planned.slice_remaining(), target);
    }
    // Outside the slice's units: refused.
    rvcCBuQpCalcNew c(1, &limits);
    setup(&c, 1000);
    rvcRcRowUnit row;
    const int32_t none[8] = {};
    EXPECT_EQ(c.PlanRowUnit(48, none, &row), bu_error::kUnitRecords);
}

TEST(RateModel, ExpThirdSteps) {
    // 2.7183^(n / 3) on the integer quotient, limited to [0.2, 5].
    const struct {
        int32_t n;
        double expected;
    } cases[] = {{0, 1.0}, {2, 1.0}, {-2, 1.0}, {3, 2.7183}, {5, 2.7183}, {-3, 1 / 2.7183}, {-4, 1 / 2.7183},
                 {-6, 0.2}, {6, 5.0}, {300, 5.0}, {-300, 0.2}};
    for (const auto& c : cases) EXPECT_NEAR(ExpThird(c.n), c.expected, 1e-12) << c.n;
}

TEST(RateModel, UnitLambdaQpLimits) {
    // 1000 bits over 8 macroblocks with w 1 under (0.5, -0.6): lambda 0.76872.
    const rvcRcModel m{0.5, -0.6};
    rvcRcUnitRecord rec[3];
    const struct {
        int32_t unit;
        double r0, r1;  // lambdas of records 0 and 1
        double pictureLambda;
        double lambda;
        int32_t qp;
    } cases[] = {
        {0, 0, 0, 0, 10.0, 23},           // no picture lambda: [10, 1000]
        {0, 0, 0, 2, 0.768720, 13},       // picture limit [0.25, 16] leaves it
        {0, 0, 0, 40, 5.0, 20},           // picture limit [5, 320]
        {2, 4, 0, 2, 1.0, 14},            // nearest positive record (0): [1, 16]
        {2, 4, 0.1, 2, 0.4, 10},          // record 1 nearer: [0.025, 0.4], then the picture limit [0.25, 16]
        {1, 0.01, 4, 0.001, 0.1, 4},      // [0.0025, 0.04] then [0.000125, 0.008], raised to 0.1
    };
    for (const auto& c : cases) {
        rec[0].lambda = c.r0;
        rec[1].lambda = c.r1;
        double lambda = 0;
        EXPECT_EQ(UnitLambdaQp(c.unit, 1000, 8 * 256, 1.0, rec, m, c.pictureLambda, &lambda), c.qp) << c.unit;
        EXPECT_NEAR(lambda, c.lambda, 1e-5) << c.unit << " " << c.pictureLambda;
    }
}

TEST(RateModel, KnownAnswers) {
    rvcCParamEstMethods est;
    rvcRcModel m{0.5, -0.6};
    est.UpdateModel(&m, 0.0, 1000, 1.0, 921600);
    EXPECT_DOUBLE_EQ(m.alpha, 0.475);
    EXPECT_DOUBLE_EQ(m.beta, -0.585);
    EXPECT_EQ(QstepToQp(1024), 4);
    EXPECT_EQ(QstepToQp(2048), 10);
    EXPECT_EQ(QstepToQp(644), 0);
    EXPECT_EQ(QstepToQp(207872), 51);
    EXPECT_EQ(QpToQstep(16), 4096u);
    for (int q = 0; q < 50; ++q) EXPECT_EQ(QstepToQp(QpToQstep(q)), q) << q;  // 50's step is the top
    EXPECT_EQ(QpFromLambda(LambdaFromQp(30)), 30);
    EXPECT_EQ(ComplexityClass(511), 0);
    EXPECT_EQ(ComplexityClass(512), 1);
    EXPECT_EQ(ComplexityClass(7680), 3);
    EXPECT_EQ(rvcCFrameQpCalc::LayerStartQp(1, 2, 30), 34);
    EXPECT_EQ(rvcCFrameQpCalc::LayerStartQp(0, 2, 30), 30);
    // Equal weights split the total evenly.
    rvcRcUnitRecord r[4];
    const uint32_t c[4] = {1024, 1024, 1024, 1024};
    for (auto& x : r) x.mbNum = 10;
    AllocateBudget(rvcBudgetLevel::Unit, r, {0.5, -0.6}, c, 4, 1000, 50.0, 1024);
    for (auto& x : r) EXPECT_DOUBLE_EQ(x.target, 250.0);
    // The fit moves the model towards what was seen.
    rvcRcModel fit{0.5, -0.6};
    const double used = LambdaFromQp(32);
    est.UpdateModel(&fit, used, 20000, 1.0, 921600);
    const double before = std::fabs(0.5 * std::pow(20000.0 / 921600, -0.6) - used);
    const double after = std::fabs(fit.alpha * std::pow(20000.0 / 921600, fit.beta) - used);
    EXPECT_LT(after, before);
}

// The model's conversions and factors against values worked out from the
// formulas alone: QP = trunc(4.2 ln lambda + 13.7122 + 0.5), lambda(QP) =
// 2.7183^((QP - 13.7122) / 4.2), (x / 1024)^0.1 and (x / 1024)^0.8 limited
// to [0.5, 16].
TEST(RateModel, ConversionsAndFactorsFromTheFormulas) {
    const struct {
        double lambda;
        int32_t qp;  // 4.2 ln lambda + 14.2122, truncated
    } toQp[] = {{1.0, 14}, {10.0, 23}, {100.0, 33}, {0.5, 11}, {0.1, 4}, {6.25, 21}, {125.0, 34}};
    for (const auto& c : toQp) EXPECT_EQ(QpFromLambda(c.lambda), c.qp) << c.lambda;
    const struct {
        int32_t qp;
        double lambda;
    } toLambda[] = {{0, 0.0382033776}, {30, 48.3310177248}, {51, 7173.1987803}};
    for (const auto& c : toLambda) EXPECT_NEAR(LambdaFromQp(c.qp), c.lambda, c.lambda * 1e-9) << c.qp;
    const struct {
        double x;
        double complexity;  // (x / 1024)^0.1 in [0.5, 16]
        double sad;         // (x / 1024)^0.8 in [0.5, 16]
    } factors[] = {
        {0, 0.5, 0.5},                       // 0 raised is 0: the lower bound
        {256, 0.8705505633, 0.5},            // 0.25^0.1; 0.25^0.8 = 0.33 below the bound
        {1024, 1.0, 1.0},                    //
        {2048, 1.0717734625, 1.7411011266},  // 2^0.1, 2^0.8
        {32768, 1.4142135624, 16.0},         // 32^0.1 = sqrt 2; 32^0.8 = 16
        {1048576, 2.0, 16.0},                // 1024^0.1 = 2; the upper bound
    };
    for (const auto& c : factors) {
        EXPECT_NEAR(ComplexityFactor(c.x), c.complexity, 1e-9) << c.x;
        EXPECT_NEAR(SadFactor(c.x), c.sad, 1e-9) << c.x;
    }
    EXPECT_EQ(ComplexityClass(2559), 1);
    EXPECT_EQ(ComplexityClass(2560), 2);
    EXPECT_EQ(ComplexityClass(7679), 2);
    EXPECT_EQ(QstepToQp(1149), 5);
    EXPECT_EQ(QstepToQp(1150), 6);  // halved to 575, the first step at least that is QP 0's
    EXPECT_EQ(QpToQstep(51), 912u * 256u);
}

// A picture's QP from its model: lambda = 0.5 x (1000 / 1000)^-0.6 = 0.5,
// then limited by the previous lambda (none: [0.1, 10000]; p: [p / 16, 16 p]
// with p first limited to [0.1, 2000]).
TEST(RateModel, QpFromModelLimits) {
    const rvcRcModel m{0.5, -0.6};
    const struct {
        double previous;
        double lambda;
        int32_t qp;
    } cases[] = {
        {0, 0.5, 11},       // no previous picture
        {100, 6.25, 21},    // [6.25, 1600] raises it
        {5000, 125.0, 34},  // p = 2000: [125, 32000]
        {4, 0.5, 11},       // [0.25, 64] leaves it
    };
    for (const auto& c : cases) {
        double lambda = 0;
        EXPECT_EQ(QpFromModel(m, 1000, 1.0, 1000, c.previous, &lambda), c.qp) << c.previous;
        EXPECT_DOUBLE_EQ(lambda, c.lambda) << c.previous;
    }
}

// The budget split by model weights: with lambda = alpha the model's bpp e
// is 1 and a picture complexity of 1024 gives f = 1, so each weight is
// SadFactor(complexity) x macroblocks.
TEST(RateModel, AllocateBudgetByWeights) {
    const struct {
        rvcBudgetLevel level;
        uint32_t second;  // complexity of the second unit (the first: 1024)
        double first_target, second_target;
    } cases[] = {
        // Weights 10 and 10 x 4^0.8 = 30.314; the unit bounds [5.04, 35.28] leave them.
        {rvcBudgetLevel::Unit, 4096, 248.0507469687, 751.9492530313},
        // Weights 10 and 10 x 16^0.8 = 91.90, mean m: the slice bounds make them
        // 0.5 m and 1.5 m, a quarter and three quarters of the total.
        {rvcBudgetLevel::Slice, 16384, 250.0, 750.0},
        // The same at unit level: [0.25 m, 1.75 m] = [12.74, 89.16] makes them
        // 0.25 m and 1.75 m, an eighth and seven eighths.
        {rvcBudgetLevel::Unit, 16384, 125.0, 875.0},
    };
    for (const auto& c : cases) {
        rvcRcUnitRecord r[2];
        r[0].mbNum = r[1].mbNum = 10;
        const uint32_t complexities[2] = {1024, c.second};
        AllocateBudget(c.level, r, {0.5, -0.6}, complexities, 2, 1000, 0.5, 1024);
        EXPECT_NEAR(r[0].target, c.first_target, 1e-6) << c.second;
        EXPECT_NEAR(r[1].target, c.second_target, 1e-6) << c.second;
    }
}

// Random bits, frame rates, layers and clock modes: every QP stays in its
// limits and no call fails.
TEST(VideoRateCtrl, RandomisedDrive) {
    std::mt19937 rng(37);
    for (int run = 0; run < 6; ++run) {
        auto cfg = Config720(uint32_t(50000 + rng() % 4000000), 1 + int(rng() % 2));
        cfg.width = 320;
        cfg.height = 192;
        cfg.temporal_layer_num = 1 + int(rng() % 3);
        cfg.ratectrl_flags = (rng() & 0x1F) | 4;
        cfg.time_budget_factor = int32_t(rng() % 2048);
        auto rc = Make(cfg);
        const int mbs = 20 * 12;
        Stats st(mbs, int(rng() % 60), int(rng() % 200000));
        for (int pic = 0; pic < 40; ++pic) {
            const int intra = pic % 17 == 0;
            const int layer = int(rng() % uint32_t(cfg.temporal_layer_num));
            if (rng() % 5 == 0) cfg.bitrate = uint32_t(1000 + rng() % 3000000);
            if (rng() % 7 == 0) cfg.frame_rate = float(1 + rng() % 60);
            cfg.max_frame_rate = 60 * 1024;
            rc->SetPictureStats(intra, &st.data);
            if (!intra) rc->SetPictureSad(uint32_t(rng() % 3000000));
            ASSERT_EQ(rc->StartPicture(&cfg, intra, 0, 0, layer, rc->GetLastPictureQp(), 0), 0);
            const uint8_t pq = rc->GetPictureQp();
            ASSERT_LE(pq, 51);
            std::vector<uint8_t> qps;
            const int32_t bits = int32_t(rng() % 200000);
            Code(*rc, mbs, bits, &qps);
            int32_t skip = -1, flag = -1;
            ASSERT_EQ(rc->EndPicture(layer, bits, &skip, &flag), 0);
            ASSERT_GE(skip, 0);
            ASSERT_LE(skip, 2);
            ASSERT_FALSE(std::isnan(rc->predicted_model().alpha));
            ASSERT_FALSE(std::isnan(rc->intra_model().beta));
            ASSERT_GE(rc->picture_target(), 0);
        }
    }
}

}  // namespace

namespace {

// Both controllers on the process clock under a manual source: random gaps,
// equal arrival times and a stopped clock, random bit counts, layer counts
// and recode requests. Every QP stays within its limits and every call succeeds.
TEST(RateControl, RandomisedDriveOnTheManualClock) {
    compat::manual_clock clock(1000);
    compat::scoped_clock_source use(clock);
    std::mt19937 rng(99);
    for (int mode = 0; mode <= 2; ++mode) {
        auto cfg = Config720(uint32_t(100000 + rng() % 3000000), mode);
        cfg.width = 256;
        cfg.height = 144;
        cfg.ratectrl_flags = rng() & 0x1B;  // no virtual clock
        cfg.fixqp = int32_t(rng() % 60);
        ns_util::rvcResult r = 0;
        std::unique_ptr<rvcCRateCtrlBase> rc(rvcCreateRateCtrl(5, &r, mode, nullptr));
        ASSERT_NE(rc, nullptr);
        ASSERT_EQ(rc->Configure(&cfg), 0);
        rc->SetMaxSliceCount(8);
        rc->SetSliceCount(1);
        const int mbs = 16 * 9;
        Stats st(mbs, 25, 40000);
        for (int pic = 0; pic < 60; ++pic) {
            switch (rng() % 4) {
                case 0: break;                                   // the clock stood still
                case 1: clock.advance_ms(33); break;
                case 2: clock.advance_ms(1 + rng() % 400); break;  // a gap
                default: clock.advance_ms(rng() % 3); break;
            }
            cfg.temporal_layer_num = 1 + int(rng() % 3);
            const int intra = pic % 13 == 0;
            const int layer = int(rng() % uint32_t(cfg.temporal_layer_num));
            rc->SetPictureStats(intra, &st.data);
            if (!intra) rc->SetPictureSad(uint32_t(rng() % 2000000));
            ASSERT_EQ(rc->StartPicture(&cfg, intra, 0, 0, layer, rc->GetLastPictureQp(), 0), 0);
            const rvcRcQpLimits* l = rc->GetQpLimits();
            const uint8_t pq = rc->GetPictureQp();
            ASSERT_LE(pq, 51);
            ns_util::rvcCPairList layout;
            layout.SetPair(0, uint32_t(mbs - 1), 0);
            ASSERT_EQ(rc->SetSliceLayout(1, &layout), 0);
            std::vector<uint8_t> buf(1 << 16);
            rvcCBsWriter w(buf.data(), uint32_t(buf.size()), &r);
            ASSERT_EQ(rc->StartSlice(0, 0, 0, mbs - 1, &w), 0);
            const int32_t bits = int32_t(rng() % 300000);
            for (int mb = 0; mb < mbs; ++mb) {
                uint8_t qp = 0;
                ASSERT_EQ(rc->GetMbQp(0, mb, &qp, &w), 0);
                ASSERT_GE(qp, mode == 0 ? 12 : l->min_qp);
                ASSERT_LE(qp, mode == 0 ? 51 : l->max_qp);
                for (int32_t k = (bits / mbs) % 4000; k > 0; k -= 16) w.PutBits(uint32_t(k > 16 ? 16 : k), 0);
                ASSERT_EQ(rc->UpdateMb(0, 0, mb, qp, &w), 0);
            }
            ASSERT_EQ(rc->EndSlice(0, 0, &w), 0);
            if (rc->NeedsRecode(bits * 10, 1, 0.5)) rc->PrepareRecode(0.5, 0);
            ASSERT_LE(rc->GetPictureQp(), 51);
            int32_t skip = -1, flag = -1;
            ASSERT_EQ(rc->EndPicture(layer, bits, &skip, &flag), 0);
            ASSERT_GE(skip, 0);
            ASSERT_LE(skip, 2);
        }
    }
}

}  // namespace
