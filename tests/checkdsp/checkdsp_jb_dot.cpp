// The jitter buffer's correlation kernel family in the checker: every form the
// CPU word allows against the plain reference on random, extreme (all
// -32768, the sum whose pairs wrap in 32 bits) and odd-length sequences at
// unaligned starts, each ending at the very end of its allocation. The sums
// are exact, so every form must equal the reference.
#include "audio/jitter/sig_proc_dot.h"
#include "common/platform/util/h/cpu_features.h"
#include "tests/checkdsp/checkdsp.h"
#include "tests/checkdsp/guarded_array.h"

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace checkdsp {

namespace {

namespace dp = simpleWren::kernels::dot_product64;

// `count` samples ending exactly at the end of their allocation, `offset`
// samples in.
struct samples {
    guarded_array<int16_t> block;
    int16_t* data;
    samples(std::size_t count, std::size_t offset)
        : block(offset + count), data(block.get() + offset) {}
};

std::vector<uint32_t> needs() {
    std::vector<uint32_t> out;
    for (const auto& f : dp::forms()) out.push_back(f.needs);
    return out;
}

void check(context& ctx, uint32_t word) {
    const auto& chosen = dp::active();
    const auto& expected = kpl::kernels::choose_form(dp::forms(), word);
    if (&chosen != &expected || (chosen.needs & word) != chosen.needs)
        ctx.fail("jb_dot", std::string("chose ") + chosen.name + " where " + expected.name + " was due");
    const auto& ref = dp::forms()[0];
    for (int round = 0; round < 3000; ++round) {
        const int n = round < 40 ? round : static_cast<int>(ctx.rng() % 1200);
        samples x(static_cast<std::size_t>(n), ctx.rng() % 16), y(static_cast<std::size_t>(n), ctx.rng() % 16);
        const int kind = round % 4;
        for (int i = 0; i < n; ++i) {
            switch (kind) {
                case 0: x.data[i] = y.data[i] = -32768; break;  // every pair wraps
                case 1:
                    x.data[i] = static_cast<int16_t>(ctx.next32());
                    y.data[i] = static_cast<int16_t>(ctx.next32());
                    break;
                case 2:  // extremes mixed
                    x.data[i] = (ctx.next32() & 1) ? -32768 : 32767;
                    y.data[i] = (ctx.next32() & 1) ? -32768 : 32767;
                    break;
                default:  // speech-sized values
                    x.data[i] = static_cast<int16_t>(static_cast<int32_t>(ctx.next32() % 16001) - 8000);
                    y.data[i] = static_cast<int16_t>(static_cast<int32_t>(ctx.next32() % 16001) - 8000);
                    break;
            }
        }
        const int64_t want = ref.fn(x.data, y.data, n);
        for (const auto& f : dp::forms()) {
            if ((f.needs & word) != f.needs) continue;
            ++ctx.cases;
            const int64_t got = f.fn(x.data, y.data, n);
            if (got != want) {
                char text[160];
                std::snprintf(text, sizeof text, "%s round %d (n %d): %" PRId64 ", reference %" PRId64, f.name, round,
                              n, got, want);
                ctx.fail("jb_dot", text);
            }
        }
    }
}

struct timed {
    dp::fn fn;
    const int16_t* x;
    const int16_t* y;
    int64_t sink;
};

void bench(context& ctx) {
    std::vector<int16_t> x(512), y(512);
    for (auto& v : x) v = static_cast<int16_t>(ctx.next32());
    for (auto& v : y) v = static_cast<int16_t>(ctx.next32());
    const uint32_t word = kpl::cpu_features();
    std::printf("jb_dot bench (ns per 240-sample correlation)\n");
    for (const auto& f : dp::forms()) {
        if ((f.needs & word) != f.needs) continue;
        timed t{f.fn, x.data() + 1, y.data() + 3, 0};
        const double sec = time_per_call(
            [](void* a) {
                auto* t = static_cast<timed*>(a);
                t->sink += t->fn(t->x, t->y, 240);
            },
            &t, 0.15);
        std::printf("%-8s %8.2f\n", f.name, sec * 1e9);
    }
    std::printf("chosen: %s\n", dp::active().name);
}

}  // namespace

family jb_dot_family() { return {"jb_dot", needs, dp::reselect, check, bench}; }

}  // namespace checkdsp
