// The slice encoders of the core: the thread set-up and its job records,
// the slices each job marks and runs, a wavefront slice's preparation and
// job records, and the macroblock QP clamps of the slice-data writer.
#include <gtest/gtest.h>

#include <vector>

#include "codec/enc_core/enc_core.h"
#include "codec/enc_core/enc_core_result.h"
#include "codec/enc_core/enc_sc_mb_encoder.h"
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
        {1, 0, 1, 1},                                               // one thread: one record
        {2, 0, 2, 3}, {4, 0, 4, 5},  {8, 0, 8, 9},  {3, 1, 2, 3},   // wavefront: threads - 1 row workers on the pool
        {9, 1, 8, 9},                                               // 9 wavefront threads give the pool's eight
        {9, 0, 8, 9}, {64, 0, 8, 9}, {10, 1, 8, 9}, {64, 1, 8, 9},  // more threads than the pool's are clamped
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
    // A clamped thread count codes what the largest count allowed codes.
    for (int32_t wavefront : {0, 1}) {
        std::vector<uint8_t> streams[2];
        for (int32_t k = 0; k < 2; ++k) {
            ns_avc::rvcCEncoderCore core;
            ns_avc::rvcEncStreamConfig cfg = enc_test::StreamConfig(64, 64, 77, 40, 1, 28);
            cfg.threads = k == 0 ? 8 + wavefront : 40;
            cfg.wavefront = wavefront;
            ASSERT_EQ(core.Configure(cfg, 4), 0) << cfg.threads;
            std::vector<enc_test::PictureScript> pictures(2);
            for (size_t i = 0; i < pictures.size(); ++i) {
                pictures[i].type = i == 0 ? rvcEncPictureType::Idr : rvcEncPictureType::P;
                pictures[i].frame = enc_test::MakeFrame(64, 64, int(i), 23);
                if (i > 0) pictures[i].decisions = enc_test::InterScript(4, 4, 1, 7);
            }
            enc_test::Coded coded;
            ASSERT_EQ(enc_test::EncodeSequence(&core, pictures, 64, 64, &coded), 0) << cfg.threads;
            streams[k] = coded.stream;
        }
        EXPECT_FALSE(streams[0].empty());
        EXPECT_EQ(streams[1], streams[0]) << "wavefront " << wavefront;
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

// A wavefront slice's preparation: threads - 1 workers for 2 to 9 threads;
// another count fails and keeps the workers it had; without wavefront rows
// one worker; wavefront rows without the row store arrays fail. The core
// gives every slice its own wavefront writer, and takes it back when the
// configuration leaves wavefront rows.
TEST(EncoderSlices, WavefrontPreparationTakesTwoToNineThreads) {
    std::vector<ns_avc::rvcEncMbState> states(16);
    ns_util::rvcResult made = 0;
    ns_avc::rvcCEncSlice slice(0, ns_avc::rvcCEncSliceData::Create(0, 0, {}, 4, 4, states.data(), &made));
    ASSERT_EQ(made, 0);
    ns_avc::rvcEncStreamConfig cfg = enc_test::StreamConfig(64, 64, 77, 40, 1, 28);
    cfg.wavefront = 1;
    ns_avc::rvcEncRowStoreArrays stores;
    stores.Allocate(4, 4);
    ASSERT_EQ(slice.CreateWavefrontWriter(cfg, 4, 4, states.data(), ns_avc::rvcMbInfoArrays{}), 0);
    ASSERT_NE(slice.wavefront_writer(), nullptr);
    // No row store arrays yet.
    cfg.threads = 3;
    EXPECT_EQ(slice.PrepareThreads(cfg, nullptr), ns_avc::enc_slice_job_error::kMissing);
    slice.SetPictureArrays(&stores);
    struct Case {
        int32_t threads, wavefront;
        ns_util::rvcResult want;
        int32_t workers;  // after the call
    } cases[] = {
        {2, 1, 0, 1},
        {9, 1, 0, 8},
        {1, 1, ns_avc::enc_slice_job_error::kThreadCount, 8},   // the count stays
        {10, 1, ns_avc::enc_slice_job_error::kThreadCount, 8},  // more than the eight workers
        {4, 1, 0, 3},
        {0, 1, ns_avc::enc_slice_job_error::kThreadCount, 3},
        {5, 0, 0, 1},  // no wavefront rows: one worker, whatever the threads
    };
    for (const Case& c : cases) {
        cfg.threads = c.threads;
        cfg.wavefront = c.wavefront;
        EXPECT_EQ(slice.PrepareThreads(cfg, nullptr), c.want) << c.threads << " wavefront " << c.wavefront;
        EXPECT_EQ(slice.worker_count(), c.workers) << c.threads << " wavefront " << c.wavefront;
        EXPECT_EQ(slice.wavefront(), c.wavefront == 1) << c.threads;
    }
    // Released: no writer, no row stores.
    slice.UninitWorkers();
    EXPECT_EQ(slice.wavefront_writer(), nullptr);
    cfg.threads = 3;
    cfg.wavefront = 1;
    EXPECT_EQ(slice.PrepareThreads(cfg, nullptr), ns_avc::enc_slice_job_error::kMissing);

    ns_avc::rvcCEncoderCore core;
    ASSERT_EQ(core.Configure(cfg, 2), 0);
    for (int32_t slot = 0; slot < ns_avc::rvcCEncoderCore::kMaxSlices; ++slot)
        EXPECT_NE(core.slice_encoder(slot)->wavefront_writer(), nullptr) << slot;
    // Each of the two slices runs in wavefront rows as one NAL slice; the
    // stream decodes to the reconstruction.
    enc_test::PictureScript idr;
    idr.type = rvcEncPictureType::Idr;
    idr.frame = enc_test::MakeFrame(64, 64, 0, 5);
    enc_test::PictureScript p = idr;
    p.type = rvcEncPictureType::P;
    p.frame = enc_test::MakeFrame(64, 64, 1, 5);
    enc_test::Coded coded;
    ASSERT_EQ(enc_test::EncodeSequence(&core, {idr, p}, 64, 64, &coded), 0);
    EXPECT_EQ(core.slice_encoder(0)->slices_run(), 1u);
    EXPECT_EQ(core.slice_encoder(1)->slices_run(), 1u);
    std::string e;
    EXPECT_EQ(enc_test::DecodeWithFfmpeg(coded.stream, &e), coded.recon);
    EXPECT_TRUE(e.empty()) << e;
    cfg.wavefront = 0;
    ASSERT_EQ(core.Configure(cfg, 2), 0);
    for (int32_t slot = 0; slot < ns_avc::rvcCEncoderCore::kMaxSlices; ++slot)
        EXPECT_EQ(core.slice_encoder(slot)->wavefront_writer(), nullptr) << slot;
}

// The job records of a wavefront slice: ten, each new one {0, 2, free, row
// job}; the pool's entry refuses a null record and a row job of a worker
// the slice has not got, and frees the record either way.
TEST(EncoderSlices, WavefrontJobRecordsAndTheirEntry) {
    std::vector<ns_avc::rvcEncMbState> states(4);
    ns_util::rvcResult made = 0;
    ns_avc::rvcCEncSlice slice(0, ns_avc::rvcCEncSliceData::Create(0, 0, {}, 2, 2, states.data(), &made));
    ASSERT_EQ(made, 0);
    EXPECT_EQ(slice.Run(nullptr), ns_avc::enc_slice_job_error::kMissing);
    std::vector<ns_avc::rvcEncRowJobRecord*> taken;
    for (int32_t k = 0; k < ns_avc::rvcCEncSlice::kJobRecords; ++k) {
        ns_avc::rvcEncRowJobRecord* record = slice.TakeFreeJob();
        ASSERT_NE(record, nullptr) << k;
        EXPECT_EQ(record->index, 0);
        EXPECT_EQ(record->sliceType, 2);
        EXPECT_EQ(record->busy.load(), 1u);
        EXPECT_EQ(record->kind, ns_avc::rvcEncRowJobRecord::kRowJob);
        for (const ns_avc::rvcEncRowJobRecord* other : taken) EXPECT_NE(other, record);
        taken.push_back(record);
    }
    EXPECT_EQ(slice.TakeFreeJob(), nullptr);  // all ten busy
    ns_avc::rvcEncRowJobRecord* record = taken[4];
    record->index = 3;  // the slice has no workers
    EXPECT_EQ(slice.Run(record), ns_avc::enc_slice_job_error::kThreadCount);
    EXPECT_EQ(record->busy.load(), 0u);
    EXPECT_EQ(slice.TakeFreeJob(), record);  // the freed one is taken again
}

// RecreateMbEncoder makes the macroblock encoder again the way Create made
// it (the caller's factory with the slot and the current size, else the
// kind of the screen flag) and keeps the old one when that fails.
TEST(EncoderSlices, RecreatedMbEncoderComesFromCreatesPathOrStaysTheOld) {
    std::vector<ns_avc::rvcEncMbState> states(16);
    int32_t calls = 0, lastSlot = -1, lastWidth = 0, lastHeight = 0;
    bool fail = false;
    constexpr ns_util::rvcResult kRefused = static_cast<ns_util::rvcResult>(0xF2A1FFEEu);
    ns_avc::rvcEncMbEncoderFactory factory = [&](int32_t slot, int32_t widthMbs, int32_t heightMbs,
                                                 ns_avc::rvcEncMbState* st, ns_util::rvcResult* result) {
        ++calls;
        lastSlot = slot;
        lastWidth = widthMbs;
        lastHeight = heightMbs;
        if (fail) {
            *result = kRefused;
            return std::unique_ptr<ns_avc::rvcCMbEncoder>();
        }
        return ns_avc::rvcCMbEncoder::CreateMbEncoder(0, widthMbs, heightMbs, st, result);
    };
    ns_util::rvcResult made = 0;
    std::unique_ptr<ns_avc::rvcCEncSliceData> data =
        ns_avc::rvcCEncSliceData::Create(3, 0, factory, 2, 2, states.data(), &made);
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(data->ConfigureSize(4, 4, states.data()), 0);
    const ns_avc::rvcCMbEncoder* before = data->mb_encoder();
    EXPECT_EQ(data->RecreateMbEncoder(), 0);
    EXPECT_NE(data->mb_encoder(), before);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(lastSlot, 3);
    EXPECT_EQ(lastWidth, 4);
    EXPECT_EQ(lastHeight, 4);
    fail = true;
    const ns_avc::rvcCMbEncoder* kept = data->mb_encoder();
    EXPECT_EQ(data->RecreateMbEncoder(), kRefused);
    EXPECT_EQ(data->mb_encoder(), kept);
    // Without a factory: the screen-content encoder for screen flag 1.
    std::unique_ptr<ns_avc::rvcCEncSliceData> screen =
        ns_avc::rvcCEncSliceData::Create(0, 1, {}, 2, 2, states.data(), &made);
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->RecreateMbEncoder(), 0);
    EXPECT_NE(dynamic_cast<ns_avc::rvcCScMbEncoder*>(screen->mb_encoder()), nullptr);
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
    // With a minimum below it, 26 below the slice QP is the lower bound.
    maps.minQp = 0;
    data_->SetQuantMaps(maps);
    EXPECT_EQ(data_->ClampMbQp(0, 1), 4);
    EXPECT_EQ(data_->ClampMbQp(0, 60), 51);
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
