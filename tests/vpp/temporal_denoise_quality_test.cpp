// The temporal denoise on ffmpeg's testsrc2 picture, frozen, with seeded
// noise of sigma 3, 5 and 8 (numpy): by frame 10 it gains at least 5 dB of
// PSNR against the clean picture and its SSIM rises (ffmpeg's ssim filter),
// within 0.2 dB of ffmpeg's tmix=frames=4, the same four-frame mean. A
// square moving across the picture leaves no ghost: where the weight map is
// 255 the output is frame t; inside the moving area the PSNR stays within
// 0.5 dB of the input and above tmix's, which ghosts; elsewhere it gains.
// hqdn3d, atadenoise and nlmeans are recorded on the same files.
#include "vpp/temporal_spatial_denoise.h"

#include "tests/vpp/temporal_denoise_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

using namespace ns_vpp;
using namespace td_test;
namespace fs = std::filesystem;

namespace {

constexpr int W = 320, H = 180, F = 14;

struct temp_dir {
    fs::path path = fs::temp_directory_path() / ("vpp_tdenoise_" + std::to_string(::getpid()));
    temp_dir() { fs::create_directories(path); }
    ~temp_dir() { fs::remove_all(path); }
    std::string at(const char* name) const { return (path / name).string(); }
};

void write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string clean_picture() {
    const auto r =
        test_support::run_program({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25",
                                   "-frames:v", "1", "-pix_fmt", "yuv420p", "-f", "rawvideo", "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// numpy: F frames of the clean picture (a 40x40 square moving 6 pixels a
// frame from x = 20 when `moving`), the same with noise of sigma, and the
// moving area of each frame (the square now and in the three frames before).
void make_sequence(const temp_dir& dir, double sigma, bool moving, int seed) {
    test_support::run_options o;
    o.input = clean_picture();
    const auto r =
        test_support::run_python(R"PY(
import sys
import numpy as np
W, H, F, sigma, moving, seed, out = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]), sys.argv[7]
pic = np.frombuffer(sys.stdin.buffer.read(), dtype=np.uint8)
Y = pic[:W * H].reshape(H, W); U = pic[W * H:W * H * 5 // 4].reshape(H // 2, W // 2); V = pic[W * H * 5 // 4:].reshape(H // 2, W // 2)
rng = np.random.default_rng(seed)
clean, noisy, area = [], [], []
def square(f):
    return 20 + 6 * f, 60
for f in range(F):
    y, u, v = Y.copy(), U.copy(), V.copy()
    a = np.zeros((H, W), np.uint8)
    if moving:
        x0, y0 = square(f)
        y[y0:y0 + 40, x0:x0 + 40] = 235; u[y0 // 2:y0 // 2 + 20, x0 // 2:x0 // 2 + 20] = 40; v[y0 // 2:y0 // 2 + 20, x0 // 2:x0 // 2 + 20] = 200
        for g in range(max(0, f - 3), f + 1):
            gx, gy = square(g)
            a[gy:gy + 40, gx:gx + 40] = 1
    clean.append(b"".join(p.tobytes() for p in (y, u, v)))
    noisy.append(b"".join(np.clip(np.rint(p + rng.normal(0.0, sigma, p.shape)), 0, 255).astype(np.uint8).tobytes() for p in (y, u, v)))
    area.append(a.tobytes())
open(out + "/clean.yuv", "wb").write(b"".join(clean))
open(out + "/noisy.yuv", "wb").write(b"".join(noisy))
open(out + "/area.bin", "wb").write(b"".join(area))
)PY",
                                 {std::to_string(W), std::to_string(H), std::to_string(F), std::to_string(sigma),
                                  moving ? "1" : "0", std::to_string(seed), dir.path.string()},
                                 o);
    ASSERT_EQ(r.status, 0) << r.err;
}

// Runs the core over noisy.yuv into ours.yuv; checks on every frame that
// the output is frame t wherever the luma weight map is 255, and counts
// those samples.
void run_core(const temp_dir& dir, uint32_t word, int* moving_samples = nullptr) {
    std::ifstream f(dir.at("noisy.yuv"), std::ios::binary);
    const std::string noisy((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_EQ(noisy.size(), F * frame_bytes(W, H));
    rvcCTemporalSpatialDenoise core(word);
    std::string ours;
    for (int i = 0; i < F; ++i) {
        picture in(W, H), out(W, H);
        in.load(noisy, i * frame_bytes(W, H));
        ASSERT_EQ(core.Process(&in.d, &out.d), 0) << "frame " << i;
        if (core.last_path() == 'B') {
            int kept = 0, wrong = 0;
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x)
                    if (core.luma_map()[y * core.pad_stride() + x] == 255) {
                        ++kept;
                        wrong += out.at(0, x, y) != in.at(0, x, y);
                    }
            EXPECT_EQ(wrong, 0) << "frame " << i << " of " << kept << " moving samples";
            if (moving_samples) *moving_samples += kept;
        }
        ours += out.crop();
    }
    write(dir.at("ours.yuv"), ours);
}

// Figures at frame 10 (Python, ffmpeg for tmix, the peers and SSIM):
// psnr_<name> over all luma, in_<name> / out_<name> inside / outside the
// moving area, ssim_<name>.
std::map<std::string, double> measure(const temp_dir& dir) {
    const auto r =
        test_support::run_python(R"PY(
import sys, subprocess
import numpy as np
W, H, F, d = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
n = W * H * 3 // 2
T = 10
def frames(path):
    return np.fromfile(path, dtype=np.uint8).reshape(F, n)
def peer(name, vf):
    raw = subprocess.run(["ffmpeg", "-v", "error", "-threads", "1", "-filter_threads", "1", "-f", "rawvideo", "-s", f"{W}x{H}", "-pix_fmt", "yuv420p", "-i", d + "/noisy.yuv", "-vf", vf, "-f", "rawvideo", "-"], capture_output=True, check=True).stdout
    np.frombuffer(raw, dtype=np.uint8).tofile(d + "/" + name + ".yuv")
peer("tmix", "tmix=frames=4")
peer("hqdn3d", "hqdn3d")
peer("atadenoise", "atadenoise")
peer("nlmeans", "nlmeans")
clean = frames(d + "/clean.yuv")[T, :W * H].reshape(H, W).astype(np.float64)
area = np.fromfile(d + "/area.bin", dtype=np.uint8).reshape(F, H, W)[T].astype(bool)
def psnr(a, b):
    mse = np.mean((a - b) ** 2)
    return 10 * np.log10(255.0 ** 2 / max(mse, 1e-9))
def ssim(name):
    one = d + "/one_" + name + ".yuv"
    frames(d + "/" + name + ".yuv")[T].tofile(one)
    frames(d + "/clean.yuv")[T].tofile(d + "/one_clean.yuv")
    r = subprocess.run(["ffmpeg", "-v", "info", "-f", "rawvideo", "-s", f"{W}x{H}", "-pix_fmt", "yuv420p", "-i", one, "-f", "rawvideo", "-s", f"{W}x{H}", "-pix_fmt", "yuv420p", "-i", d + "/one_clean.yuv", "-lavfi", "ssim", "-f", "null", "-"], capture_output=True, text=True, check=True).stderr
    return float(r.split("All:")[1].split()[0])
for name in ("noisy", "ours", "tmix", "hqdn3d", "atadenoise", "nlmeans"):
    y = frames(d + "/" + name + ".yuv")[T, :W * H].reshape(H, W).astype(np.float64)
    print("psnr_" + name, psnr(y, clean))
    if area.any():
        print("in_" + name, psnr(y[area], clean[area]))
        print("out_" + name, psnr(y[~area], clean[~area]))
    print("ssim_" + name, ssim(name))
)PY",
                                 {std::to_string(W), std::to_string(H), std::to_string(F), dir.path.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, double> m;
    std::istringstream s(r.out);
    std::string k;
    double v;
    while (s >> k >> v) m[k] = v;
    return m;
}

class TemporalDenoiseQuality : public ::testing::TestWithParam<double> {};

TEST_P(TemporalDenoiseQuality, FrozenScene) {
    const double sigma = GetParam();
    temp_dir dir;
    make_sequence(dir, sigma, false, 7);
    run_core(dir, 0xFFFFFFFFu);
    auto m = measure(dir);
    ASSERT_TRUE(m.count("psnr_ours"));
    for (const auto& [k, v] : m) RecordProperty(k, std::to_string(v));
    std::printf(
        "sigma %.0f: noisy %.2f ours %.2f tmix %.2f hqdn3d %.2f atadenoise %.2f nlmeans %.2f dB; ssim %.4f -> %.4f\n",
        sigma, m["psnr_noisy"], m["psnr_ours"], m["psnr_tmix"], m["psnr_hqdn3d"], m["psnr_atadenoise"],
        m["psnr_nlmeans"], m["ssim_noisy"], m["ssim_ours"]);
    EXPECT_GE(m["psnr_ours"] - m["psnr_noisy"], 5.0);
    EXPECT_NEAR(m["psnr_ours"], m["psnr_tmix"], 0.2);
    EXPECT_GT(m["ssim_ours"], m["ssim_noisy"]);
}

TEST_P(TemporalDenoiseQuality, MovingSquareLeavesNoGhost) {
    const double sigma = GetParam();
    temp_dir dir;
    make_sequence(dir, sigma, true, 8);
    int moving = 0;
    run_core(dir, 0xFFFFFFFFu, &moving);
    EXPECT_GT(moving, 1000) << "the square should be seen as confirmed motion";
    auto m = measure(dir);
    ASSERT_TRUE(m.count("in_ours"));
    for (const auto& [k, v] : m) RecordProperty(k, std::to_string(v));
    std::printf("sigma %.0f moving area: noisy %.2f ours %.2f tmix %.2f; elsewhere noisy %.2f ours %.2f tmix %.2f dB\n",
                sigma, m["in_noisy"], m["in_ours"], m["in_tmix"], m["out_noisy"], m["out_ours"], m["out_tmix"]);
    EXPECT_GE(m["in_ours"], m["in_noisy"] - 0.5);
    EXPECT_GT(m["in_ours"], m["in_tmix"]);
    EXPECT_GT(m["out_ours"], m["out_noisy"] + 3.0);
}

// The plain and the vector kernels give the same pictures through every
// path of the core.
TEST(TemporalDenoiseForms, MovingSceneSameUnderEveryWord) {
    temp_dir dir;
    make_sequence(dir, 5.0, true, 4);
    std::string first;
    for (uint32_t word : {0u, 0x1000001u, 0xFFFFFFFFu}) {
        run_core(dir, word);
        std::ifstream f(dir.at("ours.yuv"), std::ios::binary);
        const std::string ours((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        if (first.empty())
            first = ours;
        else
            EXPECT_TRUE(ours == first) << std::hex << word;
    }
}

INSTANTIATE_TEST_SUITE_P(Sigma, TemporalDenoiseQuality, ::testing::Values(3.0, 5.0, 8.0));

}  // namespace
