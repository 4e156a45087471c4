// The audio engine's sinc convolution families in the checker: every form the
// CPU word allows against the plain reference on random windows, kernels,
// start points, steps and point counts, with the input, the kernels and the
// output each ending exactly at the end of its allocation (the input at the
// last sample the points need). The forms sum in another order than the
// reference, so they agree to float rounding of the sums' magnitudes; each
// must answer the same index as the reference, bit for bit the same outputs
// when the points come in random pieces, and a stereo form must answer for
// each channel exactly what the mono form of its name does (the converter's
// stereo pass equals two mono passes). A form that keeps another's order of
// sums (the AVX-512 forms keep the AVX2 forms') must answer its outputs bit
// for bit, so that the converter's output does not move with the CPU word.
#include "audio/resampler/sinc_convolve.h"
#include "common/platform/util/h/cpu_features.h"
#include "tests/checkdsp/checkdsp.h"
#include "tests/checkdsp/guarded_array.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace checkdsp {

namespace {

namespace sc = simpleWren::kernels::sinc_convolve;
namespace ss = simpleWren::kernels::sinc_stereo;
constexpr int kTaps = simpleWren::kSincKernelSize;
constexpr int kKernelFloats = simpleWren::kSincKernelFloats;
constexpr int kTableFloats = simpleWren::kSincTableFloats;

// Whether two samples are the same bit for bit (a form must give the very
// samples of another, signs of zero and NaNs included).
bool same_bits(float a, float b) { return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b); }

float uniform(context& ctx, float lo, float hi) {
    return lo + (hi - lo) * static_cast<float>(ctx.next32() >> 8) / static_cast<float>(1u << 24);
}

// One random run of points: windows (left and right), kernels, start, step
// and count, each array at the end of its own guarded block.
struct sinc_case {
    int count;
    double index, ratio;
    int inputs = 0;
    guarded_array<float> left, right, kernels;
    std::vector<double> bound;  // per point: the rounding allowed against the reference

    sinc_case(context& ctx, int round) {
        count = 1 + static_cast<int>(ctx.rng() % (round % 4 == 0 ? 40 : 9));
        ratio = round % 7 == 0 ? 1.0 : uniform(ctx, 0.2f, 3.0f);
        index = round % 5 == 0 ? 0.0 : uniform(ctx, 0, 16);
        double last = index;
        for (int i = 1; i < count; ++i) last += ratio;
        inputs = static_cast<int>(last) + kTaps;
        left.reset(inputs);
        right.reset(inputs);
        kernels.reset(kTableFloats);
        const float scale = round % 3 == 0 ? 32768.0f : (round % 3 == 1 ? 1.0f : 1e-3f);
        for (int t = 0; t < inputs; ++t) {
            left[t] = uniform(ctx, -scale, scale);
            right[t] = uniform(ctx, -scale, scale);
        }
        for (int t = 0; t < kKernelFloats; ++t) kernels[t] = uniform(ctx, -1, 1);
        simpleWren::SincPairKernels(kernels.get());
        double at = index;
        for (int i = 0; i < count; ++i, at += ratio) {
            const int source = static_cast<int>(at);
            const int offset = static_cast<int>((at - source) * simpleWren::kSincKernelOffsets);
            const float* k1 = kernels.get() + offset * kTaps;
            double m = 0;
            for (int t = 0; t < kTaps; ++t) {
                const double w = std::fabs(left[source + t]) + std::fabs(right[source + t]);
                m += w * (std::fabs(k1[t]) + std::fabs(k1[kTaps + t]));
            }
            bound.push_back(2e-6 * m + 1e-30);
        }
    }
};

// The form whose outputs `name` must repeat bit for bit, or nullptr.
const char* same_order_as(const char* name) { return std::string(name) == "avx512" ? "avx2" : nullptr; }

// The form of `forms` named `name` when the word allows it, or nullptr.
template <class Forms>
const auto* allowed_named(Forms forms, const char* name, uint32_t word) {
    for (const auto& f : forms)
        if (name != nullptr && std::string(f.name) == name && (f.needs & word) == f.needs) return &f;
    return static_cast<decltype(&forms[0])>(nullptr);
}

