/*
 * Holds the plain C++ sinc convolutions, the builder of the paired kernel layout and the run-time
 * choice among the forms of each family. A caller asks a family for its active form; the first
 * request picks one by the CPU's features and keeps it in an atomic pointer, and reselect repeats
 * the choice. The mono and stereo families choose separately, from tables that list the same names
 * with the same CPU needs.
 */
#include "audio/resampler/sinc_convolve.h"

#include "audio/resampler/sinc_convolve_forms.h"
#include "common/platform/util/h/cpu_features.h"

#include <atomic>

namespace simpleWren {

// Reads only the 33 kernels at the front and writes behind them, so those must be filled first.
// The last offset, j = 31, pairs with kernel 32, which is why there is one kernel more than
// offsets. For j = 0, t = 8 the sixteen floats written are table[8..15], then table[40..47].
void SincPairKernels(float* table) {
    float* paired = table + kSincKernelFloats;
    for (int j = 0; j < kSincKernelOffsets; ++j)
        for (int t = 0; t < kSincKernelSize; t += 8)
            for (int half = 0; half < 2; ++half)
                for (int i = 0; i < 8; ++i) *paired++ = table[(j + half) * kSincKernelSize + t + i];
}

}  // namespace simpleWren

namespace simpleWren::kernels {

namespace sinc_convolve_forms {

namespace {

// One point: the window's start, the first kernel and the blend factor.
struct SincPoint {
    int source;
    const float* k1;
    double factor;
};

// Index 10.77 gives source 10 and virtualOffset 24.64, hence kernel 24 (768 floats in) and factor
// 0.64. The index must not be negative: the cast truncates toward zero, so the fraction and the
// kernel offset would go negative too.
SincPoint PointAt(const float* kernels, double index) {
    const int source = static_cast<int>(index);
    const double virtualOffset = (index - source) * kSincKernelOffsets;
    const int offset = static_cast<int>(virtualOffset);
    return {source, kernels + offset * kSincKernelSize, virtualOffset - offset};
}

// The sums stay in float and in tap order, as the reference result depends on both; only the blend
// is done in double.
float Convolve(const float* input, const float* k1, double factor) {
    const float* k2 = k1 + kSincKernelSize;
    float sum1 = 0;
    float sum2 = 0;
    for (int t = 0; t < kSincKernelSize; ++t) {
        sum1 += input[t] * k1[t];
        sum2 += input[t] * k2[t];
    }
    return static_cast<float>((1.0 - factor) * sum1 + factor * sum2);
}

}  // namespace

// The index advances by repeated addition and is returned, so a run split over several calls, each
// starting from the last answer, meets the same points as one long call.
double ref(const float* input, const float* kernels, double index, double ratio, int count, float* out) {
    for (int i = 0; i < count; ++i, index += ratio) {
        const SincPoint p = PointAt(kernels, index);
        out[i] = Convolve(input + p.source, p.k1, p.factor);
    }
    return index;
}

double stereo_ref(const float* left, const float* right, const float* kernels, double index, double ratio, int count,
                  float* out) {
    for (int i = 0; i < count; ++i, index += ratio) {
        const SincPoint p = PointAt(kernels, index);
        out[2 * i] = Convolve(left + p.source, p.k1, p.factor);
        out[2 * i + 1] = Convolve(right + p.source, p.k1, p.factor);
    }
    return index;
}

}  // namespace sinc_convolve_forms

namespace {

// One family's table and its chosen form, kept in an atomic pointer.
template <class Fn>
class sinc_chooser {
public:
    explicit constexpr sinc_chooser(std::span<const kpl::kernels::form<Fn>> all) : all_(all) {}
    std::span<const kpl::kernels::form<Fn>> forms() const { return all_; }
    void reselect() { active_.store(&kpl::kernels::choose_form(all_, kpl::cpu_features()), std::memory_order_release); }
    // Threads that meet the null pointer together may each make the choice; the release store and
    // acquire load let them do so without a lock.
    const kpl::kernels::form<Fn>& active() {
        const kpl::kernels::form<Fn>* f = active_.load(std::memory_order_acquire);
        if (f == nullptr) {
            reselect();
            f = active_.load(std::memory_order_acquire);
        }
        return *f;
    }

private:
    // A view, not a copy: the table behind it must outlive the chooser, as the constant arrays
    // below do.
    std::span<const kpl::kernels::form<Fn>> all_;
    std::atomic<const kpl::kernels::form<Fn>*> active_{nullptr};
};

// The vector forms need what their mono and stereo files are built for.
#if defined(__x86_64__)
constexpr uint32_t kSincSse2Needs = kpl::cpu::sse2;
constexpr uint32_t kSincAvx2Needs = kpl::cpu::avx | kpl::cpu::avx2 | kpl::cpu::fma | kpl::cpu::bmi2;
constexpr uint32_t kSincAvx512Needs =
    kSincAvx2Needs | kpl::cpu::avx512f | kpl::cpu::avx512bw | kpl::cpu::avx512dq | kpl::cpu::avx512vl;
#endif

// The reference needs no CPU feature, so there is a form to run on every machine, and it is the
// only one outside x86-64.
constexpr kpl::kernels::form<sinc_convolve::fn> sinc_mono_forms[] = {
    {"ref", 0, sinc_convolve_forms::ref},
#if defined(__x86_64__)
    {"sse2", kSincSse2Needs, sinc_convolve_forms::sse2},
    {"avx2", kSincAvx2Needs, sinc_convolve_forms::avx2},
    {"avx512", kSincAvx512Needs, sinc_convolve_forms::avx512},
#endif
};

constexpr kpl::kernels::form<sinc_stereo::fn> sinc_stereo_forms[] = {
    {"ref", 0, sinc_convolve_forms::stereo_ref},
#if defined(__x86_64__)
    {"sse2", kSincSse2Needs, sinc_convolve_forms::stereo_sse2},
    {"avx2", kSincAvx2Needs, sinc_convolve_forms::stereo_avx2},
    {"avx512", kSincAvx512Needs, sinc_convolve_forms::stereo_avx512},
#endif
};

sinc_chooser<sinc_convolve::fn> g_sinc_mono{sinc_mono_forms};
sinc_chooser<sinc_stereo::fn> g_sinc_stereo{sinc_stereo_forms};

}  // namespace

namespace sinc_convolve {
std::span<const kpl::kernels::form<fn>> forms() { return g_sinc_mono.forms(); }
void reselect() { g_sinc_mono.reselect(); }
const kpl::kernels::form<fn>& active() { return g_sinc_mono.active(); }
}  // namespace sinc_convolve

namespace sinc_stereo {
std::span<const kpl::kernels::form<fn>> forms() { return g_sinc_stereo.forms(); }
void reselect() { g_sinc_stereo.reselect(); }
const kpl::kernels::form<fn>& active() { return g_sinc_stereo.active(); }
}  // namespace sinc_stereo

}  // namespace simpleWren::kernels
