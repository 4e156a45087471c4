/*
 * Computes in plain C++, one pixel at a time, the planar RGB bytes that a conversion result can be
 * checked against. Each source pixel gets its luma and a filtered chroma pair, becomes R, G and B,
 * and is stored where place() puts it for the rotation. The width is cut down to a multiple of 8
 * first, and output bytes outside the converted area are left untouched. Nothing is kept between
 * calls.
 */
#include "tests/vpp/opencl/colour_reference.h"

#include <algorithm>

namespace vmk_test {
namespace {

// Halves round upwards from 0 on; negative results end at 0 through the clamp, so -3.2 becomes
// -2.7, then -2, then 0.
uint8_t to_byte(float v) {
    const int i = static_cast<int>(v + 0.5f);  // truncation toward zero
    return static_cast<uint8_t>(std::clamp(i, 0, 255));
}

// Where source pixel (x, y) of a wq x hq picture lands.
void place(int rotation, int wq, int hq, int x, int y, int* col, int* row) {
    // Needs the cut-down sizes the caller loops over, or turned pixels would shift. Rotation 1 is
    // a quarter turn clockwise; values other than 0, 1 and 2 act as 3.
    switch (rotation) {
    case 0: *col = x; *row = y; break;
    case 2: *col = wq - 1 - x; *row = hq - 1 - y; break;
    case 1: *col = hq - 1 - y; *row = x; break;
    default: *col = y; *row = wq - 1 - x; break;
    }
}

}  // namespace

void reference_420(const uint8_t* y, int pitch_y, const uint8_t* u, const uint8_t* v, int pitch_c, int layout, int width,
                   int height, int rotation, const rgb_planes& out) {
    // Width 1290 converts 1288 columns, yet the chroma bounds keep the full width: column 1287
    // still blends in sample 644.
    const int wq = width / 8 * 8, hq = height / 2 * 2;
    const int cw = width / 2, ch = height / 2;
    auto chroma = [&](int which, int i, int j) -> int {
        i = std::clamp(i, 0, cw - 1);
        j = std::clamp(j, 0, ch - 1);
        if (layout == 0) return (which == 0 ? u : v)[j * pitch_c + i];
        // Layout 2 stores V before U. Interleaved layouts never read v, so it may be null.
        const int first = layout == 1 ? which : 1 - which;
        return u[j * pitch_c + 2 * i + first];
    };
    // Vertical 3:1 towards the pixel's row, then horizontal 3:1 towards its column: 9 3 3 1 over 16.
    auto upsample = [&](int which, int px, int py) -> int {
        const int z = px / 2, cy = py / 2;
        // Even rows and columns lean towards the previous chroma sample, odd ones towards the
        // next.
        const int dy = (py & 1) ? 1 : -1, dz = (px & 1) ? 1 : -1;
        const int e0 = 3 * chroma(which, z, cy) + chroma(which, z, cy + dy);
        const int e1 = 3 * chroma(which, z + dz, cy) + chroma(which, z + dz, cy + dy);
        return (3 * e0 + e1 + 8) / 16;
    };
    for (int py = 0; py < hq; ++py) {
        for (int px = 0; px < wq; ++px) {
            const float yy = y[py * pitch_y + px];
            const float uu = static_cast<float>(upsample(0, px, py) - 128);
            const float vv = static_cast<float>(upsample(1, px, py) - 128);
            int col, row;
            place(rotation, wq, hq, px, py, &col, &row);
            out.r[row * out.pitch0 + col] = to_byte(yy + 179.0f / 128.0f * vv);
            out.g[row * out.pitch_gb + col] = to_byte(yy - 91.0f / 128.0f * vv - 44.0f / 128.0f * uu);
            out.b[row * out.pitch_gb + col] = to_byte(yy + 227.0f / 128.0f * uu);
        }
    }
}

void reference_yuyv(const uint8_t* src, int pitch, int width, int height, int rotation, const rgb_planes& out) {
    // Each YUYV row carries its own chroma, so the height is not cut to an even number and
    // filtering is horizontal only.
    const int wq = width / 8 * 8, hq = height;
    const int mw = width / 2;
    for (int py = 0; py < hq; ++py) {
        const uint8_t* line = src + py * pitch;
        for (int px = 0; px < wq; ++px) {
            const int z = px / 2;
            const int zn = std::clamp((px & 1) ? z + 1 : z - 1, 0, mw - 1);
            const int cu = (3 * line[4 * z + 1] + line[4 * zn + 1] + 2) >> 2;
            const int cv = (3 * line[4 * z + 3] + line[4 * zn + 3] + 2) >> 2;
            const double yy = line[4 * z + 2 * (px & 1)];
            const double uu = cu - 128, vv = cv - 128;
            int col, row;
            place(rotation, wq, hq, px, py, &col, &row);
            auto byte = [](double value) { return static_cast<uint8_t>(std::clamp(static_cast<int>(value + 0.5), 0, 255)); };
            out.r[row * out.pitch0 + col] = byte(yy + 1.4 * vv);
            out.g[row * out.pitch_gb + col] = byte(yy - 0.711 * vv - 0.343 * uu);
            out.b[row * out.pitch_gb + col] = byte(yy + 1.765 * uu);
        }
    }
}

}  // namespace vmk_test
