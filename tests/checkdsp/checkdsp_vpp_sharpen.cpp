// Sharpen's kernel family in the checker: both entries of every form the CPU
// word allows against the reference at widths 1 to 100 (every remainder of
// the 8- and 16-sample steps), on random bytes, on planes of only 0 and 255
// (the largest sums and differences) and on differences of exactly the
// threshold, with the default setting and other thresholds and gains up to
// 128; strides wider than a row (the gaps stay untouched) and planes ending
// at their last byte.
#include "common/platform/util/h/cpu_features.h"
#include "tests/checkdsp/checkdsp.h"
#include "vpp/sharpen_kernels.h"

#include <cstdio>
#include <string>
#include <vector>

namespace checkdsp {
namespace {

namespace sk = ns_vpp::kernels::sharpen;

struct plane {
    int64_t stride;
    std::vector<uint8_t> bytes;
    plane(context& ctx, int row_bytes, int rows, int gap, int kind)
        : stride(row_bytes + gap), bytes(static_cast<size_t>(stride * (rows - 1) + row_bytes)) {
        ctx.fill(bytes.data(), bytes.size());
        if (kind == 1)
            for (auto& b : bytes) b = (b & 1) ? 255 : 0;
        if (kind == 2)
            for (auto& b : bytes) b = static_cast<uint8_t>(100 + (b % 9));  // differences around the threshold
    }
    uint8_t* row(int y) { return bytes.data() + y * stride; }
};

void check_table(context& ctx, const char* name, const sk::table& t, const sk::table& r) {
    const uint32_t settings[] = {sk::kDefaultSetting, 0x800000, 0x7F0000 | 4, 0x010000 | 255, 0x400000 | 1};
    for (int w = 1; w <= 100; ++w) {
        for (int kind = 0; kind < 3; ++kind) {
            const int rows = 1 + static_cast<int>(ctx.rng() % 4), gap = static_cast<int>(ctx.rng() % 5);
            const std::string at = std::string(name) + " width " + std::to_string(w) + " kind " + std::to_string(kind);
            plane src(ctx, w, rows + 2, gap, kind), a(ctx, w, rows, gap, kind), b = a;
            t.blur3x3(a.row(0), a.stride, src.row(1), src.stride, w, rows);
            r.blur3x3(b.row(0), b.stride, src.row(1), src.stride, w, rows);
            ++ctx.cases;
            if (a.bytes != b.bytes) ctx.fail("vpp_sharpen", at + " blur3x3");
            for (uint32_t s : settings) {
                plane o(ctx, w, rows, gap, kind), pa(ctx, w, rows, gap, kind), pb = pa;
                t.unsharpMask(pa.row(0), pa.stride, o.row(0), o.stride, w, rows, s);
                r.unsharpMask(pb.row(0), pb.stride, o.row(0), o.stride, w, rows, s);
                ++ctx.cases;
                if (pa.bytes != pb.bytes) ctx.fail("vpp_sharpen", at + " unsharpMask setting " + std::to_string(s));
            }
        }
    }
}

std::vector<uint32_t> needs() {
    std::vector<uint32_t> out;
    for (const auto& f : sk::forms()) out.push_back(f.needs);
    return out;
}

void check(context& ctx, uint32_t word) {
    if (&sk::active() != &kpl::kernels::choose_form(sk::forms(), word))
        ctx.fail("vpp_sharpen", std::string("chose ") + sk::active().name);
    for (const auto& f : sk::forms())
        if ((f.needs & word) == f.needs) check_table(ctx, f.name, *f.fn, *sk::forms()[0].fn);
}

struct job {
    const sk::table* t;
    std::vector<uint8_t> src, dst;
};

void run(void* p) {
    auto* j = static_cast<job*>(p);
    j->t->blur3x3(j->dst.data() + 1920, 1920, j->src.data() + 1920, 1920, 1920, 1078);
    j->t->unsharpMask(j->dst.data(), 1920, j->src.data(), 1920, 1920, 1080, sk::kDefaultSetting);
}

void bench(context& ctx) {
    job j{nullptr, std::vector<uint8_t>(1920 * 1080), std::vector<uint8_t>(1920 * 1080)};
    ctx.fill(j.src.data(), j.src.size());
    for (const auto& f : sk::forms()) {
        if ((f.needs & kpl::cpu_features()) != f.needs) continue;
        j.t = f.fn;
        std::printf("vpp_sharpen %-6s blur + mask 1920x1080 luma %8.3f ms\n", f.name, 1e3 * time_per_call(run, &j));
    }
}

}  // namespace

family vpp_sharpen_family() { return {"vpp_sharpen", needs, sk::reselect, check, bench}; }

}  // namespace checkdsp
