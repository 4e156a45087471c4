// CAVLC macroblock syntax of an outside encoder's streams: every slice of
// x264 streams (CAVLC, with a table of switches that reach every macroblock
// kind and coefficient code x264 writes) is walked with our syntax readers
// and residual parsers to its last bit, and every picture has all its
// macroblocks. A wrong code table desynchronises the walk. (No duplicated
// references: --weightp 0.)
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/base/nal_unit.h"
#include "codec/base/param_set_store.h"
#include "codec/base/pps.h"
#include "codec/base/slice_header.h"
#include "codec/base/sps.h"
#include "tests/codec/avc/slice_walk_support.h"
#include "tests/codec/base/annexb_support.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_files.h"

namespace {

using namespace ns_avc;

// One run of the encoder: picture size, frame count and the switches added to the common command
// line. The calm flag selects the content of the generated input.
struct WalkCase {
    // Also becomes the suffix of the test name, which GoogleTest limits to letters, digits and
    // underscores.
    const char* name;
    int width, height, frames;
    std::vector<std::string> args;
    bool calm = false;  // still pictures with one moving square: skipped macroblocks
};

// The main and high profile rows need --no-cabac, as the walk asserts CAVLC in each picture
// parameter set; baseline has no CABAC to turn off. The 34x18 case does not fill its macroblocks:
// it is coded as 3x2 macroblocks, 48x32 samples.
const WalkCase kCases[] = {
    {"baseline_qp10", 96, 64, 4, {"--profile", "baseline", "--qp", "10"}},
    {"baseline_qp30", 96, 64, 4, {"--profile", "baseline", "--qp", "30"}},
    {"main_qp2_ref3", 80, 48, 5, {"--profile", "main", "--no-cabac", "--qp", "2", "--ref", "3"}},
    {"high_8x8_qp16", 96, 64, 4, {"--profile", "high", "--no-cabac", "--8x8dct", "--qp", "16"}},
    {"high_8x8_all_partitions", 96, 64, 5,
     {"--profile", "high", "--no-cabac", "--8x8dct", "--partitions", "all", "--qp", "24", "--ref", "2"}},
    {"slices3_qp45", 112, 48, 4, {"--profile", "main", "--no-cabac", "--slices", "3", "--qp", "45"}},
    {"crf_odd_size", 34, 18, 6, {"--profile", "main", "--no-cabac", "--crf", "20"}},
    {"lossy_high_qp0ish", 64, 32, 3, {"--profile", "high", "--no-cabac", "--8x8dct", "--qp", "1"}},
    {"calm_skips_main", 128, 64, 6, {"--profile", "main", "--no-cabac", "--qp", "26"}, true},
    {"calm_skips_high_slices", 128, 64, 6,
     {"--profile", "high", "--no-cabac", "--8x8dct", "--qp", "20", "--slices", "2", "--ref", "2"}, true},
};

class CavlcWalk : public ::testing::TestWithParam<WalkCase> {};

// Generates raw video, has x264 encode it, then parses the result NAL unit by NAL unit. Parameter
// sets go into the store as they arrive, and slices look them up there, so the stream order SPS,
// PPS, slices has to be kept.
TEST_P(CavlcWalk, EverySliceIsReadToItsLastBit) {
    const WalkCase& c = GetParam();
    test_support::temp_dir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string yuv = dir.path() + "/in.yuv", out = dir.path() + "/out.264";
    // Moving ramps under strong noise: large and small levels, intra and inter.
    std::vector<uint8_t> pixels(size_t(c.width) * c.height * 3 / 2 * c.frames);
    // The fixed seed gives the encoder the same noise in each run, so a failing macroblock can be
    // reproduced.
    std::mt19937 rng(5);
    size_t at = 0;
    for (int f = 0; f < c.frames; ++f) {
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x) {
                if (c.calm) {
                    // A 16x16 square that moves 5 samples to the right per frame: columns 8 to 23
                    // in frame 0, 13 to 28 in frame 1. The checkerboard around it does not change,
                    // which lets the encoder skip macroblocks there.
                    const bool square = x >= 8 + 5 * f && x < 24 + 5 * f && y >= 16 && y < 32;
                    pixels[at++] = uint8_t(square ? 240 - (x + y) % 9 : ((x / 8 + y / 8) % 2 ? 170 : 60));
                    continue;
                }
                const int edge = ((x + 2 * f) / 7 + y / 5) % 2 ? 200 : 30;
                // The sum stays between 30 - 25 + 0 = 5 and 200 + 24 + 12 = 236, so the conversion
                // to a byte does not wrap.
                pixels[at++] = uint8_t(edge + int(rng() % 50) - 25 + (x * y) % 13);
            }
        // Covers both chroma planes in one loop: each has a quarter of the luma samples, so for
        // 34x18 this is 306 = 2 * 17 * 9.
        for (int i = 0; i < c.width * c.height / 2; ++i)
            pixels[at++] = c.calm ? uint8_t(128) : uint8_t(90 + (i * 7 + f * 11) % 80 + rng() % 20);
    }
    test_support::write_file(yuv, pixels);
    // Raw input carries no header, so size and frame rate have to be given. The switches of the
    // case follow these, and the input file comes last.
    std::vector<std::string> x264 = {"x264", "--quiet", "--bframes", "0", "--threads", "1", "--weightp", "0", "--input-res",
                                     std::to_string(c.width) + "x" + std::to_string(c.height), "--fps", "25",
                                     "-o", out};
    x264.insert(x264.end(), c.args.begin(), c.args.end());
    x264.push_back(yuv);
    test_support::run_options quiet;
    // Keeps the encoder's messages so that the assertion on its exit status can print them.
    quiet.capture_err = true;
    const auto enc = test_support::run_program(x264, quiet);
    ASSERT_EQ(enc.status, 0) << enc.err;

