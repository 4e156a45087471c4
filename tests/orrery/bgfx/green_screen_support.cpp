/*
 * Runs a Python script once per picture size to write a scene and its reference files into a
 * temporary folder, then serves those files as raw bytes or as frames. Frames are built by looking
 * up the format's file in a fixed table and reading it from that folder. A cache shared by the
 * process owns the folders and deletes them at exit. The last function scores an I420 picture
 * against a reference inside a mask.
 */
#include "tests/orrery/bgfx/green_screen_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

#include "tests/orrery/bgfx/bg_frames_support.h"
#include "tests/support/python.h"

namespace bg_test {

namespace {

// Removes the fixture folders when the process ends.
struct Folders {
    std::map<std::pair<int32_t, int32_t>, std::unique_ptr<GreenScreen>> made;
    ~Folders() {
        for (const auto& [size, fixture] : made) {
            std::error_code ignored;
            if (!fixture->folder.empty()) std::filesystem::remove_all(fixture->folder, ignored);
        }
    }
};

}  // namespace

const GreenScreen& GreenScreen::Get(int32_t width, int32_t height) {
    static std::mutex lock;
    static Folders folders;
    // Held while the script runs too, so a second thread asking for the same size waits for the
    // finished fixture instead of starting another.
    std::lock_guard<std::mutex> hold(lock);
    auto& slot = folders.made[{width, height}];
    if (slot) return *slot;
    slot = std::make_unique<GreenScreen>();
    slot->width = width;
    slot->height = height;
    std::string folder = ::testing::TempDir() + "/green_screen_XXXXXX";
    // mkdtemp replaces the X's in place. On failure the slot stays filled with an empty folder, so
    // later calls return it without another try.
    if (mkdtemp(folder.data()) == nullptr) return *slot;
    test_support::run_options options;
    options.capture_err = true;
    const auto r = test_support::run_python_file(test_support::source_path("tests/orrery/bgfx/green_screen_fixture.py"),
                                                 {folder, std::to_string(width), std::to_string(height)}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    if (r.status == 0) slot->folder = folder;
    return *slot;
}

// A file that can't be opened yields an empty vector, not an error.
std::vector<uint8_t> GreenScreen::Read(const std::string& name) const {
    std::ifstream in(folder + "/" + name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const std::vector<CameraLayout>& CameraLayouts() {
    static const std::vector<CameraLayout> layouts{
        {1, "scene.yuv420p", false}, {2, "scene.yv12", false},     {3, "scene.yuyv422", false},
        {4, "scene.uyvy422", false}, {5, "scene.bgr24", true},     {6, "scene.bgr24_up", true},
        {7, "scene.rgb24", true},    {8, "scene.rgb24_up", true},  {9, "scene.rgba", true},
        {10, "scene.bgra", true},    {11, "scene.nv12", false},    {12, "scene.nv21", false},
    };
    return layouts;
}

Orrery::com_ptr<Orrery::IContainer> GreenScreen::Camera(int32_t format) const {
    for (const CameraLayout& l : CameraLayouts()) {
        if (l.format == format) return MakeFrame(Spec(format, width, height), Read(l.file));
    }
    return nullptr;
}

Orrery::com_ptr<Orrery::IContainer> GreenScreen::Background() const {
    return MakeFrame(Spec(10, 640, 360), Read("background.bgra"));
}

double RegionPsnr(const uint8_t* picture, int32_t stride, int32_t rows, const std::vector<uint8_t>& reference,
                  const std::vector<uint8_t>& region, int32_t w, int32_t h) {
    const size_t area = size_t(w) * h, quarter = area / 4;
    // Too short a reference or mask scores 0, the same as an empty region, so a lower bound on the
    // PSNR fails.
    if (reference.size() < area + 2 * quarter || region.size() < area) return 0;
    double sum = 0;
    size_t count = 0;
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            if (region[size_t(y) * w + x] != 255) continue;
            const double d = static_cast<double>(picture[size_t(y) * stride + x]) - reference[size_t(y) * w + x];
            sum += d * d;
            ++count;
        }
    }
    // The chroma planes follow all `rows` rows of luma, which may be more than the h rows
    // compared.
    const uint8_t* u = picture + size_t(stride) * rows;
    const uint8_t* v = u + size_t(stride / 2) * (rows / 2);
    for (int32_t y = 0; y < h / 2; ++y) {
        for (int32_t x = 0; x < w / 2; ++x) {
            // Index of the top left of the four luma pixels under this chroma sample: x 3, y 1
            // with w 8 gives 2 * 8 + 6 = 22.
            const size_t a = size_t(2 * y) * w + 2 * x;
            if (region[a] != 255 || region[a + 1] != 255 || region[a + w] != 255 || region[a + w + 1] != 255) continue;
            const size_t c = size_t(y) * (w / 2) + x;
            const double du = static_cast<double>(u[size_t(y) * (stride / 2) + x]) - reference[area + c];
            const double dv = static_cast<double>(v[size_t(y) * (stride / 2) + x]) - reference[area + quarter + c];
            sum += du * du + dv * dv;
            count += 2;
        }
    }
    if (count == 0) return 0;
    const double mse = sum / static_cast<double>(count);
    // An exact match would divide by zero, so it counts as 99; a mean squared error of 1 gives
    // about 48.1.
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace bg_test
