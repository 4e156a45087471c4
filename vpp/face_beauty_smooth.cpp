// Face beautification, second half: the noise estimate of the first face,
// the settings derived from it, the flat mask and the sixteenth-resolution
// planes, the edge-aware smoothing and the guided blend into the luma.
#include "vpp/face_beauty.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ns_vpp {

// Returns a noise level of 2..15 and its double, from a 256-bin histogram h of n samples. The
// level is the mean bin of the low part of the histogram, scaled down when few samples support it.
std::array<int32_t, 2> rvcCFaceBeautification::noise_estimate(const uint32_t* h, int64_t n) {
    int64_t l = 0, c = 0;
    for (int32_t i = 0; i < 7; ++i) l += int64_t{i} * h[i], c += h[i];
    // The divisor c + 1 allows for empty low bins: c = 0 gives r = 2.
    int64_t r = (l + c / 2) / (c + 1) + 2;
    int64_t o = 7;
    const int64_t three_quarters = static_cast<int64_t>(0.75 * double(n));
    // The range grows past bin 6 only if the first seven bins hold no more than three quarters of
    // the samples. It then runs up to the rounded overall mean, capped at 30, and stops early once
    // that share is passed.
    if (three_quarters >= c) {
        int64_t total = 0;
        for (int32_t i = 0; i < 256; ++i) total += int64_t{i} * h[i];
        const int64_t m = std::min<int64_t>(30, (total + n / 2) / (n + 1));
        if (m >= 7) {
            for (int32_t j = 7; j <= m; ++j) {
                c += h[j];
                l += int64_t{j} * h[j];
                if (h[j]) ++o;
                if (c > three_quarters) break;
            }
            r = (l + c / 2) / (c + 1) + 2;
        }
    }
    o = std::max<int64_t>(o, 1);
    // Confidence rises with the average count per bin and reaches 1 at 201. With c = 700, o = 7
    // and r = 9, x is about 0.666, v is 5 and the result is {5, 10}.
    const double x = std::clamp(double((c + o / 2) / o) * 0.00333 + 0.33333, 0.0, 1.0);
    const int32_t v = static_cast<int32_t>(double(r) * x);
    if (v <= 1) return {2, 4};
    if (v < 16) return {v, v < 3 ? 4 : 2 * v};
    return {15, 30};
}

rvcCFaceBeautification::settings rvcCFaceBeautification::derive(int32_t r, int32_t t, double s, int32_t w4,
                                                                  int32_t h4) {
    settings k;
    k.r = r, k.t = t;
    // A variance up to this value means a standard deviation of at most 2r.
    k.flat_threshold = 4 * r * r;
    const double c = std::min(1.0, 1.25 * s), c2 = c * c;
    k.eps = static_cast<float>(12 * c2 * r * (r + 1));
    // At s = 0.8 and r = 5, eps is 360 and scale 307.2, so the kernel's quotient reaches 256 from
    // a variance of 1800 and such samples keep their detail.
    k.scale = static_cast<float>(((1 - c2) * 2.5 * c2 + 1) * 1.2 * 256);
    const double g = std::min(2.0, 4.25 - 3.75 * s);
    // The detail weight stays full up to a distance of t, then falls to zero: g = 2 and t = 8 give
    // slope -64 and offset 768, hence 256 at distance 8 and 0 at 12. The lower limit of 4 keeps
    // the slope within the -128 that the SSE2 form accepts.
    k.slope = static_cast<int32_t>(-256 * g / std::max(4, t));
    k.offset = static_cast<int32_t>(256 * (g + 1));
    auto coefficient = [](int32_t size) {
        return static_cast<int32_t>(16 * std::exp(-std::sqrt(2.0) / (0.02 * std::max(80, size))) + 0.5);
    };
    // A size of 80 or less gives 7 and 320 gives 13; the value cannot exceed 16, so h1 and v1 stay
    // within the 2048 the vector forms accept.
    const int32_t nh = coefficient(w4), nv = coefficient(h4);
    k.h1 = nh * 128, k.h2 = static_cast<int32_t>(nh * (16 - 12 * c));
    k.v1 = nv * 128, k.v2 = static_cast<int32_t>(nv * (16 - 12 * c));
    return k;
}

void rvcCFaceBeautification::noise_and_settings() {
    // 3x3 statistics of the bordered quarter-resolution luma.
    guided_->integral(lq_.data(), qs_, w4_ + 2, h4_ + 2, sum_.data(), sq_.data(), w4_ + 3);
    guided_->mean_variance(sum_.data(), sq_.data(), w4_ + 3, 3, w4_, h4_, mean3_.data(), qs_, var3_.data(), qs_);

    // Needs at least one face, with its box inside the quarter-resolution plane, since the indices
    // below are not checked.
    const face& f = faces_.front();
    uint32_t hist[256] = {};
    for (int32_t y = f.box[1]; y < f.box[1] + f.box[3]; ++y)
        for (int32_t x = f.box[0]; x < f.box[0] + f.box[2]; ++x) ++hist[sqrt_[var3_[y * qs_ + x]]];
    const auto est = noise_estimate(hist, int64_t{f.box[2]} * f.box[3]);
    last_r_ = est[0], last_t_ = est[1];

    for (int k = 0; k < 2; ++k) {
        // Once the ring of 16 is full, the oldest estimate must leave the sum before its slot is
        // overwritten.
        if (noise_full_) noise_sum_[k] -= noise_[noise_next_][k];
        noise_sum_[k] += est[k];
        noise_[noise_next_][k] = est[k];
    }
    noise_next_ = (noise_next_ + 1) % 16;
    if (noise_next_ == 0) noise_full_ = true;
    int32_t avg[2];
    for (int k = 0; k < 2; ++k) {
        if (noise_full_) {
            avg[k] = (noise_sum_[k] + 8) >> 4;
        } else {
            // noise_next_ has already advanced, so n is 1 on the first call and 15 at most here,
            // never 0.
            const int32_t n = noise_next_;
            avg[k] = (noise_sum_[k] + n / 2) / n;
        }
    }
    set_ = derive(avg[0], avg[1], strength_, w4_, h4_);
    for (int32_t y = 0; y < h4_; ++y)
        for (int32_t x = 0; x < w4_; ++x)
            flat_[y * qs_ + x] = var3_[y * qs_ + x] <= set_.flat_threshold ? 16 : 0;
}

