/*
 * Measures how far pictures differ from their reference, as PSNR and SSIM, for one plane, one
 * frame or a whole file pair. The file comparison reads both files in step and hands each pair of
 * frames to the accumulator, which runs the plane functions on Y, U and V and keeps running sums.
 * The sequence values are worked out from those sums only when asked for, so they can be read
 * after any frame.
 */
#include "codec/util/picture_quality.h"

#include "codec/util/codec_io.h"

#include <cmath>
#include <vector>

namespace ns_util {

uint64_t rvcPlaneSse(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb, int32_t width, int32_t height) {
    uint64_t sum = 0;
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* ra = a + y * sa;
        const uint8_t* rb = b + y * sb;
        uint32_t row = 0;  // 255^2 x 65536 fits 32 bits
        for (int32_t x = 0; x < width; ++x) {
            const int d = ra[x] - rb[x];
            row += static_cast<uint32_t>(d * d);
        }
        sum += row;
    }
    return sum;
}

// The negated test also sends a NaN error to infinity. An error of 1 at peak 255 gives 10 x
// log10(65025), about 48.13 dB.
double rvcPsnrFromMse(double mse, double peak) {
    if (!(mse > 0)) return rvcPsnrInfinite;
    return 10.0 * std::log10(peak * peak / mse);
}

namespace {

struct block_sums {
    int32_t s1, s2, ss, s12;
};

// SSIM of one 8x8 window of 64 samples, kept in integers until the final division. The variance
// and covariance terms are 64 x 63 times the unbiased values, which is why c2 carries that factor.
// Identical windows have vars equal to 2 x covar, so the result is exactly 1; the constants keep
// the divisor above zero for all-black windows.
double ssim_window(const block_sums& s) {
    constexpr int64_t c1 = static_cast<int64_t>(.01 * .01 * 255 * 255 * 64 + .5);
    constexpr int64_t c2 = static_cast<int64_t>(.03 * .03 * 255 * 255 * 64 * 63 + .5);
    const int64_t s1 = s.s1, s2 = s.s2;
    const int64_t vars = int64_t{s.ss} * 64 - s1 * s1 - s2 * s2;
    const int64_t covar = int64_t{s.s12} * 64 - s1 * s2;
    return static_cast<double>(2 * s1 * s2 + c1) * static_cast<double>(2 * covar + c2) /
           (static_cast<double>(s1 * s1 + s2 * s2 + c1) * static_cast<double>(vars + c2));
}

}  // namespace

double rvcPlaneSsim(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb, int32_t width, int32_t height) {
    // Only whole 4x4 blocks are measured: at width 18, bw is 4 and the last two columns do not
    // enter the result. Below two blocks either way no window fits, so the planes are compared
    // sample by sample.
    const int32_t bw = width / 4, bh = height / 4;
    if (bw < 2 || bh < 2) {
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x)
                if (a[y * sa + x] != b[y * sb + x]) return 0.0;
        return 1.0;
    }
    // Sums of each 4x4 block, two rows of blocks at a time.
    std::vector<block_sums> rows[2] = {std::vector<block_sums>(bw), std::vector<block_sums>(bw)};
    auto fill = [&](std::vector<block_sums>& out, int32_t by) {
        for (int32_t bx = 0; bx < bw; ++bx) {
            block_sums s{0, 0, 0, 0};
            for (int32_t y = 0; y < 4; ++y) {
                const uint8_t* ra = a + (by * 4 + y) * sa + bx * 4;
                const uint8_t* rb = b + (by * 4 + y) * sb + bx * 4;
                for (int32_t x = 0; x < 4; ++x) {
                    const int32_t p = ra[x], q = rb[x];
                    s.s1 += p;
                    s.s2 += q;
                    s.ss += p * p + q * q;
                    s.s12 += p * q;
                }
            }
            out[bx] = s;
        }
    };
    double total = 0;
    fill(rows[0], 0);
    for (int32_t by = 1; by < bh; ++by) {
        // The two buffers swap roles by parity: at by = 2 the top is rows[1], filled in the pass
        // before, and rows[0] is overwritten. Each block row is therefore summed once, though two
        // rows of windows may use it.
        std::vector<block_sums>& top = rows[(by - 1) & 1];
        std::vector<block_sums>& bottom = rows[by & 1];
        fill(bottom, by);
        for (int32_t bx = 0; bx + 1 < bw; ++bx) {
            const block_sums w{top[bx].s1 + top[bx + 1].s1 + bottom[bx].s1 + bottom[bx + 1].s1,
                               top[bx].s2 + top[bx + 1].s2 + bottom[bx].s2 + bottom[bx + 1].s2,
                               top[bx].ss + top[bx + 1].ss + bottom[bx].ss + bottom[bx + 1].ss,
                               top[bx].s12 + top[bx + 1].s12 + bottom[bx].s12 + bottom[bx + 1].s12};
            total += ssim_window(w);
        }
    }
    // Windows overlap by one block, so a 16x16 plane with 4x4 blocks has 3 x 3 = 9 of them.
    return total / (static_cast<double>(bw - 1) * (bh - 1));
}

