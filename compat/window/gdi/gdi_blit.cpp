/*
 * Resamples 32-bit pixels from one view into another, for signed rectangles and axis-aligned
 * transforms. The caller classifies the transform first and passes the resulting kind on. run_blit
 * turns both rectangles into continuous spans, maps the destination box to device pixels and
 * limits it to the view. It then builds one table of source positions for device x and one for
 * device y, so the pixel loops do no coordinate arithmetic beyond table look-ups. Each clip
 * rectangle reads those shared tables, then copies, interpolates or blends.
 */
#include "compat/window/gdi/gdi_blit.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace compat::win::gdi::detail {

namespace {

// One axis of a signed rectangle: continuous span [lo, hi) and the start edge.
struct span {
    double origin;  // the edge the extent starts from
    double extent;  // signed
    double lo, hi;
};

// A negative extent starts at the far edge of the start pixel, so that pixel stays included: start
// 10, extent -4 gives origin 11 and the span [7, 11), pixels 7 to 10.
span axis(int32_t start, int32_t extent) {
    span s;
    s.origin = extent >= 0 ? start : static_cast<double>(start) + 1;
    s.extent = extent;
    s.lo = std::min(s.origin, s.origin + extent);
    s.hi = std::max(s.origin, s.origin + extent);
    return s;
}

struct tap {
    int32_t i0 = 0, i1 = 0;
    uint32_t frac = 0;  // weight of i1 in 1/256
};

// Source sample positions for device coordinates along one axis.
// `to_logical` maps a device centre to the logical coordinate on the axis.
template <class F>
void taps(std::vector<tap>& out, int32_t from, int32_t to, F to_logical, const span& d, const span& s, int32_t smin,
          int32_t smax, bool bilinear) {
    out.resize(static_cast<size_t>(std::max(0, to - from)));
    for (int32_t p = from; p < to; ++p) {
        // Positions are taken at pixel centres. Stretching 2 source pixels over 4 from zero, p = 3
        // gives l = 3.5 and u = 1.75, so nearest picks pixel 1. Signed extents make mirroring fall
        // out of the same formula. d.extent must not be zero, which run_blit ensures.
        const double l = to_logical(p + 0.5);
        const double u = s.origin + (l - d.origin) * s.extent / d.extent;
        tap t;
        if (bilinear) {
            // Source centres lie at half positions, so half a pixel is taken off before splitting:
            // u = 0.75 gives c = 0.25, blending pixel 0 with pixel 1 at weight 64.
            const double c = u - 0.5;
            const double f = std::floor(c);
            t.i0 = static_cast<int32_t>(f);
            t.i1 = t.i0 + 1;
            t.frac = static_cast<uint32_t>(std::lround((c - f) * 256.0));
            // Rounding can reach 256, as with a fraction of 0.999; the cap keeps the weight within
            // 0 to 255.
            if (t.frac >= 256) t.frac = 255;
        } else {
            t.i0 = t.i1 = static_cast<int32_t>(std::floor(u));
        }
        // Positions past the source limits repeat the edge pixel, so the loops can index rows
        // without checks. std::clamp needs smin <= smax, which run_blit tests beforehand.
        t.i0 = std::clamp(t.i0, smin, smax);
        t.i1 = std::clamp(t.i1, smin, smax);
        out[static_cast<size_t>(p - from)] = t;
    }
}

// Handles two channels per multiplication. The weights add up to 256, so a lane reaches at most
// 255 * 256 = 65280 and cannot carry into its neighbour.
inline uint32_t mix(uint32_t a, uint32_t b, uint32_t f) {  // f/256 of b
    const uint32_t rb = (((a & 0x00FF00FFu) * (256 - f) + (b & 0x00FF00FFu) * f) >> 8) & 0x00FF00FFu;
    const uint32_t ag = ((((a >> 8) & 0x00FF00FFu) * (256 - f) + ((b >> 8) & 0x00FF00FFu) * f) >> 8) & 0x00FF00FFu;
    return rb | (ag << 8);
}

// Truncating division by 255 without a divide, for products up to 255 * 255: 65025 gives 255, 255
// gives 1 and 254 gives 0.
inline uint32_t div255(uint32_t v) { return (v + 1 + (v >> 8)) >> 8; }

inline uint32_t over(uint32_t d, uint32_t s, const pixel_op& op) {
    const uint32_t ca = op.constant_alpha;
    // The effective coverage is the source alpha scaled by the constant alpha, or the constant
    // alone when the source alpha is ignored.
    const uint32_t sa = op.source_alpha ? div255((s >> 24) * ca) : ca;
    uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        const uint32_t sc = (s >> shift) & 0xFF, dc = (d >> shift) & 0xFF;
        uint32_t v;
        if (shift == 24) {
            v = sa + div255(dc * (255 - sa));
        } else if (op.source_alpha) {
            // The source colour already contains its own alpha, so it is scaled by the constant
            // alpha only. Colour 128 with alpha 128 over 255 gives 128 + 127 = 255.
            v = div255(sc * ca) + div255(dc * (255 - sa));
        } else {
            v = div255(sc * ca + dc * (255 - ca));
        }
        // A colour larger than its alpha can push the sum past 255; without the cap it would spill
        // into the next channel.
        out |= std::min<uint32_t>(v, 255) << shift;
    }
    return out;
}

}  // namespace

