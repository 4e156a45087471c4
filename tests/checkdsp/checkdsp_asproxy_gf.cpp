// The Reed-Solomon code's GF(2^8) multiply-add and dot-product families in
// the checker: every form the CPU word allows against a carry-less
// multiplication reduced by x^8 + x^4 + x^3 + x^2 + 1 computed here, over
// random factors (0 and 1 included) and lengths from 0 to 2000 at unaligned
// starts, each source ending at the very end of its allocation (the dot
// product also with sources shorter and longer than its output).
#include <algorithm>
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

// ---- the dot product

namespace dot = rs::kernels::gf_dot_product;

std::vector<uint32_t> dot_needs() {
    std::vector<uint32_t> out;
    for (const auto& f : dot::forms()) out.push_back(f.needs);
    return out;
}

// Sources of random lengths (some 0, some longer than the output), random
// coefficients (0 included); the output's bytes past `length` stay untouched.
void dot_check(context& ctx, uint32_t word) {
    const auto& chosen = dot::active();
    const auto& expected = kpl::kernels::choose_form(dot::forms(), word);
    if (&chosen != &expected || (chosen.needs & word) != chosen.needs)
        ctx.fail("asproxy_gf_dot", std::string("chose ") + chosen.name + " where " + expected.name + " was due");
    const rs::FieldTables& field = rs::Field();
    for (int round = 0; round < 600; ++round) {
        const uint32_t count = round < 8 ? static_cast<uint32_t>(round) : 1 + ctx.next32() % 70;
        const uint32_t length = round % 5 == 0 ? ctx.next32() % 40 : ctx.next32() % 1600;
        std::vector<std::unique_ptr<uint8_t[]>> blocks;
        std::vector<const uint8_t*> srcs;
        std::vector<const uint8_t*> products;
        std::vector<uint32_t> lengths;
        std::vector<uint8_t> want(length + 8);
        ctx.fill(want.data(), want.size());
        const std::vector<uint8_t> start(want);
        std::fill(want.begin(), want.begin() + length, 0);
        for (uint32_t j = 0; j < count; ++j) {
            const uint32_t n = ctx.next32() % 4 == 0 ? ctx.next32() % 2000 : length;
            const size_t offset = ctx.next32() % 32;
            blocks.emplace_back(new uint8_t[offset + n + 1]);
            uint8_t* src = blocks.back().get() + offset;
            ctx.fill(src, n);
            const uint8_t c = ctx.next32() % 9 == 0 ? 0 : static_cast<uint8_t>(ctx.next32());
            srcs.push_back(src);
            products.push_back(field.mul[c]);
            lengths.push_back(n);
            for (uint32_t i = 0; i < std::min(n, length); ++i) want[i] ^= Multiply(c, src[i]);
        }
        for (const auto& f : dot::forms()) {
            if ((f.needs & word) != f.needs) continue;
            ++ctx.cases;
            std::vector<uint8_t> got(start);
            f.fn(got.data(), srcs.data(), lengths.data(), products.data(), count, length);
            if (got != want) {
                char text[160];
                std::snprintf(text, sizeof text, "%s round %d (%u sources, length %u) differs", f.name, round,
                              count, length);
                ctx.fail("asproxy_gf_dot", text);
            }
        }
    }
}

void dot_bench(context& ctx) {
    constexpr uint32_t k = 16;
    std::vector<std::vector<uint8_t>> data(k, std::vector<uint8_t>(1400));
    std::vector<const uint8_t*> srcs, products;
    std::vector<uint32_t> lengths(k, 1400);
    for (uint32_t j = 0; j < k; ++j) {
        ctx.fill(data[j].data(), 1400);
        srcs.push_back(data[j].data());
        products.push_back(rs::Field().mul[j + 2]);
    }
    std::vector<uint8_t> out(1400);
    struct args {
        dot::fn fn;
        uint8_t* out;
        const uint8_t* const* srcs;
        const uint32_t* lengths;
        const uint8_t* const* products;
    };
    const uint32_t word = kpl::cpu_features();
    std::printf("asproxy_gf_dot bench (ns per parity row of 16 x 1400 bytes)\n");
    for (const auto& f : dot::forms()) {
        if ((f.needs & word) != f.needs) continue;
        args a{f.fn, out.data(), srcs.data(), lengths.data(), products.data()};
        const double sec = time_per_call(
            [](void* p) {
                auto* a = static_cast<args*>(p);
                a->fn(a->out, a->srcs, a->lengths, a->products, 16, 1400);
            },
            &a, 0.15);
        std::printf("%-8s %8.2f\n", f.name, sec * 1e9);
    }
    std::printf("chosen: %s\n", dot::active().name);
}

}  // namespace

family asproxy_gf_family() { return {"asproxy_gf", needs, gf::reselect, check, bench}; }
family asproxy_gf_dot_family() { return {"asproxy_gf_dot", dot_needs, dot::reselect, dot_check, dot_bench}; }

}  // namespace checkdsp
