// The refined block mask of the special method's compositing
// (special_composite.cpp), for person pictures small against the placement
// rectangle: the block mask at the picture's size, cleared inside the
// person blocks that border the background wherever the picture resembles
// the background (scaled to the picture's size) around the sample.
//
// The picture is cut into 16 x 16 blocks (8 x 8 in chroma). A block's
// statistic per plane is the rounded mean of |picture - background| sums
// over the block; windows are [x - r, x + r) by [y - r, y + r), r = 8 in
// luma and 4 in chroma, summed from integral images (uint32 differences of
// wrapping sums, exact while a window holds less than 2^32 / 255 samples).
#include "vpp/picture_checks.h"
#include "vpp/special_method.h"
#include "vpp/special_pictures.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace ns_vpp {

using ns_util::rvcFail;
using ns_util::rvcFailed;
namespace k = ns_util::kind;
using namespace special_pictures;

namespace {

constexpr uint32_t kSiteRefineBuffer = 0x2E0;
constexpr int32_t kBlock = 16, kRadius = 8;

// round(a / b), half up, for a >= 0 and b > 0.
int64_t rounded(int64_t a, int64_t b) { return (2 * a + b) / (2 * b); }

// An integral table of w x h samples: (h + 1) rows of (w + 1) int32, row and
// column 0 zero; I[y][x] holds the sum over rows < y and columns < x.
struct integral {
    int32_t* t;
    int64_t s;  // row stride in elements
    int32_t w, h;
    uint32_t sum(int32_t x0, int32_t y0, int32_t x1, int32_t y1) const {
        const auto at = [&](int32_t x, int32_t y) { return static_cast<uint32_t>(t[y * s + x]); };
        return at(x1, y1) - at(x1, y0) - at(x0, y1) + at(x0, y0);
    }
};

// |sum of a - sum of b| over a window.
int64_t window_diff(const integral& a, const integral& b, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    return std::llabs(int64_t{a.sum(x0, y0, x1, y1)} - int64_t{b.sum(x0, y0, x1, y1)});
}

// The robust maximum of a histogram of background statistics: from the
// highest non-empty bin downwards, each gap moves the result down to the
// non-empty bin below it, until the bins passed hold more than 1/128 of all
// blocks.
int32_t robust_max(const int32_t* hist, int64_t blocks) {
    int32_t top = 255;
    while (top > 0 && !hist[top]) --top;
    int32_t result = top;
    int64_t acc = 0;
    for (int32_t b = top - 1; b >= 0; --b) {
        if (!hist[b]) continue;
        acc += hist[b];
        if (!hist[b + 1]) result = b;
        if (128 * acc > blocks) break;
    }
    return result;
}

// The picture's and the background's integral tables (Y, U, V) over the
// picture's block grid, with the per-block statistics computed on first use.
struct refine_grid {
    integral pic[3], bak[3];
    int32_t pw, ph, cw, ch;
    int32_t bc, br;  // blocks per row, block rows
    int32_t* stats;  // three per block, -1 until computed
    uint8_t* is_bg;  // one per block

    // The block's rectangle in luma, clipped at the picture's edges.
    void extent(int32_t c, int32_t r, int32_t& x0, int32_t& y0, int32_t& x1, int32_t& y1) const {
        x0 = c * kBlock, y0 = r * kBlock, x1 = std::min(x0 + kBlock, pw), y1 = std::min(y0 + kBlock, ph);
    }

    // The block's statistic of plane i.
    int32_t stat(size_t b, int i) {
        int32_t& s = stats[3 * b + i];
        if (s < 0) {
            int32_t x0, y0, x1, y1;
            extent(static_cast<int32_t>(b % bc), static_cast<int32_t>(b / bc), x0, y0, x1, y1);
            if (i) x0 /= 2, y0 /= 2, x1 /= 2, y1 /= 2;
            const int64_t n = int64_t{x1 - x0} * (y1 - y0);
            s = n > 0 ? static_cast<int32_t>(rounded(window_diff(pic[i], bak[i], x0, y0, x1, y1), n)) : 0;
        }
        return s;
    }

