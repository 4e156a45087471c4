/*
 * Turns a coarse block map into a per-pixel alpha plane for the input's crop: class 0 blocks start
 * at alpha 0, class 2 at 255, and the class 1 blocks between them are worked out from colour.
 * SetInputs must come before Run, which checks the pictures and lets SetUp build the work planes
 * and block records. Edge blocks touching class 2 then fit a linear colour model, which spreads
 * through a queue to further edge blocks, with a plain background difference as the fallback.
 * Last, the alpha is eroded, smoothed and, for wide pictures, enlarged into the output.
 */
#include "vpp/blockmap_helper.h"

#include "vpp/kernel_choice.h"
#include "vpp/picture_checks.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace ns_vpp {

using ns_util::rvcFail;
namespace k = ns_util::kind;

namespace {

// Where several checks share a site, the later ones add 0x100 or 0x200 to its code, so a failure
// still points to one check.
enum site : uint32_t {
    kSiteControl = 0x2F0,
    kSiteMissing,
    kSiteInput,
    kSiteOutput,
    kSiteGrid,
    kSiteBuffer,
};

// Scales the neighbours' mean difference down to a seed's tolerance: a mean of 80 gives 50.
constexpr float kToleranceFactor = 0.625f;

// Adding n / 2 rounds halves up for the non-negative sums used here: 7 over 2 gives 4. The test on
// n covers blocks without samples, which half resolution can produce: a crop 641 wide with blocks
// of 16 has 41 columns, but the work plane is 320 wide and the last column starts at 320.
int rounded_mean(int64_t sum, int64_t n) { return n > 0 ? static_cast<int>((sum + n / 2) / n) : 0; }

// Repeats the edge samples of a w x h plane into its one-sample border.
void fill_border(uint8_t* p, int64_t st, int32_t w, int32_t h) {
    // The sides go first, so that the row copies below, which are w + 2 long, carry the corners
    // along.
    for (int32_t y = 0; y < h; ++y) p[y * st - 1] = p[y * st], p[y * st + w] = p[y * st + w - 1];
    std::memcpy(p - st - 1, p - 1, static_cast<size_t>(w + 2));
    std::memcpy(p + h * st - 1, p + (h - 1) * st - 1, static_cast<size_t>(w + 2));
}

}  // namespace

// The state of one map block during a Run, rebuilt by SetUp. The rectangle is in work-plane
// samples, which are halved for wide pictures, and neighbours are indices into blocks_, so the
// vector must not be reordered.
struct rvcCBlockMapHelper::block {
    int32_t x = 0, y = 0, w = 0, h = 0;
    uint8_t cls = 0;
    // A neighbour beyond the grid is stored as the block's own index, so loops over nb need no
    // bounds test.
    int32_t nb[8] = {};  // up-left, up, up-right, left, right, down-left, down, down-right
    bool has_stats = false, seed = false, multi_bg = false, has_model = false, processed = false, queued = false;
    bool has_sums = false;
    // Mean absolute differences from the background colour, not mean colours; they stay 0 until
    // Statistics runs.
    int mean[3] = {0, 0, 0};
    // Sums of Y, U, V, alpha, YY, UU, VV, YU, YV, UV, aY, aU, aV.
    double sums[13] = {};
    // Factors for Y, U and V, then the constant.
    float model[4] = {0, 0, 0, 0};
    // Sum of the block's alpha; propagation uses it to rank the blocks that reached a neighbour.
    uint32_t alpha_sum = 0;
    // Indices of the finished blocks that reached this one, in order of arrival.
    std::vector<int32_t> queued_by;
};

// Returns null when the allocation fails; otherwise the caller owns the object.
rvcCBlockMapHelper* rvcCBlockMapHelper::Create(uint32_t cpu_word) {
    return new (std::nothrow) rvcCBlockMapHelper(cpu_word);
}

rvcCBlockMapHelper::rvcCBlockMapHelper(uint32_t cpu_word) : rvcIVppAlgoBase(-1) {
    const auto& form = rvcChooseForm(kernels::blockmap::forms(), cpu_word);
    t_ = form.fn;
    form_name_ = form.name;
}

rvcCBlockMapHelper::~rvcCBlockMapHelper() = default;

// Accepts any parameter number and changes nothing; it just requires both pointers.
rvcResult rvcCBlockMapHelper::Control(int32_t, void* a, void* b) {
    return a && b ? 0 : rvcFail(kSiteControl, k::null_pointer);
}

