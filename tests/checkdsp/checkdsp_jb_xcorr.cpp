// The jitter buffer's shifted correlation family in the checker: every form
// the CPU word allows against the plain reference, at every shift 0..31, for
// forward, backward and zero steps, on random, extreme (all -32768, whose
// products reach 2^30 and whose sums wrap) and speech-sized samples at
// unaligned starts, both sequences ending at the very end of their
// allocations. The sums wrap alike in every form, so every form must equal the
// reference. SigProc_DotProduct and SigProc_CrossCorrelation must answer what
// the chosen form answers.
#include "audio/jitter/sig_proc.h"
#include "audio/jitter/sig_proc_xcorr.h"
#include "common/platform/util/h/cpu_features.h"
#include "tests/checkdsp/checkdsp.h"
#include "tests/checkdsp/guarded_array.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace checkdsp {

namespace {

namespace xc = simpleWren::kernels::cross_correlation;

struct samples {
    guarded_array<int16_t> block;
    int16_t* data;
    samples(std::size_t count, std::size_t offset) : block(offset + count), data(block.get() + offset) {}
};

int16_t Sample(context& ctx, int kind) {
    switch (kind) {
        case 0: return -32768;
        case 1: return static_cast<int16_t>(ctx.next32());
        case 2: return (ctx.next32() & 1) ? -32768 : 32767;
        default: return static_cast<int16_t>(static_cast<int32_t>(ctx.next32() % 16001) - 8000);
    }
}

std::vector<uint32_t> needs() {
    std::vector<uint32_t> out;
    for (const auto& f : xc::forms()) out.push_back(f.needs);
    return out;
}

void check(context& ctx, uint32_t word) {
    const auto& chosen = xc::active();
    const auto& expected = kpl::kernels::choose_form(xc::forms(), word);
    if (&chosen != &expected || (chosen.needs & word) != chosen.needs)
        ctx.fail("jb_xcorr", std::string("chose ") + chosen.name + " where " + expected.name + " was due");
    const auto& ref = xc::forms()[0];
    for (int round = 0; round < 2000; ++round) {
        // Lengths 0..47 first (every tail of every step size), then any up to 700.
        const int length = round < 48 ? round : static_cast<int>(ctx.rng() % 700);
        const int count = 1 + static_cast<int>(ctx.rng() % 12);
        const int step = static_cast<int>(ctx.rng() % 3) - 1;  // -1, 0, 1
        const int shift = round % 32;
        const int kind = (round / 32) % 4;
        // y covers every lag: length + count - 1 samples, lag 0 at the front
        // for a forward step and at the back for a backward one.
        const int span = length + (count - 1) * (step != 0 ? 1 : 0);
        samples x(static_cast<std::size_t>(length), ctx.rng() % 16), y(static_cast<std::size_t>(span), ctx.rng() % 16);
        for (int i = 0; i < length; ++i) x.data[i] = Sample(ctx, kind);
        for (int i = 0; i < span; ++i) y.data[i] = Sample(ctx, kind);
        const int16_t* y0 = step < 0 ? y.data + (count - 1) : y.data;
        std::vector<int32_t> want(static_cast<std::size_t>(count)), got(static_cast<std::size_t>(count));
        ref.fn(want.data(), x.data, y0, length, count, shift, step);
        for (const auto& f : xc::forms()) {
            if ((f.needs & word) != f.needs) continue;
            ++ctx.cases;
            f.fn(got.data(), x.data, y0, length, count, shift, step);
            for (int i = 0; i < count; ++i) {
                if (got[static_cast<std::size_t>(i)] != want[static_cast<std::size_t>(i)]) {
                    char text[200];
                    std::snprintf(text, sizeof text, "%s round %d (length %d, lag %d, shift %d, step %d): %d, reference %d",
                                  f.name, round, length, i, shift, step, got[static_cast<std::size_t>(i)],
                                  want[static_cast<std::size_t>(i)]);
                    ctx.fail("jb_xcorr", text);
                    break;
                }
            }
        }
        // The program's entry points answer what the chosen form answers.
        chosen.fn(got.data(), x.data, y0, length, count, shift, step);
        std::vector<int32_t> entry(static_cast<std::size_t>(count));
        simpleWren::SigProc_CrossCorrelation(entry.data(), x.data, y0, length, count, shift, step);
        if (entry != got) ctx.fail("jb_xcorr", "SigProc_CrossCorrelation differs from the chosen form");
        if (simpleWren::SigProc_DotProduct(x.data, y0, length, shift) != got[0])
            ctx.fail("jb_xcorr", "SigProc_DotProduct differs from the chosen form");
    }
}

struct timed {
    xc::fn fn;
    const int16_t* x;
    const int16_t* y;
    int32_t out[60];
};

void bench(context& ctx) {
    std::vector<int16_t> x(512), y(512);
    for (auto& v : x) v = static_cast<int16_t>(static_cast<int32_t>(ctx.next32() % 16001) - 8000);
    for (auto& v : y) v = static_cast<int16_t>(static_cast<int32_t>(ctx.next32() % 16001) - 8000);
    const uint32_t word = kpl::cpu_features();
    std::printf("jb_xcorr bench (ns per 54-lag, 60-sample search at shift 6, the concealment's)\n");
    for (const auto& f : xc::forms()) {
        if ((f.needs & word) != f.needs) continue;
        timed t{f.fn, x.data() + 65, y.data() + 55, {}};
        const double sec = time_per_call(
            [](void* a) {
                auto* t = static_cast<timed*>(a);
                t->fn(t->out, t->x, t->y, 60, 54, 6, -1);
            },
            &t, 0.15);
        std::printf("%-8s %8.2f\n", f.name, sec * 1e9);
    }
    std::printf("chosen: %s\n", xc::active().name);
}

}  // namespace

family jb_xcorr_family() { return {"jb_xcorr", needs, xc::reselect, check, bench}; }

}  // namespace checkdsp
