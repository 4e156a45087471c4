// The audio engine's sinc convolution family in the checker: every form the
// CPU word allows against the plain reference on random windows, kernels and
// blend factors, at unaligned starts, with each input at the very end of its
// allocation. The forms sum in another order than the reference, so they
// agree to float rounding of the sums' magnitudes.
#include "audio/resampler/sinc_convolve.h"
#include "common/platform/util/h/cpu_features.h"
#include "tests/checkdsp/checkdsp.h"
#include "tests/checkdsp/guarded_array.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace checkdsp {

namespace {

namespace sc = simpleWren::kernels::sinc_convolve;
constexpr int kTaps = simpleWren::kSincKernelSize;

// `count` floats ending exactly at the end of their allocation, `offset`
// floats in.
struct floats {
    guarded_array<float> block;
    float* data;
    floats(std::size_t count, std::size_t offset) : block(offset + count), data(block.get() + offset) {}
};

float uniform(context& ctx, float lo, float hi) {
    return lo + (hi - lo) * static_cast<float>(ctx.next32() >> 8) / static_cast<float>(1u << 24);
}

std::vector<uint32_t> needs() {
    std::vector<uint32_t> out;
    for (const auto& f : sc::forms()) out.push_back(f.needs);
    return out;
}

void check(context& ctx, uint32_t word) {
    const auto& chosen = sc::active();
    const auto& expected = kpl::kernels::choose_form(sc::forms(), word);
    if (&chosen != &expected || (chosen.needs & word) != chosen.needs)
        ctx.fail("sinc", std::string("chose ") + chosen.name + " where " + expected.name + " was due");
    const auto& ref = sc::forms()[0];
    for (int round = 0; round < 2000; ++round) {
        floats in(kTaps, ctx.rng() % 16), k1(kTaps, ctx.rng() % 8), k2(kTaps, ctx.rng() % 8);
        const float scale = round % 3 == 0 ? 32768.0f : (round % 3 == 1 ? 1.0f : 1e-3f);
        double magnitude = 0;
        for (int t = 0; t < kTaps; ++t) {
            in.data[t] = uniform(ctx, -scale, scale);
            k1.data[t] = uniform(ctx, -1, 1);
            k2.data[t] = uniform(ctx, -1, 1);
            magnitude += std::fabs(in.data[t] * k1.data[t]) + std::fabs(in.data[t] * k2.data[t]);
        }
        const double factor = round % 5 == 0 ? 0.0 : (round % 5 == 1 ? 1.0 : uniform(ctx, 0, 1));
        const float want = ref.fn(in.data, k1.data, k2.data, factor);
        for (const auto& f : sc::forms()) {
            if ((f.needs & word) != f.needs) continue;
            ++ctx.cases;
            const float got = f.fn(in.data, k1.data, k2.data, factor);
            if (!(std::fabs(got - want) <= 1e-6 * magnitude + 1e-30)) {
                char text[160];
                std::snprintf(text, sizeof text, "%s round %d: %.9g, reference %.9g", f.name, round, got, want);
                ctx.fail("sinc", text);
            }
        }
    }
}

struct timed {
    sc::fn fn;
    const float* in;
    const float* k1;
    const float* k2;
    float sink;
};

void bench(context& ctx) {
    std::vector<float> in(64), k(64);
    for (float& v : in) v = uniform(ctx, -32768, 32768);
    for (float& v : k) v = uniform(ctx, -1, 1);
    const uint32_t word = kpl::cpu_features();
    std::printf("sinc bench (ns per 32-tap blended output)\n");
    for (const auto& f : sc::forms()) {
        if ((f.needs & word) != f.needs) continue;
        timed t{f.fn, in.data() + 1, k.data(), k.data() + 32, 0};
        const double sec = time_per_call(
            [](void* a) {
                auto* t = static_cast<timed*>(a);
                t->sink += t->fn(t->in, t->k1, t->k2, 0.25);
            },
            &t, 0.15);
        std::printf("%-8s %8.2f\n", f.name, sec * 1e9);
    }
    std::printf("chosen: %s\n", sc::active().name);
}

}  // namespace

family sinc_family() { return {"sinc", needs, sc::reselect, check, bench}; }

}  // namespace checkdsp
