// The screen analysis's CRC-32C hashes in the checker: the byte-string form
// the word chooses (rvcSelectCrc32c) against the plain table walk and
// against ISA-L's crc32_iscsi at every length up to 300 from unaligned
// starts (each input ends at the end of its allocation), the check value of
// "123456789", and the block hash at odd and negative strides against
// ISA-L. The screen-analysis core's three hash slots, as a core built for
// the word holds them (SSE4.2 forms with bit 0x10, else the plain ones),
// against the plain routines: the 256 entries of a macroblock and the entry
// of one block in grids with wider row steps (prefilled, so stray writes
// show), the bucket counts, every entry against the block hash of its
// position, and the items appended through write positions laid out from
// the counts (random, two-valued and flat samples, so buckets repeat).
// The bench times one macroblock's 256 hashes per form.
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

// The screen-analysis core's three slots as a core built for `word` holds them.
struct Slots {
    ns_avc::rvcScHashMbKernel mb;
    ns_avc::rvcScHashBlockKernel one;
    ns_avc::rvcScAppendKernel append;
};

Slots CoreSlots(uint32_t word, uint32_t* table) {
    ns_util::rvcResult err = 0;
    std::unique_ptr<ns_avc::rvcCScreenAnalyzeCore> core(
        ns_avc::rvcCreateScreenAnalyzeCore(1, &err, word, nullptr, nullptr, nullptr, nullptr));
    if (core == nullptr) return {nullptr, nullptr, nullptr};
    std::memcpy(table, core->crc_table(), 256 * sizeof(uint32_t));
    return {core->kernel0, core->kernel1, core->kernel2};
}

// The slot routines against the plain ones: the entries of a macroblock's
// 256 positions and of one block (in grids with a row step wider than 16,
// prefilled so a stray write shows), the bucket counts, and the items the
// append writes through bucket write positions laid out from the counts.
void CheckSlots(context& ctx, const char* name, const Slots& got, const uint32_t* table) {
    const std::string form = name;
    for (int round = 0; round < 120; ++round) {
        int64_t stride = 31 + static_cast<int64_t>(ctx.rng() % 40);
        if (round % 4 == 1) stride = -stride;
        const int64_t rowStep = 16 + static_cast<int64_t>(ctx.rng() % 9);
        const int64_t span = 30 * (stride < 0 ? -stride : stride) + 31;
        const size_t offset = static_cast<size_t>(ctx.rng() % 16);
        guarded_array<uint8_t> buf(static_cast<size_t>(span) + offset);
        ctx.fill(buf.get(), static_cast<size_t>(span) + offset);
        if (round % 5 == 0) {  // few distinct values: many equal blocks and shared buckets
            for (size_t i = 0; i < static_cast<size_t>(span) + offset; ++i) buf.get()[i] &= 1;
        }
        if (round % 11 == 0) std::memset(buf.get(), round % 2 ? 0 : 255, static_cast<size_t>(span) + offset);
        const uint8_t* base = buf.get() + offset;
        const uint8_t* block = stride > 0 ? base : base + 30 * -stride;

        const ns_avc::rvcScHashEntry fillEntry{0xDEADBEEFu, 0xFEEDFACEu};
        const size_t gridSize = static_cast<size_t>(16 * rowStep);
        std::vector<ns_avc::rvcScHashEntry> want(gridSize, fillEntry), have(gridSize, fillEntry);
        std::vector<uint32_t> wantHist(32768, 3), haveHist(32768, 3);
        ns_avc::rvcCScreenAnalyzeCore_kernel0_c(block, stride, rowStep, want.data(), wantHist.data(), table);
        got.mb(block, stride, rowStep, have.data(), haveHist.data(), table);
        ++ctx.cases;
        bool same = wantHist == haveHist;
        for (size_t i = 0; i < gridSize; ++i)
            same = same && want[i].bucket == have[i].bucket && want[i].rest == have[i].rest;
        if (!same) ctx.fail(kFamily, form + " slot 0, stride " + std::to_string(stride));
        // Each entry is the block hash of its position.
        ++ctx.cases;
        for (int64_t r = 0; r < 16; ++r)
            for (int64_t c = 0; c < 16; ++c) {
                const uint32_t h = ns_avc::rvcBlockHash16(block + r * stride + c, stride);
                const ns_avc::rvcScHashEntry& e = have[size_t(r * rowStep + c)];
                if (e.bucket != (h & 0x7FFF) || e.rest != (h >> 15)) {
                    ctx.fail(kFamily, form + " slot 0 entry against the block hash");
                    r = 16;
                    break;
                }
            }

        ns_avc::rvcScHashEntry one[2] = {fillEntry, fillEntry}, oneWant[2] = {fillEntry, fillEntry};
        ns_avc::rvcCScreenAnalyzeCore_kernel1_c(block, stride, &oneWant[0], wantHist.data(), table);
        got.one(block, stride, &one[0], haveHist.data(), table);
        uint8_t flat[256];
        for (int y = 0; y < 16; ++y) std::memcpy(flat + 16 * y, block + y * stride, 16);
        const uint32_t isal = Isal(flat, 256);
        ++ctx.cases;
        if (one[0].bucket != oneWant[0].bucket || one[0].rest != oneWant[0].rest || one[1].bucket != fillEntry.bucket ||
            one[0].bucket != (isal & 0x7FFF) || one[0].rest != (isal >> 15) || wantHist != haveHist)
            ctx.fail(kFamily, form + " slot 1, stride " + std::to_string(stride));

        // The append: buckets laid out from the counts of slot 0.
        std::vector<uint32_t> counts(32768, 0);
        for (int64_t r = 0; r < 16; ++r)
            for (int64_t c = 0; c < 16; ++c) ++counts[want[size_t(r * rowStep + c)].bucket];
        const ns_avc::rvcScBucketItem fillItem{0x12345678u, 0x9ABC, 0xDEF0};
        std::vector<ns_avc::rvcScBucketItem> itemsWant(258, fillItem), itemsHave(258, fillItem);
        std::vector<ns_avc::rvcScBucketItem*> posWant(32768), posHave(32768);
        size_t at = 1;
        for (size_t b = 0; b < 32768; ++b) {
            posWant[b] = itemsWant.data() + at;
            posHave[b] = itemsHave.data() + at;
            at += counts[b];
        }
        const int32_t x = static_cast<int32_t>(16 * (ctx.rng() % 4096)),
                      y = static_cast<int32_t>(16 * (ctx.rng() % 4095));
        ns_avc::rvcCScreenAnalyzeCore_kernel2_c(posWant.data(), want.data(), x, y, rowStep);
        got.append(posHave.data(), want.data(), x, y, rowStep);
        ++ctx.cases;
        bool items = true;
        for (size_t i = 0; i < itemsWant.size(); ++i)
            items = items && itemsWant[i].rest == itemsHave[i].rest && itemsWant[i].x == itemsHave[i].x &&
                    itemsWant[i].y == itemsHave[i].y;
        for (size_t b = 0; b < 32768; ++b)
            items = items && posWant[b] - itemsWant.data() == posHave[b] - itemsHave.data();
        if (!items) ctx.fail(kFamily, form + " slot 2, row step " + std::to_string(rowStep));
    }
}

