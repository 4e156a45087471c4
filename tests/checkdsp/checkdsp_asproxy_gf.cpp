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
#include "tests/checkdsp/guarded_array.h"

namespace checkdsp {

namespace {

namespace gf = rs::kernels::gf_mul_add;

// Builds the reference product without the library's tables. Shifted copies of a are XORed for
// each set bit of b, then the result is brought back to 8 bits. For a = 0x80 and b = 2, p becomes
// 0x100, bit 8 is set, and XOR with 0x11D leaves 0x1D.
uint8_t Multiply(uint8_t a, uint8_t b) {
    uint32_t p = 0;
    for (int i = 0; i < 8; ++i)
        if (b & (1u << i)) p ^= static_cast<uint32_t>(a) << i;
    // Two 8-bit factors reach at most bit 14 (7 + 7). The loop must run downwards, because
    // clearing a high bit can set lower ones that still need reducing: clearing bit 14 flips bits
    // 10, 9 and 8 as well.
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
    // The forms are compared by address, so active() and choose_form() must both return references
    // into the same form list. The second test is a subset check: needs 0b011 under word 0b001
    // gives 0b001, which differs from 0b011 and fails.
    if (&chosen != &expected || (chosen.needs & word) != chosen.needs)
        ctx.fail("asproxy_gf", std::string("chose ") + chosen.name + " where " + expected.name + " was due");
    const rs::FieldTables& field = rs::Field();
    for (int round = 0; round < 2000; ++round) {
        // The first 70 rounds walk through lengths 0 to 69 one by one, so short tails are covered
        // for certain and not left to chance.
        const uint32_t n = round < 70 ? static_cast<uint32_t>(round) : ctx.next32() % 2001;
        // Every seventh round pins the factor to 0 or 1 in turn: round 0 gives 0, round 7 gives 1,
        // round 14 gives 0.
        const uint8_t c = round % 7 == 0 ? static_cast<uint8_t>(round % 2) : static_cast<uint8_t>(ctx.next32());
        const size_t offset = ctx.next32() % 32;
        guarded_array<uint8_t> source(offset + n + 1);
        uint8_t* src = source.get() + offset;
        ctx.fill(src, n);
        // The extra last byte stays 0 in start, want and got. As whole vectors are compared, a
        // form that leaves a nonzero value just past n is reported too.
        std::vector<uint8_t> start(n + 1);
        ctx.fill(start.data(), n);
        std::vector<uint8_t> want(start);
        // This is a multiply-add, so the products are XORed onto the destination's earlier content
        // and not written over it.
        for (uint32_t i = 0; i < n; ++i) want[i] ^= Multiply(c, src[i]);
        for (const auto& f : gf::forms()) {
            // A form whose needs are not all in the word is left out, as it may use instructions
            // the current mask rules out.
            if ((f.needs & word) != f.needs) continue;
            ++ctx.cases;
            std::vector<uint8_t> got(start);
            // The form gets the library's product row for c while the expected bytes come from
            // Multiply, so a wrong row in field.mul fails here as well as a wrong kernel.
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

// time_per_call takes a plain function pointer and a void*, so its lambda cannot capture. The
// call's arguments travel in this struct, which has to outlive the timing call.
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
        // The source starts one byte into its 1401-byte buffer, which still leaves 1400 bytes to
        // read. The destination is not reset between forms; each call keeps XORing into it.
        timed t{f.fn, dst.data(), src.data() + 1, rs::Field().mul[0x53]};
        const double sec = time_per_call(
            [](void* a) {
                auto* t = static_cast<timed*>(a);
                t->fn(t->dst, t->src, t->products, 1400);
            },
            &t, 0.15);
        // Seconds per call become nanoseconds. A printed 100.00 means 1400 bytes in 100 ns, or 14
        // bytes per nanosecond.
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

// One to four outputs over sources of random lengths (some 0, some longer
// than the output) and random coefficients (0 included); the outputs' bytes
// past `length` stay untouched.
void dot_check(context& ctx, uint32_t word) {
    const auto& chosen = dot::active();
    const auto& expected = kpl::kernels::choose_form(dot::forms(), word);
    if (&chosen != &expected || (chosen.needs & word) != chosen.needs)
        ctx.fail("asproxy_gf_dot", std::string("chose ") + chosen.name + " where " + expected.name + " was due");
    const rs::FieldTables& field = rs::Field();
    for (int round = 0; round < 600; ++round) {
        // The first eight rounds use 0 to 7 sources, so the case with no source at all is covered;
        // later rounds use 1 to 70.
        const uint32_t count = round < 8 ? static_cast<uint32_t>(round) : 1 + ctx.next32() % 70;
        const uint32_t outputs = 1 + ctx.next32() % dot::kMaxOutputs;
        const uint32_t length = round % 5 == 0 ? ctx.next32() % 40 : ctx.next32() % 1600;
        // blocks owns the memory while srcs keeps raw pointers into it. Growing the vector
        // relocates its elements, so this relies on a guarded_array keeping its storage at the
        // same address when that happens.
        std::vector<guarded_array<uint8_t>> blocks;
        std::vector<const uint8_t*> srcs;
        std::vector<uint32_t> lengths;
        for (uint32_t j = 0; j < count; ++j) {
            // About one source in four gets its own length from 0 to 1999, which may be shorter or
            // longer than the output; the others match it.
            const uint32_t n = ctx.next32() % 4 == 0 ? ctx.next32() % 2000 : length;
            const size_t offset = ctx.next32() % 32;
            blocks.emplace_back(offset + n + 1);
            uint8_t* src = blocks.back().get() + offset;
            ctx.fill(src, n);
            srcs.push_back(src);
            lengths.push_back(n);
        }
        // Each pair of output and source has 32 bytes of tables, ordered by output first. With 3
        // sources, output 1 and source 2 use entry 1 * 3 + 2 = 5, at byte 160. The spare byte
        // keeps the vector non-empty when count is 0.
        std::vector<uint8_t> tables(static_cast<size_t>(outputs) * count * 32 + 1);
        std::vector<std::vector<uint8_t>> start(outputs, std::vector<uint8_t>(length + 8)), want;
        for (uint32_t o = 0; o < outputs; ++o) {
            // The eight bytes past length are random too, so a form that writes beyond its output
            // changes them and fails the comparison.
            ctx.fill(start[o].data(), start[o].size());
            std::vector<uint8_t> w(start[o]);
            // Unlike the multiply-add, the dot product replaces the output, so the expected bytes
            // start from zero. With no sources they stay zero, and a form has to clear its
            // outputs.
            std::fill(w.begin(), w.begin() + length, 0);
            for (uint32_t j = 0; j < count; ++j) {
                const uint8_t c = ctx.next32() % 9 == 0 ? 0 : static_cast<uint8_t>(ctx.next32());
                rs::kernels::gf_nibble_tables(field.mul[c], tables.data() + (o * count + j) * 32);
                // A short source counts as zero past its end, and the excess of a long one is
                // ignored. With length 100 and a 40-byte source, bytes 40 to 99 get nothing from
                // it.
                for (uint32_t i = 0; i < std::min(lengths[j], length); ++i) w[i] ^= Multiply(c, srcs[j][i]);
            }
            want.push_back(std::move(w));
        }
        for (const auto& f : dot::forms()) {
            if ((f.needs & word) != f.needs) continue;
            ++ctx.cases;
            // Each form starts from a fresh copy of the same random outputs, so one form's result
            // cannot hide or cause a mismatch in the next.
            std::vector<std::vector<uint8_t>> got(start);
            std::vector<uint8_t*> dsts;
            for (auto& g : got) dsts.push_back(g.data());
            f.fn(dsts.data(), outputs, srcs.data(), lengths.data(), tables.data(), count, length);
            if (got != want) {
                char text[160];
                std::snprintf(text, sizeof text, "%s round %d (%u outputs, %u sources, length %u) differs", f.name,
                              round, outputs, count, length);
                ctx.fail("asproxy_gf_dot", text);
            }
        }
    }
}

void dot_bench(context& ctx) {
    // Being constexpr, these can be used inside the captureless lambda below without travelling
    // through args.
    constexpr uint32_t k = 16, outputs = 4;
    std::vector<std::vector<uint8_t>> data(k, std::vector<uint8_t>(1400)), out(outputs, std::vector<uint8_t>(1400));
    std::vector<const uint8_t*> srcs;
    std::vector<uint8_t*> dsts;
    std::vector<uint32_t> lengths(k, 1400);
    std::vector<uint8_t> tables(outputs * k * 32);
    for (uint32_t j = 0; j < k; ++j) {
        ctx.fill(data[j].data(), 1400);
        srcs.push_back(data[j].data());
    }
    for (auto& o : out) dsts.push_back(o.data());
    // The 64 coefficients run from 2 to 65, so neither 0 nor 1 is timed, where a product would be
    // trivial.
    for (uint32_t i = 0; i < outputs * k; ++i)
        rs::kernels::gf_nibble_tables(rs::Field().mul[i % 250 + 2], tables.data() + i * 32);
    struct args {
        dot::fn fn;
        uint8_t* const* dsts;
        const uint8_t* const* srcs;
        const uint32_t* lengths;
        const uint8_t* tables;
    };
    const uint32_t word = kpl::cpu_features();
    std::printf("asproxy_gf_dot bench (ns for 4 parity rows of 16 x 1400 bytes)\n");
    for (const auto& f : dot::forms()) {
        if ((f.needs & word) != f.needs) continue;
        args a{f.fn, dsts.data(), srcs.data(), lengths.data(), tables.data()};
        const double sec = time_per_call(
            [](void* p) {
                auto* a = static_cast<args*>(p);
                a->fn(a->dsts, outputs, a->srcs, a->lengths, a->tables, k, 1400);
            },
            &a, 0.15);
        std::printf("%-8s %8.2f\n", f.name, sec * 1e9);
    }
    std::printf("chosen: %s\n", dot::active().name);
}

}  // namespace

// The initializers follow the member order of family: name, needs, reselect, check, bench.
// Swapping check and bench would not compile, but needs and reselect also have to match their
// signatures.
family asproxy_gf_family() { return {"asproxy_gf", needs, gf::reselect, check, bench}; }
family asproxy_gf_dot_family() { return {"asproxy_gf_dot", dot_needs, dot::reselect, dot_check, dot_bench}; }

}  // namespace checkdsp