// Keeps the pointers without checking them, so the map and picture must stay alive until Run
// returns. Run does the checking.
void rvcCBlockMapHelper::SetInputs(const rvcVppBlockMap* map, const rvcVppPicDesc* input, uint8_t y, uint8_t u,
                                   uint8_t v) {
    map_ = map, input_ = input;
    bg_[0] = y, bg_[1] = u, bg_[2] = v;
}

// Brings luma and chroma to one common size, lays out the buffers and builds the block records. It
// relies on Run having validated the input and set cols_ and rows_.
rvcResult rvcCBlockMapHelper::SetUp(int32_t w, int32_t h, int32_t b) {
    const rvcVppPicDesc& in = *input_;
    const uint8_t* luma = in.plane[0] + in.cropY * in.stride[0] + in.cropX;
    const uint8_t* cu = in.plane[1] + (in.cropY / 2) * in.stride[1] + in.cropX / 2;
    const uint8_t* cv = in.plane[2] + (in.cropY / 2) * in.stride[2] + in.cropX / 2;
    // From 640 columns on, luma is halved to match the 4:2:0 chroma, which is then used in place;
    // below that, chroma is doubled to match luma. A 1280 x 720 crop with blocks of 16 becomes 640
    // x 360 with blocks of 8. The block size divides exactly because Run demands an even one.
    half_ = w >= 640;
    w_ = half_ ? w / 2 : w, h_ = half_ ? h / 2 : h, b_ = half_ ? b / 2 : b;
    const size_t n = static_cast<size_t>(w_) * static_cast<size_t>(h_);
    // Work planes: the halved luma, or the doubled chroma. An odd crop size
    // has a chroma sample for its last luma sample: the doubled chroma is
    // then one sample wider (taller) than the crop.
    const int32_t cw = (w_ + 1) / 2, ch = (h_ + 1) / 2;
    // Size of one doubled plane, 2 * cw by 2 * ch; V follows U at this offset.
    const size_t doubled = size_t{4} * static_cast<size_t>(cw) * static_cast<size_t>(ch);
    if (!yuv_buf_.reserve(half_ ? n : 2 * doubled, kSiteBuffer)) return rvcFail(kSiteBuffer, k::no_memory);
    if (half_) {
        t_->downsample(luma, in.stride[0], yuv_buf_.data(), w_, w_, h_);
        plane_[0] = yuv_buf_.data(), pstride_[0] = w_;
        plane_[1] = cu, pstride_[1] = in.stride[1];
        plane_[2] = cv, pstride_[2] = in.stride[2];
    } else {
        t_->upsample2x(yuv_buf_.data(), 2 * cw, cu, in.stride[1], cw, ch);
        t_->upsample2x(yuv_buf_.data() + doubled, 2 * cw, cv, in.stride[2], cw, ch);
        plane_[0] = luma, pstride_[0] = in.stride[0];
        plane_[1] = yuv_buf_.data(), pstride_[1] = 2 * cw;
        plane_[2] = yuv_buf_.data() + doubled, pstride_[2] = 2 * cw;
    }
    if (!diff_buf_.reserve(3 * n * sizeof(int16_t), kSiteBuffer + 0x100))
        return rvcFail(kSiteBuffer + 0x100, k::no_memory);
    // Three planes of n differences back to back, with w_ as stride. Samples are valid just in
    // blocks that went through Statistics.
    for (int i = 0; i < 3; ++i) diff_[i] = reinterpret_cast<int16_t*>(diff_buf_.data()) + i * n;
    // Alpha and erosion planes with a one-sample border, then the mean plane.
    astride_ = w_ + 2;
    const size_t bordered = static_cast<size_t>(astride_) * static_cast<size_t>(h_ + 2);
    if (!alpha_buf_.reserve(2 * bordered + n, kSiteBuffer + 0x200)) return rvcFail(kSiteBuffer + 0x200, k::no_memory);
    // Skips the border row and one border column, so that index 0 is the first real sample and -1
    // or -astride_ stays in the buffer. With w_ = 320 the stride is 322 and the offset 323.
    alpha_ = alpha_buf_.data() + astride_ + 1;
    eroded_ = alpha_buf_.data() + bordered + astride_ + 1;
    mean_ = alpha_buf_.data() + 2 * bordered;
    // Clearing the alpha plane is what gives class 0 blocks their 0; no later step fills them as
    // blocks.
    std::memset(alpha_buf_.data(), 0, bordered);

    // Records, row by row; the last column and row take the remainder, an odd
    // remainder starting one sample earlier.
    blocks_.assign(static_cast<size_t>(cols_) * static_cast<size_t>(rows_), block{});
    for (int32_t r = 0; r < rows_; ++r)
        for (int32_t c = 0; c < cols_; ++c) {
            block& bl = blocks_[static_cast<size_t>(r * cols_ + c)];
            bl.x = c * b_, bl.y = r * b_;
            bl.w = std::min(b_, w_ - bl.x), bl.h = std::min(b_, h_ - bl.y);
            if (c == cols_ - 1) bl.w = w_ - bl.x;
            if (r == rows_ - 1) bl.h = h_ - bl.y;
            // A width of 101 with blocks of 16 leaves 5 columns from 96 on; the block becomes 6
            // wide from 95. It then shares column 95 with the block to its left, so a write to one
            // block's alpha can change the other's. A single column cannot move left and keeps its
            // odd width.
            if (c == cols_ - 1 && (bl.w & 1) && bl.x > 0) --bl.x, ++bl.w;
            if (r == rows_ - 1 && (bl.h & 1) && bl.y > 0) --bl.y, ++bl.h;
            bl.cls = map_->data[r * cols_ + c];
            int i = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    if (!dx && !dy) continue;
                    const int32_t nr = r + dy, nc = c + dx;
                    bl.nb[i++] = (nr < 0 || nc < 0 || nr >= rows_ || nc >= cols_) ? r * cols_ + c : nr * cols_ + nc;
                }
        }
    queue_.clear();
    return 0;
}

