// PSNR and SSIM against ffmpeg's psnr and ssim filters on the same raw files.
#include "codec/util/picture_quality.h"

#include "tests/support/child_process.h"
#include "tests/support/skip_or_fail.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

using namespace ns_util;

namespace {

constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";

// The process id keeps test processes that run at the same time from writing over each other's
// files; inside one process only the name tells files apart.
std::string temp_path(const std::string& name) {
    return testing::TempDir() + "/quality_" + std::to_string(getpid()) + "_" + name;
}

// access() takes the path literally and does not search PATH, which is why the constant is an
// absolute path.
bool have_ffmpeg() { return access(kFfmpeg, X_OK) == 0; }

// Runs ffmpeg, answers its standard error.
std::string ffmpeg(const std::vector<std::string>& args) {
    // -nostdin stops ffmpeg from reading the terminal, and -y makes it overwrite an existing file
    // without asking.
    std::vector<std::string> argv = {kFfmpeg, "-hide_banner", "-nostdin", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    test_support::run_options o;
    // The filters print their summaries to standard error, so that is the stream the callers
    // parse.
    o.capture_err = true;
    const auto r = test_support::run_program(argv, o);
    // ASSERT_EQ cannot be used in a function that returns a value, so a failed run is recorded
    // here and the callers still go on with whatever text came back.
    EXPECT_EQ(r.status, 0) << r.err;
    return r.err;
}

// Raw video has no header, so ffmpeg must be told format and size, and these options have to stand
// before the -i they describe.
std::vector<std::string> raw_input(const std::string& path, int w, int h) {
    return {"-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", std::to_string(w) + "x" + std::to_string(h), "-i", path};
}

// The filter's summary values, e.g. "y:" -> 33.2 (inf parsed as infinity).
double summary_value(const std::string& line, const std::string& name) {
    const size_t at = line.find(name);
    // Recorded without stopping the test. The NaN then fails the caller's EXPECT_NEAR too, since a
    // comparison with NaN is false.
    if (at == std::string::npos) {
        ADD_FAILURE() << "no " << name << " in:\n" << line;
        return NAN;
    }
    const std::string rest = line.substr(at + name.size());
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    if (rest.rfind("inf", 0) == 0) return INFINITY;
    // stod stops at the first character that is not part of the number, so the remaining fields of
    // the line do no harm.
    return std::stod(rest);
}

struct ffmpeg_quality {
    rvcQuality psnr, ssim;
};

// a is the reference and b the distorted file. One ffmpeg run is made for each filter, and both
// runs read the same two files.
ffmpeg_quality ffmpeg_measure(const std::string& a, const std::string& b, int w, int h) {
    ffmpeg_quality q;
    for (const char* filter : {"psnr", "ssim"}) {
        // ffmpeg's plain C forms: its x86 SSIM line kernels give other chroma
        // values for some widths (176x144 I420, for one) than its own C form.
        std::vector<std::string> args = {"-cpuflags", "0"};
        // The distorted file becomes input 0 and the reference input 1, the order in which both
        // filters expect their inputs.
        const auto dist_in = raw_input(b, w, h);
        args.insert(args.end(), dist_in.begin(), dist_in.end());
        const auto ref = raw_input(a, w, h);
        args.insert(args.end(), ref.begin(), ref.end());
        // The null muxer throws the pictures away; only the logged summary is wanted.
        args.insert(args.end(), {"-lavfi", std::string("[0:v][1:v]") + filter, "-f", "null", "-"});
        const std::string err = ffmpeg(args);
        // Searching from the end finds the last report in the log. The filter name is compared as
        // a std::string because == on two char pointers would compare addresses.
        const std::string line = err.substr(err.rfind(filter == std::string("psnr") ? "PSNR " : "SSIM "));
        // The field names differ in case: psnr writes "y:" and "average:", ssim writes "Y:" and
        // "All:".
        if (filter == std::string("psnr"))
            q.psnr = {summary_value(line, "y:"), summary_value(line, "u:"), summary_value(line, "v:"),
                      summary_value(line, "average:")};
        else
            q.ssim = {summary_value(line, "Y:"), summary_value(line, "U:"), summary_value(line, "V:"),
                      summary_value(line, "All:")};
    }
    return q;
}

// Writes a synthetic test pattern as the reference, then filters that very file into the distorted
// one, so the distortion is the only difference between them.
void make_pair(const std::string& ref, const std::string& dist, int w, int h, int frames, const char* distortion) {
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=25", "-frames:v", std::to_string(frames), "-f",
            "rawvideo", "-pix_fmt", "yuv420p", ref});
    std::vector<std::string> args = raw_input(ref, w, h);
    args.insert(args.end(), {"-vf", distortion, "-f", "rawvideo", "-pix_fmt", "yuv420p", dist});
    ffmpeg(args);
}

}  // namespace

