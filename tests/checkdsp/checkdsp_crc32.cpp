// The CRC-32 family in the checker: every form the CPU word allows against
// the byte-at-a-time reference, the reference against zlib (an outside
// peer: zlib's crc32 is the same CRC with the inversions applied), and the
// run-time choice through kpl::crc32_update.
#include "common/platform/util/h/cpu_features.h"
#include "common/platform/util/h/crc32_kernels.h"
#include "common/platform/util/h/platform_util.h"
#include "tests/checkdsp/checkdsp.h"
#include "tests/checkdsp/guarded_array.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace checkdsp {

namespace {

namespace crc = kpl::kernels::crc32;

uint32_t zlib_update(uint32_t state, const uint8_t* p, std::size_t n) {
    // zlib inverts before and after; undo both. Its length is 32-bit: feed in pieces.
    uLong c = ~state & 0xFFFFFFFFu;
    while (n > 0) {
        const auto piece = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
        c = ::crc32(c, p, piece);
        p += piece;
        n -= piece;
    }
    return ~static_cast<uint32_t>(c);
}

std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%08x", v);
    return b;
}

// Lengths where a form changes step: around every multiple of 16 up to 1 KiB
// and the block sizes of the wider forms, and a few long ones.
std::vector<std::size_t> lengths() {
    std::vector<std::size_t> out;
    for (std::size_t n = 0; n <= 600; ++n) out.push_back(n);
    for (std::size_t b : {1024u, 2048u, 4096u, 4099u, 8192u, 65536u}) {
        for (std::size_t d = 0; d < 3; ++d) {
            out.push_back(b - d);
            out.push_back(b + d);
        }
    }
    out.push_back((1u << 20) + 13);
    return out;
}

// One input: `len` bytes starting `offset` bytes into an allocation of
// exactly offset + len bytes, so reading past the end is caught by the
// address sanitizer.
struct input {
    guarded_array<uint8_t> block;
    const uint8_t* data;
    input(context& ctx, std::size_t len, std::size_t offset)
        : block(offset + len + (offset + len == 0)), data(block.get() + offset) {
        ctx.fill(block.get(), offset + len);
    }
};

void check_form(context& ctx, const kpl::kernels::form<crc::fn>& f, bool against_zlib) {
    const auto& ref = crc::forms()[0];
    for (std::size_t len : lengths()) {
        const std::size_t offset = len <= 600 ? ctx.rng() % 64 : ctx.rng() % 4;
        input in(ctx, len, offset);
        const uint32_t states[] = {0, 0xFFFFFFFFu, ctx.next32()};
        for (uint32_t s : states) {
            ++ctx.cases;
            const uint32_t want = ref.fn(s, in.data, len);
            const uint32_t got = f.fn(s, in.data, len);
            if (got != want) {
                ctx.fail("crc32", std::string(f.name) + " length " + std::to_string(len) + " offset " +
                                      std::to_string(offset) + " state " + hex(s) + ": " + hex(got) + ", reference " +
                                      hex(want));
            }
            if (against_zlib && zlib_update(s, in.data, len) != want) {
                ctx.fail("crc32", "reference differs from zlib at length " + std::to_string(len));
            }
        }
        // The same bytes in random pieces, each continuing the state.
        if (len > 0 && len <= 600) {
            ++ctx.cases;
            uint32_t s = 0xFFFFFFFFu;
            for (std::size_t at = 0; at < len;) {
                const std::size_t piece = std::min<std::size_t>(len - at, 1 + ctx.rng() % 200);
                s = f.fn(s, in.data + at, piece);
                at += piece;
            }
            if (s != ref.fn(0xFFFFFFFFu, in.data, len)) {
                ctx.fail("crc32", std::string(f.name) + " in pieces, length " + std::to_string(len));
            }
        }
    }
}

std::vector<uint32_t> needs() {
    std::vector<uint32_t> out;
    for (const auto& f : crc::forms()) out.push_back(f.needs);
    return out;
}

void check(context& ctx, uint32_t word) {
    const auto& chosen = crc::active();
    const auto& expected = kpl::kernels::choose_form(crc::forms(), word);
    if (&chosen != &expected || (chosen.needs & word) != chosen.needs) {
        ctx.fail("crc32", std::string("chose ") + chosen.name + " where " + expected.name + " was due");
    }
    // The known answer, through the runtime's entry point.
    uint32_t s = 0xFFFFFFFFu;
    kpl::crc32_update(s, "123456789", 9);
    ++ctx.cases;
    if (~s != 0xCBF43926u) ctx.fail("crc32", "check value " + hex(~s));
    for (const auto& f : crc::forms()) {
        if ((f.needs & word) == f.needs) check_form(ctx, f, &f == &crc::forms()[0]);
    }
    // The entry point answers what the chosen form answers, on a long input.
    input in(ctx, 100000, 3);
    uint32_t through = 0x12345678u;
    kpl::crc32_update(through, in.data, 100000);
    ++ctx.cases;
    if (through != crc::forms()[0].fn(0x12345678u, in.data, 100000)) ctx.fail("crc32", "crc32_update differs");
}

struct timed {
    crc::fn fn;
    const uint8_t* data;
    std::size_t len;
    uint32_t sink;
};

void bench(context& ctx) {
    const std::size_t sizes[] = {64, 1500, 65536, 1u << 20};
    std::vector<uint8_t> buf((1u << 20) + 64);
    ctx.fill(buf.data(), buf.size());
    const uint32_t word = kpl::cpu_features();
    std::printf("crc32 bench (GB/s; x: against zlib)\n%-10s", "form");
    for (std::size_t n : sizes) std::printf(" %12zu", n);
    std::printf("\n");
    auto run = [&](const char* name, crc::fn fn, std::vector<double>* keep, const std::vector<double>* base) {
        std::printf("%-10s", name);
        for (std::size_t i = 0; i < std::size(sizes); ++i) {
            timed t{fn, buf.data() + 1, sizes[i], 0};
            const double sec = time_per_call(
                [](void* a) {
                    auto* t = static_cast<timed*>(a);
                    t->sink ^= t->fn(t->sink, t->data, t->len);
                },
                &t, 0.15);
            const double gbs = static_cast<double>(sizes[i]) / sec / 1e9;
            if (keep) keep->push_back(gbs);
            if (base) {
                std::printf(" %6.2f %4.1fx", gbs, gbs / (*base)[i]);
            } else {
                std::printf(" %12.2f", gbs);
            }
        }
        std::printf("\n");
    };
    std::vector<double> zlib;
    run("zlib", zlib_update, &zlib, nullptr);
    for (const auto& f : crc::forms()) {
        if ((f.needs & word) == f.needs) run(f.name, f.fn, nullptr, &zlib);
    }
    std::printf("chosen: %s\n", crc::active().name);
}

}  // namespace

family crc32_family() { return {"crc32", needs, crc::reselect, check, bench}; }

}  // namespace checkdsp
