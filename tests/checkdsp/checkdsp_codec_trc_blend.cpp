// The transcoder's overlay blend in the checker: known answers of the
// reference (alpha 0 is the background exactly, alpha 255 is not the
// overlay exactly), then every form the CPU word allows against the
// reference for luma (alpha step 1) and chroma (step 2) rows of every length
// up to 40, in place and into a separate row, at unaligned starts, with every
// input ending at the last byte the reference reads.
#include "codec/avc/transcoder/trc_blend_kernels.h"
#include "codec/avc/transcoder/trc_overlay.h"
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

namespace tb = ns_avc::kernels::trc_blend;

std::vector<uint32_t> needs() {
    std::vector<uint32_t> out;
    for (const auto& f : tb::forms()) out.push_back(f.needs);
    return out;
}

// A buffer of exactly n bytes (at least one) after `offset` bytes of slack.
struct exact {
    exact(context& ctx, size_t n, size_t offset) : bytes(offset + (n > 0 ? n : 1)), at(bytes.get() + offset) {
        ctx.fill(bytes.get(), offset + (n > 0 ? n : 1));
    }
    guarded_array<uint8_t> bytes;
    uint8_t* at;
};

void check_known(context& ctx) {
    struct row {
        uint8_t f, g, a, want;
    };
    const row rows[] = {
        {200, 17, 0, 17},     // alpha 0: the background exactly
        {255, 0, 255, 254},   // (255 * 255 + 128) >> 8
        {0, 255, 255, 1},     // (255 + 128) >> 8
        {100, 100, 77, 100},  // equal samples stay
        {255, 0, 128, 128},   // (255 * 128 + 128) >> 8
        {10, 250, 64, 190},   // (640 + 250 * 192 + 128) >> 8
    };
    const tb::fn ref = tb::forms()[0].fn;
    for (const row& r : rows) {
        uint8_t out = 0;
        ref(&out, &r.f, &r.g, &r.a, 1, 1);
        ++ctx.cases;
        if (out != r.want)
            ctx.fail("codec_trc_blend", "ref f " + std::to_string(r.f) + " g " + std::to_string(r.g) + " a " +
                                            std::to_string(r.a) + " gave " + std::to_string(out));
    }
}

void check_row(context& ctx, const char* form, tb::fn fn, tb::fn ref, int32_t n, int32_t step, bool in_place) {
    const size_t alpha_bytes = n > 0 ? size_t((n - 1) * step + 1) : 0;
    exact f(ctx, size_t(n), ctx.rng() % 64), alpha(ctx, alpha_bytes, ctx.rng() % 64);
    exact g(ctx, size_t(n), ctx.rng() % 64);
    // Some rows hold the extreme alphas.
    if (ctx.rng() % 3 == 0)
        for (size_t i = 0; i < alpha_bytes; ++i) alpha.at[i] = ctx.rng() % 2 ? 255 : 0;
    std::vector<uint8_t> g_copy(g.at, g.at + n), want(size_t(n) + 1, 0x5A);
    ref(want.data(), f.at, g_copy.data(), alpha.at, step, n);
    std::vector<uint8_t> got(size_t(n) + 1, 0x5A);
    if (in_place) {
        fn(g.at, f.at, g.at, alpha.at, step, n);
        std::copy(g.at, g.at + n, got.begin());
    } else {
        fn(got.data(), f.at, g.at, alpha.at, step, n);
        if (!std::equal(g_copy.begin(), g_copy.end(), g.at))
            ctx.fail("codec_trc_blend", std::string(form) + " wrote into the background");
    }
    ++ctx.cases;
    if (got != want)
        ctx.fail("codec_trc_blend", std::string(form) + " n " + std::to_string(n) + " step " + std::to_string(step) +
                                        (in_place ? " in place" : ""));
}

void check(context& ctx, uint32_t word) {
    check_known(ctx);
    const auto& chosen = tb::active();
    const auto& expected = kpl::kernels::choose_form(tb::forms(), word);
    if (&chosen != &expected) ctx.fail("codec_trc_blend", std::string("chose ") + chosen.name);
    const tb::fn ref = tb::forms()[0].fn;
    for (const auto& f : tb::forms()) {
        if ((f.needs & word) != f.needs) continue;
        for (int32_t n = 0; n <= 40; ++n)
            for (int32_t step : {1, 2})
                for (bool in_place : {false, true})
                    for (int rep = 0; rep < 3; ++rep) check_row(ctx, f.name, f.fn, ref, n, step, in_place);
        for (int32_t n : {255, 256, 257, 1920})
            for (int32_t step : {1, 2}) check_row(ctx, f.name, f.fn, ref, n, step, false);
    }
    // The entry point answers what the chosen form does.
    std::vector<uint8_t> fv(16), gv(16), av(31), a(16), b(16);
    ctx.fill(fv.data(), fv.size());
    ctx.fill(gv.data(), gv.size());
    ctx.fill(av.data(), av.size());
    ns_avc::rvcTrcBlendRow(a.data(), fv.data(), gv.data(), av.data(), 2, 16);
    chosen.fn(b.data(), fv.data(), gv.data(), av.data(), 2, 16);
    ++ctx.cases;
    if (a != b) ctx.fail("codec_trc_blend", "rvcTrcBlendRow differs from the chosen form");
}

struct blend_job {
    tb::fn fn;
    std::vector<uint8_t> f, g, alpha;
};

// A 1080p luma plane blended row by row.
void run_blend(void* p) {
    auto* j = static_cast<blend_job*>(p);
    for (int32_t y = 0; y < 1080; ++y)
        j->fn(j->g.data() + size_t(y) * 1920, j->f.data() + size_t(y) * 1920, j->g.data() + size_t(y) * 1920,
              j->alpha.data() + size_t(y) * 1920, 1, 1920);
}

void bench(context& ctx) {
    blend_job job{nullptr, std::vector<uint8_t>(1920 * 1080), std::vector<uint8_t>(1920 * 1080),
                  std::vector<uint8_t>(1920 * 1080)};
    ctx.fill(job.f.data(), job.f.size());
    ctx.fill(job.g.data(), job.g.size());
    ctx.fill(job.alpha.data(), job.alpha.size());
    const uint32_t word = kpl::cpu_features();
    for (const auto& f : tb::forms()) {
        if ((f.needs & word) != f.needs) continue;
        job.fn = f.fn;
        std::printf("codec_trc_blend %-6s 1920x1080 luma %8.3f ms\n", f.name, 1e3 * time_per_call(run_blend, &job));
    }
}

}  // namespace

family codec_trc_blend_family() { return {"codec_trc_blend", needs, tb::reselect, check, bench}; }

}  // namespace checkdsp
