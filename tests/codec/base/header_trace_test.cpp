// Parameter sets and slice headers of x264 streams against ffmpeg's
// trace_headers log: every field the log shows must equal ours, and the size
// parser must report ffprobe's picture size.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "codec/base/pps.h"
#include "codec/base/slice_header.h"
#include "codec/base/sps.h"
#include "tests/codec/base/annexb_support.h"
#include "tests/codec/base/header_fields_support.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_files.h"

namespace {

using namespace ns_avc;
using syntax_test::SplitAnnexB;
using namespace syntax_test;

// One x264 run: the size and length of the generated clip, and the switches added to the common
// command line. When mustSee is set, a case whose switch leaves no trace in the log fails instead
// of passing without having tested anything.
struct CorpusCase {
    const char* name;
    int width, height, frames;
    std::vector<std::string> args;
    const char* mustSee = nullptr;  // a field the switch must bring into the log
};

// The names become test names, so they must be unique and hold only letters, digits and
// underscores. Sizes must be even, because the clip is 4:2:0. 34x18 and 1366x766 are not whole
// macroblocks: 34x18 is coded as 48x32 and needs cropping, which the size parser has to undo.
const CorpusCase kCorpus[] = {
    {"baseline", 96, 64, 4, {"--profile", "baseline"}},
    {"main", 96, 64, 4, {"--profile", "main"}},
    {"high", 96, 64, 4, {"--profile", "high"}},
    {"no_cabac", 96, 64, 4, {"--profile", "main", "--no-cabac"}},
    {"dct8x8", 96, 64, 3, {"--profile", "high", "--8x8dct"}, "transform_8x8_mode_flag"},
    {"cqm_jvt", 96, 64, 3, {"--profile", "high", "--cqm", "jvt"}, "pic_scaling_list_present_flag[0]"},
    {"slices4", 96, 64, 3, {"--slices", "4"}},
    {"ref1", 96, 64, 4, {"--ref", "1"}},
    {"ref16", 96, 64, 18, {"--ref", "16", "--keyint", "30"}},
    {"weightp1", 96, 64, 5, {"--weightp", "1"}, "luma_log2_weight_denom"},
    {"size_1366x766", 1366, 766, 2, {}},
    {"size_34x18", 34, 18, 4, {}, "frame_crop_right_offset"},
    {"sar_16_11", 96, 64, 2, {"--sar", "16:11"}, "aspect_ratio_idc"},
    {"range_pc", 96, 64, 2, {"--range", "pc"}, "video_full_range_flag"},
    {"nal_hrd_vbr", 96, 64, 3, {"--nal-hrd", "vbr", "--vbv-maxrate", "800", "--vbv-bufsize", "800"}, "bit_rate_value_minus1[0]"},
    {"keyint2", 64, 64, 6, {"--keyint", "2", "--min-keyint", "1"}},
};

class HeaderTrace : public ::testing::TestWithParam<CorpusCase> {};

// Generates a clip, encodes it, and walks the NAL units of the stream in step with the header
// units of ffmpeg's log. The pairing is by order alone, so both sides must be filtered to the same
// kinds of unit.
TEST_P(HeaderTrace, FieldsEqualTheTraceLog) {
    const CorpusCase& c = GetParam();
    test_support::temp_dir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string yuv = dir.path() + "/in.yuv", out = dir.path() + "/out.264";
    // Smooth moving content with some noise, so P pictures reference and weight.
    std::vector<uint8_t> pixels(size_t(c.width) * c.height * 3 / 2 * c.frames);
    // The fixed seed gives every run the same clip, so a failure can be repeated.
    std::mt19937 rng(11);
    size_t at = 0;
    for (int f = 0; f < c.frames; ++f) {
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x) pixels[at++] = uint8_t((x + y + 3 * f) * (f + 2) / 2 + rng() % 8);
        // Both chroma planes in one run: each holds a quarter of the luma count, so 96x64 gives
        // 3072 bytes here. Together with the luma loop this fills pixels exactly.
        for (int i = 0; i < c.width * c.height / 2; ++i) pixels[at++] = uint8_t(128 + f * 4 + rng() % 4);
    }
    test_support::write_file(yuv, pixels);
    // Raw YUV has no header, so the size and rate must be given as switches.
    std::vector<std::string> x264 = {"x264", "--quiet", "--bframes", "0", "--threads", "1", "--weightp", "0",
                                     "--input-res",
                                     std::to_string(c.width) + "x" + std::to_string(c.height), "--fps", "25",
                                     "-o", out};
    // The case's switches come after the common ones because the last use of a switch wins:
    // weightp1 relies on its "--weightp 1" replacing the 0 above.
    x264.insert(x264.end(), c.args.begin(), c.args.end());
    x264.push_back(yuv);
    test_support::run_options quiet;
    // ffmpeg logs to standard error, so the trace is lost unless that stream is captured.
    quiet.capture_err = true;
    const auto enc = test_support::run_program(x264, quiet);
    ASSERT_EQ(enc.status, 0) << enc.err;

