// The Direct3D 11 shader programs' known answers: the two BT.601 forms, the
// placement vertex program, the doubling passes on flat and stepped luma and
// the custom blit on a flat image.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "compat/gpu/formats.h"
#include "orrery/orrery/source/windows/d3d11_shaders.h"

namespace {

using namespace Orrery::d3d11_shaders;
using compat::gpu::float4;
using compat::gpu::UINT;

// Textures of float4 texels read with point sampling and clamped edges.
class fake_env final : public compat::gpu::shader_env {
public:
    // Texels are stored row by row, so the vector must hold w * h entries. A texture has to be
    // filled before a program reads it, because load clamps to w - 1 and h - 1.
    struct texture {
        int w = 0, h = 0;
        std::vector<float4> texels;
    };
    std::vector<texture> textures{8};
    std::vector<float4> constants[2];

    float4 sample(UINT t, UINT, float u, float v) const override { return sample_level(t, 0, u, v, 0); }
    // Picks the texel that contains the coordinate: with w = 8, u = 3.5 / 8 gives texel 3, and u =
    // 1 gives 8, which load clamps to 7. Sampler and level are ignored.
    float4 sample_level(UINT t, UINT, float u, float v, float) const override {
        const texture& x = textures[t];
        return load(t, static_cast<int32_t>(std::floor(u * static_cast<float>(x.w))),
                    static_cast<int32_t>(std::floor(v * static_cast<float>(x.h))), 0);
    }
    // Clamping both coordinates repeats the border texels, so a filter that reaches past an edge
    // sees the nearest edge value.
    float4 load(UINT t, int32_t x, int32_t y, UINT) const override {
        const texture& tx = textures[t];
        x = std::clamp(x, 0, tx.w - 1);
        y = std::clamp(y, 0, tx.h - 1);
        return tx.texels[static_cast<size_t>(y * tx.w + x)];
    }
    bool resource_size(UINT t, UINT, UINT& w, UINT& h) const override {
        w = static_cast<UINT>(textures[t].w);
        h = static_cast<UINT>(textures[t].h);
        return true;
    }
    // A slot or index that the test did not fill reads as zeros instead of running off the vector.
    float4 constant(UINT slot, UINT index) const override {
        return slot < 2 && index < constants[slot].size() ? constants[slot][index] : float4{};
    }
    int32_t constant_int(UINT, UINT, UINT) const override { return 0; }
    // Stores are dropped and no target size is offered, so this environment suits programs that
    // return their result, not ones that write it through the environment.
    void store(UINT, int32_t, int32_t, const float4&) const override {}
    bool target_size(UINT, UINT&, UINT&) const override { return false; }
};

uint8_t u8(float v) { return compat::gpu::unorm8(v); }

TEST(D3d11Shaders, Bt601KnownAnswers) {
    const float4 grey = YuvToRgbFull(0.5f, 0.5f, 0.5f);
    EXPECT_FLOAT_EQ(grey.x, 0.5f);
    EXPECT_FLOAT_EQ(grey.y, 0.5f);
    EXPECT_FLOAT_EQ(grey.z, 0.5f);
    const float4 white = YuvToRgbFull(1, 0.5f, 0.5f);
    EXPECT_EQ(u8(white.x), 255);
    EXPECT_EQ(u8(white.y), 255);
    EXPECT_EQ(u8(white.z), 255);
    // Limited-range black is 16 / 256 = 0.0625 here and white is 235 / 255, while 0.5 is neutral
    // chroma. The tolerance for white is wider because these scales do not meet exactly.
    const float4 black = YuvToRgbLimited(0.0625f, 0.5f, 0.5f);
    EXPECT_NEAR(black.x, 0, 1e-6);
    EXPECT_NEAR(black.y, 0, 1e-6);
    const float4 top = YuvToRgbLimited(235.0f / 255, 0.5f, 0.5f);
    EXPECT_NEAR(top.x, 1.0f, 2e-4);
    EXPECT_EQ(u8(top.y), 255);
    // All-zero input drives red and blue below zero. The conversion returns them unclamped, and
    // the step to an 8-bit value is what turns them into 0.
    const float4 zeros = YuvToRgbLimited(0, 0, 0);
    EXPECT_LT(zeros.x, 0);
    EXPECT_LT(zeros.z, 0);
    EXPECT_EQ(u8(zeros.x), 0);
    EXPECT_EQ(u8(zeros.z), 0);
    EXPECT_NEAR(zeros.y, 0.53f, 0.005f);
    // Y = 235, U = V = 128: near white in limited range, about 92 % grey in full range.
    EXPECT_GE(u8(YuvToRgbLimited(235.0f / 255, 128.0f / 255, 128.0f / 255).y), 254);
    // The chroma 128 / 255 lies slightly above the neutral 0.5 and pulls green down a little:
    // 0.9216 becomes 0.9195, and 0.9195 * 255 = 234.5 rounds to 234 rather than 235.
    EXPECT_EQ(u8(YuvToRgbFull(235.0f / 255, 128.0f / 255, 128.0f / 255).y), 234);  // 0.9195
}

TEST(D3d11Shaders, PlacementPutsTheUnitQuadOnTheDestination) {
    fake_env env;
    // Slot 0 holds the target size and slot 1 the destination as x, y, width and height, so the
    // corners must land at x 100 or 300 and y 50 or 150.
    env.constants[0] = {{640, 360, 0, 0}};
    env.constants[1] = {{100, 50, 200, 100}};
    const float4 corners[4] = {{-1, 1, 0.5f, 1}, {1, 1, 0.5f, 1}, {-1, -1, 0.5f, 1}, {1, -1, 0.5f, 1}};
    const float expect[4][2] = {{100, 50}, {300, 50}, {100, 150}, {300, 150}};
    for (int i = 0; i < 4; ++i) {
        float4 in[3] = {corners[i], {0.2f, 0.2f, 0.2f, 0.2f}, {0.25f, 0.75f, 0, 0}};
        float4 out[3];
        VsQuad(env, in, out);
        // Undoes the viewport mapping: a clip x of -0.6875 gives 0.3125 / 2 * 640 = 100. Clip
        // space points up and pixels count down, hence the reversed sign for y.
        EXPECT_FLOAT_EQ((out[0].x + 1) / 2 * 640, expect[i][0]);
        EXPECT_FLOAT_EQ((1 - out[0].y) / 2 * 360, expect[i][1]);
        EXPECT_FLOAT_EQ(out[2].y, 0.75f);
        EXPECT_FLOAT_EQ(out[1].w, 0.2f);
    }
}

// The three passes on the fake device: pass 1 and 2 over w x h, pass 3 over 2w x 2h.
std::vector<float> Double(const std::vector<float>& luma, int w, int h) {
    fake_env env;
    env.textures[0] = {w, h, {}};
    for (float v : luma) env.textures[0].texels.push_back({v, 0, 0, 1});
    auto run = [&](compat::gpu::pixel_program ps, int tw, int th, float4 param, float4 param2) {
        env.constants[0] = {param, param2};
        fake_env::texture out{tw, th, {}};
        for (int y = 0; y < th; ++y)
            for (int x = 0; x < tw; ++x) {
                // Coordinates are taken at pixel centres, as a rasteriser supplies them: the first
                // pixel of an 8-wide target gets u = 0.5 / 8 = 0.0625 and position 0.5.
                float4 in[2] = {{(x + 0.5f) / tw, (y + 0.5f) / th, 0, 0}, {x + 0.5f, y + 0.5f, 0.5f, 1}};
                float4 o;
                ps(env, in, o);
                // Every result is rounded to a byte before the next pass reads it, so errors build
                // up as they would through real 8-bit targets.
                for (int c = 0; c < 4; ++c) o[c] = compat::gpu::unorm8(o[c]) / 255.0f;  // 8-bit targets
                out.texels.push_back(o);
            }
        return out;
    };
    const float fw = static_cast<float>(w), fh = static_cast<float>(h);
    const auto t0 = run(PixelProgram(15), w, h, {fw, fh, 1 / fw, 1 / fh}, {});
    // The first result goes to slot 1 so that slot 0 still holds the source for pass 2. Only
    // afterwards does pass 2's result replace slot 0, leaving both results bound for pass 3.
    env.textures[1] = t0;
    const auto t1 = run(PixelProgram(16), w, h, {1 / fw, 1 / fh, 2 / fw, 2 / fh}, {});
    env.textures[0] = t1;
    const auto t2 = run(PixelProgram(17), 2 * w, 2 * h, {}, {});
    std::vector<float> out;
    for (const auto& t : t2.texels) out.push_back(t.x);
    return out;
}

TEST(D3d11Shaders, DoublingKeepsSourceLumaFlatnessAndStepsHalfway) {
    constexpr int w = 8, h = 6;
    std::vector<float> luma(w * h);
    // A varied pattern rounded to whole byte values, so that the 8-bit rounding between passes
    // cannot change it and the even positions can be compared directly.
    for (int i = 0; i < w * h; ++i) luma[i] = compat::gpu::unorm8(std::fmod(i * 0.37f, 1.0f)) / 255.0f;
    auto doubled = Double(luma, w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) ASSERT_FLOAT_EQ(doubled[(2 * y) * 2 * w + 2 * x], luma[y * w + x]) << x << "," << y;
    const std::vector<float> flat(w * h, 100.0f / 255);
    for (float v : Double(flat, w, h)) ASSERT_EQ(u8(v), 100);
    // A vertical step from 0 to 1 between columns 3 and 4: the new column between them is 0.5.
    std::vector<float> step(w * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) step[y * w + x] = x < 4 ? 0.0f : 1.0f;
    const auto stepped = Double(step, w, h);
    // Source columns 3 and 4 land on output columns 6 and 8, so column 7 is the new one, and 0.5
    // rounds to 128. Only even rows are checked, as these lie on source rows.
    for (int y = 0; y < 2 * h; y += 2) EXPECT_EQ(u8(stepped[y * 2 * w + 7]), 128) << y;
}

TEST(D3d11Shaders, CustomBlitKeepsAFlatImageFlat) {
    fake_env env;
    env.textures[0] = {12, 10, std::vector<float4>(120, float4{0.4f, 0.2f, 0.8f, 1})};
    // Source size followed by target size: unchanged, reduced and enlarged. The sample points near
    // 0 and 1 make the filter reach over the edges as well.
    for (float4 sizes : {float4{12, 10, 12, 10}, float4{12, 10, 5, 4}, float4{12, 10, 31, 17}}) {
        env.constants[0] = {sizes};
        for (float u : {0.01f, 0.37f, 0.99f})
            for (float v : {0.02f, 0.5f, 0.97f}) {
                float4 in[3] = {{0, 0, 0, 1}, {1, 1, 1, 1}, {u, v, 0, 0}};
                float4 out;
                PixelProgram(18)(env, in, out);
                EXPECT_EQ(u8(out.x), u8(0.4f));
                EXPECT_EQ(u8(out.y), u8(0.2f));
                EXPECT_EQ(u8(out.z), u8(0.8f));
                EXPECT_EQ(out.w, 1.0f);
            }
    }
    EXPECT_FLOAT_EQ(CubicWeight(0), 1.0f);
    EXPECT_FLOAT_EQ(CubicWeight(1), 0.0f);
    // Halfway between texels the four weights are -0.0625, 0.5625, 0.5625 and -0.0625, which sum
    // to 1; that sum is what keeps a flat image flat. Weights of 0 at 1 and 2 reproduce a texel
    // exactly at its own centre.
    EXPECT_FLOAT_EQ(CubicWeight(0.5f), 0.5625f);
    EXPECT_FLOAT_EQ(CubicWeight(1.5f), -0.0625f);
    EXPECT_FLOAT_EQ(CubicWeight(2), 0.0f);
}

TEST(D3d11Shaders, EveryProgramIsRegistered) { EXPECT_TRUE(Orrery::RegisterD3d11Programs()); }

}  // namespace
