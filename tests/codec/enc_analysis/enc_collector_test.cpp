// The statistics collector: a zero block after creation, the per-macroblock
// counts, the slice-to-job and job-to-picture sums and the output-size check.
#include <gtest/gtest.h>

#include <memory>

#include "codec/enc_analysis/enc_collector.h"

namespace {

using namespace ns_avc;

// Feeds known numbers into a collector's word block, by direct writes and by CountMacroblock, and
// compares the totals that come out. A slice's words and its bit count go through rvcCollectSlice
// into a job, the job goes through rvcCollectJob into the picture, and rvcCheckOutputSize holds
// the picture's bits against a size in bytes.
TEST(EncCollector, SumsSlicesIntoJobsAndJobsIntoThePicture) {
    std::unique_ptr<rvcCEncCollector> slice(rvcCreateEncCollector());
    ASSERT_NE(slice, nullptr);
    for (int32_t w : slice->stats().words) EXPECT_EQ(w, 0);

    rvcEncStats job{}, picture{};
    slice->stats().words[rvcEncStats::kSliceUnits] = 1;
    rvcCollectSlice(job, slice->stats(), 1000);
    slice->Clear();
    slice->stats().words[rvcEncStats::kSliceUnits] = 2;
    rvcCollectSlice(job, slice->stats(), 1500);
    EXPECT_EQ(job.words[rvcEncStats::kSliceUnits], 3);
    // Each rvcCollectSlice call adds one run; the test never sets this word itself.
    EXPECT_EQ(job.words[rvcEncStats::kSliceRuns], 2);
    EXPECT_EQ(job.words[rvcEncStats::kBits], 2500);
    EXPECT_EQ(job.words[rvcEncStats::kDrop], 0);

    int32_t runs = 0, units = 0;
    rvcCollectJob(picture, job, &runs, &units);
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(units, 3);
    EXPECT_EQ(picture.words[rvcEncStats::kBits], 2500);
    // 2500 bits need 313 bytes, which hold 2504; 312 bytes hold only 2496 and give the error code.
    EXPECT_EQ(rvcCheckOutputSize(picture, 313), 0);
    EXPECT_EQ(static_cast<uint32_t>(rvcCheckOutputSize(picture, 312)), 0xFC90FF80u);
    picture.words[rvcEncStats::kDrop] = 1;  // a dropped picture writes nothing
    EXPECT_EQ(rvcCheckOutputSize(picture, 0), 0);
}

TEST(EncCollector, CountsMacroblocks) {
    rvcCEncCollector c;
    c.CountMacroblock(0, 0, 0, 5, 2, 1, 0);   // inter, not screen content
    c.CountMacroblock(9, 0, 0, 5, 2, 0, 2);   // intra
    c.CountMacroblock(1, 1, 1, 4, 2, 3, 0);   // screen content, inter, mark 2, ref 3
    c.CountMacroblock(10, 0, 1, 2, 2, 0, 2);  // screen content, intra slice
    const int32_t* w = c.stats().words;
    EXPECT_EQ(w[rvcEncStats::kMbCounted], 4);
    EXPECT_EQ(w[rvcEncStats::kInterMbs], 2);
    EXPECT_EQ(w[rvcEncStats::kDrop], 1);
    // The fourth argument summed over the two screen-content calls, 4 + 2; the 5s of the other two
    // stay out.
    EXPECT_EQ(w[rvcEncStats::kScreenCount], 6);
    EXPECT_EQ(w[rvcEncStats::kScreenMarks], 1);
    EXPECT_EQ(w[rvcEncStats::kMbTypes + 0], 1);
    EXPECT_EQ(w[rvcEncStats::kMbTypes + 9], 1);
    EXPECT_EQ(w[rvcEncStats::kRefIndices + 3], 1);
    EXPECT_EQ(w[rvcEncStats::kRefIndices + 0], 0);
}

}  // namespace