// Fills the block's part of the difference planes and takes the three means from the sums the
// kernel returns. The per-pixel tests in DifferenceAlpha and in propagation read those planes, so
// this must run first for the block.
void rvcCBlockMapHelper::Statistics(block& bl) {
    const int64_t n = int64_t{bl.w} * bl.h;
    for (int i = 0; i < 3; ++i) {
        const uint32_t s = t_->abs_diff(diff_[i] + bl.y * w_ + bl.x, w_, plane_[i] + bl.y * pstride_[i] + bl.x,
                                        pstride_[i], bg_[i], bl.w, bl.h);
        bl.mean[i] = rounded_mean(s, n);
    }
    bl.has_stats = true;
}

// Draws alpha as a ramp over the weighted difference from the background. The divisor is chosen so
// that a pixel exactly at the three tolerances reaches 255: its numerator, ty + 2 * tu + 2 * tv -
// 12, equals d.
void rvcCBlockMapHelper::DifferenceAlpha(block& bl, int ty, int tu, int tv) {
    int d = 2 * (tv + tu - 6) + ty;
    // Tolerances of 12, 0 and 0 make d zero, which would divide by zero below.
    if (d == 0) d = -1;
    for (int32_t y = bl.y; y < bl.y + bl.h; ++y)
        for (int32_t x = bl.x; x < bl.x + bl.w; ++x) {
            const int dy = diff_[0][y * w_ + x], du = diff_[1][y * w_ + x], dv = diff_[2][y * w_ + x];
            // Differences up to 4 in luma and 2 in chroma count as background and give 0. With
            // tolerances 50, 10 and 10, d is 78; differences of 30, 6 and 4 give 38 * 255 / 78 =
            // 124.
            const int h = (dy > 4 || du > 2 || dv > 2) ? (dy + 2 * du + 2 * dv - 12) * 255 / d : 0;
            // A pixel beyond the luma tolerance, or more than 16 off in chroma, goes straight to
            // 255 even when the ramp gives less.
            const bool keep = h <= 255 && ((dy <= ty && du <= 16 && dv <= 16) || h > 254);
            alpha_[y * astride_ + x] = static_cast<uint8_t>(keep ? std::max(h, 0) : 255);
        }
    bl.alpha_sum = AlphaSum(bl);
}

uint32_t rvcCBlockMapHelper::AlphaSum(const block& bl) const {
    return t_->plane_sum(alpha_ + bl.y * astride_ + bl.x, astride_, bl.w, bl.h);
}

