// Plain routines of the colour-guided filter of background extraction:
// applying linear models to 4 x 4 blocks (slots 14, 18), the 5 x 5 window
// sums around a block (15, 16, 27), the box sums of whole low-resolution
// planes (19, 20) and the coefficient solve over them (17).
#include "vpp/bgx/bgx_forms.h"

namespace ns_vpp::kernels::bgx_plain {

namespace {

// The sum of four bytes runs from 0 to 1020. Class 0 is a mean below 4, class 1 a mean above 251,
// and class 2 everything between: 16 and 1004 both give 2. CollectSpillBlocks spreads only across
// sides of class 2.
int32_t edge_class(int32_t s) { return s < 16 ? 0 : (s > 1004 ? 1 : 2); }

// The four edge classes of a 4 x 4 block: left, right, top, bottom.
void edge_classes(uint8_t edge[4], const uint8_t* a, int64_t stride) {
    // Each corner sample counts in two sums, one for its column and one for its row.
    int32_t s[4] = {};
    for (int i = 0; i < 4; ++i) {
        s[0] += a[i * stride];
        s[1] += a[i * stride + 3];
        s[2] += a[i];
        s[3] += a[3 * stride + i];
    }
    for (int k = 0; k < 4; ++k) edge[k] = static_cast<uint8_t>(edge_class(s[k]));
}

uint8_t to_alpha(float t) {
    // Truncation toward zero after the half is added, then the clamp.
    const float u = t + 0.5f;
    // Written as a negated comparison so that a NaN also ends here as 0.
    if (!(u > 0.0f)) return 0;
    // Has to come before the cast, since converting a float outside the int32_t range is
    // undefined. 254.5 becomes 255.0 and is caught here.
    if (u >= 255.0f) return 255;
    return static_cast<uint8_t>(static_cast<int32_t>(u));
}

// Reads rows and columns -2 to 5 around the block, so src needs two valid samples on every side.
// For bytes a sum is at most 25 * 255 = 6375.
template <typename Src>
void window_sums(uint32_t* dst, int64_t ds, const Src* src, int64_t ss) {
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            uint32_t s = 0;
            for (int j = -2; j <= 2; ++j)
                for (int i = -2; i <= 2; ++i) s += src[(y + j) * ss + x + i];
            dst[y * ds + x] = s;
        }
}

// Slides in both directions, so the cost per output does not grow with r. col[x] belongs to source
// column x - r and needs width + 2 * r entries.
template <typename Src, typename Column>
void box_sums(uint32_t* dst, int64_t ds, const Src* src, int64_t ss, int32_t height, int32_t width, int32_t r,
              Column* col) {
    // Column sums of rows -r..r for columns -r..width - 1 + r.
    const int32_t n = width + 2 * r;
    for (int32_t x = 0; x < n; ++x) {
        uint32_t s = 0;
        for (int32_t j = -r; j <= r; ++j) s += src[j * ss + x - r];
        col[x] = static_cast<Column>(s);
    }
    for (int32_t y = 0; y < height; ++y) {
        uint32_t run = 0;
        for (int32_t k = 0; k <= 2 * r; ++k) run += col[k];
        uint32_t* out = dst + y * ds;
        out[0] = run;
        for (int32_t x = 1; x < width; ++x) {
            // Output x covers col[x] to col[x + 2 * r]: one column enters on the right and the one
            // before x leaves.
            run += col[x + 2 * r];
            run -= col[x - 1];
            out[x] = run;
        }
        // Leaves before the update, which would otherwise read source row height + r, one row
        // below the last window.
        if (y + 1 == height) break;
        const Src* enter = src + (y + r + 1) * ss - r;
        const Src* leave = src + (y - r) * ss - r;
        // Moves each column sum down one row. The result is again a plain sum of 2 * r + 1
        // samples, so narrowing to Column loses nothing as long as such a sum fits it.
        for (int32_t x = 0; x < n; ++x) col[x] = static_cast<Column>(col[x] + enter[x] - leave[x]);
    }
}

}  // namespace

// Every sample has its own model: c holds sixteen R slopes, then sixteen for G, sixteen for B and
// sixteen offsets. The parentheses fix the rounding order, which other forms must repeat to give
// the same bytes.
void rvcCBackgroundExtraction_kernel14_c(uint8_t* dst, uint8_t edge[4], const float* c, const uint8_t* r,
                                         const uint8_t* g, const uint8_t* b, int64_t stride) {
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            const int k = 4 * y + x;
            const int64_t at = y * stride + x;
            const float t = ((static_cast<float>(r[at]) * c[k] + static_cast<float>(g[at]) * c[16 + k]) +
                             static_cast<float>(b[at]) * c[32 + k]) +
                            c[48 + k];
            dst[at] = to_alpha(t);
        }
    edge_classes(edge, dst, stride);
}

