// Block denoise's kernel family in the checker: all four slots of every form
// the CPU word allows against the reference; the row filters at every width
// from 0 to 80 (every remainder of the 8- and 16-pixel steps, 25 and 26 for
// the AVX2 luma block rule), on random bytes, on pictures whose neighbours
// differ by 20 to 40 around the sigma cut-off, on only 0 and 255, and on flat
// rows; the destination rows sit between guard bytes that must stay as they
// were, and the source rows end at their last byte.
#include "common/platform/util/h/cpu_features.h"
#include "tests/checkdsp/checkdsp.h"
#include "vpp/block_denoise_kernels.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace checkdsp {
namespace {

namespace bd = ns_vpp::kernels::block_denoise;

constexpr int kGuard = 16;

// Five source rows of `w` bytes with a gap; the filtered row is row 2.
struct source {
    int64_t stride;
    std::vector<uint8_t> bytes;
    source(context& ctx, int w, int kind) : stride(w + static_cast<int>(ctx.rng() % 5)) {
        bytes.resize(static_cast<size_t>(stride * 4 + w + (w == 0 ? 1 : 0)));
        ctx.fill(bytes.data(), bytes.size());
        const uint8_t base = static_cast<uint8_t>(60 + ctx.rng() % 100);
        for (auto& b : bytes) {
            if (kind == 1) b = static_cast<uint8_t>(base + (b % 2 ? 1 : -1) * (20 + b % 21) / 2);
            if (kind == 2) b = (b & 1) ? 255 : 0;
            if (kind == 3) b = base;
        }
    }
    const uint8_t* row2() const { return bytes.data() + 2 * stride; }
};

void check_table(context& ctx, const char* name, const bd::table& t, const bd::table& r) {
    for (int w = 0; w <= 80; ++w) {
        for (int kind = 0; kind < 4; ++kind) {
            const std::string at = std::string(name) + " width " + std::to_string(w) + " kind " + std::to_string(kind);
            source src(ctx, w, kind);
            std::vector<uint8_t> a(static_cast<size_t>(w + 2 * kGuard)), b;
            ctx.fill(a.data(), a.size());
            b = a;
            t.luma_row(src.row2(), a.data() + kGuard, src.stride, w);
            r.luma_row(src.row2(), b.data() + kGuard, src.stride, w);
            ++ctx.cases;
            if (a != b) ctx.fail("vpp_block_denoise", at + " luma row");
            t.chroma_row(src.row2(), a.data() + kGuard, src.stride, w);
            r.chroma_row(src.row2(), b.data() + kGuard, src.stride, w);
            ++ctx.cases;
            if (a != b) ctx.fail("vpp_block_denoise", at + " chroma row");
            if (w >= 12) {
                uint8_t x[8], y[8];
                t.sigma8(src.row2() + 2, x, src.stride);
                r.sigma8(src.row2() + 2, y, src.stride);
                ++ctx.cases;
                if (std::memcmp(x, y, 8) != 0) ctx.fail("vpp_block_denoise", at + " sigma block");
                t.smooth8(src.row2() + 2, x, src.stride);
                r.smooth8(src.row2() + 2, y, src.stride);
                ++ctx.cases;
                if (std::memcmp(x, y, 8) != 0) ctx.fail("vpp_block_denoise", at + " 5x5 block");
            }
        }
    }
}

std::vector<uint32_t> needs() {
    std::vector<uint32_t> out;
    for (const auto& f : bd::forms()) out.push_back(f.needs);
    return out;
}

void check(context& ctx, uint32_t word) {
    if (&bd::active() != &kpl::kernels::choose_form(bd::forms(), word))
        ctx.fail("vpp_block_denoise", std::string("chose ") + bd::active().name);
    for (const auto& f : bd::forms())
        if ((f.needs & word) == f.needs) check_table(ctx, f.name, *f.fn, *bd::forms()[0].fn);
}

struct job {
    const bd::table* t;
    std::vector<uint8_t> src, dst;
};

void run(void* p) {
    auto* j = static_cast<job*>(p);
    for (int y = 1; y < 1079; ++y) j->t->luma_row(j->src.data() + y * 1920, j->dst.data() + y * 1920, 1920, 1920);
    for (int y = 2; y < 538; ++y) j->t->chroma_row(j->src.data() + y * 960, j->dst.data() + y * 960, 960, 960);
}

void bench(context& ctx) {
    job j{nullptr, std::vector<uint8_t>(1920 * 1080), std::vector<uint8_t>(1920 * 1080)};
    ctx.fill(j.src.data(), j.src.size());
    for (const auto& f : bd::forms()) {
        if ((f.needs & kpl::cpu_features()) != f.needs) continue;
        j.t = f.fn;
        std::printf("vpp_block_denoise %-6s 1080p luma + one chroma plane %8.3f ms\n", f.name,
                    1e3 * time_per_call(run, &j));
    }
}

}  // namespace

family vpp_block_denoise_family() { return {"vpp_block_denoise", needs, bd::reselect, check, bench}; }

}  // namespace checkdsp
