/*
 * Compares a picture with the previous one to report a scene change, or a vertical shift for each
 * given region. For both detectors SetParam stores only a pointer to the previous picture's
 * descriptor, so that descriptor must stay valid until Process has run. Process then reads both
 * pictures and leaves its answer in flag_ or in the caller's result array. The pixel loops in detk
 * are the plain kernels, and the Select functions choose between them and the vector forms. The
 * scrolling detector also needs its region list set again before each run, because Process
 * consumes it.
 */
#include "codec/avc/detect/picture_detectors.h"

#include "codec/avc/detect/detect_forms.h"
#include "codec/util/cpu_flags.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace ns_codec {

using ns_util::rvcResult;
using ns_util::rvcVppPicDesc;

namespace {
constexpr rvcResult Code(uint32_t pattern) { return static_cast<rvcResult>(pattern); }
}  // namespace

namespace detk {

// Only whole blocks are visited: a 20x17 area gives 2x2 blocks, and the last 4 columns and the
// last row are not read.
int32_t CountChangedBlocksC(const uint8_t* a, int64_t as, const uint8_t* b, int64_t bs, int32_t w, int32_t h) {
    int32_t n = 0;
    for (int32_t by = 0; by < h / 8; ++by)
        for (int32_t bx = 0; bx < w / 8; ++bx) {
            uint32_t sad = 0;
            for (int32_t y = 0; y < 8; ++y)
                for (int32_t x = 0; x < 8; ++x)
                    sad += uint32_t(std::abs(int32_t(a[(by * 8 + y) * as + bx * 8 + x]) -
                                             int32_t(b[(by * 8 + y) * bs + bx * 8 + x])));
            // The limit is strict. A block whose 64 samples all differ by 5 sums to exactly 320
            // and counts as unchanged; one more level on one sample makes it changed.
            if (sad > 320) ++n;
        }
    return n;
}

uint64_t rvc_plane_sum_c(const uint8_t* p, int64_t stride, int32_t w, int32_t h) {
    uint64_t sum = 0;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) sum += p[y * stride + x];
    return sum;
}

void rvc_weight_scale_c(uint8_t* dst, const uint8_t* src, int64_t stride, int32_t w, int32_t h, int32_t weight,
                        int32_t shift) {
    // Adding half the divisor makes the shift round to nearest. With shift 5 the term is 16:
    // sample 100 at weight 16 gives (1600 + 16) >> 5 = 50, while sample 200 at weight 64 gives 400
    // and is clamped to 255. Shift 0 has its own case because a shift by -1 is undefined.
    const int32_t round = shift > 0 ? 1 << (shift - 1) : 0;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            dst[y * stride + x] = uint8_t(std::clamp((weight * src[y * stride + x] + round) >> shift, 0, 255));
}

int32_t rvc_rows_equal_c(const uint8_t* cur, const uint8_t* prev, int32_t length) {
    // The length test comes first, so a negative length counts as equal instead of becoming a huge
    // size_t in memcmp.
    return length <= 0 || std::memcmp(cur, prev, size_t(length)) == 0 ? 1 : 0;
}

namespace {
int32_t RowsWithin(const uint8_t* cur, const uint8_t* prev, int32_t length, int32_t tolerance) {
    // Rounds down to a multiple of 16: length 40 compares 32 pairs, length 12 compares none and
    // reports a match. RowMatch therefore tests the first 8 bytes itself.
    const int32_t n = length & ~15;
    for (int32_t i = 0; i < n; ++i)
        if (std::abs(int32_t(cur[i]) - int32_t(prev[i])) > tolerance) return 0;
    return 1;
}
}  // namespace

int32_t rvc_rows_match_tol1_c(const uint8_t* cur, const uint8_t* prev, int32_t length) {
    return RowsWithin(cur, prev, length, 1);
}

int32_t rvc_rows_match_tol2_c(const uint8_t* cur, const uint8_t* prev, int32_t length) {
    return RowsWithin(cur, prev, length, 2);
}

