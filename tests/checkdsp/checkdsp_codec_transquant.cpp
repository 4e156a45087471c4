// The encoder's transform-and-quantisation primitives in the checker: every
// entry of every row of the kernel table the CPU word allows against row 0
// — the transforms on random residuals and on full-swing ones (255 against
// 0 and 0 against 255) with odd and negative strides, the last row ending at
// the end of its allocation; the quantisations over the whole 16-bit
// coefficient range (including -32768) with random multipliers and biases
// below 32768, the encoder's flat tables at QP 0 and 51 and matrix-like small
// multipliers; the scans, counts, run-levels and costs on sparse, dense and
// empty blocks (with the value before a 15-value block set); the unit-level
// tests around -1..1 and at the 16-bit extremes. The run-level buffers are
// filled with the same guard values, so a form that writes more than the
// plain one is caught.
#include "codec/enc_analysis/transquant_forms.h"
#include "codec/enc_analysis/transquant_kernels.h"
#include "codec/util/cpu_flags.h"
#include "common/platform/util/h/cpu_features.h"
#include "tests/checkdsp/checkdsp.h"
#include "tests/checkdsp/guarded_array.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace checkdsp {
namespace {

using namespace kpl::cpu;

std::vector<uint32_t> needs() {
    return {sse2, sse2 | ssse3, sse2 | ssse3 | sse41, sse2 | ssse3 | sse41 | sse42,
            sse2 | ssse3 | sse41 | sse42 | avx | avx2};
}
void reselect() {}  // objects read the word when they are built

const char* const kFamily = "codec_transquant";

// A w x h block of samples whose last row ends at the end of its allocation,
// with a stride that may be negative.
struct Block {
    Block(context& ctx, int32_t w, int32_t h, int kind, bool allowNegative) {
        int64_t s = w + static_cast<int64_t>(ctx.rng() % 9);
        if (allowNegative && ctx.rng() % 4 == 0) s = -s;
        stride = s;
        const int64_t span = (h - 1) * (s < 0 ? -s : s) + w;
        data.reset(static_cast<size_t>(span));
        if (kind == 0) ctx.fill(data.get(), static_cast<size_t>(span));
        else std::memset(data.get(), kind == 1 ? 255 : 0, static_cast<size_t>(span));
        // Row 0 at the low end for a positive stride, at the high end for a negative one.
        origin = s > 0 ? data.get() : data.get() + (h - 1) * (-s);
    }
    guarded_array<uint8_t> data;
    int64_t stride = 0;
    uint8_t* origin = nullptr;
};

void same(context& ctx, bool ok, const std::string& what) {
    ++ctx.cases;
    if (!ok) ctx.fail(kFamily, what);
}

int16_t randomCoefficient(context& ctx, int style) {
    switch (style) {
        case 0: return static_cast<int16_t>(ctx.rng());
        case 1: return static_cast<int16_t>(static_cast<int>(ctx.rng() % 4081) - 2040);
        case 2: return (ctx.rng() & 1) ? int16_t{-32768} : int16_t{32767};
        default: return static_cast<int16_t>(static_cast<int>(ctx.rng() % 7) - 3);
    }
}

// Scanned values: empty, sparse or dense, small or large.
void randomScan(context& ctx, int16_t* v, int n) {
    const uint32_t density = ctx.rng() % 5;  // 0: empty
    for (int i = 0; i < n; ++i) {
        v[i] = 0;
        if (density != 0 && ctx.rng() % 4 < density)
            v[i] = (ctx.rng() % 3 == 0) ? static_cast<int16_t>(ctx.rng()) : static_cast<int16_t>(static_cast<int>(ctx.rng() % 5) - 2);
    }
}

void checkRow(context& ctx, const ns_avc::rvcTransQuantKernels& k, const ns_avc::rvcTransQuantKernels& p,
              const std::string& row) {
    // Transforms.
    for (int round = 0; round < 300; ++round) {
        const int kind = round % 5 == 3 ? 1 : round % 5 == 4 ? 2 : 0;
        const int predKind = kind == 1 ? 2 : kind == 2 ? 1 : 0;
        for (int size : {4, 8, 16}) {
            Block src(ctx, size, size, kind, size != 16), pred(ctx, size, size, predKind, true);
            std::vector<int16_t> got(256, 7), want(256, 7);
            if (size == 4) {
                k.SubDct4x4(got.data(), src.origin, src.stride, pred.origin, pred.stride);
                p.SubDct4x4(want.data(), src.origin, src.stride, pred.origin, pred.stride);
                same(ctx, got == want, row + " SubDct4x4");
                k.ScResidual4x4(got.data(), src.origin, src.stride, pred.origin, pred.stride);
                p.ScResidual4x4(want.data(), src.origin, src.stride, pred.origin, pred.stride);
                same(ctx, got == want, row + " ScResidual4x4");
            } else if (size == 8) {
                k.SubDct8x8As4x4(got.data(), src.origin, src.stride, pred.origin, pred.stride);
                p.SubDct8x8As4x4(want.data(), src.origin, src.stride, pred.origin, pred.stride);
                same(ctx, got == want, row + " SubDct8x8As4x4");
                k.SubDct8x8(got.data(), src.origin, src.stride, pred.origin, pred.stride);
                p.SubDct8x8(want.data(), src.origin, src.stride, pred.origin, pred.stride);
                same(ctx, got == want, row + " SubDct8x8");
            } else {
                // The 16x16 source is contiguous (stride 16).
                guarded_array<uint8_t> flat(256);
                for (int y = 0; y < 16; ++y) std::memcpy(flat.get() + 16 * y, src.origin + y * src.stride, 16);
                k.SubDct16x16As4x4(got.data(), flat.get(), pred.origin, pred.stride);
                p.SubDct16x16As4x4(want.data(), flat.get(), pred.origin, pred.stride);
                same(ctx, got == want, row + " SubDct16x16As4x4");
            }
        }
    }
    // Quantisations: tables of the encoder and random ones.
    for (int round = 0; round < 600; ++round) {
        alignas(32) uint16_t mf[64], bias[64];
        const int tables = round % 4;
        if (tables == 0) {
            const int32_t qp = (round / 4) % 2 ? 51 : static_cast<int32_t>(ctx.rng() % 52);
            const int32_t list = static_cast<int32_t>(ctx.rng() % 2);
            std::memcpy(mf, ns_avc::rvcFlatMf8x8(qp), sizeof mf);
            std::memcpy(bias, ns_avc::rvcFlatBias8x8(list, qp), sizeof bias);
            if (round % 8 == 0) {  // the 4x4 tables in the first 16 entries
                std::memcpy(mf, ns_avc::rvcFlatMf4x4(qp), 32);
                std::memcpy(bias, ns_avc::rvcFlatBias4x4(list, qp), 32);
            }
        } else {
            for (int i = 0; i < 64; ++i) {
                mf[i] = tables == 1 ? static_cast<uint16_t>(ctx.rng()) : static_cast<uint16_t>(1 + ctx.rng() % 64);
                bias[i] = tables == 3 ? ns_avc::rvcQuantBias(mf[i], ctx.rng() % 2 ? 21 : 11)
                                      : static_cast<uint16_t>(ctx.rng() % 32768);
            }
        }
        alignas(32) int16_t base[64];
        const int style = static_cast<int>(ctx.rng() % 4);
        for (auto& c : base) c = randomCoefficient(ctx, style);
        if (round % 9 == 0) std::fill(std::begin(base), std::end(base), int16_t{0});
        alignas(32) int16_t a[64], b[64];
        int32_t outA[4] = {-1, -1, -1, -1}, outB[4] = {-1, -1, -1, -1};
        const auto run = [&](const char* what, auto call) {
            std::memcpy(a, base, sizeof a);
            std::memcpy(b, base, sizeof b);
            const int32_t ra = call(k, a, outA), rb = call(p, b, outB);
            same(ctx, ra == rb && std::memcmp(a, b, sizeof a) == 0 && std::memcmp(outA, outB, sizeof outA) == 0,
                 row + " " + what);
        };
        run("Quant4x4", [&](const ns_avc::rvcTransQuantKernels& t, int16_t* c, int32_t*) { return t.Quant4x4(c, mf, bias); });
        run("Quant8x8", [&](const ns_avc::rvcTransQuantKernels& t, int16_t* c, int32_t*) { return t.Quant8x8(c, mf, bias); });
        run("Quant4x4x4",
            [&](const ns_avc::rvcTransQuantKernels& t, int16_t* c, int32_t* o) { return t.Quant4x4x4(c, o, mf, bias); });
        run("Quant4x4x4Magnitudes", [&](const ns_avc::rvcTransQuantKernels& t, int16_t* c, int32_t* o) {
            return t.Quant4x4x4Magnitudes(c, o, mf, bias);
        });
        // The DC operations on the same values.
        run("ChromaDcOverThreshold", [&](const ns_avc::rvcTransQuantKernels& t, int16_t* c, int32_t*) {
            return t.ChromaDcOverThreshold(c, static_cast<int32_t>(mf[0] % 2048));
        });
        run("ChromaDcHadamardQuant", [&](const ns_avc::rvcTransQuantKernels& t, int16_t* c, int32_t*) {
            for (int i = 0; i < 4; ++i) c[i] = static_cast<int16_t>(c[i] % 4096);
            return t.ChromaDcHadamardQuant(c, mf[1], bias[1] % 1024);
        });
        run("LumaDcHadamardQuant", [&](const ns_avc::rvcTransQuantKernels& t, int16_t* c, int32_t*) {
            for (int i = 0; i < 16; ++i) c[i] = static_cast<int16_t>(c[i] % 4096);
            return t.LumaDcHadamardQuant(c, mf[2], bias[2] % 1024);
        });
        // Any 16-bit values and any bias: sums beyond 16 bits and products
        // that wrap at 32 bits, as the plain forms compute them.
        run("ChromaDcOverThreshold, any values", [&](const ns_avc::rvcTransQuantKernels& t, int16_t* c, int32_t*) {
            return t.ChromaDcOverThreshold(c, static_cast<int32_t>(mf[3]) * 3 - 20000);
        });
        run("ChromaDcHadamardQuant, any values", [&](const ns_avc::rvcTransQuantKernels& t, int16_t* c, int32_t*) {
            return t.ChromaDcHadamardQuant(c, mf[4], bias[4] * 7);
        });
        run("LumaDcHadamardQuant, any values", [&](const ns_avc::rvcTransQuantKernels& t, int16_t* c, int32_t*) {
            return t.LumaDcHadamardQuant(c, mf[5], bias[5] * 7);
        });
    }
    // Scans, counts, run-levels, costs and unit tests. Each scanned block
    // sits at the end of its allocation (one value more for the 15-value
    // forms, which read the value before their block).
    for (int round = 0; round < 1500; ++round) {
        guarded_array<int16_t> v(65);
        randomScan(ctx, v.get(), 65);
        const int16_t* s64 = v.get() + 1;
        const int16_t* s16 = v.get() + 49;
        const int16_t* s15 = v.get() + 50;
        const int16_t* s4 = v.get() + 61;
        {
            int16_t ga[64], wa[64];
            // Flags cleared as callers do, or holding bits already (ORed into).
            int32_t gf[4] = {0, 0, 0, 0}, wf[4] = {0, 0, 0, 0};
            if (round % 2)
                for (int g = 0; g < 4; ++g) gf[g] = wf[g] = static_cast<int32_t>(ctx.rng() & 0x00F0F00F);
            k.Zigzag4x4(ga, s16);
            p.Zigzag4x4(wa, s16);
            same(ctx, std::equal(ga, ga + 16, wa), row + " Zigzag4x4");
            k.Zigzag8x8(ga, s64);
            p.Zigzag8x8(wa, s64);
            same(ctx, std::equal(ga, ga + 64, wa), row + " Zigzag8x8");
            k.Zigzag8x8Cavlc(ga, s64, gf);
            p.Zigzag8x8Cavlc(wa, s64, wf);
            same(ctx, std::equal(ga, ga + 64, wa) && std::equal(gf, gf + 4, wf), row + " Zigzag8x8Cavlc");
        }
        const auto lastCount = [&](const char* what, ns_avc::rvcTqLastCountFn f, ns_avc::rvcTqLastCountFn g,
                                   const int16_t* s) {
            int32_t la = -5, lb = -5;
            const int32_t ca = f(&la, s), cb = g(&lb, s);
            same(ctx, ca == cb && la == lb, row + " " + what);
        };
        lastCount("LastAndCount4", k.LastAndCount4, p.LastAndCount4, s4);
        lastCount("LastAndCount15", k.LastAndCount15, p.LastAndCount15, s15);
        lastCount("LastAndCount16", k.LastAndCount16, p.LastAndCount16, s16);
        lastCount("LastAndCount64", k.LastAndCount64, p.LastAndCount64, s64);
        const auto runLevel = [&](const char* what, ns_avc::rvcTqRunLevelFn f, ns_avc::rvcTqRunLevelFn g,
                                  const int16_t* s) {
            int16_t levA[66], levB[66];
            uint8_t runA[66], runB[66];
            std::fill(std::begin(levA), std::end(levA), int16_t{-7});
            std::fill(std::begin(levB), std::end(levB), int16_t{-7});
            std::fill(std::begin(runA), std::end(runA), uint8_t{0xAA});
            std::fill(std::begin(runB), std::end(runB), uint8_t{0xAA});
            int32_t la = -5, lb = -5;
            const int32_t ca = f(levA, runA, &la, s), cb = g(levB, runB, &lb, s);
            same(ctx, ca == cb && la == lb && std::equal(levA, levA + 66, levB) && std::equal(runA, runA + 66, runB),
                 row + " " + what);
            // The run costs from this block's runs and from its values.
            {
                const uint8_t* table = ns_avc::kTqCoeffCost;
                const int32_t zeros = la + 1 - ca;
                same(ctx, k.RunCostFromRuns(runA, ca, zeros, table, s, la) == p.RunCostFromRuns(runA, ca, zeros, table, s, la),
                     row + " RunCostFromRuns");
                if (ca > 0)
                    same(ctx,
                         k.RunCostFromLevels(runA, ca, zeros, table, s, la) == p.RunCostFromLevels(runA, ca, zeros, table, s, la),
                         row + " RunCostFromLevels");
            }
        };
        runLevel("RunLevel4", k.RunLevel4, p.RunLevel4, s4);
        runLevel("RunLevel15", k.RunLevel15, p.RunLevel15, s15);
        runLevel("RunLevel16", k.RunLevel16, p.RunLevel16, s16);
        runLevel("RunLevel64", k.RunLevel64, p.RunLevel64, s64);
        same(ctx, k.BlockCost16(s16) == p.BlockCost16(s16), row + " BlockCost16");
        same(ctx, k.BlockCost15(s15) == p.BlockCost15(s15), row + " BlockCost15");
        // Unit levels: mostly -1..1, sometimes one value outside, at the extremes too.
        guarded_array<int16_t> u(64);
        for (int i = 0; i < 64; ++i) u[i] = static_cast<int16_t>(static_cast<int>(ctx.rng() % 3) - 1);
        if (round % 3 == 0) std::fill(u.get(), u.get() + 64, int16_t{0});
        if (round % 5 == 1) {
            static const int16_t outside[] = {2, -2, 32767, -32768, 3, -3};
            u[ctx.rng() % 64] = outside[ctx.rng() % 6];
        }
        same(ctx, k.AllUnitLevels16(u.get() + 48) == p.AllUnitLevels16(u.get() + 48), row + " AllUnitLevels16");
        same(ctx, k.AllUnitLevels64(u.get()) == p.AllUnitLevels64(u.get()), row + " AllUnitLevels64");
    }
}

void check(context& ctx, uint32_t) {
    const uint32_t word = ns_util::rvc_detect_cpu_flags();
    const uint8_t level = ns_avc::rvcTransQuantLevel(word);
    const ns_avc::rvcTransQuantKernels& row0 = ns_avc::rvc_transquant_kernels[0];
    // Known answers of the plain forms the rows are held to: a flat residual
    // of 255 gives DC 4080 (4x4) and 16320 (8x8); an all-zero block counts 0.
    {
        const uint8_t white[64] = {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
                                   255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
                                   255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
                                   255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255};
        const uint8_t black[64] = {};
        int16_t c[64];
        row0.SubDct4x4(c, white, 8, black, 8);
        same(ctx, c[0] == 4080 && c[1] == 0 && c[15] == 0, "plain SubDct4x4 flat 255");
        row0.SubDct8x8(c, white, 8, black, 8);
        same(ctx, c[0] == 16320 && c[1] == 0 && c[63] == 0, "plain SubDct8x8 flat 255");
        const int16_t zeros[64] = {};
        int32_t last = -1;
        same(ctx, row0.LastAndCount64(&last, zeros) == 0 && last == 0, "plain LastAndCount64 of zeros");
    }
    for (uint32_t r = 1; r <= level; ++r)
        checkRow(ctx, ns_avc::rvc_transquant_kernels[r], row0, "row " + std::to_string(r));
}

// RunLevel16 by block density, as the CAVLC encoder calls it on 4x4 blocks:
// the plain form (row 0), the SSE2 walk (rows 1-3) and the SSE4.2 group form
// (rows 4-5), ns per block. Blocks of k values at random places (mostly
// +-1, as quantised residuals are), then the nonzero blocks of quantised
// residuals (a textured picture against a prediction one sample off, inter
// dead zone) at four QPs. Each set is 256 blocks taken in turn, so that a
// repeated block cannot train the branch predictor.
struct RunLevelJob {
    ns_avc::rvcTqRunLevelFn f;
    const std::vector<int16_t>* blocks;
    size_t turn = 0;
    int16_t levels[16] = {};
    uint8_t runs[16] = {};
    int32_t last = 0;
    int32_t sink = 0;
};

void TimeRunLevel(void* p) {
    auto& j = *static_cast<RunLevelJob*>(p);
    for (int i = 0; i < 256; ++i) {
        const int16_t* s = j.blocks->data() + 16 * (j.turn++ & 255);
        j.sink += j.f(j.levels, j.runs, &j.last, s) + j.last;
    }
}

std::vector<int16_t> SparseBlocks(context& ctx, int k) {
    std::vector<int16_t> out(256 * 16, 0);
    for (int b = 0; b < 256; ++b) {
        int16_t* s = out.data() + 16 * b;
        for (int placed = 0; placed < k;) {
            const uint32_t at = ctx.next32() % 16;
            if (s[at] != 0) continue;
            const uint32_t r = ctx.next32();
            const int16_t mag = int16_t(r % 8 < 6 ? 1 : 2 + (r >> 8) % 3);
            s[at] = (r >> 16) & 1 ? mag : int16_t(-mag);
            ++placed;
        }
    }
    return out;
}

// The first 256 nonzero quantised 4x4 residual blocks at `qp`, zigzag order;
// `mean` gets their mean count of values.
std::vector<int16_t> ResidualBlocks(context& ctx, int32_t qp, double* mean) {
    const ns_avc::rvcTransQuantKernels& k = ns_avc::rvc_transquant_kernels[0];
    const int32_t w = 256, h = 256;
    std::vector<uint8_t> pic(size_t(w * h)), pred(size_t(w * h));
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const int32_t v = 128 + int32_t(60 * std::sin(x * 0.07 + y * 0.03)) + int32_t(ctx.next32() % 17) - 8 +
                              ((x / 24 + y / 40) % 3 == 0 ? 30 : 0);
            pic[size_t(y * w + x)] = uint8_t(std::clamp(v, 0, 255));
        }
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            pred[size_t(y * w + x)] = uint8_t(std::clamp(
                int32_t(pic[size_t(y * w + std::min(x + 1, w - 1))]) + int32_t(ctx.next32() % 5) - 2, 0, 255));
    std::vector<int16_t> out;
    int64_t values = 0;
    for (int32_t by = 0; by < h && out.size() < 256 * 16; by += 4)
        for (int32_t bx = 0; bx < w && out.size() < 256 * 16; bx += 4) {
            int16_t c[16], z[16];
            k.SubDct4x4(c, pic.data() + by * w + bx, w, pred.data() + by * w + bx, w);
            if (!k.Quant4x4(c, ns_avc::rvcFlatMf4x4(qp), ns_avc::rvcFlatBias4x4(1, qp))) continue;
            k.Zigzag4x4(z, c);
            for (int16_t v : z) values += v != 0;
            out.insert(out.end(), z, z + 16);
        }
    while (out.size() < 256 * 16) out.insert(out.end(), out.begin(), out.begin() + 16);  // too few: repeat
    *mean = double(values) / 256.0;
    return out;
}

