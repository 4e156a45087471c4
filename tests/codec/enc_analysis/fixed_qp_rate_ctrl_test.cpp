// The rate-control interface and the fixed-QP controller: creation by mode,
// the QP of each picture (configured QP, temporal cascade, intra offset,
// range mode and forced QP, the QP offset), re-coding, slice counts and the
// per-slice bit accounting through a real bit writer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "codec/enc_analysis/rate_ctrl_base.h"

namespace {

using namespace ns_avc;

std::unique_ptr<rvcCRateCtrlBase> Fixed(const rvcEncLayerConfig& cfg) {
    ns_util::rvcResult r = -1;
    std::unique_ptr<rvcCRateCtrlBase> rc(rvcCreateRateCtrl(7, &r, 0, nullptr));
    EXPECT_EQ(r, 0);
    EXPECT_NE(rc, nullptr);
    EXPECT_EQ(rc->Configure(&cfg), 0);
    return rc;
}

uint8_t QpOf(rvcCRateCtrlBase& rc, const rvcEncLayerConfig& cfg, int intra = 0, int layer = 0) {
    EXPECT_EQ(rc.StartPicture(&cfg, intra, 0, 0, layer, 28, 0), 0);
    uint8_t qp = 0;
    EXPECT_EQ(rc.GetMbQp(0, 0, &qp, nullptr), 0);
    EXPECT_EQ(qp, rc.GetPictureQp());
    return qp;
}

TEST(RateCtrlCreate, ModesKeepReplaceOrFail) {
    ns_util::rvcResult r = 0;
    EXPECT_EQ(rvcCreateRateCtrl(1, &r, 3, nullptr), nullptr);
    EXPECT_EQ(static_cast<uint32_t>(r), 0xFFCAFFEEu);
    EXPECT_EQ(rvcCreateRateCtrl(1, &r, -1, nullptr), nullptr);
    EXPECT_EQ(static_cast<uint32_t>(r), 0xFFCAFFEEu);

    rvcCRateCtrlBase* fixed = rvcCreateRateCtrl(1, &r, 0, nullptr);
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(fixed->GetMode(), 0);
    EXPECT_EQ(rvcCreateRateCtrl(1, &r, 0, fixed), fixed);  // 0 to 0 keeps the object
    const rvcRcQpLimits* l = fixed->GetQpLimits();
    EXPECT_EQ(l->min_qp, 12);
    EXPECT_EQ(l->max_qp, 51);
    EXPECT_EQ(l->min_intra_qp, 12);
    EXPECT_EQ(l->max_intra_qp, 51);
    // 0 to 3: the current controller goes, nothing replaces it.
    EXPECT_EQ(rvcCreateRateCtrl(1, &r, 3, fixed), nullptr);
    EXPECT_EQ(static_cast<uint32_t>(r), 0xFFCAFFEEu);
}

// Between modes: both 0 or both non-zero keep the object (its mode stays
// until Configure); 0 to non-zero and back replace it with the other kind.
TEST(RateCtrlCreate, TransitionsKeepOrReplaceTheController) {
    struct Case {
        int from, to;
        bool kept;
    } cases[] = {{0, 0, true},  {1, 1, true},  {1, 2, true},  {2, 1, true},
                 {0, 1, false}, {0, 2, false}, {1, 0, false}, {2, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to));
        ns_util::rvcResult r = -1;
        rvcCRateCtrlBase* current = rvcCreateRateCtrl(4, &r, c.from, nullptr);
        ASSERT_NE(current, nullptr);
        EXPECT_EQ(current->GetMode(), c.from);
        r = -1;
        std::unique_ptr<rvcCRateCtrlBase> next(rvcCreateRateCtrl(4, &r, c.to, current));
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(r, 0);
        if (c.kept) {
            EXPECT_EQ(next.get(), current);
            EXPECT_EQ(next->GetMode(), c.from);
            rvcEncLayerConfig cfg;
            cfg.width = 64;
            cfg.height = 48;
            cfg.frame_rate = 30;
            cfg.bitrate = 100000;
            cfg.ratectrl_mode = c.to;
            EXPECT_EQ(next->Configure(&cfg), 0);
            EXPECT_EQ(next->GetMode(), c.to);
        } else {
            EXPECT_EQ(next->GetMode(), c.to);
            // The fixed-QP controller's ranges are 12 to 51, the video controller's 12 to 36.
            EXPECT_EQ(next->GetQpLimits()->max_qp, c.to == 0 ? 51 : 36);
            EXPECT_EQ(dynamic_cast<rvcCDisableRateCtrl*>(next.get()) != nullptr, c.to == 0);
        }
    }
}