bool rvcCQualityAccumulator::AddFrame(const rvcVppPicDesc& r, const rvcVppPicDesc& d) {
    if (r.format != ns_util::VIDEOFMT_I420 || d.format != ns_util::VIDEOFMT_I420) return false;
    if (r.width != d.width || r.height != d.height || r.width <= 0 || r.height <= 0) return false;
    // Chroma sizes round up, so a 5x5 picture has 3x3 chroma planes.
    const int32_t w[3] = {r.width, (r.width + 1) / 2, (r.width + 1) / 2};
    const int32_t h[3] = {r.height, (r.height + 1) / 2, (r.height + 1) / 2};
    double sse_total = 0, samples_total = 0;
    double psnr[3], ssim[3];
    for (int c = 0; c < 3; ++c) {
        const double samples = static_cast<double>(w[c]) * h[c];
        const double sse =
            static_cast<double>(rvcPlaneSse(r.plane[c], r.stride[c], d.plane[c], d.stride[c], w[c], h[c]));
        mse_sum_[c] += sse / samples;
        psnr[c] = rvcPsnrFromMse(sse / samples);
        sse_total += sse;
        samples_total += samples;
        ssim[c] = rvcPlaneSsim(r.plane[c], r.stride[c], d.plane[c], d.stride[c], w[c], h[c]);
        ssim_sum_[c] += ssim[c];
    }
    // Errors are pooled over all samples before dividing, so each plane weighs by its size: in a
    // 16x16 picture luma has 256 of 384 samples, two thirds.
    const double mse_all = sse_total / samples_total;
    mse_all_sum_ += mse_all;
    double ssim_all = 0;
    for (int c = 0; c < 3; ++c) ssim_all += ssim[c] * (static_cast<double>(w[c]) * h[c]) / samples_total;
    ssim_all_sum_ += ssim_all;
    frame_psnr_ = {psnr[0], psnr[1], psnr[2], rvcPsnrFromMse(mse_all)};
    frame_ssim_ = {ssim[0], ssim[1], ssim[2], ssim_all};
    ++frames_;
    return true;
}

// The logarithm is taken after averaging the errors. Frames with errors 0 and 2 average to 1,
// about 48.13 dB, whereas averaging their PSNR values would give infinity. With no frames the
// result is all zeros, not infinity.
rvcQuality rvcCQualityAccumulator::Psnr() const {
    if (frames_ == 0) return {};
    const double n = frames_;
    return {rvcPsnrFromMse(mse_sum_[0] / n), rvcPsnrFromMse(mse_sum_[1] / n), rvcPsnrFromMse(mse_sum_[2] / n),
            rvcPsnrFromMse(mse_all_sum_ / n)};
}

rvcQuality rvcCQualityAccumulator::Ssim() const {
    if (frames_ == 0) return {};
    const double n = frames_;
    return {ssim_sum_[0] / n, ssim_sum_[1] / n, ssim_sum_[2] / n, ssim_all_sum_ / n};
}

// Frames are added to whatever `out` already holds, and those added before a failure stay in it.
// `out` must not be null; `error` may be.
bool rvcCompareYuvFiles(const char* reference, const char* distorted, int32_t width, int32_t height,
                        rvcCQualityAccumulator* out, std::string* error) {
    auto fail = [&](const std::string& text) {
        if (error) *error = text;
        return false;
    };
    // Odd sizes are refused here, although the accumulator itself accepts them.
    if (width <= 0 || height <= 0 || (width & 1) || (height & 1) ||
        rvcFrameBytes(ns_util::VIDEOFMT_I420, width, height) < 0)
        return fail("unsupported picture size " + std::to_string(width) + "x" + std::to_string(height));
    rvcCPictureReader ra(reference), rb(distorted);
    if (!ra.IsOpen()) return fail(std::string("cannot open ") + reference);
    if (!rb.IsOpen()) return fail(std::string("cannot open ") + distorted);
    for (int32_t frame = 0;; ++frame) {
        rvcVppPicDesc a, b;
        a.width = b.width = width;
        a.height = b.height = height;
        a.format = b.format = ns_util::VIDEOFMT_I420;
        const int32_t got_a = ra.Read(&a);
        const int32_t got_b = rb.Read(&b);
        // Tested before the end of file, so a truncated frame gets its own message instead of
        // being reported as a difference in length.
        if (ra.ShortFrame()) return fail(std::string(reference) + ": frame " + std::to_string(frame) + " is cut short");
        if (rb.ShortFrame()) return fail(std::string(distorted) + ": frame " + std::to_string(frame) + " is cut short");
        if (!got_a && !got_b) break;
        if (got_a != got_b)
            return fail(std::string(got_a ? distorted : reference) + " ends at frame " + std::to_string(frame));
        out->AddFrame(a, b);
    }
    if (out->frames() == 0) return fail("no frames");
    return true;
}

}  // namespace ns_util
