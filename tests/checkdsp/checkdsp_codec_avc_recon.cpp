// The codec's reconstruction kernels in the checker: every row of the level
// table the CPU word allows against row 0 — the scaling of levels (flat,
// matrix in its three ranges, screen content), the luma and chroma DC
// transforms, the 4x4 and 8x8 inverse transforms with add, the
// screen-content residual add, the DC-only adds, the quads, the single-value
// luma DC blocks and the 16x16 working blocks — the inverse transforms
// and the residual add on
// levels across the whole 16-bit range, sparse
// levels and small ones, in place and into another buffer; the block ends
// at the end of its allocation.
#include "codec/avc/reconstruction.h"
#include "codec/util/cpu_flags.h"
#include "common/platform/util/h/cpu_features.h"
#include "tests/checkdsp/checkdsp.h"
#include "tests/checkdsp/guarded_array.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace checkdsp {
namespace {

std::vector<uint32_t> needs() { return {kpl::cpu::sse2, kpl::cpu::sse2 | kpl::cpu::avx | kpl::cpu::avx2}; }
void reselect() {}

// The DC-only adds (4x4, 8x8 and the four quarters of an 8x8 area):
// values at the ends of what the owner passes (±512, the rounded DC of the
// whole 16-bit range), around the clip (±255, ±256), zero, and random ones
// up to ±100,000; odd strides, unaligned blocks ending at the end of their
// allocation, in place and into another buffer. The bytes between the rows
// must stay as they were. Row k must also give the known answers: -512 on
// 255 is 0 and 512 on 0 is 255.
void check_dc_adds(context& ctx, const ns_avc::rvcReconKernelRow& row, const ns_avc::rvcReconKernelRow& row0,
                   uint32_t k) {
    static constexpr int32_t kEnds[] = {-512, 512, -511, 511, -255, 255, -256, 256, 0, 1, -1, 32767, -32768};
    const auto value = [&](int round) {
        switch (round % 4) {
        case 0: return kEnds[ctx.rng() % (sizeof(kEnds) / sizeof(kEnds[0]))];
        case 1: return static_cast<int32_t>(ctx.rng() % 1025) - 512;
        case 2: return static_cast<int32_t>(ctx.rng() % 17) - 8;
        default: return static_cast<int32_t>(ctx.rng() % 200001) - 100000;
        }
    };
    static const char* kNames[3] = {"add DC 4x4", "add DC 8x8", "add quad DC 8x8"};
    for (int round = 0; round < 900; ++round) {
        const int op = round % 3;
        const int n = op == 0 ? 4 : 8;
        int32_t values[4];
        for (auto& v : values) v = value(round / 3);
        const int64_t stride = n + static_cast<int64_t>(ctx.rng() % 9);
        const size_t off = ctx.rng() % 16;
        const size_t bytes = static_cast<size_t>((n - 1) * stride + n);
        guarded_array<uint8_t> pred(off + bytes), a(off + bytes),
            b(off + bytes);
        ctx.fill(pred.get(), off + bytes);
        ctx.fill(a.get(), off + bytes);
        std::copy(a.get(), a.get() + off + bytes, b.get());
        const bool inPlace = ctx.rng() & 1;
        if (inPlace) {
            std::copy(pred.get(), pred.get() + off + bytes, a.get());
            std::copy(pred.get(), pred.get() + off + bytes, b.get());
        }
        uint8_t* da = a.get() + off;
        uint8_t* db = b.get() + off;
        const uint8_t* pa = inPlace ? da : pred.get() + off;
        const uint8_t* pb = inPlace ? db : pred.get() + off;
        if (op == 0) {
            row.addDc4x4(da, stride, pa, stride, values[0]);
            row0.addDc4x4(db, stride, pb, stride, values[0]);
        } else if (op == 1) {
            row.addDc8x8(da, stride, pa, stride, values[0]);
            row0.addDc8x8(db, stride, pb, stride, values[0]);
        } else {
            row.AddQuadDc8x8(da, stride, pa, stride, values);
            row0.AddQuadDc8x8(db, stride, pb, stride, values);
        }
        ++ctx.cases;
        if (!std::equal(a.get(), a.get() + off + bytes, b.get()))
            ctx.fail("codec_avc_recon", "row " + std::to_string(k) + " " + kNames[op] + " value " +
                                            std::to_string(values[0]) + (inPlace ? " in place" : ""));
    }
    for (const int32_t v : {-512, 512}) {
        std::vector<uint8_t> block(64, v < 0 ? 255 : 0);
        const int32_t quad[4] = {v, v, v, v};
        const uint8_t want = v < 0 ? 0 : 255;
        std::vector<uint8_t> d4(16), d8(64), dq(64);
        row.addDc4x4(d4.data(), 4, block.data(), 8, v);
        row.addDc8x8(d8.data(), 8, block.data(), 8, v);
        row.AddQuadDc8x8(dq.data(), 8, block.data(), 8, quad);
        ++ctx.cases;
        const auto all = [&](const std::vector<uint8_t>& d) {
            return std::all_of(d.begin(), d.end(), [&](uint8_t x) { return x == want; });
        };
        if (!all(d4) || !all(d8) || !all(dq)) ctx.fail("codec_avc_recon", "row " + std::to_string(k) + " add DC +-512");
    }
}

// A 16-bit value of the given kind: the whole range, sparse mid-sized
// values, small ones.
int16_t level_of(context& ctx, int kind) {
    if (kind == 0) return static_cast<int16_t>(ctx.rng());
    if (kind == 1) return (ctx.rng() % 6 == 0) ? static_cast<int16_t>(static_cast<int>(ctx.rng() % 4001) - 2000) : 0;
    return static_cast<int16_t>(static_cast<int>(ctx.rng() % 129) - 64);
}

// n 16-bit values ending at the end of their allocation, at an odd 2-byte
// offset from any 32-byte boundary the allocator gives.
struct tail_array {
    guarded_array<int16_t> mem;
    int16_t* p;
    tail_array(size_t n, size_t off) : mem(n + off), p(mem.get() + off) {}
};

// The quads, the single-value luma DC blocks and the 16x16 working blocks.
void check_quads(context& ctx, const ns_avc::rvcReconKernelRow& row, const ns_avc::rvcReconKernelRow& row0,
                 uint32_t k) {
    const std::string at = "row " + std::to_string(k) + " ";
    for (int round = 0; round < 600; ++round) {
        const int kind = round % 3;
        const size_t off = ctx.rng() % 16;
        // The quad transform and add: odd strides, the area ending at the
        // end of its allocation, in place and into another buffer.
        {
            tail_array levels(64, off);
            for (int i = 0; i < 64; ++i) levels.p[i] = level_of(ctx, kind);
            const int64_t stride = 8 + static_cast<int64_t>(ctx.rng() % 9);
            const size_t bytes = static_cast<size_t>(7 * stride + 8) + off;
            guarded_array<uint8_t> pred(bytes), a(bytes), b(bytes);
            ctx.fill(pred.get(), bytes);
            ctx.fill(a.get(), bytes);
            const bool inPlace = ctx.rng() & 1;
            if (inPlace) std::copy(pred.get(), pred.get() + bytes, a.get());
            std::copy(a.get(), a.get() + bytes, b.get());
            row.IdctAddQuad(a.get() + off, stride, inPlace ? a.get() + off : pred.get() + off, stride, levels.p);
            row0.IdctAddQuad(b.get() + off, stride, inPlace ? b.get() + off : pred.get() + off, stride, levels.p);
            ++ctx.cases;
            if (!std::equal(a.get(), a.get() + bytes, b.get()))
                ctx.fail("codec_avc_recon", at + "idct add quad kind " + std::to_string(kind) + (inPlace ? " in place" : ""));
        }
        // The quad scalings: levels over the 16-bit range and small ones,
        // table entries over the unsigned 16-bit range and the tables' sizes.
        {
            tail_array levels(64, off), a(64, off), b(64, off);
            std::vector<uint16_t> table(16);
            for (int i = 0; i < 64; ++i) levels.p[i] = level_of(ctx, kind == 1 ? 0 : kind);
            for (auto& v : table)
                v = (round % 4 == 0) ? static_cast<uint16_t>(ctx.rng()) : static_cast<uint16_t>(ctx.rng() % 15000);
            for (int32_t range = -1; range < 3; ++range) {
                std::copy(levels.p, levels.p + 64, a.p);
                std::copy(levels.p, levels.p + 64, b.p);
                if (range < 0) {
                    row.DequantQuad(a.p, table.data());
                    row0.DequantQuad(b.p, table.data());
                } else {
                    row.scaleMatrixQuad(a.p, table.data(), range);
                    row0.scaleMatrixQuad(b.p, table.data(), range);
                }
                ++ctx.cases;
                if (!std::equal(a.p, a.p + 64, b.p))
                    ctx.fail("codec_avc_recon", at + (range < 0 ? "scale flat quad" : "scale matrix quad range " + std::to_string(range)));
            }
        }
        // The single-value luma DC blocks: masks 0 or -1, corrections over
        // the 16-bit range, values beyond it (only the low 16 bits count).
        {
            tail_array signs(272, off);
            for (int i = 0; i < 272; ++i) signs.p[i] = (i < 16) ? static_cast<int16_t>(-(ctx.rng() & 1)) : level_of(ctx, kind);
            static constexpr int32_t kValues[] = {0, 1, -1, 32767, -32768, 65535, 65536, -65537, 0x12345678};
            const int32_t value = (round & 1) ? kValues[ctx.rng() % 9] : static_cast<int32_t>(ctx.rng());
            tail_array a(16, off), b(16, off);
            for (int corrected = 0; corrected < 2; ++corrected) {
                std::fill(a.p, a.p + 16, 7);
                std::fill(b.p, b.p + 16, 7);
                (corrected ? row.LumaDcSingleCorrected : row.LumaDcSingle)(a.p, signs.p, value);
                (corrected ? row0.LumaDcSingleCorrected : row0.LumaDcSingle)(b.p, signs.p, value);
                ++ctx.cases;
                if (!std::equal(a.p, a.p + 16, b.p))
                    ctx.fail("codec_avc_recon", at + (corrected ? "luma DC single corrected" : "luma DC single") +
                                                    " value " + std::to_string(value));
            }
        }
        // The single-coefficient 4x4 blocks: masks 0 or -1, shifts 0..2,
        // corrections and values over the 16-bit range and small ones; odd
        // strides, the block ending at the end of its allocation, in place
        // and into another buffer.
        {
            tail_array signs(16, off), shifts(16, off), corr(16, off);
            for (int i = 0; i < 16; ++i) {
                signs.p[i] = static_cast<int16_t>(-(ctx.rng() & 1));
                shifts.p[i] = static_cast<int16_t>(ctx.rng() % 3);
                corr.p[i] = level_of(ctx, kind);
            }
            static constexpr int32_t kValues[] = {32767, -32768, 65535, 31, 32, -32, -33, 0x12345678};
            const int32_t value = (round & 1) ? kValues[ctx.rng() % 8] : level_of(ctx, kind);
            const int64_t stride = 4 + static_cast<int64_t>(ctx.rng() % 9);
            const size_t bytes = static_cast<size_t>(3 * stride + 4) + off;
            guarded_array<uint8_t> pred(bytes), a(bytes), b(bytes);
            ctx.fill(pred.get(), bytes);
            for (int corrected = 0; corrected < 2; ++corrected) {
                ctx.fill(a.get(), bytes);
                const bool inPlace = ctx.rng() & 1;
                if (inPlace) std::copy(pred.get(), pred.get() + bytes, a.get());
                std::copy(a.get(), a.get() + bytes, b.get());
                uint8_t* da = a.get() + off;
                uint8_t* db = b.get() + off;
                const uint8_t* pa = inPlace ? da : pred.get() + off;
                const uint8_t* pb = inPlace ? db : pred.get() + off;
                if (corrected) {
                    row.AddSingleCoef4x4Corrected(da, stride, pa, stride, signs.p, shifts.p, value, corr.p);
                    row0.AddSingleCoef4x4Corrected(db, stride, pb, stride, signs.p, shifts.p, value, corr.p);
                } else {
                    row.AddSingleCoef4x4(da, stride, pa, stride, signs.p, shifts.p, value);
                    row0.AddSingleCoef4x4(db, stride, pb, stride, signs.p, shifts.p, value);
                }
                ++ctx.cases;
                if (!std::equal(a.get(), a.get() + bytes, b.get()))
                    ctx.fail("codec_avc_recon", at + (corrected ? "add single coef corrected" : "add single coef") +
                                                    " value " + std::to_string(value) + (inPlace ? " in place" : ""));
            }
        }
        // The block copies: odd strides on both sides, blocks at unaligned
        // addresses ending at the end of their allocation; the bytes around
        // the destination rows must stay as they were.
        {
            const int op = round % 6;
            const int n = op == 0 ? 4 : (op == 1 || op == 5) ? 8 : 16;
            const bool gather = op >= 4;
            const int64_t srcStride = op == 3 ? 32 : n + static_cast<int64_t>(ctx.rng() % 9);
            const int64_t dstStride = gather ? n : n + static_cast<int64_t>(ctx.rng() % 9);
            const size_t srcBytes = static_cast<size_t>((n - 1) * srcStride + n) + off;
            const size_t dstBytes = static_cast<size_t>((n - 1) * dstStride + n) + off;
            guarded_array<uint8_t> src(srcBytes), a(dstBytes), b(dstBytes);
            ctx.fill(src.get(), srcBytes);
            ctx.fill(a.get(), dstBytes);
            std::copy(a.get(), a.get() + dstBytes, b.get());
            const uint8_t* sp = src.get() + off;
            uint8_t* da = a.get() + off;
            uint8_t* db = b.get() + off;
            switch (op) {
                case 0:
                    row.CopyBlock4x4(da, dstStride, sp, srcStride);
                    row0.CopyBlock4x4(db, dstStride, sp, srcStride);
                    break;
                case 1:
                    row.CopyBlock8x8(da, dstStride, sp, srcStride);
                    row0.CopyBlock8x8(db, dstStride, sp, srcStride);
                    break;
                case 2:
                    row.CopyBlock16x16(da, dstStride, sp, srcStride);
                    row0.CopyBlock16x16(db, dstStride, sp, srcStride);
                    break;
                case 3:
                    row.CopyBlock16x16FromPitch32(da, dstStride, sp);
                    row0.CopyBlock16x16FromPitch32(db, dstStride, sp);
                    break;
                case 4:
                    row.GatherBlock16x16(da, sp, srcStride);
                    row0.GatherBlock16x16(db, sp, srcStride);
                    break;
                default:
                    row.GatherBlock8x8(da, sp, srcStride);
                    row0.GatherBlock8x8(db, sp, srcStride);
                    break;
            }
            bool copied = true;  // row 0 itself: every block byte from the source
            for (int y = 0; y < n; ++y)
                for (int x = 0; x < n; ++x) copied = copied && db[y * dstStride + x] == sp[y * srcStride + x];
            ++ctx.cases;
            if (!copied || !std::equal(a.get(), a.get() + dstBytes, b.get()))
                ctx.fail("codec_avc_recon", at + "copy op " + std::to_string(op));
        }
        // The 16x16 working block, at an unaligned start and ending at the
        // end of its allocation: the transform of its quarters and the DC
        // add of its sixteen blocks (DC values over the 16-bit range, the
        // ends of it and around the clip).
        {
            tail_array levels(256, off), dc(16, off);
            for (int i = 0; i < 256; ++i) levels.p[i] = level_of(ctx, kind);
            static constexpr int16_t kEnds[] = {32767, -32768, 32736, -32736, 16320, -16320, 0, 31, 32, -32, -33};
            for (int i = 0; i < 16; ++i)
                dc.p[i] = (round % 2) ? kEnds[ctx.rng() % 11] : level_of(ctx, kind);
            guarded_array<uint8_t> a(256 + off), b(256 + off);
            ctx.fill(a.get(), 256 + off);
            std::copy(a.get(), a.get() + 256 + off, b.get());
            row.IdctAddInPlace16x16(a.get() + off, levels.p);
            row0.IdctAddInPlace16x16(b.get() + off, levels.p);
            ++ctx.cases;
            if (!std::equal(a.get(), a.get() + 256 + off, b.get()))
                ctx.fail("codec_avc_recon", at + "idct add in place 16x16 kind " + std::to_string(kind));
            row.AddDcInPlace16x16(a.get() + off, dc.p);
            row0.AddDcInPlace16x16(b.get() + off, dc.p);
            ++ctx.cases;
            if (!std::equal(a.get(), a.get() + 256 + off, b.get()))
                ctx.fail("codec_avc_recon", at + "add DC in place 16x16 kind " + std::to_string(kind));
        }
    }
}

// Known answers every row must give: the quad's rounding matrix scaling of
// -1 with weight 8 is 0, with weight 9 -1, of 1 with weight 8 1; the quad
// transforms of a block whose output is 32767 everywhere (DC 32767 at the
// first position, nothing else: the row pass gives 32767, the column pass
// 32767) add 512, so any sample becomes 255; the working block's DC 32767
// adds 512 and -32768 subtracts 512; a single-value DC block gives +a and -a.
void check_quad_answers(context& ctx, const ns_avc::rvcReconKernelRow& row, uint32_t k) {
    const std::string at = "row " + std::to_string(k) + " ";
    std::vector<int16_t> levels(64, 0);
    std::vector<uint16_t> table(16, 8);
    for (int b = 0; b < 4; ++b) levels[16 * b] = static_cast<int16_t>(b == 0 ? -1 : 1);
    table[0] = 8;
    std::vector<int16_t> a = levels;
    row.scaleMatrixQuad(a.data(), table.data(), 0);
    table[0] = 9;
    std::vector<int16_t> c = levels;
    row.scaleMatrixQuad(c.data(), table.data(), 0);
    ++ctx.cases;
    if (a[0] != 0 || a[16] != 1 || a[32] != 1 || a[48] != 1 || c[0] != -1)
        ctx.fail("codec_avc_recon", at + "scale matrix quad known answers");

    std::vector<int16_t> peak(64, 0);
    for (int b = 0; b < 4; ++b) peak[16 * b] = 32767;
    std::vector<uint8_t> pred(64, 0), dst(64, 1);
    row.IdctAddQuad(dst.data(), 8, pred.data(), 8, peak.data());
    ++ctx.cases;
    if (!std::all_of(dst.begin(), dst.end(), [](uint8_t x) { return x == 255; }))
        ctx.fail("codec_avc_recon", at + "idct add quad 32767");

    std::vector<uint8_t> block(256, 128);
    std::vector<int16_t> dc(16);
    for (int i = 0; i < 16; ++i) dc[i] = static_cast<int16_t>(i & 1 ? -32768 : 32767);
    row.AddDcInPlace16x16(block.data(), dc.data());
    bool ok = true;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) ok = ok && block[16 * y + x] == ((((y / 4) * 4 + x / 4) & 1) ? 0 : 255);
    ++ctx.cases;
    if (!ok) ctx.fail("codec_avc_recon", at + "add DC in place 16x16 ends");