TEST(FixedQp, ConfiguredQpThroughTheRange) {
    struct Case {
        int fixqp;
        uint8_t want;
    };
    for (Case c : {Case{0, 28}, Case{60, 51}, Case{5, 12}, Case{30, 30}, Case{12, 12}, Case{51, 51}}) {
        rvcEncLayerConfig cfg;
        cfg.fixqp = c.fixqp;
        auto rc = Fixed(cfg);
        EXPECT_EQ(QpOf(*rc, cfg), c.want) << c.fixqp;
    }
}

TEST(FixedQp, TemporalCascadeAndIntraOffset) {
    rvcEncLayerConfig cfg;
    cfg.fixqp = 30;
    cfg.temporal_qp_cascade = 1;
    cfg.temporal_layer_num = 3;
    auto rc = Fixed(cfg);
    EXPECT_EQ(rc->top_temporal_layer(), 2);
    EXPECT_EQ(rc->temporal_period(), 4);
    EXPECT_EQ(QpOf(*rc, cfg, 0, 0), 26);
    EXPECT_EQ(QpOf(*rc, cfg, 0, 1), 29);
    EXPECT_EQ(QpOf(*rc, cfg, 0, 2), 30);
    cfg.intra_qp_offset = -3;
    EXPECT_EQ(QpOf(*rc, cfg, 1, 0), 23);
    EXPECT_EQ(QpOf(*rc, cfg, 0, 0), 26);  // predicted pictures take no intra offset
    // One layer: the cascade changes nothing; the layer count is re-read per picture.
    cfg.temporal_layer_num = 1;
    cfg.intra_qp_offset = 0;
    for (int layer = 0; layer < 3; ++layer) EXPECT_EQ(QpOf(*rc, cfg, 0, layer), 30);
    // A QP lowered below zero stays at the minimum rather than wrapping to 51.
    cfg.fixqp = 2;
    cfg.temporal_layer_num = 4;
    EXPECT_EQ(QpOf(*rc, cfg, 0, 0), 12);
    cfg.fixqp = 3;
    cfg.temporal_layer_num = 1;
    cfg.intra_qp_offset = -10;
    EXPECT_EQ(QpOf(*rc, cfg, 1, 0), 12);
}

TEST(FixedQp, RangeModeAndForcedQp) {
    rvcEncLayerConfig cfg;
    cfg.fixqp = 40;
    cfg.qp_range_mode = 1;
    cfg.forced_qp = 20;
    auto rc = Fixed(cfg);
    EXPECT_EQ(QpOf(*rc, cfg), 20);
    EXPECT_EQ(QpOf(*rc, cfg, 1), 20);
    cfg.forced_qp = 0xFF;  // no forced QP: the intra range, then the range
    EXPECT_EQ(QpOf(*rc, cfg), 40);
    cfg.forced_qp = 5;  // forced, then limited to 12..51
    EXPECT_EQ(QpOf(*rc, cfg), 12);
}

TEST(FixedQp, QpOffsetAndExternalRecord) {
    rvcEncLayerConfig cfg;
    cfg.fixqp = 30;
    auto rc = Fixed(cfg);
    QpOf(*rc, cfg);
    rc->SetQpOffset(-40);
    EXPECT_EQ(rc->GetPictureQp(), 0);
    rc->SetQpOffset(30);
    EXPECT_EQ(rc->GetPictureQp(), 51);
    rc->SetQpOffset(-2);
    EXPECT_EQ(rc->GetPictureQp(), 28);
    int32_t skip = -1, flag = 77;
    EXPECT_EQ(rc->EndPicture(0, 5000, &skip, &flag), 0);
    EXPECT_EQ(skip, 0);
    EXPECT_EQ(flag, 77);  // not written
    EXPECT_EQ(rc->GetLastPictureQp(), 28);
    EXPECT_EQ(rc->last_picture_size(), 5000);
    rvcRcExternalQp ext;
    ext.qp = 17;
    rc->SetExternalQpRecord(&ext);
    EXPECT_EQ(rc->GetPictureQp(), 17);
    rc->SetExternalQpRecord(nullptr);
    EXPECT_EQ(rc->GetPictureQp(), 28);
}

