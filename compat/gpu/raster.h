// The triangle rasteriser of the software device: vertices snapped to 1/256
// of a pixel, pixel centres at (x + 0.5, y + 0.5), coverage by integer edge
// functions with the top-left rule (a centre exactly on an edge belongs to
// the triangle only when the edge is a top or a left edge), so triangles that
// share an edge cover each pixel along it exactly once.
#pragma once

#include <cmath>
#include <cstdint>
#include <algorithm>
#include <utility>

namespace compat::gpu {

struct pixel_clip {
    int32_t left = 0, top = 0, right = 0, bottom = 0;  // right and bottom exclusive
};

struct triangle_weights {
    // Derivatives of the three barycentric weights per pixel step.
    double ddx[3] = {0, 0, 0};
    double ddy[3] = {0, 0, 0};
    bool clockwise = true;  // on screen (y down)
};

inline int64_t snap_subpixel(float v) { return static_cast<int64_t>(std::llround(static_cast<double>(v) * 256.0)); }

// visit(x, y, w0, w1, w2) for every covered pixel inside `clip`, with the
// barycentric weights of the pixel centre. Answers the weights' derivatives.
// Degenerate (zero-area) triangles cover nothing.
template <class Visit>
triangle_weights rasterise_triangle(const float xy[3][2], const pixel_clip& clip, Visit&& visit) {
    triangle_weights out;
    int64_t px[3], py[3];
    for (int i = 0; i < 3; ++i) {
        if (!std::isfinite(xy[i][0]) || !std::isfinite(xy[i][1]) || std::fabs(xy[i][0]) > 1e7f ||
            std::fabs(xy[i][1]) > 1e7f)
            return out;
        px[i] = snap_subpixel(xy[i][0]);
        py[i] = snap_subpixel(xy[i][1]);
    }
    int order[3] = {0, 1, 2};
    int64_t area = (px[1] - px[0]) * (py[2] - py[0]) - (py[1] - py[0]) * (px[2] - px[0]);
    if (area == 0) return out;
    out.clockwise = area > 0;
    if (area < 0) {
        std::swap(order[1], order[2]);
        area = -area;
    }
    const int64_t ax = px[order[0]], ay = py[order[0]];
    const int64_t bx = px[order[1]], by = py[order[1]];
    const int64_t cx = px[order[2]], cy = py[order[2]];
    // Edge e is opposite vertex e: edge 0 = b->c, 1 = c->a, 2 = a->b.
    const int64_t ex0[3] = {bx, cx, ax}, ey0[3] = {by, cy, ay};
    const int64_t ex1[3] = {cx, ax, bx}, ey1[3] = {cy, ay, by};
    int64_t dxs[3], dys[3], bias[3];
    for (int e = 0; e < 3; ++e) {
        dxs[e] = ex1[e] - ex0[e];
        dys[e] = ey1[e] - ey0[e];
        const bool top_left = dys[e] < 0 || (dys[e] == 0 && dxs[e] > 0);
        bias[e] = top_left ? 0 : -1;
    }
    const double inv_area = 1.0 / static_cast<double>(area);
    // E_e(p) = dx * (p.y - y0) - dy * (p.x - x0); its pixel steps:
    double w_ddx[3], w_ddy[3];
    for (int e = 0; e < 3; ++e) {
        w_ddx[e] = static_cast<double>(-dys[e] * 256) * inv_area;
        w_ddy[e] = static_cast<double>(dxs[e] * 256) * inv_area;
    }
    for (int e = 0; e < 3; ++e) {
        out.ddx[order[e]] = w_ddx[e];
        out.ddy[order[e]] = w_ddy[e];
    }
    int64_t minx = std::min({ax, bx, cx}), maxx = std::max({ax, bx, cx});
    int64_t miny = std::min({ay, by, cy}), maxy = std::max({ay, by, cy});
    // Pixels whose centres can lie inside.
    int64_t x0 = std::max<int64_t>(clip.left, (minx - 128 + 255) >> 8);
    int64_t x1 = std::min<int64_t>(clip.right - 1, (maxx - 128) >> 8);
    int64_t y0 = std::max<int64_t>(clip.top, (miny - 128 + 255) >> 8);
    int64_t y1 = std::min<int64_t>(clip.bottom - 1, (maxy - 128) >> 8);
    if (x0 > x1 || y0 > y1) return out;
    for (int64_t y = y0; y <= y1; ++y) {
        const int64_t sy = y * 256 + 128;
        int64_t e_row[3];
        for (int e = 0; e < 3; ++e)
            e_row[e] = dxs[e] * (sy - ey0[e]) - dys[e] * ((x0 * 256 + 128) - ex0[e]);
        for (int64_t x = x0; x <= x1; ++x) {
            if (e_row[0] + bias[0] >= 0 && e_row[1] + bias[1] >= 0 && e_row[2] + bias[2] >= 0) {
                double w[3];
                for (int e = 0; e < 3; ++e) w[order[e]] = static_cast<double>(e_row[e]) * inv_area;
                visit(static_cast<int32_t>(x), static_cast<int32_t>(y), w[0], w[1], w[2]);
            }
            for (int e = 0; e < 3; ++e) e_row[e] -= dys[e] * 256;
        }
    }
    return out;
}

}  // namespace compat::gpu
