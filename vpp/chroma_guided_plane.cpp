// The plain references of the whole-plane guided chroma routines.
#include "vpp/chroma_guided_plane.h"

#include <cmath>

namespace ns_vpp::kernels::chroma_guided_plane {

namespace {

// Takes 64 bits so that an extreme slope times luma is limited rather than wrapped.
uint8_t clamp_byte(int64_t v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Column x's left and right neighbours, the edge column standing in past the edge.
int32_t left_of(int32_t x) { return x > 0 ? x - 1 : 0; }
// With w = 1 both neighbours are column 0.
int32_t right_of(int32_t x, int32_t w) { return x + 1 < w ? x + 1 : w - 1; }

// Only the left and right edges are repeated here; at the top and bottom the caller decides which
// rows to pass as above and below. A one-column row counts its sample three times per row.
template <class T>
int64_t box3x3(const T* above, const T* row, const T* below, int32_t x, int32_t w) {
    const int32_t l = left_of(x), r = right_of(x, w);
    return int64_t{above[l]} + above[x] + above[r] + row[l] + row[x] + row[r] + below[l] + below[x] + below[r];
}

int32_t predict_one(int32_t slope, int32_t intercept, uint8_t y) {
    return clamp_byte((int64_t{slope} * y + intercept + 256) >> 9);
}

}  // namespace

// The largest square, 255 x 255 = 65025, just fits 16 bits.
void rvc_guided_square_c(const uint8_t* src, int64_t ss, uint16_t* dst, int64_t ds, int32_t w, int32_t h) {
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const uint32_t v = src[y * ss + x];
            dst[y * ds + x] = static_cast<uint16_t>(v * v);
        }
}

void rvc_guided_product_c(const uint8_t* a, int64_t as, const uint8_t* b, int64_t bs, uint16_t* dst, int64_t ds,
                          int32_t w, int32_t h) {
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            dst[y * ds + x] = static_cast<uint16_t>(uint32_t{a[y * as + x]} * b[y * bs + x]);
}

// At most 9 x 255 = 2295, so 16 bits are enough.
void rvc_guided_boxsum8_c(const uint8_t* above, const uint8_t* row, const uint8_t* below, uint16_t* dst, int32_t w) {
    for (int32_t x = 0; x < w; ++x) dst[x] = static_cast<uint16_t>(box3x3(above, row, below, x, w));
}

// Nine squares or products reach 9 x 65025 = 585225, hence the 32-bit output.
void rvc_guided_boxsum16_c(const uint16_t* above, const uint16_t* row, const uint16_t* below, int32_t* dst, int32_t w) {
    for (int32_t x = 0; x < w; ++x) dst[x] = static_cast<int32_t>(box3x3(above, row, below, x, w));
}

// Computes nine times the sum of squares minus the squared sum. The three rows must hold squares
// of the same samples that were summed into sums. For a flat value of 10 this is 9 x 900 - 90 x 90
// = 0. The largest intermediate, 5267025, fits 32 bits.
void rvc_guided_spread_c(const uint16_t* above, const uint16_t* row, const uint16_t* below, const uint16_t* sums,
                         int32_t* dst, int32_t w) {
    for (int32_t x = 0; x < w; ++x)
        dst[x] = static_cast<int32_t>(9 * box3x3(above, row, below, x, w) - int64_t{sums[x]} * sums[x]);
}

void rvc_guided_coeffs_c(const int32_t* vl, const int32_t* xlc, const uint16_t* sl, const uint16_t* sc, int32_t* slope,
                         int32_t* intercept, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        // The floating-point constants come first so that the products are formed in double: 4608
        // x 585225 would overflow a 32-bit integer.
        const double a = (4608.0 * xlc[i] - 512.0 * sl[i] * sc[i]) / (vl[i] + 105.3405);
        // Uses the slope before rounding, so its rounding error does not enter the intercept.
        const double b = (512.0 * sc[i] - sl[i] * a) / 9.0;
        // The default rounding mode: to the nearest, halves to even.
        slope[i] = static_cast<int32_t>(std::nearbyint(a));
        intercept[i] = static_cast<int32_t>(std::nearbyint(b));
    }
}