// The comparisons are exact: a tiny shear makes the transform unsupported, and so does a zero
// scale, which could not be inverted. A pure move counts as diagonal.
transform_kind classify(const xform& t) {
    const bool diag = t.m12 == 0 && t.m21 == 0 && t.m11 != 0 && t.m22 != 0;
    const bool swap = t.m11 == 0 && t.m22 == 0 && t.m12 != 0 && t.m21 != 0;
    if (diag) {
        if (t.m11 == 1 && t.m22 == 1 && t.dx == 0 && t.dy == 0) return transform_kind::identity;
        return transform_kind::diagonal;
    }
    return swap ? transform_kind::swapped : transform_kind::unsupported;
}

namespace {

// Device rectangle of a continuous logical box, with the in-place mirror rule.
rect map_box(double x0, double y0, double x1, double y1, const xform& t, transform_kind kind) {
    if (kind == transform_kind::identity) {
        return {static_cast<int32_t>(std::floor(x0)), static_cast<int32_t>(std::floor(y0)),
                static_cast<int32_t>(std::floor(x1)), static_cast<int32_t>(std::floor(y1))};
    }
    const double ax = x0 * t.m11 + y0 * t.m21 + t.dx, ay = x0 * t.m12 + y0 * t.m22 + t.dy;
    const double bx = x1 * t.m11 + y1 * t.m21 + t.dx, by = x1 * t.m12 + y1 * t.m22 + t.dy;
    // Mirrors and quarter turns can swap the corners, so the edges are put back in order.
    double l = std::min(ax, bx), r = std::max(ax, bx), tp = std::min(ay, by), b = std::max(ay, by);
    if (kind == transform_kind::diagonal) {
        // A mirrored axis moves by one pixel so that logical pixel 0 stays on device pixel 0: with
        // m11 = -1 and dx = 0, [0, 4) becomes [-4, 0) and then [-3, 1).
        if (t.m11 < 0) l += 1, r += 1;
        if (t.m22 < 0) tp += 1, b += 1;
    }
    return {static_cast<int32_t>(std::lround(l)), static_cast<int32_t>(std::lround(tp)),
            static_cast<int32_t>(std::lround(r)), static_cast<int32_t>(std::lround(b))};
}

}  // namespace

rect map_rect(const rect& logical, const xform& t, transform_kind kind) {
    return map_box(logical.left, logical.top, logical.right, logical.bottom, t, kind);
}