    // The block dc, dr away from block (c, r), or the block itself past the picture's edges.
    size_t neighbour(int32_t c, int32_t r, int32_t dc, int32_t dr) const {
        const size_t b = static_cast<size_t>(r) * bc + c;
        const int32_t nc = c + dc, nr = r + dr;
        return nc < 0 || nr < 0 || nc >= bc || nr >= br ? b : static_cast<size_t>(nr) * bc + nc;
    }
};

// The integral tables of picture Y, U, V, then background Y, U, V, laid out
// one after another from table_mem.
void build_integral_tables(const kernels::special::table& kern, int32_t* table_mem, const rvcVppPicDesc& person,
                           const rvcVppPicDesc& bg, refine_grid& g) {
    int32_t* next = table_mem;
    for (int side = 0; side < 2; ++side)
        for (int i = 0; i < 3; ++i) {
            const rvcVppPicDesc& p = side ? bg : person;
            const int32_t w = i ? g.cw : g.pw, h = i ? g.ch : g.ph;
            const int32_t ox = i ? p.cropX / 2 : p.cropX, oy = i ? p.cropY / 2 : p.cropY;
            integral& it = side ? g.bak[i] : g.pic[i];
            it = integral{next, w + 1, w, h};
            next += static_cast<size_t>(w + 1) * (h + 1);
            std::memset(it.t, 0, static_cast<size_t>(w + 1) * sizeof(int32_t));
            for (int32_t y = 1; y <= h; ++y) it.t[y * it.s] = 0;
            kern.integral(it.t + it.s + 1, it.s, p.plane[i] + oy * p.stride[i] + ox, p.stride[i], w, h);
        }
}

// Background blocks: no mask at all over them. Clears the statistics too.
void mark_background_blocks(const kernels::special::table& kern, const uint8_t* mask, size_t blocks, refine_grid& g) {
    for (int32_t r = 0; r < g.br; ++r)
        for (int32_t c = 0; c < g.bc; ++c) {
            int32_t x0, y0, x1, y1;
            g.extent(c, r, x0, y0, x1, y1);
            g.is_bg[r * g.bc + c] =
                kern.plane_sum(mask + static_cast<size_t>(y0) * g.pw + x0, g.pw, x1 - x0, y1 - y0) == 0;
        }
    std::fill(g.stats, g.stats + 3 * blocks, -1);
}

// The rounded mean statistic of each class (0 background, 1 person) and the
// robust maximum of the background's, per plane.
struct refine_classes {
    int32_t mean[2][3];
    int32_t robust[3];
};

// Class means and the background's histograms over the sampled blocks
// (every other block each way on wide pictures).
refine_classes class_statistics(refine_grid& g, size_t blocks) {
    const int32_t step = g.bc > 40 ? 2 : 1;
    int64_t sum[2][3] = {}, count[2] = {};
    int32_t hist[3][256] = {};
    for (int32_t r = 0; r < g.br; r += step)
        for (int32_t c = 0; c < g.bc; c += step) {
            const size_t b = static_cast<size_t>(r) * g.bc + c;
            const int cls = g.is_bg[b] ? 0 : 1;
            ++count[cls];
            for (int i = 0; i < 3; ++i) {
                const int32_t s = g.stat(b, i);
                sum[cls][i] += s;
                if (!cls) ++hist[i][std::min(s, 255)];
            }
        }
    refine_classes out;
    for (int cls = 0; cls < 2; ++cls)
        for (int i = 0; i < 3; ++i)
            out.mean[cls][i] = count[cls] ? static_cast<int32_t>(rounded(sum[cls][i], count[cls])) : 0;
    for (int i = 0; i < 3; ++i) out.robust[i] = robust_max(hist[i], static_cast<int64_t>(blocks));
    return out;
}

// Person and background alike: nothing to refine.
bool classes_alike(const refine_classes& cl) {
    return cl.mean[1][0] - cl.mean[0][0] < 48 && cl.mean[1][1] - cl.mean[0][1] < 32 &&
           cl.mean[1][2] - cl.mean[0][2] < 32;
}

// The thresholds t of a person block from its eight neighbours' statistics;
// false when the block stands out too little from its background neighbours
// to be refined.
bool block_thresholds(refine_grid& g, int32_t c, int32_t r, const int32_t* robust, int32_t* t) {
    int64_t nsum[2][3] = {}, ncount[2] = {};
    for (int32_t dr = -1; dr <= 1; ++dr)
        for (int32_t dc = -1; dc <= 1; ++dc) {
            if (!dr && !dc) continue;
            const size_t n = g.neighbour(c, r, dc, dr);
            const int cls = g.is_bg[n] ? 0 : 1;
            ++ncount[cls];
            for (int i = 0; i < 3; ++i) nsum[cls][i] += g.stat(n, i);
        }
    int32_t e[3], o[3], th[3];
    for (int i = 0; i < 3; ++i) {
        e[i] = static_cast<int32_t>(rounded(nsum[0][i], ncount[0]));
        o[i] = ncount[1] ? static_cast<int32_t>(rounded(nsum[1][i], ncount[1])) : 0;
        th[i] = ncount[1] ? e[i] + (o[i] - e[i] + 1) / 3 : e[i] + (e[i] + 2) / 4;
    }
    if (o[0] - e[0] <= 11 && o[1] - e[1] <= 7 && o[2] - e[2] <= 7) return false;
    for (int i = 0; i < 3; ++i) t[i] = std::max(th[i], std::max(robust[i], 5));
    return true;
}

// A block near the picture's edges: windows clipped at the edges, rounded
// means against the thresholds, chroma tested once per 2 x 2 luma samples.
void clear_with_clipped_windows(const refine_grid& g, int32_t x0, int32_t y0, int32_t x1, int32_t y1, const int32_t* t,
                                uint8_t* mask) {
    const auto mean_diff = [&](int i, int32_t x, int32_t y, int32_t rad, int32_t w, int32_t h) {
        const int32_t wx0 = std::max(x - rad, 0), wy0 = std::max(y - rad, 0);
        const int32_t wx1 = std::min(x + rad, w), wy1 = std::min(y + rad, h);
        return rounded(window_diff(g.pic[i], g.bak[i], wx0, wy0, wx1, wy1), int64_t{wx1 - wx0} * (wy1 - wy0));
    };
    for (int32_t y = y0; y < y1; y += 2)
        for (int32_t x = x0; x < x1; x += 2) {
            if (mean_diff(1, x / 2, y / 2, kRadius / 2, g.cw, g.ch) >= t[1] ||
                mean_diff(2, x / 2, y / 2, kRadius / 2, g.cw, g.ch) >= t[2])
                continue;
            for (int32_t j = 0; j < 2; ++j)
                for (int32_t i = 0; i < 2; ++i)
                    if (mean_diff(0, x + i, y + j, kRadius, g.pw, g.ph) < t[0])
                        mask[static_cast<size_t>(y + j) * g.pw + x + i] = 0;
        }
}

// A block away from the edges: whole windows, sums against the threshold
// times the window's size.
void clear_with_whole_windows(const refine_grid& g, int32_t x0, int32_t y0, int32_t x1, int32_t y1, const int32_t* t,
                              uint8_t* mask) {
    for (int32_t y = y0; y < y1; ++y)
        for (int32_t x = x0; x < x1; ++x) {
            const int32_t cx = x / 2, cy = y / 2, cr = kRadius / 2;
            if (window_diff(g.pic[0], g.bak[0], x - kRadius, y - kRadius, x + kRadius, y + kRadius) <
                    int64_t{t[0]} * 256 &&
                window_diff(g.pic[1], g.bak[1], cx - cr, cy - cr, cx + cr, cy + cr) < int64_t{t[1]} * 64 &&
                window_diff(g.pic[2], g.bak[2], cx - cr, cy - cr, cx + cr, cy + cr) < int64_t{t[2]} * 64)
                mask[static_cast<size_t>(y) * g.pw + x] = 0;
        }
}

// Person blocks with a background block left, right, above or below: the
// mask cleared wherever the picture resembles the background.
void refine_border_blocks(refine_grid& g, const int32_t* robust, uint8_t* mask) {
    for (int32_t r = 0; r < g.br; ++r)
        for (int32_t c = 0; c < g.bc; ++c) {
            const size_t b = static_cast<size_t>(r) * g.bc + c;
            if (g.is_bg[b]) continue;
            if (!g.is_bg[g.neighbour(c, r, -1, 0)] && !g.is_bg[g.neighbour(c, r, 1, 0)] &&
                !g.is_bg[g.neighbour(c, r, 0, -1)] && !g.is_bg[g.neighbour(c, r, 0, 1)])
                continue;
            int32_t t[3];
            if (!block_thresholds(g, c, r, robust, t)) continue;
            int32_t x0, y0, x1, y1;
            g.extent(c, r, x0, y0, x1, y1);
            const bool border = c < 2 || r < 2 || c >= g.bc - 2 || r >= g.br - 2;
            if (border)
                clear_with_clipped_windows(g, x0, y0, x1, y1, t, mask);
            else
                clear_with_whole_windows(g, x0, y0, x1, y1, t, mask);
        }
}

}  // namespace

