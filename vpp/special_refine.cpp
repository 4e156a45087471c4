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

}  // namespace

// Writes the refined mask of the person's crop (pw x ph) into mask (stride pw).
rvcResult rvcCSpecialMethod::RefinedMask(const rvcVppBlockMap& map, const rvcVppPicDesc& person, uint8_t* mask) {
    const int32_t pw = person.crop_w, ph = person.crop_h, rw = placement_[2], rh = placement_[3];
    const int32_t cw = pw / 2, ch = ph / 2;
    const int32_t bc = (pw + kBlock - 1) / kBlock, br = (ph + kBlock - 1) / kBlock;
    const size_t blocks = static_cast<size_t>(bc) * br;
    const int32_t ws = (pw + 15) & ~15, hs = (ph + 15) & ~15;
    const size_t luma_table = static_cast<size_t>(pw + 1) * (ph + 1), chroma_table = static_cast<size_t>(cw + 1) * (ch + 1);
    const size_t tables = 2 * (luma_table + 2 * chroma_table) * sizeof(int32_t);
    const size_t background = static_cast<size_t>(ws) * hs * 3 / 2;
    const size_t records = blocks * (1 + 3 * sizeof(int32_t));
    if (!refine_buf_.reserve(tables + background + records, kSiteRefineBuffer) ||
        !rect_mask_buf_.reserve(static_cast<size_t>(rw) * rh, kSiteRefineBuffer + 0x100))
        return rvcFail(kSiteRefineBuffer, k::no_memory_block);
    auto* table_mem = reinterpret_cast<int32_t*>(refine_buf_.data());
    uint8_t* bg_mem = refine_buf_.data() + tables;
    auto* stats = reinterpret_cast<int32_t*>(bg_mem + background);  // three per block, -1 until computed
    uint8_t* is_bg = reinterpret_cast<uint8_t*>(stats + 3 * blocks);

    // 1. The block mask at the rectangle, scaled to the picture's size.
    BlockMask(map, rect_mask_buf_.data(), rw, rh);
    if (rw == pw && rh == ph) {
        std::memcpy(mask, rect_mask_buf_.data(), static_cast<size_t>(pw) * ph);
    } else if (const rvcResult r = Scale(grey_plane(rect_mask_buf_.data(), rw, rh, rw), grey_plane(mask, pw, ph, pw));
               rvcFailed(r)) {
        return r;
    }
    // 2. The background under the rectangle at the picture's size.
    rvcVppPicDesc region = *background_;
    region.crop_x = placement_[0], region.crop_y = placement_[1], region.crop_w = rw, region.crop_h = rh;
    rvcVppPicDesc bg = i420_in(bg_mem, pw, ph, ws, hs);
    if (const rvcResult r = Scale(region, bg); rvcFailed(r)) return r;
    // 3. Integral tables: picture Y, U, V, then background Y, U, V.
    integral pic[3], bak[3];
    int32_t* next = table_mem;
    for (int side = 0; side < 2; ++side)
        for (int i = 0; i < 3; ++i) {
            const rvcVppPicDesc& p = side ? bg : person;
            const int32_t w = i ? cw : pw, h = i ? ch : ph;
            const int32_t ox = i ? p.crop_x / 2 : p.crop_x, oy = i ? p.crop_y / 2 : p.crop_y;
            integral& it = side ? bak[i] : pic[i];
            it = integral{next, w + 1, w, h};
            next += static_cast<size_t>(w + 1) * (h + 1);
            std::memset(it.t, 0, static_cast<size_t>(w + 1) * sizeof(int32_t));
            for (int32_t y = 1; y <= h; ++y) it.t[y * it.s] = 0;
            table_->integral(it.t + it.s + 1, it.s, p.plane[i] + oy * p.stride[i] + ox, p.stride[i], w, h);
        }

    // 4. Background blocks: no mask at all over them.
    const auto extent = [&](int32_t c, int32_t r, int32_t& x0, int32_t& y0, int32_t& x1, int32_t& y1) {
        x0 = c * kBlock, y0 = r * kBlock, x1 = std::min(x0 + kBlock, pw), y1 = std::min(y0 + kBlock, ph);
    };
    for (int32_t r = 0; r < br; ++r)
        for (int32_t c = 0; c < bc; ++c) {
            int32_t x0, y0, x1, y1;
            extent(c, r, x0, y0, x1, y1);
            is_bg[r * bc + c] = table_->plane_sum(mask + static_cast<size_t>(y0) * pw + x0, pw, x1 - x0, y1 - y0) == 0;
        }
    std::fill(stats, stats + 3 * blocks, -1);
    const auto stat = [&](size_t b, int i) {
        int32_t& s = stats[3 * b + i];
        if (s < 0) {
            int32_t x0, y0, x1, y1;
            extent(static_cast<int32_t>(b % bc), static_cast<int32_t>(b / bc), x0, y0, x1, y1);
            if (i) x0 /= 2, y0 /= 2, x1 /= 2, y1 /= 2;
            const int64_t n = int64_t{x1 - x0} * (y1 - y0);
            s = n > 0 ? static_cast<int32_t>(rounded(window_diff(pic[i], bak[i], x0, y0, x1, y1), n)) : 0;
        }
        return s;
    };

    // 5. Class means and the background's histograms over the sampled blocks.
    const int32_t step = bc > 40 ? 2 : 1;
    int64_t sum[2][3] = {}, count[2] = {};
    int32_t hist[3][256] = {};
    for (int32_t r = 0; r < br; r += step)
        for (int32_t c = 0; c < bc; c += step) {
            const size_t b = static_cast<size_t>(r) * bc + c;
            const int cls = is_bg[b] ? 0 : 1;
            ++count[cls];
            for (int i = 0; i < 3; ++i) {
                const int32_t s = stat(b, i);
                sum[cls][i] += s;
                if (!cls) ++hist[i][std::min(s, 255)];
            }
        }
    int32_t mean[2][3], robust[3];
    for (int cls = 0; cls < 2; ++cls)
        for (int i = 0; i < 3; ++i) mean[cls][i] = count[cls] ? static_cast<int32_t>(rounded(sum[cls][i], count[cls])) : 0;
    for (int i = 0; i < 3; ++i) robust[i] = robust_max(hist[i], static_cast<int64_t>(blocks));
    // 6. Person and background alike: nothing to refine.
    if (mean[1][0] - mean[0][0] < 48 && mean[1][1] - mean[0][1] < 32 && mean[1][2] - mean[0][2] < 32) return 0;

    // 7. and 8. Person blocks with a background block left, right, above or below.
    for (int32_t r = 0; r < br; ++r)
        for (int32_t c = 0; c < bc; ++c) {
            const size_t b = static_cast<size_t>(r) * bc + c;
            if (is_bg[b]) continue;
            const auto at = [&](int32_t dc, int32_t dr) {
                const int32_t nc = c + dc, nr = r + dr;
                return nc < 0 || nr < 0 || nc >= bc || nr >= br ? b : static_cast<size_t>(nr) * bc + nc;
            };
            if (!is_bg[at(-1, 0)] && !is_bg[at(1, 0)] && !is_bg[at(0, -1)] && !is_bg[at(0, 1)]) continue;
            int64_t nsum[2][3] = {}, ncount[2] = {};
            for (int32_t dr = -1; dr <= 1; ++dr)
                for (int32_t dc = -1; dc <= 1; ++dc) {
                    if (!dr && !dc) continue;
                    const size_t n = at(dc, dr);
                    const int cls = is_bg[n] ? 0 : 1;
                    ++ncount[cls];
                    for (int i = 0; i < 3; ++i) nsum[cls][i] += stat(n, i);
                }
            int32_t e[3], o[3], th[3], t[3];
            for (int i = 0; i < 3; ++i) {
                e[i] = static_cast<int32_t>(rounded(nsum[0][i], ncount[0]));
                o[i] = ncount[1] ? static_cast<int32_t>(rounded(nsum[1][i], ncount[1])) : 0;
                th[i] = ncount[1] ? e[i] + (o[i] - e[i] + 1) / 3 : e[i] + (e[i] + 2) / 4;
            }
            if (o[0] - e[0] <= 11 && o[1] - e[1] <= 7 && o[2] - e[2] <= 7) continue;
            for (int i = 0; i < 3; ++i) t[i] = std::max(th[i], std::max(robust[i], 5));
            int32_t x0, y0, x1, y1;
            extent(c, r, x0, y0, x1, y1);
            const bool border = c < 2 || r < 2 || c >= bc - 2 || r >= br - 2;
            if (border) {
                // Windows clipped at the picture's edges, rounded means.
                const auto mean_diff = [&](int i, int32_t x, int32_t y, int32_t rad, int32_t w, int32_t h) {
                    const int32_t wx0 = std::max(x - rad, 0), wy0 = std::max(y - rad, 0);
                    const int32_t wx1 = std::min(x + rad, w), wy1 = std::min(y + rad, h);
                    return rounded(window_diff(pic[i], bak[i], wx0, wy0, wx1, wy1), int64_t{wx1 - wx0} * (wy1 - wy0));
                };
                for (int32_t y = y0; y < y1; y += 2)
                    for (int32_t x = x0; x < x1; x += 2) {
                        if (mean_diff(1, x / 2, y / 2, kRadius / 2, cw, ch) >= t[1] ||
                            mean_diff(2, x / 2, y / 2, kRadius / 2, cw, ch) >= t[2])
                            continue;
                        for (int32_t j = 0; j < 2; ++j)
                            for (int32_t i = 0; i < 2; ++i)
                                if (mean_diff(0, x + i, y + j, kRadius, pw, ph) < t[0])
                                    mask[static_cast<size_t>(y + j) * pw + x + i] = 0;
                    }
            } else {
                // Whole windows: sums against the threshold times the window's size.
                for (int32_t y = y0; y < y1; ++y)
                    for (int32_t x = x0; x < x1; ++x) {
                        const int32_t cx = x / 2, cy = y / 2, cr = kRadius / 2;
                        if (window_diff(pic[0], bak[0], x - kRadius, y - kRadius, x + kRadius, y + kRadius) <
                                int64_t{t[0]} * 256 &&
                            window_diff(pic[1], bak[1], cx - cr, cy - cr, cx + cr, cy + cr) < int64_t{t[1]} * 64 &&
                            window_diff(pic[2], bak[2], cx - cr, cy - cr, cx + cr, cy + cr) < int64_t{t[2]} * 64)
                            mask[static_cast<size_t>(y) * pw + x] = 0;
                    }
            }
        }
    return 0;
}

}  // namespace ns_vpp