template <class Forms>
void check_choice(context& ctx, const char* name, Forms forms, const char* chosen_name, uint32_t word) {
    const auto& expected = kpl::kernels::choose_form(forms, word);
    if (std::string(chosen_name) != expected.name || (expected.needs & word) != expected.needs)
        ctx.fail(name, std::string("chose ") + chosen_name + " where " + expected.name + " was due");
}

// `fn` over the case's points in random pieces into `out` (count * channels
// floats); answers the index after the last piece.
template <class Call>
double in_pieces(context& ctx, const sinc_case& c, int channels, float* out, Call call) {
    double index = c.index;
    for (int done = 0; done < c.count;) {
        const int n = 1 + static_cast<int>(ctx.rng() % static_cast<unsigned>(c.count - done));
        index = call(index, n, out + done * channels);
        done += n;
    }
    return index;
}

void sinc_report(context& ctx, const char* family, const char* form, int round, int point, const float* got,
                 const float* want, const char* what) {
    char text[200];
    std::snprintf(text, sizeof text, "%s round %d point %d: %.9g, %s %.9g", form, round, point, got[0], what, want[0]);
    ctx.fail(family, text);
}

void check(context& ctx, uint32_t word) {
    check_choice(ctx, "sinc", sc::forms(), sc::active().name, word);
    const auto& ref = sc::forms()[0];
    for (int round = 0; round < 1500; ++round) {
        const sinc_case c(ctx, round);
        guarded_array<float> want(c.count), got(c.count), pieces(c.count), same(c.count);
        const double want_end = ref.fn(c.left.get(), c.kernels.get(), c.index, c.ratio, c.count, want.get());
        for (const auto& f : sc::forms()) {
            if ((f.needs & word) != f.needs) continue;
            ++ctx.cases;
            const double end = f.fn(c.left.get(), c.kernels.get(), c.index, c.ratio, c.count, got.get());
            const double piece_end = in_pieces(ctx, c, 1, pieces.get(), [&](double at, int n, float* out) {
                return f.fn(c.left.get(), c.kernels.get(), at, c.ratio, n, out);
            });
            if (end != want_end || piece_end != want_end) ctx.fail("sinc", std::string(f.name) + ": end index differs");
            const auto* twin = allowed_named(sc::forms(), same_order_as(f.name), word);
            if (twin != nullptr) twin->fn(c.left.get(), c.kernels.get(), c.index, c.ratio, c.count, same.get());
            for (int i = 0; i < c.count; ++i) {
                if (!(std::fabs(got[i] - want[i]) <= c.bound[i]))
                    sinc_report(ctx, "sinc", f.name, round, i, &got[i], &want[i], "reference");
                if (twin != nullptr && !same_bits(got[i], same[i]))
                    sinc_report(ctx, "sinc", f.name, round, i, &got[i], &same[i], twin->name);
                if (!same_bits(got[i], pieces[i]))
                    sinc_report(ctx, "sinc", f.name, round, i, &pieces[i], &got[i], "in one call");
            }
        }
    }
}

const sc::fn* mono_named(const char* name) {
    for (const auto& f : sc::forms())
        if (std::string(f.name) == name) return &f.fn;
    return nullptr;
}