    // A single coefficient of 32767 unshifted adds 512 (255), of -32768
    // shifted by 2 with mask -1 adds +128.
    {
        std::vector<int16_t> sg(16, 0), shf(16, 0), corr(16, 0);
        std::vector<uint8_t> p(16, 0), d(16, 1);
        row.AddSingleCoef4x4(d.data(), 4, p.data(), 4, sg.data(), shf.data(), 32767);
        const bool top = std::all_of(d.begin(), d.end(), [](uint8_t x) { return x == 255; });
        std::fill(sg.begin(), sg.end(), int16_t(-1));
        std::fill(shf.begin(), shf.end(), int16_t(2));
        row.AddSingleCoef4x4Corrected(d.data(), 4, p.data(), 4, sg.data(), shf.data(), -32768, corr.data());
        ++ctx.cases;
        if (!top || !std::all_of(d.begin(), d.end(), [](uint8_t x) { return x == 128; }))
            ctx.fail("codec_avc_recon", at + "add single coef known answers");
    }

    std::vector<int16_t> signs(272, 0), out(16);
    for (int i = 0; i < 16; ++i) signs[i] = static_cast<int16_t>(i % 3 == 0 ? -1 : 0);
    signs[256 + 5] = 2;
    row.LumaDcSingleCorrected(out.data(), signs.data(), 100);
    ok = true;
    for (int i = 0; i < 16; ++i) ok = ok && out[i] == (i % 3 == 0 ? -100 : 100) + (i == 5 ? 2 : 0);
    ++ctx.cases;
    if (!ok) ctx.fail("codec_avc_recon", at + "luma DC single known answer");
}

