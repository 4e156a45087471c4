// Pictures for the background extraction tests: owned I420 and planar RGB
// buffers with their descriptors, and a seeded scene generator.
#pragma once

#include "codec/util/picture_desc.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

namespace bgx_test {

using ns_util::rvcVppPicDesc;

struct Picture {
    std::vector<uint8_t> bytes;
    rvcVppPicDesc desc;
};

// I420 of w x h (crop the whole picture), strides w, w / 2 (rounded up);
// planes back to back, filled with y, u, v.
inline Picture I420(int32_t w, int32_t h, uint8_t y = 16, uint8_t u = 128, uint8_t v = 128) {
    Picture p;
    const int32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    const size_t f = static_cast<size_t>(w) * h, g = static_cast<size_t>(cw) * ch;
    p.bytes.assign(f + 2 * g, 0);
    std::fill(p.bytes.begin(), p.bytes.begin() + f, y);
    std::fill(p.bytes.begin() + f, p.bytes.begin() + f + g, u);
    std::fill(p.bytes.begin() + f + g, p.bytes.end(), v);
    auto& d = p.desc;
    d.format = ns_util::VIDEOFMT_I420;
    d.width = d.cropWidth = w;
    d.height = d.cropHeight = h;
    d.plane[0] = p.bytes.data();
    d.plane[1] = p.bytes.data() + f;
    d.plane[2] = p.bytes.data() + f + g;
    d.planeSize[0] = static_cast<int32_t>(f);
    d.planeSize[1] = d.planeSize[2] = static_cast<int32_t>(g);
    d.stride[0] = w;
    d.stride[1] = d.stride[2] = cw;
    return p;
}

// An output I420 picture with the 16-aligned planes composition needs; its
// luma and chroma rows may be longer by `luma_pad` and `chroma_pad` bytes.
inline Picture OutputI420(int32_t w, int32_t h, int32_t luma_pad = 0, int32_t chroma_pad = 0) {
    Picture p;
    const int32_t w16 = (w + 15) & ~15, h16 = (h + 15) & ~15, ys = w16 + luma_pad, cs = w16 / 2 + chroma_pad;
    const size_t f = static_cast<size_t>(ys) * h16, g = static_cast<size_t>(cs) * (h16 / 2);
    p.bytes.assign(f + 2 * g, 0);
    auto& d = p.desc;
    d.format = ns_util::VIDEOFMT_I420;
    d.width = d.cropWidth = w;
    d.height = d.cropHeight = h;
    d.plane[0] = p.bytes.data();
    d.plane[1] = p.bytes.data() + f;
    d.plane[2] = p.bytes.data() + f + g;
    d.planeSize[0] = static_cast<int32_t>(f);
    d.planeSize[1] = d.planeSize[2] = static_cast<int32_t>(g);
    d.stride[0] = ys;
    d.stride[1] = d.stride[2] = cs;
    return p;
}

// An I420 picture of w x h (even) over three separate planes of strides w,
// w / 2, w / 2 (crop the whole picture).
inline rvcVppPicDesc I420Planes(uint8_t* y, uint8_t* u, uint8_t* v, int32_t w, int32_t h) {
    rvcVppPicDesc d{};
    d.format = ns_util::VIDEOFMT_I420;
    d.width = d.cropWidth = w;
    d.height = d.cropHeight = h;
    d.plane[0] = y;
    d.plane[1] = u;
    d.plane[2] = v;
    d.planeSize[0] = w * h;
    d.planeSize[1] = d.planeSize[2] = (w / 2) * (h / 2);
    d.stride[0] = w;
    d.stride[1] = d.stride[2] = w / 2;
    return d;
}

// Seeded textured scene: smooth gradients, a few flat panels and noise, so
// blocks differ in colour and texture; `grey` keeps the chroma neutral.
inline Picture Scene(int32_t w, int32_t h, uint32_t seed, bool grey = false) {
    Picture p = I420(w, h);
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 3.0);
    auto& d = p.desc;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            int32_t v = 40 + (x * 120) / w + (y * 60) / h;
            if ((x / 64 + y / 48) % 5 == 0) v = 200;
            if (x > w / 2 && y > h / 3 && ((x ^ y) & 8)) v = 30;
            v += static_cast<int32_t>(noise(rng));
            d.plane[0][y * d.stride[0] + x] = static_cast<uint8_t>(std::clamp(v, 0, 255));
        }
    for (int32_t y = 0; y < (h + 1) / 2; ++y)
        for (int32_t x = 0; x < (w + 1) / 2; ++x) {
            d.plane[1][y * d.stride[1] + x] =
                grey ? 128 : static_cast<uint8_t>(100 + (x * 50) / w + ((x / 20) % 3) * 10);
            d.plane[2][y * d.stride[2] + x] = grey ? 128 : static_cast<uint8_t>(150 - (y * 40) / h);
        }
    return p;
}