// Takes the largest neighbour mean per channel as tolerance, without the scaling the seeds use. If
// no neighbour has statistics, the clamps leave 8, 0 and 0.
void rvcCBlockMapHelper::FallbackAlpha(block& bl) {
    int m[3] = {0, 0, 0};
    for (int32_t i : bl.nb) {
        const block& nb = blocks_[static_cast<size_t>(i)];
        if (!nb.has_stats) continue;
        for (int c = 0; c < 3; ++c) m[c] = std::max(m[c], std::max(nb.mean[c], 0));
    }
    DifferenceAlpha(bl, std::clamp(m[0], 8, 96), std::clamp(m[1], 0, 16), std::clamp(m[2], 0, 16));
}

// Collects what the model fit needs in the order given at the sums field. The block's alpha must
// already be written, because entries 3 and 10 to 12 depend on it.
void rvcCBlockMapHelper::BlockSums(block& bl) {
    const uint8_t* p[3];
    for (int i = 0; i < 3; ++i) p[i] = plane_[i] + bl.y * pstride_[i] + bl.x;
    const uint8_t* a = alpha_ + bl.y * astride_ + bl.x;
    double* s = bl.sums;
    for (int i = 0; i < 3; ++i) s[i] = t_->plane_sum(p[i], pstride_[i], bl.w, bl.h);
    s[3] = t_->plane_sum(a, astride_, bl.w, bl.h);
    for (int i = 0; i < 3; ++i) s[4 + i] = t_->sum_squares(p[i], pstride_[i], bl.w, bl.h);
    s[7] = t_->sum_products(p[0], pstride_[0], p[1], pstride_[1], bl.w, bl.h);
    s[8] = t_->sum_products(p[0], pstride_[0], p[2], pstride_[2], bl.w, bl.h);
    s[9] = t_->sum_products(p[1], pstride_[1], p[2], pstride_[2], bl.w, bl.h);
    for (int i = 0; i < 3; ++i) s[10 + i] = t_->sum_products(a, astride_, p[i], pstride_[i], bl.w, bl.h);
    bl.has_sums = true;
}

// Writes the block's alpha from the model and keeps the kernel's return value as the new alpha
// sum.
void rvcCBlockMapHelper::ModelAlpha(block& bl, const float* model) {
    bl.alpha_sum = t_->linear_model(alpha_ + bl.y * astride_ + bl.x, astride_, plane_[0] + bl.y * pstride_[0] + bl.x,
                                    pstride_[0], plane_[1] + bl.y * pstride_[1] + bl.x, pstride_[1],
                                    plane_[2] + bl.y * pstride_[2] + bl.x, pstride_[2], model, bl.w, bl.h);
}