#if defined(__x86_64__)
// AVX2 is tested before SSE2, so a word with both bits set gets the wider form. A word of 0
// selects the plain one.
CountFn SelectCountChangedBlocks(uint32_t cpuWord) {
    if (cpuWord & ns_util::cpuflag::avx2) return detk_forms::rvcCSceneChangeDetect_kernel0_avx2;
    if (cpuWord & ns_util::cpuflag::sse2) return detk_forms::rvcCSceneChangeDetect_kernel0_sse2;
    return CountChangedBlocksC;
}
SumFn SelectPixelSum(uint32_t cpuWord) {
    return (cpuWord & ns_util::cpuflag::sse2) ? detk_forms::rvc_block_pixel_sum_sse2 : rvc_plane_sum_c;
}
ScaleFn SelectWeightScale(uint32_t cpuWord) {
    return (cpuWord & ns_util::cpuflag::sse2) ? detk_forms::rvc_block_weight_scale_sse2 : rvc_weight_scale_c;
}
RowKernels SelectRowKernels(uint32_t cpuWord) {
    if (cpuWord & ns_util::cpuflag::sse2)
        return {rvc_rows_equal_c, detk_forms::rvc_rows_match_tol1_sse2, detk_forms::rvc_rows_match_tol2_sse2};
    return {rvc_rows_equal_c, rvc_rows_match_tol1_c, rvc_rows_match_tol2_c};
}
#else
CountFn SelectCountChangedBlocks(uint32_t) { return CountChangedBlocksC; }
SumFn SelectPixelSum(uint32_t) { return rvc_plane_sum_c; }
ScaleFn SelectWeightScale(uint32_t) { return rvc_weight_scale_c; }
RowKernels SelectRowKernels(uint32_t) { return {rvc_rows_equal_c, rvc_rows_match_tol1_c, rvc_rows_match_tol2_c}; }
#endif

}  // namespace detk

// ---------------------------------------------------------------- scene change

rvcResult rvcCSceneChangeDetect::SetParam(int32_t id, const void* data) {
    if (data == nullptr) return Code(0xFFA2FFBF);
    if (id == 0) {
        previous_ = static_cast<const rvcVppPicDesc*>(data);
        return 0;
    }
    if (id == 1) {
        fade_test_ = *static_cast<const int32_t*>(data);
        return 0;
    }
    return Code(0xFF91FFBB);
}

rvcResult rvcCSceneChangeDetect::GetParam(int32_t id, void* out) {
    if (out == nullptr) return Code(0xFF88FFBF);
    if (id != 2) return Code(0xFF7DFFBB);
    *static_cast<int32_t*>(out) = flag_;
    return 0;
}

rvcResult rvcCSceneChangeDetect::Process(const rvcVppPicDesc* cur, rvcVppPicDesc*) {
    // Cleared before the checks, so a call that fails or returns early leaves no flag or weight
    // from the picture before.
    flag_ = 0;
    weight_ = 0;
    if (cur == nullptr || previous_ == nullptr) return Code(0xFF9AFFBF);
    const int32_t W = cur->cropWidth, H = cur->cropHeight;
    if (W <= 7 || H <= 7) return 0;
    // The previous picture must hold the same area.
    if (previous_->cropWidth < W || previous_->cropHeight < H) return 0;
    const uint8_t* c = cur->plane[0];
    const uint8_t* p = previous_->plane[0];
    const int32_t blocks = (W / 8) * (H / 8);
    const int32_t n = CountChangedBlocks(c, cur->stride[0], p, previous_->stride[0], W, H);
    // At least 85% of the blocks, rounded to nearest, must have changed. For 64x64 that is 64
    // blocks and int(54.4 + 0.5) = 54, so 53 changed blocks leave the flag at 0 and 54 set it.
    if (n < int32_t(0.85f * float(blocks) + 0.5f + 1e-6f)) return 0;
    flag_ = 1;
    if (!fade_test_) return 0;
    // Drops the columns right of the last whole block, so the sums cover the same columns as the
    // block count.
    const int32_t w8 = W & ~7;
    const uint64_t sp = weights_.Sum(p, previous_->stride[0], w8, H);
    // An all-black previous picture has no brightness ratio, and this return also keeps the
    // division below from dividing by zero.
    if (sp == 0) return 0;
    const uint64_t sc = weights_.Sum(c, cur->stride[0], w8, H);
    // This is 32 * sc / sp rounded to nearest, the weight in 1/32 steps that ApplyWeight expects.
    // Equal sums give 65 * sp / (2 * sp) = 32, and a picture half as bright gives 33 / 2 = 16.
    const uint64_t w = (64 * sc + sp) / (2 * sp);
    weight_ = int32_t(std::min<uint64_t>(w, 1u << 30));
    // Weight 32 would copy the previous picture unchanged and so explain nothing; 128 means about
    // four times as bright and is not tried as a fade. Either way the flag stays set and weight_
    // keeps the value.
    if (w >= 128 || w == 32) return 0;
    // The scaled copy keeps the previous picture's stride; the flag stays
    // set when there is no room for it.
    const size_t need = size_t(H) * size_t(previous_->stride[0]);
    // The buffer only grows and is reused between pictures. After a failed allocation the recorded
    // size is 0, so the next call that needs it tries again.
    if (scaled_bytes_ < need) {
        scaled_.reset(static_cast<uint8_t*>(ns_util::rvcAlignedMalloc(need, ns_util::rvcTag(0x80005))));
        scaled_bytes_ = scaled_ ? need : 0;
        if (!scaled_) return Code(0xFF44FFF0);
    }
    weights_.ApplyWeight(scaled_.get(), p, previous_->stride[0], w8, H, int32_t(w));
    const int32_t m = CountChangedBlocks(c, cur->stride[0], scaled_.get(), previous_->stride[0], W, H);
    // If under 80% of the blocks still differ from the scaled copy, the change passes for a fade
    // and the flag is withdrawn. With 64 blocks the limit is int(51.2 + 0.5) = 51.
    if (m < int32_t(0.8f * float(blocks) + 0.5f + 1e-6f)) flag_ = 0;
    return 0;
}