// One model of four floats serves the whole block, unlike slot 14. The edge classes are again
// taken from the clamped bytes.
void rvcCBackgroundExtraction_kernel18_c(uint8_t* dst, uint8_t edge[4], const float* c, const uint8_t* r,
                                         const uint8_t* g, const uint8_t* b, int64_t stride) {
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            const int64_t at = y * stride + x;
            const float t = ((static_cast<float>(r[at]) * c[0] + static_cast<float>(g[at]) * c[1]) +
                             static_cast<float>(b[at]) * c[2]) +
                            c[3];
            dst[at] = to_alpha(t);
        }
    edge_classes(edge, dst, stride);
}

void rvcCBackgroundExtraction_kernel15_c(uint32_t* dst, int64_t ds, const uint8_t* src, int64_t ss) {
    window_sums(dst, ds, src, ss);
}

void rvcCBackgroundExtraction_kernel16_c(uint32_t* dst, int64_t ds, const uint16_t* src, int64_t ss) {
    window_sums(dst, ds, src, ss);
}

void rvcCBackgroundExtraction_kernel27_c(uint16_t* dst, int64_t ds, const uint8_t* src, int64_t ss) {
    uint32_t s[16];
    window_sums(s, 4, src, ss);
    // Narrowing is exact, since 25 bytes add up to at most 6375.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) dst[y * ds + x] = static_cast<uint16_t>(s[4 * y + x]);
}

// Least squares of alpha on R, G and B at each grid point. Planes 0 to 3 of sums give the means, 4
// to 9 the colour variances and covariances, 10 to 12 the covariances with alpha. Only scale[0] is
// read.
void rvcCBackgroundExtraction_kernel17_c(float* a_r, float* a_g, float* a_b, float* off, const float* scale,
                                         const uint32_t* sums, int64_t pitch, int32_t width, int32_t height,
                                         int64_t stride) {
    const float s = scale[0];
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            const int64_t at = y * stride + x;
            auto S = [&](int plane) { return static_cast<float>(sums[plane * pitch + at]); };
            const float mR = S(0) * s, mG = S(1) * s, mB = S(2) * s, mM = S(3) * s;
            // The added 25 keeps the matrix invertible when the window has one flat colour, and
            // damps the slopes when contrast is low.
            const float vRR = (S(4) * s - mR * mR) + 25.0f;
            const float vGG = (S(5) * s - mG * mG) + 25.0f;
            const float vBB = (S(6) * s - mB * mB) + 25.0f;
            const float vRG = S(7) * s - mR * mG, vRB = S(8) * s - mR * mB, vGB = S(9) * s - mG * mB;
            const float cR = S(10) * s - mR * mM, cG = S(11) * s - mG * mM, cB = S(12) * s - mB * mM;
            const float A = vGG * vBB - vGB * vGB;
            const float Bc = vGB * vRB - vRG * vBB;
            const float Cc = vGB * vRG - vRB * vGG;
            const float Dc = vRB * vRG - vGB * vRR;
            const float Ec = vBB * vRR - vRB * vRB;
            const float Fc = vGG * vRR - vRG * vRG;
            // Determinant along the first row. In a flat window every covariance is 0, A is 625
            // and the determinant 15625, so all slopes become 0 and the offset is the mean alpha.
            const float inv = 1.0f / ((vRR * A + vRG * Bc) + vRB * Cc);
            const float aR = ((inv * A) * cR + (inv * Bc) * cG) + (inv * Cc) * cB;
            const float aG = ((inv * Bc) * cR + (inv * Ec) * cG) + (inv * Dc) * cB;
            const float aB = ((inv * Cc) * cR + (inv * Dc) * cG) + (inv * Fc) * cB;
            a_r[at] = aR;
            a_g[at] = aG;
            a_b[at] = aB;
            off[at] = ((mM - aR * mR) - aG * mG) - aB * mB;
        }
}

void rvcCBackgroundExtraction_kernel19_c(uint32_t* dst, int64_t ds, const uint8_t* src, int64_t ss, int32_t height,
                                         int32_t width, int32_t r, uint16_t* scratch) {
    box_sums(dst, ds, src, ss, height, width, r, scratch);
}

void rvcCBackgroundExtraction_kernel20_c(uint32_t* dst, int64_t ds, const uint16_t* src, int64_t ss, int32_t height,
                                         int32_t width, int32_t r, uint32_t* scratch) {
    box_sums(dst, ds, src, ss, height, width, r, scratch);
}

}  // namespace ns_vpp::kernels::bgx_plain
