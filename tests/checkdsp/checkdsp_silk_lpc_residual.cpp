// The SILK encoder's LPC analysis-filter family in the checker: every form the
// CPU word allows against the plain reference, bit for bit, for every order
// the encoder uses (and refused ones, which write nothing), lengths from 0 to
// a few hundred around every step size, at unaligned starts, input and output
// ending at the very end of their allocations. SilkFlp_AnalysisFilter answers
// what the chosen form answers.
#include "audio/silk/silk_encoder.h"
#include "audio/silk/silk_lpc_residual.h"
#include "common/platform/util/h/cpu_features.h"
#include "tests/checkdsp/checkdsp.h"
#include "tests/checkdsp/guarded_array.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace checkdsp {

namespace {

namespace lr = silk::kernels::lpc_residual;

// The last of the count floats is also the last of the block, so a read or write past data[count -
// 1] leaves the allocation. With count 0, data is one past the end and must not be dereferenced.
// block is declared before data because data's initialiser calls block.get().
struct values {
    guarded_array<float> block;
    float* data;
    values(std::size_t count, std::size_t offset) : block(offset + count), data(block.get() + offset) {}
};

// Maps a 32-bit draw linearly onto -scale to scale: 0 gives -scale, 2147483648 gives 0. The sum is
// done in double, and the final rounding to float can lift the largest draws to scale itself.
float Uniform(context& ctx, double scale) {
    return static_cast<float>((static_cast<double>(ctx.next32()) / 4294967296.0 * 2 - 1) * scale);
}

std::vector<uint32_t> needs() {
    std::vector<uint32_t> out;
    for (const auto& f : lr::forms()) out.push_back(f.needs);
    return out;
}

void check(context& ctx, uint32_t word) {
    const auto& chosen = lr::active();
    const auto& expected = kpl::kernels::choose_form(lr::forms(), word);
    // Compared by address, so active() and choose_form must both return entries of the one forms()
    // table, not copies. The second test still fails a form both agree on if it needs a bit the
    // word lacks.
    if (&chosen != &expected || (chosen.needs & word) != chosen.needs)
        ctx.fail("silk_lpc_residual", std::string("chose ") + chosen.name + " where " + expected.name + " was due");
    const auto& ref = lr::forms()[0];
    static const int kOrders[] = {6, 8, 10, 12, 16, 7, 0};
    for (int round = 0; round < 2000; ++round) {
        const int order = kOrders[round % 7];
        // The first 420 rounds pair each length from 0 to 59 with all seven orders: round 17 has
        // order 12 and length 2. Later rounds draw lengths from 0 to 699.
        const int length = round < 420 ? round / 7 : static_cast<int>(ctx.rng() % 700);
        values in(static_cast<std::size_t>(length), ctx.rng() % 8);
        std::vector<float> coef(16);
        for (auto& c : coef) c = Uniform(ctx, 2.0);
        // Seven orders is an odd number, so each order gets the other scale the next time it comes
        // round.
        const double scale = (round & 1) ? 32768.0 : 1e-3;
        for (int i = 0; i < length; ++i) in.data[i] = Uniform(ctx, scale);
        values want(static_cast<std::size_t>(length), ctx.rng() % 8), got(static_cast<std::size_t>(length), ctx.rng() % 8);
        for (int i = 0; i < length; ++i) want.data[i] = got.data[i] = -7.0f;
        ref.fn(want.data, coef.data(), in.data, length, order);
        for (const auto& f : lr::forms()) {
            if ((f.needs & word) != f.needs) continue;
            ++ctx.cases;
            // Refilled before each form; otherwise a sample this form skips would still hold the
            // previous form's correct answer and pass. For a refused order the fill itself is the
            // expected output.
            for (int i = 0; i < length; ++i) got.data[i] = -7.0f;
            f.fn(got.data, coef.data(), in.data, length, order);
            // memcmp tells 0.0 from -0.0, which a float comparison would not. The search below
            // needs no bound because a difference is already known to exist.
            if (length > 0 && std::memcmp(got.data, want.data, sizeof(float) * static_cast<std::size_t>(length)) != 0) {
                int i = 0;
                while (std::memcmp(&got.data[i], &want.data[i], sizeof(float)) == 0) ++i;
                char text[160];
                std::snprintf(text, sizeof text, "%s round %d (order %d, length %d, output %d): %.9g, reference %.9g",
                              f.name, round, order, length, i, static_cast<double>(got.data[i]),
                              static_cast<double>(want.data[i]));
                ctx.fail("silk_lpc_residual", text);
            }
        }
        for (int i = 0; i < length; ++i) got.data[i] = -7.0f;
        SilkFlp_AnalysisFilter(got.data, coef.data(), in.data, length, order);
        if (length > 0 && std::memcmp(got.data, want.data, sizeof(float) * static_cast<std::size_t>(length)) != 0)
            ctx.fail("silk_lpc_residual", "SilkFlp_AnalysisFilter differs from the reference");
    }
}

struct timed {
    lr::fn fn;
    const float* coef;
    const float* in;
    // Must hold the 400 samples that bench's lambda asks for.
    float out[400];
};

void bench(context& ctx) {
    std::vector<float> in(400), coef(16);
    for (auto& v : in) v = Uniform(ctx, 10000.0);
    for (auto& v : coef) v = Uniform(ctx, 0.5);
    const uint32_t word = kpl::cpu_features();
    std::printf("silk_lpc_residual bench (ns per 400 samples at order 16)\n");
    for (const auto& f : lr::forms()) {
        if ((f.needs & word) != f.needs) continue;
        timed t{f.fn, coef.data(), in.data(), {}};
        const double sec = time_per_call(
            [](void* p) {
                auto* t = static_cast<timed*>(p);
                t->fn(t->out, t->coef, t->in, 400, 16);
            },
            &t, 0.1);
        // Seconds per call become nanoseconds per 400-sample block, not per sample.
        std::printf("%-8s %8.2f\n", f.name, sec * 1e9);
    }
    std::printf("chosen: %s\n", lr::active().name);
}

}  // namespace

// check compares active() with the choice for its word, so the selection must already have been
// made for that same word when check runs.
family silk_lpc_residual_family() { return {"silk_lpc_residual", needs, lr::reselect, check, bench}; }

}  // namespace checkdsp