TEST(FixedQp, RecodeAtAMillionBitsRaisesTheQpToTheTop) {
    rvcEncLayerConfig cfg;
    cfg.fixqp = 48;
    auto rc = Fixed(cfg);
    QpOf(*rc, cfg);
    EXPECT_EQ(rc->NeedsRecode(999999, 1, 0.5), 0);
    EXPECT_EQ(rc->NeedsRecode(1000000, 0, 1.0), 1);
    const uint8_t want[] = {49, 50, 51, 51};
    for (uint8_t w : want) {
        rc->PrepareRecode(0.9, 0);
        EXPECT_EQ(rc->GetPictureQp(), w);
    }
}

TEST(RateCtrlBase, SliceCountsAndFailures) {
    rvcEncLayerConfig cfg;
    auto rc = Fixed(cfg);
    rc->SetMaxSliceCount(8);
    rc->SetSliceCount(12);
    EXPECT_EQ(rc->slice_count(), 8);
    rc->SetMaxSliceCount(1);
    rc->SetSliceCount(3);
    EXPECT_EQ(rc->slice_count(), 1);
    rc->SetSliceCount(0);
    EXPECT_EQ(rc->slice_count(), 1);
    EXPECT_EQ(static_cast<uint32_t>(rc->SetPictureStats(1, nullptr)), 0xFEEFFFBFu);
    // The fixed-QP controller's frame rate never becomes 0, so layers always set.
    EXPECT_EQ(rc->SetFrameRate(0), 0);
    EXPECT_EQ(rc->SetTemporalLayers(2), 0);
    EXPECT_EQ(rc->frame_rate(), 30720u);
}

// The base's defaults, seen through a controller that adds only what the
// base leaves open.
class BaseOnly : public rvcCRateCtrlBase {
public:
    BaseOnly() : rvcCRateCtrlBase(3) {}
    ns_util::rvcResult SetFrameRate(uint32_t f) override {
        frameRate_ = f;
        return 0;
    }
    ns_util::rvcResult SetBitRate(uint32_t) override { return 0; }
    uint8_t ClampQp(int32_t, int32_t qp) override { return static_cast<uint8_t>(qp); }
};

TEST(RateCtrlBase, PerSliceBitAccounting) {
    BaseOnly rc;
    uint8_t qp = 0;
    EXPECT_EQ(rc.GetMbQp(0, 0, &qp, nullptr), rc_error::kSliceIndex);  // no arrays yet: nothing written
    EXPECT_EQ(rc.SetSliceLayout(2, nullptr), 0);
    EXPECT_EQ(rc.slice_capacity(), 2);
    EXPECT_EQ(rc.StartSlice(0, 2, 0, 0, nullptr), rc_error::kSliceIndex);
    EXPECT_EQ(rc.SetSliceLayout(1, nullptr), 0);  // fewer slices keep the arrays
    EXPECT_EQ(rc.slice_capacity(), 2);
    EXPECT_EQ(rc.slices_in_use(), 1);

    std::vector<uint8_t> buffer(1024);
    ns_util::rvcResult r = 0;
    rvcCBsWriter w(buffer.data(), static_cast<uint32_t>(buffer.size()), &r);
    ASSERT_EQ(r, 0);
    w.PutBits(5, 3);
    EXPECT_EQ(rc.StartSlice(0, 1, 0, 10, &w), 0);
    EXPECT_EQ(rc.GetMbQp(1, 0, &qp, &w), 0);
    EXPECT_EQ(qp, 28);
    w.PutBits(20, 1);
    w.PutBits(17, 1);
    EXPECT_EQ(rc.UpdateMb(0, 1, 0, 28, &w), 0);
    EXPECT_EQ(rc.mb_bits(1), 37);
    EXPECT_EQ(rc.GetSliceBits(1, &w), 37);
    w.PutBits(3, 1);
    EXPECT_EQ(rc.EndSlice(0, 1, &w), 0);
    EXPECT_EQ(rc.slice_bits(1), 40);
    EXPECT_EQ(rc.GetMbQpWpp(1, 0, &qp, &w), 0);
    EXPECT_EQ(rc.NeedsRecode(5000000, 1, 0.0), 0);
    EXPECT_EQ(rc.GetPictureQp(), 28);
    // Without a frame rate the temporal layers cannot be set, and nothing changes.
    rc.SetFrameRate(0);
    EXPECT_EQ(static_cast<uint32_t>(rc.SetTemporalLayers(3)), 0xFEE5FFF5u);
    EXPECT_EQ(rc.temporal_period(), 4);
    EXPECT_EQ(rc.top_temporal_layer(), 0);
    rc.SetFrameRate(15 * 1024);
    EXPECT_EQ(rc.SetTemporalLayers(3), 0);
    EXPECT_EQ(rc.temporal_period(), 4);
    EXPECT_EQ(rc.top_temporal_layer(), 2);
}

}  // namespace
