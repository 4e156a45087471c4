// The screen analysis's CRC-32C hashes in the checker: the forms the word
// chooses (rvcSelectCrc32c, rvcSelectBlockHash16) against the plain table
// walk and against ISA-L's crc32_iscsi, at every length up to 300 from
// unaligned starts (each input ends at the end of its allocation) and on
// 16x16 blocks at odd, negative and unaligned strides; the check value of
// "123456789"; four neighbouring blocks at once against four single hashes.
// The bench times a 16x16 block hash per form beside ISA-L (the four-block
// form's line is the time of four blocks).
#include "codec/enc_analysis/screen_analysis.h"
#include "codec/util/cpu_flags.h"
#include "common/platform/util/h/cpu_features.h"
#include "tests/checkdsp/checkdsp.h"
#include "tests/checkdsp/guarded_array.h"

#include <isa-l/crc.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace checkdsp {
namespace {

using namespace kpl::cpu;

std::vector<uint32_t> needs() { return {sse2 | ssse3 | sse41 | sse42}; }
void reselect() {}

const char* const kFamily = "codec_screen_hash";

// ISA-L's value in the plain form's convention (its result is not complemented).
uint32_t Isal(const uint8_t* data, size_t n) {
    return ~crc32_iscsi(const_cast<uint8_t*>(data), static_cast<int>(n), 0xFFFFFFFFu);
}

void check(context& ctx, uint32_t) {
    const uint32_t word = ns_util::rvc_detect_cpu_flags();
    const ns_avc::rvcCrc32cFn crc = ns_avc::rvcSelectCrc32c(word);
    const ns_avc::rvcBlockHashFn hash = ns_avc::rvcSelectBlockHash16(word);
    const ns_avc::rvcBlockHash4Fn hash4 = ns_avc::rvcSelectBlockHash16x4(word);
    const bool vector = (word & ns_util::cpuflag::sse42) != 0;
    ++ctx.cases;
    if ((crc != ns_avc::rvcCrc32c) != vector || (hash != ns_avc::rvcBlockHash16) != vector ||
        (hash4 != ns_avc::rvcBlockHash16x4) != vector)
        ctx.fail(kFamily, "choice for the word");
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    ++ctx.cases;
    if (crc(check, 9) != 0xE3069283u || ns_avc::rvcCrc32c(check, 9) != 0xE3069283u || Isal(check, 9) != 0xE3069283u)
        ctx.fail(kFamily, "check value");
    for (size_t n = 0; n <= 300; ++n) {
        const size_t start = static_cast<size_t>(ctx.rng() % 64);
        guarded_array<uint8_t> buf(start + n + 1);
        ctx.fill(buf.get(), start + n + 1);
        const uint8_t* p = buf.get() + start + 1;  // ends at the allocation's end
        const uint32_t want = ns_avc::rvcCrc32c(p, n);
        ++ctx.cases;
        if (crc(p, n) != want || Isal(p, n) != want) ctx.fail(kFamily, "crc32c length " + std::to_string(n));
    }
    for (int round = 0; round < 400; ++round) {
        // Rows of 19 samples: four neighbouring blocks.
        int64_t stride = 19 + static_cast<int64_t>(ctx.rng() % 23);
        if (round % 3 == 0) stride = -stride;
        const int64_t span = 15 * (stride < 0 ? -stride : stride) + 19;
        const size_t offset = static_cast<size_t>(ctx.rng() % 16);
        guarded_array<uint8_t> buf(static_cast<size_t>(span) + offset);
        ctx.fill(buf.get(), static_cast<size_t>(span) + offset);
        if (round % 7 == 0) std::memset(buf.get(), round % 2 ? 0 : 255, static_cast<size_t>(span) + offset);
        const uint8_t* base = buf.get() + offset;
        const uint8_t* block = stride > 0 ? base : base + 15 * -stride;
        uint8_t flat[256];
        for (int y = 0; y < 16; ++y) std::memcpy(flat + 16 * y, block + y * stride, 16);
        const uint32_t want = ns_avc::rvcBlockHash16(block, stride);
        ++ctx.cases;
        if (hash(block, stride) != want || Isal(flat, 256) != want || ns_avc::rvcCrc32c(flat, 256) != want)
            ctx.fail(kFamily, "block hash, stride " + std::to_string(stride));
        uint32_t four[4] = {0, 0, 0, 0};
        hash4(block, stride, four);
        ++ctx.cases;
        for (int k = 0; k < 4; ++k)
            if (four[k] != ns_avc::rvcBlockHash16(block + k, stride))
                ctx.fail(kFamily, "four block hashes, block " + std::to_string(k) + ", stride " + std::to_string(stride));
    }
}

struct Timed {
    ns_avc::rvcBlockHashFn fn;
    const uint8_t* block;
    uint32_t sink;
};

void bench(context& ctx) {
    alignas(16) uint8_t block[256];
    ctx.fill(block, sizeof block);
    std::printf("codec_screen_hash bench (ns per 16x16 block)\n");
    const auto run = [&](const char* name, ns_avc::rvcBlockHashFn fn) {
        Timed t{fn, block, 0};
        const double sec = time_per_call(
            [](void* a) {
                auto* t = static_cast<Timed*>(a);
                t->sink ^= t->fn(t->block, 16);
            },
            &t, 0.2);
        std::printf("%-10s %8.1f\n", name, sec * 1e9);
    };
    run("plain", ns_avc::rvcBlockHash16);
    if (kpl::cpu_features() & sse42) {
        run("sse4.2", ns_avc::rvcSelectBlockHash16(ns_util::cpuflag::sse42));
        run("sse4.2 x4", [](const uint8_t* b, int64_t s) {
            static uint8_t wide[16 * 19];
            uint32_t h[4];
            ns_avc::rvcSelectBlockHash16x4(ns_util::cpuflag::sse42)(wide, 19, h);
            (void)b;
            (void)s;
            return h[0] ^ h[1] ^ h[2] ^ h[3];
        });
    }
    run("isa-l", [](const uint8_t* b, int64_t) { return ~crc32_iscsi(const_cast<uint8_t*>(b), 256, 0xFFFFFFFFu); });
}

}  // namespace

family codec_screen_hash_family() { return {kFamily, needs, reselect, check, bench}; }

}  // namespace checkdsp