// ---------------------------------------------------------------- scrolling

rvcResult rvcCScrollingDetect::SetParam(int32_t id, const void* data) {
    if (data == nullptr) return Code(0xFFB7FFBF);
    switch (id) {
        case 0:
            previous_ = static_cast<const rvcVppPicDesc*>(data);
            return 0;
        case 1:
            // Copies the two pointers and the count, not the arrays behind them, which must stay
            // valid until Process has run.
            list_ = *static_cast<const rvcRegionList*>(data);
            return 0;
        case 2:
            // The clamp keeps the value a valid index into the three entries of rows_.
            tolerance_ = std::clamp(*static_cast<const int32_t*>(data), 0, 2);
            return 0;
        default:
            return Code(0xFFA0FFBB);
    }
}

// Compares row a of the strip in the current picture with row k in the previous one. Chroma planes
// have half the width and height, so position and width are halved for them.
bool rvcCScrollingDetect::RowMatch(const rvcVppPicDesc& cur, int plane, const Strip& s, int32_t a, int32_t k) const {
    const int32_t sub = plane ? 1 : 0;
    const int64_t cs = cur.stride[plane], ps = previous_->stride[plane];
    const int32_t left = s.left >> sub, width = s.width >> sub;
    const int32_t ra = (s.top + a) >> sub, rk = (s.top + k) >> sub;
    const uint8_t* ca = cur.plane[plane] + ra * cs + left;
    const uint8_t* pk = previous_->plane[plane] + rk * ps + left;
    // The first 8 bytes must be identical at every tolerance. This rejects most wrong rows
    // cheaply, and it is the only test on rows under 16 bytes when a tolerance is set.
    if (width < 8 || std::memcmp(ca, pk, 8) != 0) return false;
    return rows_[tolerance_](ca, pk, width) != 0;
}

bool rvcCScrollingDetect::RowsAlign(const rvcVppPicDesc& cur, const Strip& s, int32_t a, int32_t k) const {
    if (!RowMatch(cur, 0, s, a, k)) return false;
    const int32_t sh = s.height;
    if ((a < 16 && sh - k < 16) || (k < 16 && sh - a < 16)) return false;
    // c counts the rows from the lower of the two positions to the strip's end, d the rows above
    // the higher one. Together they are the overlap of the two shifted strips, which must hold a
    // window of 33 rows.
    const int32_t c = sh - std::max(a, k), d = std::min(a, k);
    if (c + d < 33) return false;
    int32_t lo, hi;
    // Each case yields 33 offsets that stay inside the strip for both rows: from the top of the
    // overlap, centred, or ending at its last row. With sh 100, a 50 and k 90, c is 10 and d is
    // 50, so offsets -23 to 9 compare rows 27..59 with rows 67..99.
    if (d <= 15) {
        lo = -d;
        hi = 32 - d;
    } else if (c >= 17) {
        lo = -16;
        hi = 16;
    } else {
        lo = -(33 - c);
        hi = c - 1;
    }
    for (int plane = 0; plane < 3; ++plane)
        for (int32_t j = lo; j <= hi; ++j)
            if (!RowMatch(cur, plane, s, a + j, k + j)) return false;
    return true;
}

