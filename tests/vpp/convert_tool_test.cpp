// vpp_convert on a file of two frames: I420 to UYVY exactly as libyuv packs
// it, I420 to BGRA in limited range within 2 of libyuv, a bad size refused,
// and halving with and without a conversion exactly as libyuv's box filter.
#include <gtest/gtest.h>
#include <libyuv.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Scratch directory named by process id, so test processes running at once don't share files. The
// destructor removes it even when a failed ASSERT returns early. Both tests get the same path
// within one process, so two instances must not be alive together.
struct temp_dir {
    fs::path path = fs::temp_directory_path() / ("vpp_convert_test_" + std::to_string(::getpid()));
    temp_dir() { fs::create_directories(path); }
    ~temp_dir() { fs::remove_all(path); }
};

// A file that can't be opened yields an empty vector, which then fails the caller's size or
// content check.
std::vector<uint8_t> read_all(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// Returns the raw status from std::system, not a plain exit code, so callers only compare it with
// 0. The shell splits the arguments at spaces.
int run(const std::string& args) { return std::system((std::string(VPP_CONVERT) + " " + args + " 2>/dev/null").c_str()); }

}  // namespace

TEST(VppConvertTool, ConvertsFramesLikeLibyuv) {
    // One I420 frame is 3072 luma bytes plus two chroma planes of 768, 4608 in all.
    constexpr int w = 64, h = 48, frame = w * h * 3 / 2;
    temp_dir dir;
    std::vector<uint8_t> in(2 * frame);
    std::mt19937 rng(21);
    // Values stay within 16..235, and the fixed seed repeats the same picture on every run.
    for (auto& b : in) b = static_cast<uint8_t>(16 + rng() % 220);
    // The temporary stream closes at the end of this statement, so the data is on file before the
    // tool opens it.
    std::ofstream(dir.path / "in.yuv", std::ios::binary).write(reinterpret_cast<const char*>(in.data()), in.size());
    const std::string src = "-s 64x48 -i " + (dir.path / "in.yuv").string() + " -f i420 ";

    ASSERT_EQ(run(src + "-o " + (dir.path / "out.uyvy").string() + " -t uyvy"), 0);
    ASSERT_EQ(run(src + "-o " + (dir.path / "out.bgra").string() + " -t bgra -m 0 -j 4"), 0);
    const auto uyvy = read_all(dir.path / "out.uyvy");
    const auto bgra = read_all(dir.path / "out.bgra");
    // These sizes, 12288 and 24576 bytes for two frames, must hold before the loop indexes into
    // the outputs.
    ASSERT_EQ(uyvy.size(), size_t{2 * w * h * 2});
    ASSERT_EQ(bgra.size(), size_t{2 * w * h * 4});
    for (int f = 0; f < 2; ++f) {
        const uint8_t* y = in.data() + f * frame;
        const uint8_t* u = y + w * h;
        const uint8_t* v = u + w * h / 4;
        std::vector<uint8_t> want(w * h * 2), peer(w * h * 4);
        libyuv::I420ToUYVY(y, w, u, w / 2, v, w / 2, want.data(), 2 * w, w, h);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), uyvy.begin() + f * w * h * 2)) << "frame " << f;
        libyuv::I420ToARGB(y, w, u, w / 2, v, w / 2, peer.data(), 4 * w, w, h);
        int worst = 0;
        // libyuv's ARGB lies in memory as B, G, R, A, matching bgra byte for byte; every fourth
        // byte is alpha and is left out.
        for (int i = 0; i < w * h * 4; ++i)
            if (i % 4 != 3) worst = std::max(worst, std::abs(bgra[f * w * h * 4 + i] - peer[i]));
        EXPECT_LE(worst, 2) << "frame " << f;
    }
    // I420 halves the chroma width, which an odd 63 doesn't allow evenly.
    EXPECT_NE(run("-s 63x48 -i " + (dir.path / "in.yuv").string() + " -f i420 -o /dev/null -t bgra"), 0);
    EXPECT_NE(run(src + "-o /dev/null -t nosuch"), 0);
}

TEST(VppConvertTool, ShrinksFramesLikeLibyuv) {
    constexpr int w = 64, h = 48, frame = w * h * 3 / 2;
    temp_dir dir;
    std::vector<uint8_t> in(frame);
    std::mt19937 rng(22);
    // Full 0..255 bytes here, since both comparisons below are exact.
    for (auto& b : in) b = static_cast<uint8_t>(rng());
    std::ofstream(dir.path / "in.yuv", std::ios::binary).write(reinterpret_cast<const char*>(in.data()), in.size());
    const std::string src = "-s 64x48 -i " + (dir.path / "in.yuv").string() + " -f i420 -S 32x24 ";
    ASSERT_EQ(run(src + "-o " + (dir.path / "half.yuv").string() + " -t i420"), 0);
    ASSERT_EQ(run(src + "-o " + (dir.path / "half.uyvy").string() + " -t uyvy"), 0);
    std::vector<uint8_t> want(32 * 24 * 3 / 2), packed(32 * 24 * 2);
    uint8_t* y = want.data();
    uint8_t* u = y + 32 * 24;
    // Each halved chroma plane is 16x12, so v starts 192 bytes after u.
    uint8_t* v = u + 16 * 12;
    libyuv::I420Scale(in.data(), w, in.data() + w * h, w / 2, in.data() + w * h + w * h / 4, w / 2, w, h, y, 32, u, 16,
                      v, 16, 32, 24, libyuv::kFilterBox);
    EXPECT_EQ(read_all(dir.path / "half.yuv"), want);
    // Packs the planes already scaled into want, so the expected result is scaling first, then
    // conversion; this must follow I420Scale.
    libyuv::I420ToUYVY(y, 32, u, 16, v, 16, packed.data(), 64, 32, 24);
    EXPECT_EQ(read_all(dir.path / "half.uyvy"), packed);
    // Enlarging is refused.
    EXPECT_NE(run("-s 64x48 -i " + (dir.path / "in.yuv").string() + " -f i420 -S 128x96 -o /dev/null -t i420"), 0);
}