void check(context& ctx, uint32_t) {
    const uint32_t word = ns_util::rvc_detect_cpu_flags();
    const ns_avc::rvcCrc32cFn crc = ns_avc::rvcSelectCrc32c(word);
    const bool vector = (word & ns_util::cpuflag::sse42) != 0;
    uint32_t table[256];
    const Slots chosen = CoreSlots(word, table);
    ++ctx.cases;
    if (chosen.mb == nullptr) {
        ctx.fail(kFamily, "core creation");
        return;
    }
    const bool plainSlots = chosen.mb == ns_avc::rvcCScreenAnalyzeCore_kernel0_c &&
                            chosen.one == ns_avc::rvcCScreenAnalyzeCore_kernel1_c &&
                            chosen.append == ns_avc::rvcCScreenAnalyzeCore_kernel2_c;
    const bool sse42Slots = chosen.mb == ns_avc::rvcCScreenAnalyzeCore_kernel0_sse42 &&
                            chosen.one == ns_avc::rvcCScreenAnalyzeCore_kernel1_sse42 &&
                            chosen.append == ns_avc::rvcCScreenAnalyzeCore_kernel2_sse42;
    if ((crc != ns_avc::rvcCrc32c) != vector || (vector ? !sse42Slots : !plainSlots))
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
        int64_t stride = 16 + static_cast<int64_t>(ctx.rng() % 23);
        if (round % 3 == 0) stride = -stride;
        const int64_t span = 15 * (stride < 0 ? -stride : stride) + 16;
        const size_t offset = static_cast<size_t>(ctx.rng() % 16);
        guarded_array<uint8_t> buf(static_cast<size_t>(span) + offset);
        ctx.fill(buf.get(), static_cast<size_t>(span) + offset);
        const uint8_t* base = buf.get() + offset;
        const uint8_t* block = stride > 0 ? base : base + 15 * -stride;
        uint8_t flat[256];
        for (int y = 0; y < 16; ++y) std::memcpy(flat + 16 * y, block + y * stride, 16);
        ++ctx.cases;
        if (ns_avc::rvcBlockHash16(block, stride) != Isal(flat, 256) || ns_avc::rvcCrc32c(flat, 256) != Isal(flat, 256))
            ctx.fail(kFamily, "block hash, stride " + std::to_string(stride));
    }
    CheckSlots(ctx, "chosen", chosen, table);
    CheckSlots(ctx, "plain",
               {ns_avc::rvcCScreenAnalyzeCore_kernel0_c, ns_avc::rvcCScreenAnalyzeCore_kernel1_c,
                ns_avc::rvcCScreenAnalyzeCore_kernel2_c},
               table);
}

struct Timed {
    ns_avc::rvcScHashMbKernel fn;
    const uint8_t* block;
    const uint32_t* table;
    std::vector<ns_avc::rvcScHashEntry> grid;
    std::vector<uint32_t> hist;
};

void bench(context& ctx) {
    static uint8_t plane[31 * 31];
    ctx.fill(plane, sizeof plane);
    uint32_t table[256];
    ns_avc::rvcFillCrc32cTable(table);
    std::printf("codec_screen_hash bench (ns per macroblock of 256 block hashes)\n");
    const auto run = [&](const char* name, ns_avc::rvcScHashMbKernel fn) {
        Timed t{fn, plane, table, std::vector<ns_avc::rvcScHashEntry>(256), std::vector<uint32_t>(32768)};
        const double sec = time_per_call(
            [](void* a) {
                auto* t = static_cast<Timed*>(a);
                t->fn(t->block, 31, 16, t->grid.data(), t->hist.data(), t->table);
            },
            &t, 0.2);
        std::printf("%-10s %10.1f\n", name, sec * 1e9);
    };
    run("plain", ns_avc::rvcCScreenAnalyzeCore_kernel0_c);
    if (kpl::cpu_features() & sse42) run("sse4.2", ns_avc::rvcCScreenAnalyzeCore_kernel0_sse42);
}

}  // namespace

family codec_screen_hash_family() { return {kFamily, needs, reselect, check, bench}; }

}  // namespace checkdsp