void check(context& ctx, uint32_t) {
    const uint32_t word = ns_util::rvc_detect_cpu_flags();
    ns_avc::rvcCoeffBlock luma[17], chroma[10];
    std::unique_ptr<ns_avc::rvcCReconstruction> r(ns_avc::rvcCReconstruction::Create(0, 0, word, 0, luma, chroma));
    const uint32_t level = r ? r->level() : 0;
    ++ctx.cases;
    if (!r || level != ((word & ns_util::cpuflag::sse2) ? 1u + ((word & ns_util::cpuflag::avx2) ? 1u : 0u) : 0u))
        ctx.fail("codec_avc_recon", "level");
    const ns_avc::rvcReconKernelRow& row0 = ns_avc::rvcReconstructionKernels(0);
    for (uint32_t k = 0; k <= level; ++k) check_quad_answers(ctx, ns_avc::rvcReconstructionKernels(k), k);
    for (uint32_t k = 1; k <= level; ++k) {
        const ns_avc::rvcReconKernelRow& row = ns_avc::rvcReconstructionKernels(k);
        // Scaling of levels and the DC transforms: levels over the 16-bit
        // range and small ones, table entries over the unsigned 16-bit range
        // and the flat tables' sizes.
        for (int round = 0; round < 600; ++round) {
            std::vector<int16_t> levels(64);
            std::vector<uint16_t> row16(64);
            for (auto& v : levels)
                v = (round & 1) ? static_cast<int16_t>(ctx.rng()) : static_cast<int16_t>(static_cast<int>(ctx.rng() % 257) - 128);
            for (auto& v : row16)
                v = (round % 3 == 0) ? static_cast<uint16_t>(ctx.rng()) : static_cast<uint16_t>(ctx.rng() % 15000);
            const auto same = [&](const char* what, auto got, auto want) {
                std::vector<int16_t> a = levels, b = levels;
                got(a.data());
                want(b.data());
                ++ctx.cases;
                if (a != b) ctx.fail("codec_avc_recon", "row " + std::to_string(k) + " " + what);
            };
            same(
                "scale flat 4x4", [&](int16_t* l) { row.Dequant4x4(l, row16.data()); },
                [&](int16_t* l) { row0.Dequant4x4(l, row16.data()); });
            same(
                "scale flat 8x8", [&](int16_t* l) { row.Dequant8x8(l, row16.data()); },
                [&](int16_t* l) { row0.Dequant8x8(l, row16.data()); });
            same(
                "scale screen 4x4", [&](int16_t* l) { row.ScreenDequantQm4x4Shr4(l, row16.data()); },
                [&](int16_t* l) { row0.ScreenDequantQm4x4Shr4(l, row16.data()); });
            for (int32_t range = 0; range < 3; ++range) {
                same("scale matrix 4x4", [&](int16_t* l) { row.scaleMatrix4x4(l, row16.data(), range); },
                     [&](int16_t* l) { row0.scaleMatrix4x4(l, row16.data(), range); });
                same("scale matrix 8x8", [&](int16_t* l) { row.scaleMatrix8x8(l, row16.data(), range); },
                     [&](int16_t* l) { row0.scaleMatrix8x8(l, row16.data(), range); });
            }
            same(
                "scale screen quad", [&](int16_t* l) { row.ScreenDequantQmQuadShr4(l, row16.data()); },
                [&](int16_t* l) { row0.ScreenDequantQmQuadShr4(l, row16.data()); });
            // Every DC transform entry, luma (17, 18, 35-37) and chroma (21,
            // 22, 38-40), with the scales the objects use (levels small
            // enough that the plain int32 arithmetic is defined).
            for (auto& v : levels) v = static_cast<int16_t>(static_cast<int>(ctx.rng() % 4097) - 2048);
            const int32_t scale = static_cast<int32_t>(ctx.rng() % 8192);
            using Entry = ns_avc::rvcReconDcFn ns_avc::rvcReconKernelRow::*;
            static constexpr struct {
                Entry entry;
                int outputs;
                const char* name;
            } kDcEntries[] = {
                {&ns_avc::rvcReconKernelRow::LumaDcInverse, 16, "luma DC (x s + 2) >> 2"},
                {&ns_avc::rvcReconKernelRow::LumaDcInverseNoShift, 16, "luma DC x s"},
                {&ns_avc::rvcReconKernelRow::LumaDcInverseShr6, 16, "luma DC matrix (x s + 32) >> 6"},
                {&ns_avc::rvcReconKernelRow::QmLumaDcInverse, 16, "luma DC matrix (x s + 2) >> 2"},
                {&ns_avc::rvcReconKernelRow::QmLumaDcInverseNoShift, 16, "luma DC matrix x s"},
                {&ns_avc::rvcReconKernelRow::ChromaDcInverse, 4, "chroma DC (x s) >> 1"},
                {&ns_avc::rvcReconKernelRow::ChromaDcInverseNoShift, 4, "chroma DC x s"},
                {&ns_avc::rvcReconKernelRow::ChromaDcInverseShr5, 4, "chroma DC matrix (x s) >> 5"},
                {&ns_avc::rvcReconKernelRow::QmChromaDcInverse, 4, "chroma DC matrix (x s) >> 1"},
                {&ns_avc::rvcReconKernelRow::QmChromaDcInverseNoShift, 4, "chroma DC matrix x s"},
            };
            for (const auto& e : kDcEntries) {
                // Outputs past the transform's must stay as they were.
                std::vector<int16_t> da(24, 7), db(24, 7);
                (row.*e.entry)(da.data(), levels.data(), scale);
                (row0.*e.entry)(db.data(), levels.data(), scale);
                ++ctx.cases;
                if (da != db) ctx.fail("codec_avc_recon", "row " + std::to_string(k) + " " + e.name);
            }
        }
        for (int round = 0; round < 600; ++round) {
            for (const int n : {4, 8}) {
                std::vector<int16_t> levels(static_cast<size_t>(n * n));
                const int kind = round % 3;
                for (auto& v : levels) {
                    if (kind == 0) v = static_cast<int16_t>(ctx.rng());
                    else if (kind == 1) v = (ctx.rng() % 6 == 0) ? static_cast<int16_t>(static_cast<int>(ctx.rng() % 4001) - 2000) : 0;
                    else v = static_cast<int16_t>(static_cast<int>(ctx.rng() % 129) - 64);
                }
                const int64_t stride = n + static_cast<int64_t>(ctx.rng() % 9);
                const size_t bytes = static_cast<size_t>((n - 1) * stride + n);
                guarded_array<uint8_t> pred(bytes), a(bytes), b(bytes);
                ctx.fill(pred.get(), bytes);
                ctx.fill(a.get(), bytes);
                std::copy(a.get(), a.get() + bytes, b.get());
                const bool inPlace = ctx.rng() & 1;
                if (inPlace) {
                    std::copy(pred.get(), pred.get() + bytes, a.get());
                    std::copy(pred.get(), pred.get() + bytes, b.get());
                }
                auto fn = n == 4 ? row.IdctAdd4x4 : row.IdctAdd8x8;
                auto fn0 = n == 4 ? row0.IdctAdd4x4 : row0.IdctAdd8x8;
                fn(a.get(), stride, inPlace ? a.get() : pred.get(), stride, levels.data());
                fn0(b.get(), stride, inPlace ? b.get() : pred.get(), stride, levels.data());
                ++ctx.cases;
                if (!std::equal(a.get(), a.get() + bytes, b.get()))
                    ctx.fail("codec_avc_recon", "row " + std::to_string(k) + " idct " + std::to_string(n) + " kind " +
                                                    std::to_string(kind) + (inPlace ? " in place" : ""));
            }
        }
        // The screen-content residual added without a transform: values over
        // the whole 16-bit range, around the clip (±255, ±300) and small ones.
        for (int round = 0; round < 600; ++round) {
            int16_t values[16];
            const int kind = round % 3;
            for (auto& v : values)
                v = kind == 0   ? static_cast<int16_t>(ctx.rng())
                    : kind == 1 ? static_cast<int16_t>(static_cast<int>(ctx.rng() % 601) - 300)
                                : static_cast<int16_t>(static_cast<int>(ctx.rng() % 17) - 8);
            const int64_t stride = 4 + static_cast<int64_t>(ctx.rng() % 9);
            const size_t bytes = static_cast<size_t>(3 * stride + 4);
            guarded_array<uint8_t> pred(bytes), a(bytes), b(bytes);
            ctx.fill(pred.get(), bytes);
            ctx.fill(a.get(), bytes);
            std::copy(a.get(), a.get() + bytes, b.get());
            const bool inPlace = ctx.rng() & 1;
            if (inPlace) {
                std::copy(pred.get(), pred.get() + bytes, a.get());
                std::copy(pred.get(), pred.get() + bytes, b.get());
            }
            row.AddResidual4x4(a.get(), stride, inPlace ? a.get() : pred.get(), stride, values);
            row0.AddResidual4x4(b.get(), stride, inPlace ? b.get() : pred.get(), stride, values);
            ++ctx.cases;
            if (!std::equal(a.get(), a.get() + bytes, b.get()))
                ctx.fail("codec_avc_recon", "row " + std::to_string(k) + " add residual 4x4 kind " +
                                                std::to_string(kind) + (inPlace ? " in place" : ""));
        }
        check_dc_adds(ctx, row, row0, k);
        check_quads(ctx, row, row0, k);
    }
}