// Fits alpha as a linear function of Y, U and V by least squares over this block, its class 2
// neighbours and a background prior, then rescales the result and redraws the block with it. The
// alpha from DifferenceAlpha is the fit's input, so that call must come first.
void rvcCBlockMapHelper::FitModel(block& bl) {
    BlockSums(bl);
    double s[13];
    std::copy(bl.sums, bl.sums + 13, s);
    double n = double(bl.w) * bl.h;
    for (int32_t i : bl.nb) {
        block& nb = blocks_[static_cast<size_t>(i)];
        if (nb.cls != 2) continue;
        // Restores full alpha before summing, since a block that overlaps this one by a sample may
        // have written into it.
        for (int32_t y = nb.y; y < nb.y + nb.h; ++y)
            std::memset(alpha_ + y * astride_ + nb.x, 255, static_cast<size_t>(nb.w));
        // Sums of a class 2 block are kept, so several seeds around it share one pass.
        if (!nb.has_sums) BlockSums(nb);
        // Doubling the entries that contain alpha acts as if these neighbours had alpha 510, a
        // stronger pull than their colours alone would give.
        for (int j = 0; j < 13; ++j) s[j] += (j == 3 || j >= 10) ? 2 * nb.sums[j] : nb.sums[j];
        n += double(nb.w) * nb.h;
    }
    // The background prior: w samples of the background colour under alpha -16.
    const double w = 32.0 * b_ * b_, by = bg_[0], bu = bg_[1], bv = bg_[2];
    // The entries follow the order of the sums. The prior weighs as much as 32 full blocks, 2048
    // samples for blocks of 8, and holds the model low at the background colour.
    const double prior[13] = {w * by,       w * bu,       w * bv,      -16 * w,     w * by * by,
                              w * bu * bu,  w * bv * bv,  w * by * bu, w * by * bv, w * bu * bv,
                              -16 * w * by, -16 * w * bu, -16 * w * bv};
    for (int j = 0; j < 13; ++j) s[j] += prior[j];
    n += w;
    const float my = float(s[0] / n), mu = float(s[1] / n), mv = float(s[2] / n), ma = float(s[3] / n);
    // The 25 added to the three variances keeps the system solvable when colours are flat: with
    // zero covariances the determinant is 25 * 25 * 25 = 15625 instead of 0.
    const float cyy = float(s[4] / n) - my * my + 25, cuu = float(s[5] / n) - mu * mu + 25,
                cvv = float(s[6] / n) - mv * mv + 25;
    const float cyu = float(s[7] / n) - my * mu, cyv = float(s[8] / n) - my * mv, cuv = float(s[9] / n) - mu * mv;
    const float ay = float(s[10] / n) - ma * my, au = float(s[11] / n) - ma * mu, av = float(s[12] / n) - ma * mv;
    // The symmetric system by its adjugate.
    const float a00 = cuu * cvv - cuv * cuv, a01 = cyv * cuv - cyu * cvv, a02 = cyu * cuv - cyv * cuu;
    const float a11 = cyy * cvv - cyv * cyv, a12 = cyu * cyv - cyy * cuv, a22 = cyy * cuu - cyu * cyu;
    const float det = cyy * a00 + cyu * a01 + cyv * a02;
    float* m = bl.model;
    // Without a usable determinant the model ignores colour and returns the mean alpha.
    if (det == 0 || !std::isfinite(det)) {
        m[0] = m[1] = m[2] = 0, m[3] = ma;
    } else {
        m[0] = (a00 * ay + a01 * au + a02 * av) / det;
        m[1] = (a01 * ay + a11 * au + a12 * av) / det;
        m[2] = (a02 * ay + a12 * au + a22 * av) / det;
        // The constant makes the model return the mean alpha at the mean colour.
        m[3] = ma - m[0] * my - m[1] * mu - m[2] * mv;
    }
    // Scale so that the weakest person neighbour's mean response is 255.
    float low = 255;
    for (int32_t i : bl.nb) {
        const block& nb = blocks_[static_cast<size_t>(i)];
        if (nb.cls != 2) continue;
        double sum = 0;
        for (int32_t y = nb.y; y < nb.y + nb.h; ++y)
            for (int32_t x = nb.x; x < nb.x + nb.w; ++x) {
                const float v = plane_[0][y * pstride_[0] + x] * m[0] + plane_[1][y * pstride_[1] + x] * m[1] +
                                plane_[2][y * pstride_[2] + x] * m[2] + m[3];
                sum += std::clamp(v, 0.0f, 255.0f);
            }
        low = std::min(low, float(sum / (double(nb.w) * nb.h)));
    }
    // A weakest response of 170 scales all four values by 1.5; the constant must scale too, or the
    // response would not grow in proportion. Below 2 the factor would exceed 127, and above 254
    // there is next to nothing to gain.
    if (low >= 2 && low <= 254)
        for (int j = 0; j < 4; ++j) m[j] *= 255.0f / low;
    // Propagation copies a model just when this flag is set, so one with a non-finite value stays
    // in this block.
    bl.has_model = std::isfinite(m[0]) && std::isfinite(m[1]) && std::isfinite(m[2]) && std::isfinite(m[3]);
    ModelAlpha(bl, m);
}

// The block's unprocessed edge neighbours left, right, up and down record it
// and are queued the first time.
void rvcCBlockMapHelper::Queue(block& from) {
    // The index comes from the address, so the argument must be an element of blocks_ and not a
    // copy.
    const int32_t self = static_cast<int32_t>(&from - blocks_.data());
    for (int i : {3, 4, 1, 6}) {
        const int32_t j = from.nb[i];
        block& nb = blocks_[static_cast<size_t>(j)];
        // The index test drops neighbours beyond the grid, which point back at the block. Seeds
        // are left out because they fit a model of their own.
        if (j == self || nb.cls != 1 || nb.seed || nb.processed) continue;
        // Recorded even if the neighbour already waits, so that it can later choose among all the
        // blocks that reached it.
        nb.queued_by.push_back(self);
        if (!nb.queued) nb.queued = true, queue_.push_back(j);
    }
}