void run_blit(const view& dst, const view& src, const blit_request& r, const xform& t, transform_kind kind,
              const rect* clip, size_t clip_count) {
    if (kind == transform_kind::unsupported) return;
    const span dx = axis(r.dst.x, r.dst.w), dy = axis(r.dst.y, r.dst.h);
    const span sx = axis(r.src.x, r.src.w), sy = axis(r.src.y, r.src.h);
    // A zero extent would divide by zero in taps.
    if (dx.extent == 0 || dy.extent == 0 || sx.extent == 0 || sy.extent == 0) return;
    // Source pixels the rectangle covers, within the source picture.
    const int32_t sxmin = std::max<int32_t>(0, static_cast<int32_t>(sx.lo));
    const int32_t sxmax = std::min<int32_t>(src.width - 1, static_cast<int32_t>(sx.hi) - 1);
    const int32_t symin = std::max<int32_t>(0, static_cast<int32_t>(sy.lo));
    const int32_t symax = std::min<int32_t>(src.height - 1, static_cast<int32_t>(sy.hi) - 1);
    // Nothing of the source rectangle lies within the picture, so there is no pixel to clamp to.
    if (sxmin > sxmax || symin > symax) return;

    rect device = map_box(dx.lo, dy.lo, dx.hi, dy.hi, t, kind);
    device = intersect(device, rect{0, 0, dst.width, dst.height});
    if (device.empty()) return;
    // Undoes the mirror shift of map_box before the transform is inverted; the two must change
    // together. With m11 = -1 and dx = 0, device centre 0.5 gives (0.5 - 1) / -1 = 0.5, logical
    // pixel 0.
    const double shift_x = kind == transform_kind::diagonal && t.m11 < 0 ? 1 : 0;
    const double shift_y = kind == transform_kind::diagonal && t.m22 < 0 ? 1 : 0;

    // Per-axis tables: `col` is indexed by device x, `line` by device y; kept
    // per drawing thread, so that blits of one size allocate nothing.
    thread_local std::vector<tap> col, line;
    const bool swapped = kind == transform_kind::swapped;
    if (!swapped) {
        auto lx = [&](double X) { return kind == transform_kind::identity ? X : (X - shift_x - t.dx) / t.m11; };
        auto ly = [&](double Y) { return kind == transform_kind::identity ? Y : (Y - shift_y - t.dy) / t.m22; };
        taps(col, device.left, device.right, lx, dx, sx, sxmin, sxmax, r.bilinear);
        taps(line, device.top, device.bottom, ly, dy, sy, symin, symax, r.bilinear);
    } else {
        // X = ly * m21 + dx, Y = lx * m12 + dy: device x picks the source row.
        auto ly = [&](double X) { return (X - t.dx) / t.m21; };
        auto lx = [&](double Y) { return (Y - t.dy) / t.m12; };
        taps(col, device.left, device.right, ly, dy, sy, symin, symax, r.bilinear);
        taps(line, device.top, device.bottom, lx, dx, sx, sxmin, sxmax, r.bilinear);
    }

    // With no clip rectangles nothing is drawn. Where two of them overlap, a blended pixel is
    // blended once for each.
    for (size_t c = 0; c < clip_count; ++c) {
        const rect area = intersect(device, clip[c]);
        if (area.empty()) continue;
        for (int32_t y = area.top; y < area.bottom; ++y) {
            uint32_t* out = dst.row(y);
            const tap& ty = line[static_cast<size_t>(y - device.top)];
            const tap* tx = col.data() + (area.left - device.left);
            const int32_t n = area.right - area.left;
            if (!swapped && !r.bilinear) {
                const uint32_t* in = src.row(ty.i0);
                // The memcpy path is for plain copies; a mirrored row has a negative difference
                // and takes the loop below.
                if (!r.op.blend && n > 1 && tx[n - 1].i0 - tx[0].i0 == n - 1) {
                    std::memcpy(out + area.left, in + tx[0].i0, static_cast<size_t>(n) * 4);
                    continue;
                }
                for (int32_t i = 0; i < n; ++i) {
                    const uint32_t s = in[tx[i].i0];
                    out[area.left + i] = r.op.blend ? over(out[area.left + i], s, r.op) : s;
                }
                continue;
            }
            for (int32_t i = 0; i < n; ++i) {
                // Source column and row for this device pixel.
                const tap& u = swapped ? ty : tx[i];
                // Under a quarter turn `col` holds source rows and `line` source columns, so the
                // roles change here.
                const tap& v = swapped ? tx[i] : ty;
                uint32_t s;
                if (r.bilinear) {
                    const uint32_t* r0 = src.row(v.i0);
                    const uint32_t* r1 = src.row(v.i1);
                    // Interpolates along both source rows first, then between the two results.
                    s = mix(mix(r0[u.i0], r0[u.i1], u.frac), mix(r1[u.i0], r1[u.i1], u.frac), v.frac);
                } else {
                    s = src.row(v.i0)[u.i0];
                }
                out[area.left + i] = r.op.blend ? over(out[area.left + i], s, r.op) : s;
            }
        }
    }
}

// The area is cut to the view before any row is addressed. The value replaces all four channels,
// alpha included.
void fill(const view& v, const rect& r, uint32_t value) {
    const rect area = intersect(r, rect{0, 0, v.width, v.height});
    for (int32_t y = area.top; y < area.bottom; ++y) std::fill(v.row(y) + area.left, v.row(y) + area.right, value);
}

}  // namespace compat::win::gdi::detail