void check_stereo(context& ctx, uint32_t word) {
    check_choice(ctx, "sinc_stereo", ss::forms(), ss::active().name, word);
    const auto& ref = ss::forms()[0];
    for (int round = 0; round < 1500; ++round) {
        const sinc_case c(ctx, round);
        guarded_array<float> want(2u * c.count), got(2u * c.count), pieces(2u * c.count), same(2u * c.count),
            alone_l(c.count), alone_r(c.count);
        const double want_end =
            ref.fn(c.left.get(), c.right.get(), c.kernels.get(), c.index, c.ratio, c.count, want.get());
        for (const auto& f : ss::forms()) {
            if ((f.needs & word) != f.needs) continue;
            ++ctx.cases;
            const sc::fn* mono = mono_named(f.name);
            if (mono == nullptr) {
                ctx.fail("sinc_stereo", std::string(f.name) + " has no mono form of its name");
                continue;
            }
            const double end = f.fn(c.left.get(), c.right.get(), c.kernels.get(), c.index, c.ratio, c.count, got.get());
            const double piece_end = in_pieces(ctx, c, 2, pieces.get(), [&](double at, int n, float* out) {
                return f.fn(c.left.get(), c.right.get(), c.kernels.get(), at, c.ratio, n, out);
            });
            (*mono)(c.left.get(), c.kernels.get(), c.index, c.ratio, c.count, alone_l.get());
            (*mono)(c.right.get(), c.kernels.get(), c.index, c.ratio, c.count, alone_r.get());
            if (end != want_end || piece_end != want_end)
                ctx.fail("sinc_stereo", std::string(f.name) + ": end index differs");
            const auto* twin = allowed_named(ss::forms(), same_order_as(f.name), word);
            if (twin != nullptr)
                twin->fn(c.left.get(), c.right.get(), c.kernels.get(), c.index, c.ratio, c.count, same.get());
            for (int i = 0; i < c.count; ++i) {
                for (int ch = 0; ch < 2; ++ch) {
                    const int at = 2 * i + ch;
                    const float* alone = ch == 0 ? &alone_l[i] : &alone_r[i];
                    if (!(std::fabs(got[at] - want[at]) <= c.bound[i]))
                        sinc_report(ctx, "sinc_stereo", f.name, round, i, &got[at], &want[at], "reference");
                    if (twin != nullptr && !same_bits(got[at], same[at]))
                        sinc_report(ctx, "sinc_stereo", f.name, round, i, &got[at], &same[at], twin->name);
                    if (!same_bits(got[at], *alone))
                        sinc_report(ctx, "sinc_stereo", f.name, round, i, &got[at], alone, "mono form");
                    if (!same_bits(got[at], pieces[at]))
                        sinc_report(ctx, "sinc_stereo", f.name, round, i, &pieces[at], &got[at], "in one call");
                }
            }
        }
    }
}

template <class Forms>
std::vector<uint32_t> needs_of(Forms forms) {
    std::vector<uint32_t> out;
    for (const auto& f : forms) out.push_back(f.needs);
    return out;
}

std::vector<uint32_t> needs() { return needs_of(sc::forms()); }
std::vector<uint32_t> stereo_needs() { return needs_of(ss::forms()); }

// 480 points at the 44.1 to 48 kHz step (one 10-ms block).
struct timed {
    const float* left;
    const float* right;
    const float* kernels;
    float* out;
    sc::fn mono;
    ss::fn stereo;
};

void bench_forms(context& ctx, bool stereo) {
    std::vector<float> left(512), right(512), kernels(kTableFloats), out(960);
    for (float& v : left) v = uniform(ctx, -32768, 32768);
    for (float& v : right) v = uniform(ctx, -32768, 32768);
    for (int t = 0; t < kKernelFloats; ++t) kernels[t] = uniform(ctx, -1, 1);
    simpleWren::SincPairKernels(kernels.data());
    const uint32_t word = kpl::cpu_features();
    std::printf("%s bench (ns per 480-point block)\n", stereo ? "sinc_stereo" : "sinc");
    const auto run = [](void* a) {
        auto* t = static_cast<timed*>(a);
        if (t->stereo)
            t->stereo(t->left, t->right, t->kernels, 0.25, 441.0 / 480.0, 480, t->out);
        else
            t->mono(t->left, t->kernels, 0.25, 441.0 / 480.0, 480, t->out);
    };
    if (stereo) {
        for (const auto& f : ss::forms()) {
            if ((f.needs & word) != f.needs) continue;
            timed t{left.data(), right.data(), kernels.data(), out.data(), nullptr, f.fn};
            std::printf("%-8s %10.1f\n", f.name, time_per_call(run, &t, 0.15) * 1e9);
        }
        std::printf("chosen: %s\n", ss::active().name);
    } else {
        for (const auto& f : sc::forms()) {
            if ((f.needs & word) != f.needs) continue;
            timed t{left.data(), right.data(), kernels.data(), out.data(), f.fn, nullptr};
            std::printf("%-8s %10.1f\n", f.name, time_per_call(run, &t, 0.15) * 1e9);
        }
        std::printf("chosen: %s\n", sc::active().name);
    }
}

void bench(context& ctx) { bench_forms(ctx, false); }
void bench_stereo(context& ctx) { bench_forms(ctx, true); }

}  // namespace

family sinc_family() { return {"sinc", needs, sc::reselect, check, bench}; }
family sinc_stereo_family() { return {"sinc_stereo", stereo_needs, ss::reselect, check_stereo, bench_stereo}; }

}  // namespace checkdsp