// Planar RGB of w x h filled with one colour.
inline Picture RgbPlanar(int32_t w, int32_t h, uint8_t r, uint8_t g, uint8_t b) {
    Picture p;
    const size_t f = static_cast<size_t>(w) * h;
    p.bytes.resize(3 * f);
    std::fill(p.bytes.begin(), p.bytes.begin() + f, r);
    std::fill(p.bytes.begin() + f, p.bytes.begin() + 2 * f, g);
    std::fill(p.bytes.begin() + 2 * f, p.bytes.end(), b);
    auto& d = p.desc;
    d.format = ns_util::VIDEOFMT_RGB_PLANAR;
    d.width = d.cropWidth = w;
    d.height = d.cropHeight = h;
    for (int k = 0; k < 3; ++k) {
        d.plane[k] = p.bytes.data() + k * f;
        d.planeSize[k] = static_cast<int32_t>(f);
        d.stride[k] = w;
    }
    return p;
}


struct Rgb {
    uint8_t r, g, b;
};

// A C x R block frame whose block (c, r) is painted `colour(c, r)`; blocks
// for which `textured(c, r)` holds get a white centre pixel on black.
struct BlockFrame {
    int32_t cols, rows;
    std::function<Rgb(int32_t, int32_t)> colour;
    std::function<bool(int32_t, int32_t)> textured = [](int32_t, int32_t) { return false; };

    Picture Paint() const {
        auto p = RgbPlanar(16 * cols, 16 * rows, 0, 0, 0);
        for (int32_t y = 0; y < 16 * rows; ++y)
            for (int32_t x = 0; x < 16 * cols; ++x) {
                const int32_t c = x / 16, r = y / 16;
                Rgb v = colour(c, r);
                if (textured(c, r)) v = (x % 16 == 8 && y % 16 == 8) ? Rgb{255, 255, 255} : Rgb{0, 0, 0};
                const int64_t at = int64_t{y} * p.desc.stride[0] + x;
                p.desc.plane[0][at] = v.r;
                p.desc.plane[1][at] = v.g;
                p.desc.plane[2][at] = v.b;
            }
        return p;
    }
};

// A key scene: the screen colour with a brightness gradient and seeded
// Gaussian noise (sigma 2), and a person (a skin-coloured ellipse over a
// shirt-coloured body) with anti-aliased edges, moving right by 4 pixels a
// frame. `alpha` gets the true coverage of the person (0..255). The noise
// follows `noise_seed` when given, else the frame.
inline Picture NoisyKeyFrame(int32_t w, int32_t h, int32_t frame, std::vector<uint8_t>& alpha,
                             int32_t noise_seed = -1) {
    auto p = RgbPlanar(w, h, 0, 0, 0);
    std::mt19937 rng(1234u + static_cast<uint32_t>(noise_seed >= 0 ? noise_seed : frame));
    std::normal_distribution<double> noise(0.0, 2.0);
    alpha.assign(static_cast<size_t>(w) * h, 0);
    const double cx = w * 0.35 + 4.0 * frame, cy = h * 0.45, rx = w * 0.12, ry = h * 0.2;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            // Coverage by 4 x 4 supersampling of the head and the body.
            int32_t hits = 0, body = 0;
            for (int32_t sy = 0; sy < 4; ++sy)
                for (int32_t sx = 0; sx < 4; ++sx) {
                    const double px = x + (sx + 0.5) / 4, py = y + (sy + 0.5) / 4;
                    const double ex = (px - cx) / rx, ey = (py - cy) / ry;
                    const bool head = ex * ex + ey * ey <= 1.0;
                    const bool torso = py >= cy + ry * 0.8 && std::abs(px - cx) <= rx * 1.6;
                    hits += head || torso;
                    body += torso && !head;
                }
            const double a = hits / 16.0;
            alpha[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(a * 255.0 + 0.5);
            const double light = 0.85 + 0.3 * x / w;
            const double n = noise(rng);
            const double bg[3] = {30 * light + n, 190 * light + n, 60 * light + n};
            const double fg[3] = {body > hits / 2 ? 60.0 : 205.0, body > hits / 2 ? 70.0 : 150.0,
                                  body > hits / 2 ? 150.0 : 120.0};
            const int64_t at = int64_t{y} * p.desc.stride[0] + x;
            for (int k = 0; k < 3; ++k)
                p.desc.plane[k][at] = static_cast<uint8_t>(std::clamp(a * fg[k] + (1 - a) * bg[k] + 0.5, 0.0, 255.0));
        }
    return p;
}

}  // namespace bgx_test