TEST(CodecPictureQuality, PsnrAndSsimEqualFfmpegsFilters) {
    if (!have_ffmpeg()) VANTOR_SKIP_OR_FAIL() << "ffmpeg is not installed (scripts/setup installs it)";
    // Each case has more than one frame, so the way frames are combined into one figure is
    // compared as well. In the last case 66x38 luma gives 33x19 chroma, odd in both directions.
    const struct {
        int w, h, frames;
        const char* distortion;
    } cases[] = {
        {176, 144, 3, "noise=alls=12:allf=t"},
        {320, 240, 2, "boxblur=2:1"},
        {66, 38, 2, "noise=alls=40:allf=t+u,eq=brightness=0.05"},  // sizes not a multiple of 8
    };
    for (const auto& c : cases) {
        const std::string ref = temp_path("ref.yuv"), dist = temp_path("dist.yuv");
        make_pair(ref, dist, c.w, c.h, c.frames, c.distortion);
        // A new accumulator for each case, so that frames of the previous size are not mixed in.
        rvcCQualityAccumulator ours;
        std::string error;
        ASSERT_TRUE(rvcCompareYuvFiles(ref.c_str(), dist.c_str(), c.w, c.h, &ours, &error)) << error;
        EXPECT_EQ(ours.frames(), c.frames);
        const ffmpeg_quality theirs = ffmpeg_measure(ref, dist, c.w, c.h);
        const rvcQuality p = ours.Psnr(), s = ours.Ssim();
        SCOPED_TRACE(c.distortion);
        // ffmpeg's figures arrive as rounded decimal text, so exact equality is out of reach; PSNR
        // is held to 0.01 dB and SSIM to 0.0001.
        EXPECT_NEAR(p.y, theirs.psnr.y, 0.01);
        EXPECT_NEAR(p.u, theirs.psnr.u, 0.01);
        EXPECT_NEAR(p.v, theirs.psnr.v, 0.01);
        EXPECT_NEAR(p.all, theirs.psnr.all, 0.01);
        EXPECT_NEAR(s.y, theirs.ssim.y, 0.0001);
        EXPECT_NEAR(s.u, theirs.ssim.u, 0.0001);
        EXPECT_NEAR(s.v, theirs.ssim.v, 0.0001);
        EXPECT_NEAR(s.all, theirs.ssim.all, 0.0001);
        unlink(ref.c_str());
        unlink(dist.c_str());
    }
}