void bench(context& ctx) {
    const uint8_t level = ns_avc::rvcTransQuantLevel(ns_util::rvc_detect_cpu_flags());
    struct Form {
        const char* name;
        ns_avc::rvcTqRunLevelFn f;
    };
    std::vector<Form> forms{{"plain", ns_avc::rvc_transquant_kernels[0].RunLevel16}};
    if (level >= 1) forms.push_back({"SSE2", ns_avc::rvc_transquant_kernels[1].RunLevel16});
    if (level >= 4) forms.push_back({"SSE4.2", ns_avc::rvc_transquant_kernels[4].RunLevel16});
    const auto time = [&](const std::string& set, const std::vector<int16_t>& blocks) {
        std::printf("codec_transquant RunLevel16 %-22s", set.c_str());
        for (const Form& f : forms) {
            RunLevelJob job{f.f, &blocks};
            std::printf(" %s %6.2f ns", f.name, 1e9 * time_per_call(TimeRunLevel, &job) / 256.0);
        }
        std::printf("\n");
    };
    for (int k : {1, 2, 3, 4, 6, 8, 12, 16}) time(std::to_string(k) + " values", SparseBlocks(ctx, k));
    for (int32_t qp : {22, 27, 32, 37}) {
        double mean = 0;
        const std::vector<int16_t> blocks = ResidualBlocks(ctx, qp, &mean);
        char set[64];
        std::snprintf(set, sizeof set, "residual QP %d (%.1f)", qp, mean);
        time(set, blocks);
    }
}

}  // namespace

family codec_transquant_family() { return {kFamily, needs, reselect, check, bench}; }

}  // namespace checkdsp