// The block mask at the rectangle (rw x rh), scaled to the picture's size (pw x ph) into mask.
rvcResult rvcCSpecialMethod::ScaledBlockMask(const rvcVppBlockMap& map, int32_t rw, int32_t rh, int32_t pw, int32_t ph,
                                             uint8_t* mask) {
    BlockMask(map, rect_mask_buf_.data(), rw, rh);
    if (rw == pw && rh == ph) {
        std::memcpy(mask, rect_mask_buf_.data(), static_cast<size_t>(pw) * ph);
    } else if (const rvcResult r = Scale(grey_plane(rect_mask_buf_.data(), rw, rh, rw), grey_plane(mask, pw, ph, pw));
               rvcFailed(r)) {
        return r;
    }
    return 0;
}

// The background under the placement rectangle, scaled into bg.
rvcResult rvcCSpecialMethod::BackgroundUnderRect(const rvcVppPicDesc& bg) {
    rvcVppPicDesc region = *background_;
    region.cropX = placement_[0], region.cropY = placement_[1], region.cropWidth = placement_[2],
    region.cropHeight = placement_[3];
    return Scale(region, bg);
}

// Writes the refined mask of the person's crop (pw x ph) into mask (stride pw).
rvcResult rvcCSpecialMethod::RefinedMask(const rvcVppBlockMap& map, const rvcVppPicDesc& person, uint8_t* mask) {
    const int32_t pw = person.cropWidth, ph = person.cropHeight, rw = placement_[2], rh = placement_[3];
    const int32_t cw = pw / 2, ch = ph / 2;
    const int32_t bc = (pw + kBlock - 1) / kBlock, br = (ph + kBlock - 1) / kBlock;
    const size_t blocks = static_cast<size_t>(bc) * br;
    const int32_t ws = (pw + 15) & ~15, hs = (ph + 15) & ~15;
    const size_t luma_table = static_cast<size_t>(pw + 1) * (ph + 1),
                 chroma_table = static_cast<size_t>(cw + 1) * (ch + 1);
    const size_t tables = 2 * (luma_table + 2 * chroma_table) * sizeof(int32_t);
    const size_t background = static_cast<size_t>(ws) * hs * 3 / 2;
    const size_t records = blocks * (1 + 3 * sizeof(int32_t));
    if (!refine_buf_.reserve(tables + background + records, kSiteRefineBuffer) ||
        !rect_mask_buf_.reserve(static_cast<size_t>(rw) * rh, kSiteRefineBuffer + 0x100))
        return rvcFail(kSiteRefineBuffer, k::no_memory_block);
    auto* table_mem = reinterpret_cast<int32_t*>(refine_buf_.data());
    uint8_t* bg_mem = refine_buf_.data() + tables;
    auto* stats = reinterpret_cast<int32_t*>(bg_mem + background);
    uint8_t* is_bg = reinterpret_cast<uint8_t*>(stats + 3 * blocks);

    if (const rvcResult r = ScaledBlockMask(map, rw, rh, pw, ph, mask); rvcFailed(r)) return r;
    rvcVppPicDesc bg = i420_in(bg_mem, pw, ph, ws, hs);
    if (const rvcResult r = BackgroundUnderRect(bg); rvcFailed(r)) return r;
    refine_grid g{{}, {}, pw, ph, cw, ch, bc, br, stats, is_bg};
    build_integral_tables(*table_, table_mem, person, bg, g);
    mark_background_blocks(*table_, mask, blocks, g);
    const refine_classes classes = class_statistics(g, blocks);
    if (classes_alike(classes)) return 0;
    refine_border_blocks(g, classes.robust, mask);
    return 0;
}

}  // namespace ns_vpp
