// The Reed-Solomon code's GF(2^8) multiply-add family in the checker: every
// form the CPU word allows against the reference, and the reference against
// a carry-less multiplication reduced by x^8 + x^4 + x^3 + x^2 + 1 computed
// here, over random factors (0 and 1 included) and lengths from 0 to 2000 at
// unaligned starts, each source ending at the very end of its allocation.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "as/vantor/asproxy/media/gf_mul_add_kernels.h"
#include "as/vantor/asproxy/media/reed_solomon.h"
#include "common/platform/util/h/cpu_features.h"
#include "tests/checkdsp/checkdsp.h"

namespace checkdsp {

namespace {

namespace gf = rs::kernels::gf_mul_add;

uint8_t Multiply(uint8_t a, uint8_t b) {
    uint32_t p = 0;
    for (int i = 0; i < 8; ++i)
        if (b & (1u << i)) p ^= static_cast<uint32_t>(a) << i;
    for (int bit = 14; bit >= 8; --bit)
        if (p & (1u << bit)) p ^= 0x11Du << (bit - 8);
    return static_cast<uint8_t>(p);
}

std::vector<uint32_t> needs() {
    std::vector<uint32_t> out;
    for (const auto& f : gf::forms()) out.push_back(f.needs);
    return out;
}

void check(context& ctx, uint32_t word) {
    const auto& chosen = gf::active();
    const auto& expected = kpl::kernels::choose_form(gf::forms(), word);
    if (&chosen != &expected || (chosen.needs & word) != chosen.needs)
        ctx.fail("asproxy_gf", std::string("chose ") + chosen.name + " where " + expected.name + " was due");
    const rs::FieldTables& field = rs::Field();
    for (int round = 0; round < 2000; ++round) {
        const uint32_t n = round < 70 ? static_cast<uint32_t>(round) : ctx.next32() % 2001;
        const uint8_t c = round % 7 == 0 ? static_cast<uint8_t>(round % 2) : static_cast<uint8_t>(ctx.next32());
        const size_t offset = ctx.next32() % 32;
        std::unique_ptr<uint8_t[]> source(new uint8_t[offset + n + 1]);
        uint8_t* src = source.get() + offset;
        ctx.fill(src, n);
        std::vector<uint8_t> start(n + 1);
        ctx.fill(start.data(), n);
        std::vector<uint8_t> want(start);
        for (uint32_t i = 0; i < n; ++i) want[i] ^= Multiply(c, src[i]);
        for (const auto& f : gf::forms()) {
            if ((f.needs & word) != f.needs) continue;
            ++ctx.cases;
            std::vector<uint8_t> got(start);
            f.fn(got.data(), src, field.mul[c], n);
            if (got != want) {
                char text[160];
                std::snprintf(text, sizeof text, "%s round %d (c %u, length %u, offset %zu) differs", f.name, round,
                              c, n, offset);
                ctx.fail("asproxy_gf", text);
            }
        }
    }
}

struct timed {
    gf::fn fn;
    uint8_t* dst;
    const uint8_t* src;
    const uint8_t* products;
};

void bench(context& ctx) {
    std::vector<uint8_t> dst(1400), src(1401);
    ctx.fill(dst.data(), dst.size());
    ctx.fill(src.data(), src.size());
    const uint32_t word = kpl::cpu_features();
    std::printf("asproxy_gf bench (ns per 1400-byte multiply-add)\n");
    for (const auto& f : gf::forms()) {
        if ((f.needs & word) != f.needs) continue;
        timed t{f.fn, dst.data(), src.data() + 1, rs::Field().mul[0x53]};
        const double sec = time_per_call(
            [](void* a) {
                auto* t = static_cast<timed*>(a);
                t->fn(t->dst, t->src, t->products, 1400);
            },
            &t, 0.15);
        std::printf("%-8s %8.2f\n", f.name, sec * 1e9);
    }
    std::printf("chosen: %s\n", gf::active().name);
}

}  // namespace

family asproxy_gf_family() { return {"asproxy_gf", needs, gf::reselect, check, bench}; }

}  // namespace checkdsp