// The 4x4 positions (and the 8x8 transform, the DC-only adds, the quad
// transform and matrix scaling and the working block's DC add) per row,
// ns per call of 64 blocks' worth of calls.
struct recon_job {
    const ns_avc::rvcReconKernelRow* row;
    int op;
    std::vector<int16_t> levels, scratch, out;
    std::vector<uint16_t> table;
    std::vector<uint8_t> pred, dst;
};

void run_recon(void* arg) {
    auto* j = static_cast<recon_job*>(arg);
    for (int b = 0; b < 64; ++b) {
        int16_t* l = j->scratch.data() + 64 * b;
        switch (j->op) {
            case 0:
                j->row->IdctAdd4x4(j->dst.data() + 4 * (b & 7), 64, j->pred.data() + 4 * (b & 7), 64,
                                   j->levels.data() + 64 * b);
                break;
            case 1: j->row->scaleMatrix4x4(l, j->table.data(), 0); break;
            case 2: j->row->ScreenDequantQm4x4Shr4(l, j->table.data()); break;
            case 3: j->row->lumaDcTransform(j->out.data(), j->levels.data() + 64 * b, 1234, 2, 2); break;
            case 5:
                j->row->addDc4x4(j->dst.data() + 4 * (b & 7), 64, j->pred.data() + 4 * (b & 7), 64, j->levels[b]);
                break;
            case 6: {
                const int32_t dc[4] = {j->levels[b], j->levels[b + 1], j->levels[b + 2], j->levels[b + 3]};
                j->row->AddQuadDc8x8(j->dst.data() + 8 * (b & 7), 64, j->pred.data() + 8 * (b & 7), 64, dc);
                break;
            }
            case 4:
                j->row->IdctAdd8x8(j->dst.data() + 8 * (b & 7), 64, j->pred.data() + 8 * (b & 7), 64,
                                   j->levels.data() + 64 * b);
                break;
            case 7:
                j->row->IdctAddQuad(j->dst.data() + 8 * (b & 7), 64, j->pred.data() + 8 * (b & 7), 64,
                                    j->levels.data() + 64 * b);
                break;
            case 8: j->row->scaleMatrixQuad(l, j->table.data(), 0); break;
            case 9: j->row->AddDcInPlace16x16(j->dst.data() + 256 * (b & 1), j->levels.data() + 64 * b); break;
        }
    }
}