void rvcCFaceBeautification::sixteenth_planes() {
    std::fill(soft16_.begin(), soft16_.end(), 0);
    // The early return comes after the clearing, so soft16_ holds zeros while the other planes
    // keep their earlier contents.
    if (std::all_of(faces_.begin(), faces_.end(), [](const face& f) { return f.small; })) return;
    const int32_t pw = 4 * w16_, ph = 4 * h16_;
    const uint8_t* src[4] = {lq_.data() + qs_ + 1, uq_.data(), vq_.data(), flat_.data()};
    uint8_t* dst[4] = {y16_.data(), u16_.data(), v16_.data(), flat16_.data()};
    for (int p = 0; p < 4; ++p) {
        // Widened to multiples of 4 by repeating the last column and row.
        for (int32_t y = 0; y < ph; ++y) {
            uint8_t* row = pad_.data() + int64_t{y} * pw;
            // The copy must precede the memset, which repeats the last sample just copied; pw must
            // not be less than w4_.
            std::memcpy(row, src[p] + std::min(y, h4_ - 1) * qs_, w4_);
            std::memset(row + w4_, row[w4_ - 1], pw - w4_);
        }
        // All four planes share pad_, so each is reduced before the next overwrites it.
        quarter_(pad_.data(), pw, dst[p], w16_, w16_, h16_);
    }
}

void rvcCFaceBeautification::smooth_and_blend(const uint8_t* y, int64_t ys, uint8_t* out, int64_t os) {
    const uint8_t* lq = lq_.data() + qs_ + 1;
    // Along x, on the transposed plane: forward and backward, then averaged
    // and turned back.
    k_->transposeTo16(lq, qs_, w4_, h4_, gt_.data(), h4_, c0_.data(), c1_.data(), h4_);
    // Rows of the transposed plane are image columns, hence the swapped sizes and the stride of
    // h4_. Each pass works in place, so each direction needs its own copy.
    k_->edgeRecursive(c0_.data(), h4_, gt_.data(), h4_, h4_, w4_, set_.h1, set_.h2, 1);
    k_->edgeRecursive(c1_.data(), h4_, gt_.data(), h4_, h4_, w4_, set_.h1, set_.h2, -1);
    k_->averageTranspose(c0_.data(), c1_.data(), h4_, h4_, w4_, d0_.data(), w4_);
    // Along y: downward and upward, averaged to bytes.
    std::copy(d0_.begin(), d0_.end(), d1_.begin());
    // The data is upright again, so the guide is the untransposed luma. d1_ was copied beforehand
    // because this pass overwrites d0_.
    k_->edgeRecursive(d0_.data(), w4_, lq, qs_, w4_, h4_, set_.v1, set_.v2, 1);
    k_->edgeRecursive(d1_.data(), w4_, lq, qs_, w4_, h4_, set_.v1, set_.v2, -1);
    k_->averageTo8(d0_.data(), d1_.data(), w4_, w4_, h4_, smooth_.data(), qs_);

    // var3_, mean3_ and set_ come from noise_and_settings(), which must have run for this picture;
    // skin_ must be filled too.
    k_->guidedCoefficients(var3_.data(), skin_.data(), smooth_.data(), qs_, a_.data(), b_.data(), qs_, w4_, h4_,
                           set_.scale, set_.eps);
    const int32_t w2 = 2 * w4_, h2 = 2 * h4_;
    up2_(a2_.data(), w2, a_.data(), qs_, w4_, h4_);
    up2_(b2_.data(), w2, b_.data(), qs_, w4_, h4_);
    up2_(mean2_.data(), w2, mean3_.data(), qs_, w4_, h4_);
    guided_->apply(yh_.data(), a2_.data(), b2_.data(), w2, h2, g2_.data(), w2);
    k_->detailWeight(g2_.data(), yh_.data(), mean2_.data(), w2, detail2_.data(), w2, w2, h2, set_.slope, set_.offset);
    up2_(detail_.data(), 2 * w2, detail2_.data(), w2, w2, h2);
    // Detail was doubled in size twice, so this covers 4 * w4_ by 4 * h4_ samples; a detail value
    // of 128 leaves the luma unchanged.
    k_->addDetail(y, ys, detail_.data(), 2 * w2, out, os, 2 * w2, 2 * h2, 64);
}

}  // namespace ns_vpp
