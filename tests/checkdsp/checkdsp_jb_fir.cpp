// The jitter buffer's FIR family in the checker: every form the CPU word
// allows against the plain reference for 1..20 taps and decimation factors
// 1..8, with filters inside the vector forms' exact range (magnitudes adding
// up to at most 65,535: the engine's Q12 filters, and the extreme ones that
// saturate the output) and beyond it, on random, extreme and speech-sized
// samples at unaligned starts. Each input holds exactly the history and the
// samples the call may read and ends at the end of its allocation, so the
// address sanitizer catches a form that reads past it. SigProc_FilterMa and
// SigProc_Downsample must answer what the chosen form answers.
#include "audio/jitter/sig_proc.h"
#include "audio/jitter/sig_proc_fir.h"
#include "common/platform/util/h/cpu_features.h"
#include "tests/checkdsp/checkdsp.h"
#include "tests/checkdsp/guarded_array.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace checkdsp {

namespace {

namespace fd = simpleWren::kernels::fir_decimate;

struct samples {
    guarded_array<int16_t> block;
    int16_t* data;
    samples(std::size_t count, std::size_t offset) : block(offset + count), data(block.get() + offset) {}
};

std::vector<uint32_t> needs() {
    std::vector<uint32_t> out;
    for (const auto& f : fd::forms()) out.push_back(f.needs);
    return out;
}

// A filter of `taps` coefficients: a plain Q12 low-pass-like set, one at the
// exact limit of the 32-bit sums (magnitudes adding up to 65,535), or random
// values beyond it.
std::vector<int16_t> Filter(context& ctx, int taps, int kind) {
    std::vector<int16_t> f(static_cast<std::size_t>(taps));
    switch (kind) {
        case 0:
            for (auto& v : f) v = static_cast<int16_t>(static_cast<int32_t>(ctx.next32() % 4097) - 1024);
            break;
        case 1: {
            if (taps >= 2 && (ctx.next32() & 1)) {  // the extreme pair: -32768 and 32767
                f[0] = -32768;
                f[1] = 32767;
                break;
            }
            int left = 65535;
            for (int k = 0; k < taps; ++k) {
                const int m = k + 1 == taps ? left : static_cast<int>(ctx.next32() % static_cast<uint32_t>(left + 1));
                const int v = m > 32767 ? 32767 : m;
                left -= v;
                f[static_cast<std::size_t>(k)] = static_cast<int16_t>((ctx.next32() & 1) ? -v : v);
            }
            break;
        }
        default:
            for (auto& v : f) v = static_cast<int16_t>(ctx.next32());
            break;
    }
    return f;
}

int16_t Sample(context& ctx, int kind) {
    switch (kind) {
        case 0: return (ctx.next32() & 1) ? -32768 : 32767;
        case 1: return static_cast<int16_t>(ctx.next32());
        default: return static_cast<int16_t>(static_cast<int32_t>(ctx.next32() % 8001) - 4000);
    }
}

void check(context& ctx, uint32_t word) {
    const auto& chosen = fd::active();
    const auto& expected = kpl::kernels::choose_form(fd::forms(), word);
    if (&chosen != &expected || (chosen.needs & word) != chosen.needs)
        ctx.fail("jb_fir", std::string("chose ") + chosen.name + " where " + expected.name + " was due");
    const auto& ref = fd::forms()[0];
    for (int round = 0; round < 3000; ++round) {
        const int taps = 1 + round % 20;
        const int factor = 1 + (round / 20) % 8;
        const int count = round < 400 ? (round / 7) % 40 : 1 + static_cast<int>(ctx.rng() % 300);
        const auto filter = Filter(ctx, taps, (round / 160) % 3);
        const int readable = count > 0 ? (count - 1) * factor + 1 : 0;
        const int history = taps - 1;
        samples x(static_cast<std::size_t>(history + readable), ctx.rng() % 16);
        const int kind = static_cast<int>(ctx.rng() % 3);
        for (int i = 0; i < history + readable; ++i) x.data[i] = Sample(ctx, kind);
        const int16_t* at = x.data + history;
        std::vector<int16_t> want(static_cast<std::size_t>(count) + 1, 77), got(want.size());
        ref.fn(at, want.data(), count, filter.data(), taps, factor);
        for (const auto& f : fd::forms()) {
            if ((f.needs & word) != f.needs) continue;
            ++ctx.cases;
            std::fill(got.begin(), got.end(), int16_t{77});
            f.fn(at, got.data(), count, filter.data(), taps, factor);
            if (got != want) {
                std::size_t i = 0;
                while (got[i] == want[i]) ++i;
                char text[200];
                std::snprintf(text, sizeof text, "%s round %d (taps %d, factor %d, count %d, output %zu): %d, reference %d",
                              f.name, round, taps, factor, count, i, got[i], want[i]);
                ctx.fail("jb_fir", text);
            }
        }
        // The program's entry points answer what the chosen form answers.
        chosen.fn(at, got.data(), count, filter.data(), taps, factor);
        std::vector<int16_t> entry(got.size(), 77);
        if (count > 0 &&
            simpleWren::SigProc_Downsample(at, readable, entry.data(), count, filter.data(), taps, factor, 0) != 0)
            ctx.fail("jb_fir", "SigProc_Downsample refused a readable input");
        entry.back() = got.back();
        if (entry != got) ctx.fail("jb_fir", "SigProc_Downsample differs from the chosen form");
        if (factor == 1) {
            std::fill(entry.begin(), entry.end(), int16_t{77});
            simpleWren::SigProc_FilterMa(at, entry.data(), filter.data(), taps, count);
            entry.back() = got.back();
            if (entry != got) ctx.fail("jb_fir", "SigProc_FilterMa differs from the chosen form");
        }
    }
}

struct timed {
    fd::fn fn;
    const int16_t* x;
    const int16_t* filter;
    int taps, factor;
    int16_t out[124];
};

void bench(context& ctx) {
    std::vector<int16_t> x(1024);
    for (auto& v : x) v = static_cast<int16_t>(static_cast<int32_t>(ctx.next32() % 16001) - 8000);
    static const int16_t filter7[7] = {200, 500, 900, 1100, 900, 500, 200};
    const uint32_t word = kpl::cpu_features();
    std::printf("jb_fir bench (ns per 124 outputs of a 7-tap filter; by factor 1, 2, 6)\n");
    for (const auto& f : fd::forms()) {
        if ((f.needs & word) != f.needs) continue;
        std::printf("%-8s", f.name);
        for (int factor : {1, 2, 6}) {
            timed t{f.fn, x.data() + 8, filter7, 7, factor, {}};
            const double sec = time_per_call(
                [](void* a) {
                    auto* t = static_cast<timed*>(a);
                    t->fn(t->x, t->out, 124, t->filter, t->taps, t->factor);
                },
                &t, 0.1);
            std::printf(" %8.2f", sec * 1e9);
        }
        std::printf("\n");
    }
    std::printf("chosen: %s\n", fd::active().name);
}

}  // namespace

family jb_fir_family() { return {"jb_fir", needs, fd::reselect, check, bench}; }

}  // namespace checkdsp
