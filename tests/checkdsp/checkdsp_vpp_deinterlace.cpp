// The deinterlace and nearest kernel families in the checker: every form
// the CPU word allows against the plain routine, at widths 0..100 (every
// remainder of the 16- and 32-sample steps) and heights 1..9, on random
// bytes and on rows of 0 and 1 (the rounding ties of the two averages),
// with every plane ending at its last byte and output gaps left untouched.
#include "common/platform/util/h/cpu_features.h"
#include "tests/checkdsp/checkdsp.h"
#include "vpp/deinterlace_kernels.h"

#include <cstdio>
#include <string>
#include <vector>

namespace checkdsp {
namespace {

namespace dk = ns_vpp::kernels::deinterlace;
namespace nk = ns_vpp::kernels::nearest;

// Random bytes. With ties set, masking to the low bit leaves just 0 and 1, so averaging a 0 with a
// 1 lands on a half, where rounding up and rounding down give different answers.
std::vector<uint8_t> bytes(context& ctx, size_t n, bool ties) {
    std::vector<uint8_t> v(n);
    ctx.fill(v.data(), v.size());
    if (ties)
        for (auto& b : v) b &= 1;
    return v;
}

std::vector<uint32_t> blend_needs() {
    std::vector<uint32_t> out;
    for (const auto& f : dk::forms()) out.push_back(f.needs);
    return out;
}

// The choice is compared by address, so active() must already have been reselected for this same
// word; otherwise the first test reports a wrong choice.
void blend_check(context& ctx, uint32_t word) {
    if (&dk::active() != &kpl::kernels::choose_form(dk::forms(), word))
        ctx.fail("vpp_deinterlace", std::string("chose ") + dk::active().name);
    for (const auto& f : dk::forms()) {
        // A form runs only when every bit it needs is in the word, since its instructions could
        // fault on a CPU without them.
        if ((f.needs & word) != f.needs) continue;
        for (int w = 0; w <= 100; ++w) {
            for (bool ties : {false, true}) {
                const int64_t stride = w + static_cast<int>(ctx.rng() % 4);
                // Room for three rows, the last without its gap: width 5 with stride 7 gives 2 * 7
                // + 5 = 19 bytes.
                const auto src = bytes(ctx, static_cast<size_t>(2 * stride + w), ties);
                // Both outputs start from the same random bytes, so a sample the form leaves
                // unwritten will most likely differ from the reference's.
                std::vector<uint8_t> a = bytes(ctx, static_cast<size_t>(w), false), b = a;
                f.fn(src.data(), a.data(), stride, w);
                dk::forms()[0].fn(src.data(), b.data(), stride, w);
                ++ctx.cases;
                if (a != b) ctx.fail("vpp_deinterlace", std::string(f.name) + " width " + std::to_string(w));
            }
        }
    }
}

std::vector<uint32_t> nearest_needs() {
    std::vector<uint32_t> out;
    for (const auto& f : nk::forms()) out.push_back(f.needs);
    return out;
}

void nearest_check(context& ctx, uint32_t word) {
    if (&nk::active() != &kpl::kernels::choose_form(nk::forms(), word))
        ctx.fail("vpp_nearest", std::string("chose ") + nk::active().name);
    for (const auto& f : nk::forms()) {
        if ((f.needs & word) != f.needs) continue;
        for (int w = 0; w <= 100; ++w) {
            const int h = 1 + static_cast<int>(ctx.rng() % 9);
            const int64_t ss = w + static_cast<int>(ctx.rng() % 5), step = 4 * ss;
            // One output per four samples each way, rounded up: 10 x 9 gives 3 x 3.
            const int ow = (w + 3) / 4, oh = (h + 3) / 4;
            const int64_t ds = ow + static_cast<int>(ctx.rng() % 3);
            // Rows 0, 4, 8 ... of the source; the last one ends at its width.
            const auto src = bytes(ctx, static_cast<size_t>((oh - 1) * step + w), false);
            // The output ends at its last sample: 3 x 3 with pitch 4 takes 2 * 4 + 3 = 11 bytes.
            // Comparing whole vectors covers the gaps between rows too.
            std::vector<uint8_t> a = bytes(ctx, static_cast<size_t>(oh > 0 ? (oh - 1) * ds + ow : 0), false), b = a;
            f.fn(a.data(), w, h, ds, step, src.data());
            nk::forms()[0].fn(b.data(), w, h, ds, step, src.data());
            ++ctx.cases;
            if (a != b) ctx.fail("vpp_nearest", std::string(f.name) + " width " + std::to_string(w));
        }
    }
}

struct job {
    nk::fn fn;
    std::vector<uint8_t> src, dst;
};

void run(void* p) {
    auto* j = static_cast<job*>(p);
    // The pitch of 4 * 1920 covers every fourth row, 270 in all; the last starts at 269 * 7680,
    // inside the 1920 * 1080 source.
    j->fn(j->dst.data(), 1920, 1080, 480, 4 * 1920, j->src.data());
}

void nearest_bench(context& ctx) {
    job j{nullptr, std::vector<uint8_t>(1920 * 1080), std::vector<uint8_t>(480 * 270)};
    ctx.fill(j.src.data(), j.src.size());
    for (const auto& f : nk::forms()) {
        // Timing goes by the running CPU's own features, as no word is passed in here.
        if ((f.needs & kpl::cpu_features()) != f.needs) continue;
        j.fn = f.fn;
        std::printf("vpp_nearest %-6s 1920x1080 to 480x270 %8.3f ms\n", f.name, 1e3 * time_per_call(run, &j));
    }
}

void blend_bench(context&) {}

}  // namespace

family vpp_deinterlace_family() { return {"vpp_deinterlace", blend_needs, dk::reselect, blend_check, blend_bench}; }
family vpp_nearest_family() { return {"vpp_nearest", nearest_needs, nk::reselect, nearest_check, nearest_bench}; }

}  // namespace checkdsp