TEST(CodecPictureQuality, IdenticalInputsGiveInfinityWithoutDividingByZero) {
    // One 32x16 I420 picture: 512 luma samples and 128 in each chroma plane.
    std::vector<uint8_t> y(32 * 16, 90), u(16 * 8, 100), v(16 * 8, 110);
    rvcVppPicDesc d;
    d.plane[0] = y.data();
    d.plane[1] = u.data();
    d.plane[2] = v.data();
    d.width = 32;
    d.height = 16;
    d.stride[0] = 32;
    d.stride[1] = d.stride[2] = 16;
    d.format = ns_util::VIDEOFMT_I420;
    rvcCQualityAccumulator q;
    // The same descriptor serves as reference and as distorted picture, so every squared error is
    // exactly zero.
    ASSERT_TRUE(q.AddFrame(d, d));
    ASSERT_TRUE(q.AddFrame(d, d));
    for (double value : {q.Psnr().y, q.Psnr().u, q.Psnr().v, q.Psnr().all, q.FramePsnr().all}) {
        EXPECT_TRUE(std::isinf(value) && value > 0);
        // Infinity equals itself, so an exact comparison is right here.
        EXPECT_EQ(value, rvcPsnrInfinite);
    }
    EXPECT_DOUBLE_EQ(q.Ssim().all, 1.0);  // flat planes: no variance, still 1
    EXPECT_EQ(rvcPsnrFromMse(0.0), rvcPsnrInfinite);
    // A mean squared error of 255 squared equals the squared peak: the ratio is 1, its logarithm
    // 0, and so the result is 0 dB.
    EXPECT_NEAR(rvcPsnrFromMse(255.0 * 255.0), 0.0, 1e-12);

    // Checked only now, so that everything above also runs on a machine without ffmpeg.
    if (!have_ffmpeg())
        VANTOR_SKIP_OR_FAIL() << "ffmpeg is not installed (scripts/setup installs it): no comparison with its "
                                 "PSNR and SSIM";
    const std::string path = temp_path("same.yuv");
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48", "-frames:v", "2", "-f", "rawvideo", "-pix_fmt", "yuv420p",
            path});
    const ffmpeg_quality theirs = ffmpeg_measure(path, path, 64, 48);
    EXPECT_TRUE(std::isinf(theirs.psnr.all));
    rvcCQualityAccumulator same;
    std::string error;
    ASSERT_TRUE(rvcCompareYuvFiles(path.c_str(), path.c_str(), 64, 48, &same, &error)) << error;
    EXPECT_EQ(same.Psnr().all, rvcPsnrInfinite);
    EXPECT_NEAR(same.Ssim().all, theirs.ssim.all, 0.0001);
    unlink(path.c_str());
}

TEST(CodecPictureQuality, FileComparisonRefusesCutAndMismatchedFiles) {
    const std::string a = temp_path("a.yuv"), b = temp_path("b.yuv");
    // 256 luma bytes and two chroma planes of 64 make 384 bytes.
    const int frame = 16 * 16 * 3 / 2;
    {
        // Each temporary stream is closed at the end of its statement, so the data is on file
        // before the comparison opens it.
        std::ofstream(a, std::ios::binary) << std::string(2 * frame, 'a');
        // 763 bytes: one whole frame and 379 of the 384 bytes of the second.
        std::ofstream(b, std::ios::binary) << std::string(2 * frame - 5, 'b');
    }
    rvcCQualityAccumulator q;
    std::string error;
    EXPECT_FALSE(rvcCompareYuvFiles(a.c_str(), b.c_str(), 16, 16, &q, &error));
    EXPECT_NE(error.find("cut short"), std::string::npos) << error;
    {
        // Opening for output truncates the file, so b now holds exactly one frame while a holds
        // two. Counted from 0, frame 1 is the first that b lacks.
        std::ofstream(b, std::ios::binary) << std::string(frame, 'b');
    }
    rvcCQualityAccumulator q2;
    EXPECT_FALSE(rvcCompareYuvFiles(a.c_str(), b.c_str(), 16, 16, &q2, &error));
    EXPECT_NE(error.find("ends at frame 1"), std::string::npos) << error;
    rvcCQualityAccumulator q3;
    // The luma plane alone would be 2^32 samples, more than 32 bits can count. The refusal must
    // name the size, not the short files.
    EXPECT_FALSE(rvcCompareYuvFiles(a.c_str(), b.c_str(), 65536, 65536, &q3, &error));
    EXPECT_NE(error.find("unsupported picture size"), std::string::npos) << error;
    EXPECT_FALSE(rvcCompareYuvFiles("/nonexistent.yuv", b.c_str(), 16, 16, &q3, &error));
    unlink(a.c_str());
    unlink(b.c_str());
}