rvcResult rvcCScrollingDetect::Process(const rvcVppPicDesc* cur, rvcVppPicDesc*) {
    if (cur == nullptr || previous_ == nullptr) return Code(0xFFB4FFBF);
    const rvcRegionList list = list_;
    // Emptied before the work starts, so a later Process without a new list cannot write through
    // old pointers.
    list_ = rvcRegionList{};
    if (list.results == nullptr || list.regions == nullptr) return 0;
    // Zeroed before the crop comparison, so results read as no shift on each later way out.
    for (int32_t i = 0; i < list.count; ++i) list.results[i] = rvcMotionResult{};
    if (previous_->cropX != cur->cropX || previous_->cropY != cur->cropY || previous_->cropWidth != cur->cropWidth ||
        previous_->cropHeight != cur->cropHeight)
        return 0;
    for (int32_t i = 0; i < list.count; ++i) {
        const rvcRegion& g = list.regions[i];
        if (g.width <= 0 || g.height <= 0 || g.x < 0 || g.y < 0) continue;
        const int32_t x0 = g.x <= 1 ? 0 : g.x & ~1, y0 = g.y <= 1 ? 0 : g.y & ~1;
        // The strip is the middle half of the region. For x 10 and width 200, sw is 100 and the
        // strip starts at 10 + 50 = 60, before the crop offset is added.
        const int32_t sw = (std::min(g.x + g.width, cur->cropWidth) - x0 + 1) >> 1;
        const int32_t sh = (std::min(g.y + g.height, cur->cropHeight) - y0 + 1) & ~1;
        // A width of 16 leaves 8 chroma samples, the least RowMatch accepts.
        if (sw < 16 || sh < 32) continue;
        const Strip s{x0 + sw / 2 + cur->cropX, y0 + cur->cropY, sw, sh};
        // The anchor: the textured row nearest the strip's middle.
        auto textured = [&](int32_t row) {
            const uint8_t* r = cur->plane[0] + (s.top + row) * cur->stride[0] + s.left;
            int32_t count = 0;
            for (int32_t g0 = 0; g0 < sw - 4; g0 += 4)
                count += (r[g0] != r[g0 + 1]) + (r[g0 + 1] != r[g0 + 2]) + (r[g0 + 3] != r[g0 + 2]) +
                         (r[g0 + 3] != r[g0 + 4]);
            // At least 7 changes between neighbouring samples are required, since a flat row would
            // match at many shifts.
            return count > 6;
        };
        const int32_t o = sh / 2;
        int32_t anchor = -1;
        // Searches outwards from the middle, trying the lower row first at equal distance.
        for (int32_t k = 0; k <= std::max(o, sh - o - 1) && anchor < 0; ++k) {
            if (o + k < sh && textured(o + k)) anchor = o + k;
            else if (o - k >= 0 && textured(o - k)) anchor = o - k;
        }
        if (anchor < 0) continue;
        // Tries shifts by growing distance, so the smallest one that aligns wins, and no movement
        // is tested first. A positive dy means the content lay dy rows lower in the previous
        // picture. If nothing aligns, the result stays 0.
        for (int32_t m = 0; m <= std::max(anchor, sh - anchor - 1); ++m) {
            if (anchor + m < sh && RowsAlign(*cur, s, anchor, anchor + m)) {
                list.results[i].dy = int16_t(m);
                break;
            }
            if (m > 0 && anchor - m >= 0 && RowsAlign(*cur, s, anchor, anchor - m)) {
                list.results[i].dy = int16_t(-m);
                break;
            }
        }
    }
    return 0;
}

}  // namespace ns_codec
