// Small float routines of the encoder's analysis: sums of products are
// accumulated in double and stored as float. Inner products and the analysis
// filter are kernel families (silk_inner_product.h, silk_lpc_residual.h)
// whose forms all give the same bits.
#include <cmath>
#include <cstring>

#include "audio/silk/silk_encoder.h"
#include "audio/silk/silk_inner_product.h"
#include "audio/silk/silk_lpc_residual.h"

int16_t SilkFlp_FloatToShort(float x) {
    // Halves round away from zero: 2.5 gives 3 and -2.5 gives -3. The limits are tested before the
    // cast because converting an out-of-range float to an integer is undefined.
    const float r = x > 0 ? std::trunc(x + 0.5f) : std::trunc(x - 0.5f);
    if (r > 32767.0f) return 32767;
    if (r < -32768.0f) return -32768;
    return static_cast<int16_t>(r);
}

void SilkFlp_ShortToFloat(float* out, const int16_t* in, int32_t count) {
    for (int32_t i = 0; i < count; ++i) out[i] = static_cast<float>(in[i]);
}

int32_t SilkFlp_FloatToInt(double x) {
    const double r = x > 0 ? std::trunc(x + 0.5) : std::trunc(x - 0.5);
    if (r > 2147483647.0) return INT32_MAX;
    if (r < -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(r);
}

void SilkFlp_AnalysisFilter(float* residual, const float* coef, const float* input, int length, int order) {
    silk::kernels::lpc_residual::active().fn(residual, coef, input, length, order);
}

void SilkFlp_SineWindow(float* output, const float* input, int type, int length) {
    const float f = 3.1415926536f / static_cast<float>(length + 1);
    // By the series for cosine, 2 - f² is close to 2·cos(f), so next = c × current - previous
    // steps a sine by the angle f without calling sin().
    const float c = 2.0f - 9.869605f / static_cast<float>((length + 1) * (length + 1));
    float s0, s1;
    // Type 1 rises from sin(0) and sin(f); the other types fall from 1 and about cos(f).
    if (type == 1) {
        s0 = 0.0f;
        s1 = f;
    } else {
        s0 = 1.0f;
        s1 = 0.5f * c;
    }
    // Only whole groups of four are written: a length of 10 would leave the last two outputs
    // untouched.
    for (int k = 0; k + 3 < length; k += 4) {
        // The sine advances once per two samples; the sample between two sine values takes their
        // mean. The whole window thus spans about a quarter period.
        output[k] = input[k] * 0.5f * (s0 + s1);
        output[k + 1] = input[k + 1] * s1;
        s0 = c * s1 - s0;
        output[k + 2] = input[k + 2] * 0.5f * (s1 + s0);
        output[k + 3] = input[k + 3] * s0;
        s1 = c * s0 - s1;
    }
}

void SilkFlp_Autocorrelation(float* result, const float* input, int length, int count) {
    // Lags of `length` or more have no products, so their entries in `result` are left as they
    // were.
    const int n = count < length ? count : length;
    const auto inner = silk::kernels::inner_product::active().fn;
    for (int k = 0; k < n; ++k) result[k] = static_cast<float>(inner(input, input + k, length - k));
}

void SilkFlp_BandwidthExpand(float* coef, int order, float chirp) {
    float f = chirp;
    for (int i = 0; i < order; ++i) {
        // Coefficient i is scaled by chirp^(i+1): a chirp of 0.5 gives factors 0.5, 0.25, 0.125.
        coef[i] *= f;
        f *= chirp;
    }
}

double SilkFlp_Energy(const float* input, int length) {
    return silk::kernels::inner_product::active().fn(input, input, length);
}

double SilkFlp_InnerProduct(const float* a, const float* b, int length) {
    return silk::kernels::inner_product::active().fn(a, b, length);
}

void SilkFlp_ReflectionToPrediction(float* coef, const float* reflection, int order) {
    float prev[16];
    for (int i = 0; i < order; ++i) {
        // The update reads the old coefficients in mirrored order, so it needs a copy; in place,
        // later steps would read values already changed. `prev` limits the order to 16.
        // Reflections 0.5 and 0.2 give -0.5 first, then -0.5 + 0.2 × -0.5 = -0.6 and -0.2.
        for (int j = 0; j < i; ++j) prev[j] = coef[j];
        for (int j = 0; j < i; ++j) coef[j] += reflection[i] * prev[i - 1 - j];
        coef[i] = -reflection[i];
    }
}

void SilkFlp_ScaleCopy(float* output, const float* input, float gain, int length) {
    for (int n = 0; n < length; ++n) output[n] = gain * input[n];
}

float SilkFlp_Sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// The factor is 1 / log10(2), so 8 gives 3.
float SilkFlp_Log2(double x) { return static_cast<float>(3.32192809488736 * std::log10(x)); }

int32_t SilkFlp_MinInt16Max(int32_t v) { return v < 32767 ? v : 32767; }

int32_t SilkFlp_MinTen(int32_t v) { return v < 10 ? v : 10; }

namespace {

int CopyBlock(void* dst, const void* src, size_t size) {
    if (dst == nullptr) return SilkFlp_kInvalidArgument;
    // A null source still clears the destination, so the caller gets zeros along with the error
    // code.
    if (src == nullptr) {
        std::memset(dst, 0, size);
        return SilkFlp_kInvalidArgument;
    }
    // memmove lets the two blocks overlap.
    std::memmove(dst, src, size);
    return 0;
}

}  // namespace

// The sizes in these names are bytes, not elements.
int SilkFlp_Copy16(void* dst, const void* src) { return CopyBlock(dst, src, 16); }

int SilkFlp_Copy128(void* dst, const void* src) { return CopyBlock(dst, src, 128); }

int SilkFlp_Copy1280(void* dst, const void* src) { return CopyBlock(dst, src, 1280); }
