// The SILK encoder's float inner-product family in the checker: every form
// the CPU word allows against the plain reference, bit for bit (the order of
// the additions is part of the definition), at every length up to 70 and
// random ones up to 1,000, at unaligned starts, each input ending at the very
// end of its allocation; on speech-sized values, values of mixed magnitude
// (where the order of additions matters most), signed zeros and subnormals.
// The reference itself stays within rounding of a long-double sum, and
// SilkFlp_InnerProduct / SilkFlp_Energy answer what the chosen form answers.
#include "audio/silk/silk_encoder.h"
#include "audio/silk/silk_inner_product.h"
#include "common/platform/util/h/cpu_features.h"
#include "tests/checkdsp/checkdsp.h"
#include "tests/checkdsp/guarded_array.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace checkdsp {

namespace {

namespace ip = silk::kernels::inner_product;

struct values {
    guarded_array<float> block;
    float* data;
    values(std::size_t count, std::size_t offset) : block(offset + count), data(block.get() + offset) {}
};

float Value(context& ctx, int kind) {
    const double u = static_cast<double>(ctx.next32()) / 4294967296.0 * 2 - 1;
    switch (kind) {
        case 0: return static_cast<float>(u * 32768);
        case 1: return static_cast<float>(u * std::pow(10.0, static_cast<int>(ctx.next32() % 13) - 6));
        case 2: {
            static const float specials[] = {0.0f, -0.0f, FLT_MIN / 4, -FLT_MIN / 8, 1.0f, -1.0f, 65504.0f, 1e-30f};
            return specials[ctx.next32() % 8];
        }
        default: return static_cast<float>(u * 1e15);
    }
}

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::vector<uint32_t> needs() {
    std::vector<uint32_t> out;
    for (const auto& f : ip::forms()) out.push_back(f.needs);
    return out;
}

void check(context& ctx, uint32_t word) {
    const auto& chosen = ip::active();
    const auto& expected = kpl::kernels::choose_form(ip::forms(), word);
    if (&chosen != &expected || (chosen.needs & word) != chosen.needs)
        ctx.fail("silk_inner_product", std::string("chose ") + chosen.name + " where " + expected.name + " was due");
    const auto& ref = ip::forms()[0];
    for (int round = 0; round < 3000; ++round) {
        const int n = round < 280 ? round / 4 : static_cast<int>(ctx.rng() % 1000);
        const int kind = round % 4;
        values a(static_cast<std::size_t>(n), ctx.rng() % 8), b(static_cast<std::size_t>(n), ctx.rng() % 8);
        for (int i = 0; i < n; ++i) {
            a.data[i] = Value(ctx, kind);
            b.data[i] = Value(ctx, kind);
        }
        const double want = ref.fn(a.data, b.data, n);
        for (const auto& f : ip::forms()) {
            if ((f.needs & word) != f.needs) continue;
            ++ctx.cases;
            const double got = f.fn(a.data, b.data, n);
            if (!SameBits(got, want)) {
                char text[160];
                std::snprintf(text, sizeof text, "%s round %d (n %d): %.17g, reference %.17g", f.name, round, n, got,
                              want);
                ctx.fail("silk_inner_product", text);
            }
        }
        // The reference is a sum of products: within rounding of a long-double one.
        long double exact = 0, magnitude = 0;
        for (int i = 0; i < n; ++i) {
            const long double p = static_cast<long double>(a.data[i]) * b.data[i];
            exact += p;
            magnitude += p < 0 ? -p : p;
        }
        if (std::fabs(static_cast<long double>(want) - exact) > (n + 2) * 2.3e-16L * magnitude)
            ctx.fail("silk_inner_product", "the reference strays from the sum of products");
        if (!SameBits(SilkFlp_InnerProduct(a.data, b.data, n), chosen.fn(a.data, b.data, n)) ||
            !SameBits(SilkFlp_Energy(a.data, n), chosen.fn(a.data, a.data, n)))
            ctx.fail("silk_inner_product", "SilkFlp_InnerProduct or SilkFlp_Energy differs from the chosen form");
    }
}

struct timed {
    ip::fn fn;
    const float* a;
    const float* b;
    int n;
    double sink;
};

void bench(context& ctx) {
    std::vector<float> a(1024), b(1024);
    for (auto& v : a) v = Value(ctx, 0);
    for (auto& v : b) v = Value(ctx, 0);
    const uint32_t word = kpl::cpu_features();
    std::printf("silk_inner_product bench (ns per product of 40 and of 320 values)\n");
    for (const auto& f : ip::forms()) {
        if ((f.needs & word) != f.needs) continue;
        std::printf("%-8s", f.name);
        for (int n : {40, 320}) {
            timed t{f.fn, a.data() + 1, b.data() + 3, n, 0};
            const double sec = time_per_call(
                [](void* p) {
                    auto* t = static_cast<timed*>(p);
                    t->sink += t->fn(t->a, t->b, t->n);
                },
                &t, 0.1);
            std::printf(" %8.2f", sec * 1e9);
        }
        std::printf("\n");
    }
    std::printf("chosen: %s\n", ip::active().name);
}

}  // namespace

family silk_inner_product_family() { return {"silk_inner_product", needs, ip::reselect, check, bench}; }

}  // namespace checkdsp