void bench(context& ctx) {
    const uint32_t word = ns_util::rvc_detect_cpu_flags();
    const uint32_t levels = (word & ns_util::cpuflag::sse2) ? 1u + ((word & ns_util::cpuflag::avx2) ? 1u : 0u) : 0u;
    const char* names[10] = {"idct 4x4 add",      "scale matrix 4x4", "scale screen 4x4", "luma DC transform",
                             "idct 8x8 add",      "add DC 4x4",       "add quad DC 8x8",  "idct add quad",
                             "scale matrix quad", "add DC 16x16 wb"};
    for (int op = 0; op < 10; ++op)
        for (uint32_t k = 0; k <= levels; ++k) {
            recon_job j{&ns_avc::rvcReconstructionKernels(k),
                        op,
                        std::vector<int16_t>(64 * 64),
                        std::vector<int16_t>(64 * 64),
                        std::vector<int16_t>(16),
                        std::vector<uint16_t>(64),
                        std::vector<uint8_t>(64 * 8),
                        std::vector<uint8_t>(64 * 8)};
            for (auto& v : j.levels) v = static_cast<int16_t>(static_cast<int>(ctx.rng() % 401) - 200);
            for (auto& v : j.table) v = static_cast<uint16_t>(ctx.rng() % 4000);
            ctx.fill(j.pred.data(), j.pred.size());
            std::printf("codec_avc_recon row %u %-18s %7.2f ns\n", k, names[op], 1e9 * time_per_call(run_recon, &j) / 64);
        }
}

}  // namespace

family codec_avc_recon_family() { return {"codec_avc_recon", needs, reselect, check, bench}; }

}  // namespace checkdsp