    // Stream copy sends the packets through the trace_headers filter without encoding them again,
    // and the null output discards them, so the log describes the very bytes in out.
    const auto trace = test_support::run_program(
        {"ffmpeg", "-nostdin", "-nostats", "-hide_banner", "-i", out, "-c", "copy", "-bsf:v", "trace_headers", "-f",
         "null", "-"},
        quiet);
    ASSERT_EQ(trace.status, 0) << trace.err;
    std::vector<TraceUnit> units;
    // Starts true when the case names no field, which makes the check after the loop pass.
    bool sawField = c.mustSee == nullptr;
    for (auto& u : ParseTrace(trace.err))
        for (const auto& f : u.fields) sawField = sawField || f.first == c.mustSee;
    EXPECT_TRUE(sawField) << c.mustSee;
    // Drops the log's other units, such as SEI. These three titles must cover the same units as
    // the NAL types accepted in the loop below (7, 8, and 1 or 5), or next would pair a NAL unit
    // with the wrong log entry.
    for (auto& u : ParseTrace(trace.err))
        if (u.title == "Sequence Parameter Set" || u.title == "Picture Parameter Set" || u.title == "Slice Header")
            units.push_back(std::move(u));

    const auto nals = SplitAnnexB(test_support::read_file(out));
    // Carries the parameter sets from one NAL unit to the next: the PPS and slice parsers get a
    // pointer to it, so each set has to be stored before a later unit refers to it.
    rvcCParamSetStore store;
    size_t next = 0;
    int slices = 0;
    for (size_t n = 0; n < nals.size(); ++n) {
        const auto& nal = nals[n];
        const std::string where = std::string(c.name) + " NAL " + std::to_string(n);
        rvcCBsReader reader(nal.data(), int32_t(nal.size()), nullptr);
        rvcCNalHdrParser header;
        header.SetSyntaxMode(2);
        ASSERT_EQ(header.Process(&reader), 0) << where;
        const int type = header.nal_unit_type;
        if (type != 7 && type != 8 && type != 1 && type != 5) continue;
        // Stops before indexing past the end when the stream has more header units than the log.
        ASSERT_LT(next, units.size()) << where;
        const TraceUnit& unit = units[next++];
        if (type == 7) {
            ASSERT_EQ(unit.title, "Sequence Parameter Set") << where;
            auto sps = std::make_shared<rvcCSpsParser>();
            sps->CopyHeader(header);
            ASSERT_EQ(sps->Process(&reader), 0) << where;
            ExpectFieldsEqual(unit, SpsFields(*sps), where);
            // The size parser against ffprobe's size.
            const auto sizer = rvcCSpsSizeParser::Create(nullptr);
            const rvcCSpsSizeParser::SizeInfo* info = nullptr;
            // The size parser takes the whole NAL unit with its header byte, while sps->Process
            // goes on from a reader that is already past the header.
            ASSERT_EQ(sizer->GetSize(nal.data(), int32_t(nal.size()), &info), 0);
            EXPECT_EQ(info->width, c.width) << where;
            EXPECT_EQ(info->height, c.height) << where;
            EXPECT_EQ(info->profile_idc, sps->profile_idc);
            store.StoreSps(sps->seq_parameter_set_id, sps);
        } else if (type == 8) {
            ASSERT_EQ(unit.title, "Picture Parameter Set") << where;
            auto pps = std::make_shared<rvcCPpsParser>(0, &store);
            pps->CopyHeader(header);
            ASSERT_EQ(pps->Process(&reader), 0) << where;
            ExpectFieldsEqual(unit, PpsFields(*pps), where);
            store.StorePps(pps->pic_parameter_set_id, pps);
        } else {
            ASSERT_EQ(unit.title, "Slice Header") << where;
            rvcCSliceHdrParser slice(0, &store);
            slice.CopyHeader(header);
            ASSERT_EQ(slice.Process(&reader), 0) << where;
            ExpectFieldsEqual(unit, SliceFields(slice), where);
            ++slices;
        }
    }
    // Units left over here would mean that the log has headers which the walk did not meet.
    EXPECT_EQ(next, units.size());
    // Guards against a run that compares no slice header at all.
    EXPECT_GT(slices, 0);

    const auto probe = test_support::run_program({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                                  "stream=width,height", "-of", "csv=p=0", out},
                                                 quiet);
    ASSERT_EQ(probe.status, 0) << probe.err;
    // Cuts the line end before comparing. With empty output find_last_not_of returns npos, npos +
    // 1 wraps to 0, and the comparison fails cleanly on an empty string.
    EXPECT_EQ(probe.out.substr(0, probe.out.find_last_not_of("\r\n") + 1),
              std::to_string(c.width) + "," + std::to_string(c.height));
}

INSTANTIATE_TEST_SUITE_P(X264, HeaderTrace, ::testing::ValuesIn(kCorpus),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