    rvcCParamSetStore store;
    // Created only when an SPS arrives, since it needs the picture size in macroblocks. A slice
    // before that point fails the assertion on walker.
    std::unique_ptr<syntax_test::SliceWalker> walker;
    syntax_test::WalkStats stats;
    int pictures = 0, perPicture = 0, slices = 0;
    int totalMbs = 0;
    const auto nals = syntax_test::SplitAnnexB(test_support::read_file(out));
    for (size_t n = 0; n < nals.size(); ++n) {
        const auto& nal = nals[n];
        const std::string where = std::string(c.name) + " NAL " + std::to_string(n);
        rvcCBsReader reader(nal.data(), int32_t(nal.size()), nullptr);
        rvcCNalHdrParser header;
        header.SetSyntaxMode(2);
        ASSERT_EQ(header.Process(&reader), 0) << where;
        const int type = header.nal_unit_type;
        // Types 7 and 8 are the sequence and picture parameter sets, 1 and 5 the non-IDR and IDR
        // slices. Other types have only their header parsed.
        if (type == 7) {
            auto sps = std::make_shared<rvcCSpsParser>();
            sps->CopyHeader(header);
            ASSERT_EQ(sps->Process(&reader), 0) << where;
            totalMbs = sps->WidthInMbs() * sps->HeightInMbs();
            walker = std::make_unique<syntax_test::SliceWalker>(sps->WidthInMbs(), sps->HeightInMbs());
            store.StoreSps(sps->seq_parameter_set_id, sps);
        } else if (type == 8) {
            auto pps = std::make_shared<rvcCPpsParser>(0, &store);
            pps->CopyHeader(header);
            ASSERT_EQ(pps->Process(&reader), 0) << where;
            // With CABAC the slice data would be a different syntax, and the walk would prove
            // nothing about the CAVLC tables.
            ASSERT_EQ(pps->entropy_coding_mode_flag, 0) << where;
            store.StorePps(pps->pic_parameter_set_id, pps);
        } else if (type == 1 || type == 5) {
            rvcCSliceHdrParser slice(0, &store);
            slice.CopyHeader(header);
            ASSERT_EQ(slice.Process(&reader), 0) << where;
            ASSERT_TRUE(walker);
            // Macroblock address 0 opens a new picture, so the count of the one before is complete
            // and can be checked. The last picture has no successor and is checked after the loop.
            if (slice.first_mb_in_slice == 0) {
                if (pictures > 0) {
                    EXPECT_EQ(perPicture, totalMbs) << where;
                }
                walker->StartPicture();
                ++pictures;
                perPicture = 0;
            }
            syntax_test::WalkStats sliceStats;
            std::string failedAt;
            // The walk goes on with the same reader that parsed the slice header, so it begins at
            // the first bit of the slice data.
            const ns_util::rvcResult res = walker->WalkSlice(slice, *slice.pps, &reader, &sliceStats, &failedAt);
            ASSERT_EQ(res, 0) << where << " at macroblock " << perPicture + sliceStats.macroblocks << ": " << failedAt;
            // The walk ends at the stop bit: nothing but the trailing bits is left.
            EXPECT_FALSE(reader.Failed()) << where;
            EXPECT_FALSE(reader.MoreRbspData()) << where;
            // Macroblocks add up over the slices of a picture, so a case with three slices must
            // still reach the full total.
            perPicture += sliceStats.macroblocks;
            stats.macroblocks += sliceStats.macroblocks;
            stats.skipped += sliceStats.skipped;
            stats.intra += sliceStats.intra;
            stats.withResidual += sliceStats.withResidual;
            stats.transform8x8 += sliceStats.transform8x8;
            ++slices;
        }
    }
    EXPECT_EQ(perPicture, totalMbs);
    EXPECT_EQ(pictures, c.frames);
    // Without this a stream of empty macroblocks would pass while the coefficient tables went
    // unused.
    EXPECT_GT(stats.withResidual, 0);
    if (c.calm) {
        EXPECT_GT(stats.skipped, 0);
    }
    std::printf("%s: %d slices, %d macroblocks (%d skipped, %d intra, %d with residual, %d with 8x8 transform)\n",
                c.name, slices, stats.macroblocks, stats.skipped, stats.intra, stats.withResidual,
                stats.transform8x8);
}

INSTANTIATE_TEST_SUITE_P(X264, CavlcWalk, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<WalkCase>& info) { return std::string(info.param.name); });

}  // namespace
