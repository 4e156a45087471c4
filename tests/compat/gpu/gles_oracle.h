// Mesa's llvmpipe through EGL (surfaceless) and OpenGL ES 3 as the drawing
// oracle of the software device: a textured or coloured quad drawn into an
// RGBA8 framebuffer object and read back. Clip-space y is negated in the
// vertex shader, so framebuffer row r is the device's row r (rows come back
// top-down, as the device stores them).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/compat/gpu/gpu_test_util.h"

namespace gputest {

struct gl_texture {
    int width = 0, height = 0;
    int channels = 4;                           // 1 R8, 2 RG8, 4 RGBA8
    std::vector<std::vector<uint8_t>> levels;  // tight rows, top row first
    unsigned min_filter = 0, mag_filter = 0;   // GL enums
};

struct gl_case {
    int width = 0, height = 0;
    std::vector<uint8_t> initial;  // RGBA8 rows
    vertex quad[4];
    enum class shader { color, sample, sample_color } program = shader::sample;
    gl_texture texture;
    bool scissor = false;
    int scissor_rect[4] = {0, 0, 0, 0};  // left, top, right, bottom
    bool blend = false;
    unsigned blend_src = 0, blend_dst = 0, blend_src_alpha = 0, blend_dst_alpha = 0;
};

class gles_oracle {
public:
    gles_oracle() = default;
    ~gles_oracle();
    gles_oracle(const gles_oracle&) = delete;
    gles_oracle& operator=(const gles_oracle&) = delete;

    // False (with the reason) where EGL offers no llvmpipe.
    bool open(std::string& why);
    std::vector<uint8_t> draw(const gl_case& c);

private:
    void* display_ = nullptr;
    void* context_ = nullptr;
    unsigned programs_[3] = {0, 0, 0};
};

}  // namespace gputest