// Returns 0, or a failure code before anything is written to the output plane.
rvcResult rvcCBlockMapHelper::Run(const rvcVppPicDesc* out) {
    if (!out || !out->plane[0] || !map_ || !map_->data || !input_) return rvcFail(kSiteMissing, k::null_pointer);
    const rvcVppPicDesc& in = *input_;
    if (out->cropWidth == 0 || out->cropHeight == 0 || map_->columns <= 0 || map_->rows <= 0 ||
        map_->block_width == 0 || map_->block_height == 0 || in.cropWidth == 0 || in.cropHeight == 0)
        return rvcFail(kSiteMissing + 0x100, k::null_pointer);
    // The crop starts on a chroma sample; its size may be odd.
    if (!checks::sane_size(in) || !checks::crop_inside(in) || ((in.cropX | in.cropY) & 1) || !checks::i420_planes(in))
        return rvcFail(kSiteInput, k::bad_size);
    const int32_t w = in.cropWidth, h = in.cropHeight;
    // The result is written from the start of the output plane, without a crop offset, so the
    // plane itself must hold the whole input crop.
    if (out->stride[0] < w || int64_t{out->width} < w || int64_t{out->height} < h)
        return rvcFail(kSiteOutput, k::bad_size);
    // Square blocks covering the crop, the last column and row not empty.
    const int32_t b = map_->block_width;
    cols_ = map_->columns, rows_ = map_->rows;
    if (b != map_->block_height || b < 2 || (b & 1)) return rvcFail(kSiteGrid, k::out_of_range);
    // Widened to 64 bits so that a large column count cannot overflow. For 1280 columns and blocks
    // of 16, a count of 80 leaves 0 over and passes; 81 leaves 16, a whole empty column, and is
    // refused.
    const int64_t over_w = int64_t{cols_} * b - w, over_h = int64_t{rows_} * b - h;
    if (over_w < 0 || over_w >= b || over_h < 0 || over_h >= b) return rvcFail(kSiteGrid + 0x100, k::out_of_range);

    if (const rvcResult r = SetUp(w, h, b); r) return r;

    // Statistics, seeds and blocks with several background neighbours.
    for (block& bl : blocks_) {
        bool person = false, edge = false;
        int background = 0;
        for (int32_t i : bl.nb) {
            const uint8_t c = blocks_[static_cast<size_t>(i)].cls;
            person |= c == 2, edge |= c == 1, background += c == 0;
        }
        // Class 2 blocks need means just where an edge block touches them. All means are taken
        // before the seeds run, since a seed reads those of its neighbours.
        if (bl.cls == 1 || (bl.cls == 2 && edge)) Statistics(bl);
        // A seed is an edge block that touches class 2, so the neighbour count in the seed loop
        // below is at least 1.
        if (bl.cls == 1) bl.seed = person, bl.multi_bg = background > 1;
    }
    // Initial alpha.
    for (const block& bl : blocks_)
        if (bl.cls != 0)
            for (int32_t y = bl.y; y < bl.y + bl.h; ++y)
                std::memset(alpha_ + y * astride_ + bl.x, 255, static_cast<size_t>(bl.w));
    for (block& bl : blocks_) {
        if (bl.cls != 1 || !bl.seed) continue;
        int64_t f[3] = {0, 0, 0}, count = 0;
        for (int32_t i : bl.nb) {
            const block& nb = blocks_[static_cast<size_t>(i)];
            if (nb.cls != 2) continue;
            for (int c = 0; c < 3; ++c) f[c] += nb.mean[c];
            ++count;
        }
        // A rounded luma mean of 80 gives 50, while 200 gives 125 and is cut to 96.
        const int ty = std::clamp(static_cast<int>(kToleranceFactor * rounded_mean(f[0], count)), 8, 96);
        const int tu = std::clamp(static_cast<int>(kToleranceFactor * rounded_mean(f[1], count)), 0, 16);
        const int tv = std::clamp(static_cast<int>(kToleranceFactor * rounded_mean(f[2], count)), 0, 16);
        DifferenceAlpha(bl, ty, tu, tv);
        // Replaces the difference alpha just drawn with the model's, after using it as the fit's
        // target.
        FitModel(bl);
        bl.processed = true;
        Queue(bl);
    }
    // Propagation.
    const uint32_t busy = static_cast<uint32_t>(765 * int64_t{b_} * b_ / 4);
    // Queue appends to this vector during the loop, so it is walked by index; an iterator or a
    // reference into it could dangle after growth.
    for (size_t qi = 0; qi < queue_.size(); ++qi) {
        block& bl = blocks_[static_cast<size_t>(queue_[qi])];
        int m[3] = {255, 255, 255};
        uint32_t best = 0;
        bool copied = false, any = false;
        for (int32_t j : bl.queued_by) {
            const block& nb = blocks_[static_cast<size_t>(j)];
            // The first entry is accepted in any case, later ones when their alpha sum is at least
            // the best so far. Sums of 100, 300 and 200 accept the first two and skip the third.
            if (any && nb.alpha_sum < best) continue;
            any = true, best = nb.alpha_sum;
            for (int c = 0; c < 3; ++c) m[c] = std::min(m[c], nb.mean[c]);
            // An accepted block without a model leaves an earlier copy in place.
            if (nb.has_model) std::copy(nb.model, nb.model + 4, bl.model), copied = true;
        }
        // The busy limit is three quarters of full alpha: 12240 for blocks of 8, or 191.25 a
        // sample. A block with several background neighbours, reached from such a block whose
        // colour lies near the background, does not take over the model.
        if (bl.multi_bg && best > busy && (m[0] <= 7 || m[1] <= 3 || m[2] <= 3)) {
            FallbackAlpha(bl);
        } else if (copied && std::abs(bl.mean[0] - m[0]) <= 8 && std::abs(bl.mean[1] - m[1]) <= 4 &&
                   std::abs(bl.mean[2] - m[2]) <= 4) {
            // Reached when the block's mean differences lie within 8, 4 and 4 of the smallest ones
            // accepted above, so the borrowed model should suit its colours.
            ModelAlpha(bl, bl.model);
            bl.has_model = true;
            // Pixels far from the background are forced to full alpha, whatever the model gave
            // them.
            for (int32_t y = bl.y; y < bl.y + bl.h; ++y)
                for (int32_t x = bl.x; x < bl.x + bl.w; ++x)
                    if (diff_[0][y * w_ + x] > 96 || diff_[1][y * w_ + x] > 16 || diff_[2][y * w_ + x] > 16)
                        alpha_[y * astride_ + x] = 255;
            // The forced pixels changed the sum, and later blocks rank this one by it.
            bl.alpha_sum = AlphaSum(bl);
        } else {
            // The model flag stays unset here, so a copied model goes no further through this
            // block.
            FallbackAlpha(bl);
        }
        // Set before Queue, so that neighbours finished later do not queue this block again.
        bl.processed = true;
        Queue(bl);
    }
    // Catches edge blocks that no chain of edge neighbours joins to a seed.
    for (block& bl : blocks_)
        if (bl.cls == 1 && !bl.processed) FallbackAlpha(bl), bl.processed = true;

    // Erosion, smoothing and, at half resolution, the enlargement.
    fill_border(alpha_, astride_, w_, h_);
    t_->min3x3(eroded_, astride_, alpha_, astride_, w_, h_);
    // The smoothing reads one sample beyond the plane as well, so the eroded plane gets its own
    // border.
    fill_border(eroded_, astride_, w_, h_);
    if (half_) {
        t_->mean3x3(mean_, w_, eroded_, astride_, w_, h_);
        t_->upsample2x(out->plane[0], out->stride[0], mean_, w_, w_, h_);
        // An odd crop leaves one column (row) past the enlargement: it
        // repeats its neighbour rather than keep what the plane held.
        uint8_t* o = out->plane[0];
        const int64_t os = out->stride[0];
        // For a 641 x 361 crop the enlargement covers 640 x 360: column 640 repeats 639 in rows 0
        // to 359, then row 360 copies row 359 in full, corner included. The column must therefore
        // come first.
        if (w & 1)
            for (int32_t y = 0; y < 2 * h_; ++y) o[y * os + w - 1] = o[y * os + w - 2];
        if (h & 1) std::memcpy(o + (h - 1) * os, o + (h - 2) * os, static_cast<size_t>(w));
    } else {
        t_->mean3x3(out->plane[0], out->stride[0], eroded_, astride_, w_, h_);
    }
    // Gets the input's own luma at full crop size, not the alpha. It stays last because the
    // differences and model fits above read that luma, and a change made earlier would enter them.
    t_->highlight_lift(in.plane[0] + in.cropY * in.stride[0] + in.cropX, in.stride[0], w, h);
    return 0;
}

}  // namespace ns_vpp
