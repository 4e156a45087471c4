// Shared helpers of the background-effect tests: pictures made by ffmpeg,
// format-13 frames, PSNR, and a recording downstream input.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/geometry.h"

namespace bg_test {

using Bytes = std::vector<uint8_t>;

// One raw picture of an ffmpeg lavfi source ("testsrc2", "mandelbrot", or a
// whole filter graph) at w x h in the ffmpeg pixel format `pix_fmt`; empty
// when ffmpeg fails.
Bytes LavfiPicture(const std::string& source, int w, int h, const std::string& pix_fmt);

// A person-like mask: 255 inside an ellipse centred in the picture with radii
// rx, ry, 0 outside.
Bytes EllipseMask(int w, int h, int rx, int ry);

// The same with a soft edge: 255 inside 0.8 of the radii, falling linearly
// to 0 at the ellipse.
Bytes SoftEllipseMask(int w, int h, int rx, int ry);

// The I420 picture followed by the alpha plane (format 13).
Bytes WithAlpha(const Bytes& i420, const Bytes& alpha);

// Peak signal-to-noise ratio of two byte runs of equal length (99 when equal).
double Psnr(const uint8_t* a, const uint8_t* b, size_t n);

// The runtime's factory initialised around a test.
struct Runtime {
    Runtime();
    ~Runtime();
};

}  // namespace bg_test
