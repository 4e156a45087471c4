// Background extraction's kernel family in the checker: every form of the
// block sampler (slot 0) the CPU word allows against the plain routine, on
// random blocks, on blocks of only 0 and 255 (the extremes of every
// difference and the 65535 cap) and on flat blocks, each block ending at the
// last byte of its planes at a random stride.
#include "common/platform/util/h/cpu_features.h"
#include "tests/checkdsp/checkdsp.h"
#include "vpp/bgx/bgx_kernels.h"

#include <string>
#include <vector>

namespace checkdsp {
namespace {

namespace bk = ns_vpp::kernels::bgx;

std::vector<uint32_t> needs() {
    std::vector<uint32_t> out;
    for (const auto& f : bk::forms()) out.push_back(f.needs);
    return out;
}

void check(context& ctx, uint32_t word) {
    if (&bk::active() != &kpl::kernels::choose_form(bk::forms(), word))
        ctx.fail("vpp_bgx", std::string("chose ") + bk::active().name);
    for (const auto& f : bk::forms()) {
        if ((f.needs & word) != f.needs) continue;
        for (int round = 0; round < 3000; ++round) {
            const int64_t stride = 16 + static_cast<int64_t>(ctx.rng() % 48);
            const size_t n = static_cast<size_t>(15 * stride + 16);
            std::vector<uint8_t> planes[3];
            for (auto& p : planes) {
                p.resize(n);
                ctx.fill(p.data(), n);
                if (round % 3 == 1)
                    for (auto& v : p) v = (v & 1) ? 255 : 0;
                if (round % 3 == 2)
                    for (auto& v : p) v = static_cast<uint8_t>(round);
            }
            uint16_t l0 = 0, c0 = 0, l1 = 1, c1 = 1;
            bk::plain().block_sampler(&l0, &c0, planes[0].data(), planes[1].data(), planes[2].data(), stride);
            f.fn->block_sampler(&l1, &c1, planes[0].data(), planes[1].data(), planes[2].data(), stride);
            ++ctx.cases;
            if (l0 != l1 || c0 != c1)
                ctx.fail("vpp_bgx", std::string(f.name) + " block sampler: " + std::to_string(l1) + "/" +
                                        std::to_string(c1) + " against " + std::to_string(l0) + "/" + std::to_string(c0));
        }
    }
}

void bench(context&) {}

}  // namespace

family vpp_bgx_family() { return {"vpp_bgx", needs, bk::reselect, check, bench}; }

}  // namespace checkdsp
