// The slice encoders of the core: the thread set-up and its job records,
// the slices each job marks and runs, and the macroblock QP clamps of the
// slice-data writer.
#include <gtest/gtest.h>

#include <vector>

#include "codec/enc_core/enc_core.h"
#include "codec/enc_core/enc_slice.h"
#include "codec/enc_core/enc_slice_data.h"
#include "tests/codec/enc_core/enc_stream_support.h"

namespace {

using ns_avc::rvcEncPictureType;

TEST(EncoderSlices, ThreadSetUpKeepsOneJobRecordPerRunningSlicePlusOne) {
    struct Case {
        int32_t threads, wavefront;
        int32_t active, records;
    } cases[] = {
        {1, 0, 1, 1},                                            // one thread: one record
        {2, 0, 2, 3}, {4, 0, 4, 5}, {8, 0, 8, 9}, {3, 1, 2, 3},  // wavefront: threads - 1 row workers on the pool
        {9, 1, 8, 9},                                            // 9 wavefront threads give the pool's eight
    };
    for (const Case& c : cases) {
        ns_avc::rvcCEncoderCore core;
        ns_avc::rvcEncStreamConfig cfg = enc_test::StreamConfig(64, 64, 77, 40, 1, 28);
        cfg.threads = c.threads;
        cfg.wavefront = c.wavefront;
        ASSERT_EQ(core.Configure(cfg, 1), 0) << c.threads;
        EXPECT_EQ(core.active_threads(), c.active) << c.threads << " wavefront " << c.wavefront;
        EXPECT_LE(core.max_threads(), ns_avc::rvcCEncoderCore::kMaxSlices);
        EXPECT_EQ(core.job_record_count(), c.records) << c.threads << " wavefront " << c.wavefront;
        for (int32_t slot = 0; slot < ns_avc::rvcCEncoderCore::kMaxSlices; ++slot)
            EXPECT_NE(core.slice_encoder(slot), nullptr) << slot;
    }
    // Fewer threads after more: the surplus records go.
    ns_avc::rvcCEncoderCore core;
    ns_avc::rvcEncStreamConfig cfg = enc_test::StreamConfig(64, 64, 77, 40, 1, 28);
    cfg.threads = 4;
    ASSERT_EQ(core.Configure(cfg, 1), 0);
    EXPECT_EQ(core.job_record_count(), 5);
    cfg.threads = 1;
    ASSERT_EQ(core.Configure(cfg, 1), 0);
    EXPECT_EQ(core.job_record_count(), 1);
}

// The caller's 12 slices over 16 macroblocks go to the eight slice jobs in
// runs; every NAL slice is run by its job, each starts where the caller
// said, and the bytes are those of the inline encode for 1, 2 and 4 threads.
TEST(EncoderSlices, JobsRunEveryCallerSliceWithItsOwnHeader) {
    const std::vector<int32_t> starts = {0, 1, 2, 4, 5, 6, 8, 9, 11, 12, 14, 15};
    std::vector<uint8_t> inlineStream;
    for (int32_t threads : {1, 2, 4}) {
        ns_avc::rvcCEncoderCore core;
        ns_avc::rvcEncStreamConfig cfg = enc_test::StreamConfig(64, 64, 77, 40, 1, 28);
        cfg.threads = threads;
        ASSERT_EQ(core.Configure(cfg, 1), 0);
        enc_test::PictureScript idr;
        idr.type = rvcEncPictureType::Idr;
        idr.frame = enc_test::MakeFrame(64, 64, 0, 5);
        idr.sliceStarts = starts;
        enc_test::PictureScript p = idr;
        p.type = rvcEncPictureType::P;
        p.frame = enc_test::MakeFrame(64, 64, 1, 5);
        enc_test::Coded coded;
        ASSERT_EQ(enc_test::EncodeSequence(&core, {idr, p}, 64, 64, &coded), 0) << threads;
        uint32_t slicesRun = 0;
        for (int32_t slot = 0; slot < ns_avc::rvcCEncoderCore::kMaxSlices; ++slot)
            slicesRun += core.slice_encoder(slot)->slices_run();
        EXPECT_EQ(slicesRun, starts.size()) << threads;
        // Eight jobs on the pool need eight records whatever the thread count.
        if (threads > 1) {
            EXPECT_GE(core.job_record_count(), ns_avc::rvcCEncoderCore::kMaxSlices) << threads;
        }
        const std::string trace = enc_test::TraceHeaders(coded.stream, true);
        const std::vector<long> firsts = enc_test::TraceField(trace, "first_mb_in_slice");
        ASSERT_EQ(firsts.size(), 2 * starts.size()) << threads;
        for (size_t k = 0; k < firsts.size(); ++k) EXPECT_EQ(firsts[k], starts[k % starts.size()]) << k;
        if (threads == 1) {
            inlineStream = coded.stream;
        } else {
            EXPECT_EQ(coded.stream, inlineStream) << threads;
        }
        std::string e;
        EXPECT_EQ(enc_test::DecodeWithFfmpeg(coded.stream, &e), coded.recon) << threads;
        EXPECT_TRUE(e.empty()) << e;
    }
}

class SliceDataQp : public ::testing::Test {
protected:
    void SetUp() override {
        states_.resize(4);
        ns_util::rvcResult r = 0;
        data_ = ns_avc::rvcCEncSliceData::Create(0, 0, {}, 2, 2, states_.data(), &r);
        ASSERT_NE(data_, nullptr);
        ASSERT_EQ(r, 0);
    }
    std::vector<ns_avc::rvcEncMbState> states_;
    std::unique_ptr<ns_avc::rvcCEncSliceData> data_;
};

TEST_F(SliceDataQp, PlainClampKeepsTheRateQpAroundTheSliceQp) {
    ns_avc::rvcEncSliceQpMaps maps;
    maps.sliceQp = 30;
    maps.minQp = 4;
    data_->SetQuantMaps(maps);
    struct Case {
        int32_t rateQp, want;
    } cases[] = {
        {60, 51},  // above 51 (slice QP + 25 = 55 allows more)
        {1, 4},    // below the controller's minimum
        {30, 30},
        {-1, -1},  // no rate QP: the macroblock stays open
    };
    for (const Case& c : cases) EXPECT_EQ(data_->ClampMbQp(0, c.rateQp), c.want) << c.rateQp;
    // Slice QP 10: 26 below would be negative, the minimum QP holds.
    maps.sliceQp = 10;
    maps.minQp = 0;
    data_->SetQuantMaps(maps);
    EXPECT_EQ(data_->ClampMbQp(0, 0), 0);
    EXPECT_EQ(data_->ClampMbQp(0, 40), 35);  // slice QP + 25
    // A refreshed background macroblock takes its offset; the others of a
    // refreshing picture leave an open QP at the slice QP.
    const int32_t flags[4] = {1, 0, 0, 0};
    const int8_t offsets[4] = {-6, 0, 0, 0};
    maps.sliceQp = 30;
    maps.minQp = 4;
    maps.backgroundFlags = flags;
    maps.backgroundQpOffsets = offsets;
    data_->SetQuantMaps(maps);
    EXPECT_EQ(data_->ClampMbQp(0, 32), 26);
    EXPECT_EQ(data_->ClampMbQp(0, -1), 24);
    EXPECT_EQ(data_->ClampMbQp(1, -1), 30);
}

TEST_F(SliceDataQp, ClampWithOffsetsAddsTheLevelAndMovesTheBounds) {
    const int8_t levels[4] = {3, -5, 12, -12};
    ns_avc::rvcEncSliceQpMaps maps;
    maps.sliceQp = 30;
    maps.minQp = 10;
    maps.aqLevels = levels;
    maps.aqCeiling = 36;
    maps.minQpOffset = 2;
    maps.maxQpOffset = 1;
    maps.aqShift = 2;
    data_->SetQuantMaps(maps);
    EXPECT_EQ(data_->ClampMbQpWithOffsets(0, 30), 33);
    EXPECT_EQ(data_->ClampMbQpWithOffsets(1, -1), 23);  // slice QP less the shift, plus the level
    EXPECT_EQ(data_->ClampMbQpWithOffsets(2, 30), 37);  // the ceiling 36 + 1
    EXPECT_EQ(data_->ClampMbQpWithOffsets(3, 10), 12);  // the minimum 10 + 2
    // The routine Configure chose: with adaptive quantisation the offsets.
    ns_avc::rvcEncStreamConfig cfg = enc_test::StreamConfig(32, 32, 77, 40, 1, 28);
    ASSERT_EQ(data_->Configure(cfg, ns_avc::rvcMbInfoArrays{}, true), 0);
    EXPECT_EQ(data_->ApplyQpClamp(0, 30), 33);
    ASSERT_EQ(data_->Configure(cfg, ns_avc::rvcMbInfoArrays{}, false), 0);
    EXPECT_EQ(data_->ApplyQpClamp(0, 30), 30);
}

}  // namespace
