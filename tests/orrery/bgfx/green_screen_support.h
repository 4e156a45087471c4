// The green-screen fixture (tests/orrery/bgfx/green_screen_fixture.py): a
// numpy scene written by ffmpeg in every camera layout, its true mask
// (eroded and dilated by OpenCV), ffmpeg's studio- and full-range I420 of the
// camera, and a mandelbrot background with ffmpeg's scaled I420 of it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/container.h"

namespace bg_test {

struct GreenScreen {
    int32_t width = 0;
    int32_t height = 0;
    std::string folder;  // empty when the fixture could not be made

    // Made once per size and process; the folder is removed at exit.
    static const GreenScreen& Get(int32_t width, int32_t height);
    std::vector<uint8_t> Read(const std::string& name) const;
    // The scene as a frame of `format` (1 to 12), or null for a format the
    // fixture has no file for.
    Orrery::com_ptr<Orrery::IContainer> Camera(int32_t format) const;
    // The mandelbrot background, 640 x 360 BGRA32.
    Orrery::com_ptr<Orrery::IContainer> Background() const;
};

// The layouts the camera comes in: frame format and fixture file.
struct CameraLayout {
    int32_t format;
    const char* file;
    bool rgb;  // composed from RGB (full range) rather than copied from YUV
};
const std::vector<CameraLayout>& CameraLayouts();

// PSNR over the pixels where `region` is 255, of an I420 picture (rows of
// `stride` and `stride / 2`) against a tightly packed w x h I420 picture:
// luma where the region is set, chroma where all four covered pixels are.
double RegionPsnr(const uint8_t* picture, int32_t stride, int32_t rows, const std::vector<uint8_t>& reference,
                  const std::vector<uint8_t>& region, int32_t w, int32_t h);

}  // namespace bg_test