// Strides count 32-bit elements, and the output has 2w x 2h entries. Source rows i and i + 1
// together produce output rows 2i + 1 and 2i + 2, which leaves the first and last rows to be
// written separately.
void rvc_upsample2x_bilinear32_c(int32_t* dst, int64_t ds, const int32_t* src, int64_t ss, int32_t w, int32_t h) {
    if (w <= 0 || h <= 0) return;
    const int32_t* last = src + (h - 1) * ss;
    int32_t* bottom = dst + (2 * h - 1) * ds;
    // The outer rows repeat each source entry twice without blending between columns. With h = 1
    // they are the whole output.
    for (int32_t x = 0; x < 2 * w; ++x) dst[x] = src[x / 2], bottom[x] = last[x / 2];
    for (int32_t i = 0; i + 1 < h; ++i) {
        const int32_t* q = src + i * ss;
        const int32_t* p = q + ss;
        int32_t* up = dst + (2 * i + 1) * ds;
        int32_t* lo = up + ds;
        // Blends 3 to 1 between two rows for the outer columns: 8 and 0 give 26 >> 2 = 6. The
        // 64-bit arguments keep the weighted sums of large coefficients from overflowing.
        auto edge = [](int64_t a, int64_t b) { return static_cast<int32_t>((3 * a + b + 2) >> 2); };
        // Weights 9, 3, 3 and 1 favour the nearest entry, passed first: 16 among zeros gives 152
        // >> 4 = 9.
        auto inner = [](int64_t a, int64_t b, int64_t e, int64_t f) {
            return static_cast<int32_t>((9 * a + 3 * b + 3 * e + f + 8) >> 4);
        };
        up[0] = edge(q[0], p[0]);
        lo[0] = edge(p[0], q[0]);
        // Each neighbouring pair of columns fills the two output columns between their centres.
        // With w = 1 the loop is skipped and the edge values fill both columns.
        for (int32_t k = 0; k + 1 < w; ++k) {
            up[2 * k + 1] = inner(q[k], q[k + 1], p[k], p[k + 1]);
            up[2 * k + 2] = inner(q[k + 1], q[k], p[k + 1], p[k]);
            lo[2 * k + 1] = inner(p[k], p[k + 1], q[k], q[k + 1]);
            lo[2 * k + 2] = inner(p[k + 1], p[k], q[k + 1], q[k]);
        }
        up[2 * w - 1] = edge(q[w - 1], p[w - 1]);
        lo[2 * w - 1] = edge(p[w - 1], q[w - 1]);
    }
}

void rvc_replicate2x_32_c(int32_t* dst, int64_t ds, const int32_t* src, int64_t ss, int32_t w, int32_t h) {
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const int32_t v = src[y * ss + x];
            dst[2 * y * ds + 2 * x] = dst[2 * y * ds + 2 * x + 1] = v;
            dst[(2 * y + 1) * ds + 2 * x] = dst[(2 * y + 1) * ds + 2 * x + 1] = v;
        }
}

// Expects one slope and one intercept for every output sample, so the coefficient planes must
// already be at luma resolution. Both share the stride cs.
void rvc_guided_apply_c(const uint8_t* luma, int64_t ls, const int32_t* slope, const int32_t* intercept, int64_t cs,
                        uint8_t* dst, int64_t ds, int32_t w, int32_t h) {
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            dst[y * ds + x] =
                static_cast<uint8_t>(predict_one(slope[y * cs + x], intercept[y * cs + x], luma[y * ls + x]));
}

// Here one coefficient pair serves a 2x2 group of outputs, so count chroma samples consume and
// produce two rows of 2 x count samples.
void rvc_guided_predict_c(const int32_t* vl, const int32_t* xlc, const uint16_t* sl, const uint16_t* sc,
                          const uint8_t* luma, int64_t ls, uint8_t* dst, int64_t ds, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        int32_t slope, intercept;
        // Calling the shared routine with a count of 1 keeps the rounding identical to that of
        // separately computed coefficients.
        rvc_guided_coeffs_c(vl + i, xlc + i, sl + i, sc + i, &slope, &intercept, 1);
        for (int32_t r = 0; r < 2; ++r)
            for (int32_t c = 0; c < 2; ++c)
                dst[r * ds + 2 * i + c] = static_cast<uint8_t>(predict_one(slope, intercept, luma[r * ls + 2 * i + c]));
    }
}

}  // namespace ns_vpp::kernels::chroma_guided_plane
