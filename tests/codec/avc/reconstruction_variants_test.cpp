// The scaling-matrix, screen-content and DC-transform variants of the
// reconstruction kernels at their rounding edges: by their own names (the
// plain kernel with its argument) and through every row of the level table
// this processor can run.
#include <gtest/gtest.h>

#include <array>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "codec/avc/reconstruction.h"
#include "codec/util/cpu_flags.h"

using namespace ns_avc;

namespace {

// The level-table rows this processor can run: 0 plain, 1 SSE2, 2 AVX2.
std::vector<uint32_t> Rows() {
    const uint32_t word = ns_util::rvc_cpu_flags();
    std::vector<uint32_t> rows{0};
    if (word & ns_util::cpuflag::sse2) {
        rows.push_back(1);
        if (word & ns_util::cpuflag::avx2) rows.push_back(2);
    }
    return rows;
}

struct ScaleCase {
    const char* name;
    int16_t coef;
    uint16_t weight;
    int16_t want;
};

TEST(ReconstructionVariants, MatrixScalingRoundsAsItsNameSays) {
    const ScaleCase shr4[] = {{"-1 x 8", -1, 8, 0}, {"-1 x 9", -1, 9, -1}, {"1 x 8", 1, 8, 1}, {"3 x 16", 3, 16, 3}};
    const ScaleCase shr3[] = {{"3 x 1", 3, 1, 0}, {"3 x 2", 3, 2, 1}, {"-4 x 1", -4, 1, 0}, {"-5 x 1", -5, 1, -1}};
    const ScaleCase shr6[] = {{"1 x 31", 1, 31, 0}, {"1 x 32", 1, 32, 1}, {"-1 x 33", -1, 33, -1}};
    const ScaleCase shl4[] = {{"3 x 5", 3, 5, 240}, {"-2 x 7", -2, 7, -224}};
    for (uint32_t level : Rows()) {
        const rvcReconKernelRow& row = rvcReconstructionKernels(level);
        const std::string at = "row " + std::to_string(level);
        for (const ScaleCase& c : shr4) {
            alignas(32) std::array<int16_t, 64> a{}, b{}, q{}, s{};
            alignas(32) std::array<uint16_t, 64> m{};
            m.fill(c.weight);
            a.fill(c.coef);
            b = a, q = a, s = a;
            recon_kernels::DequantQm4x4Shr4(a.data(), m.data());
            row.scaleMatrix4x4(b.data(), m.data(), 0);
            row.scaleMatrixQuad(q.data(), m.data(), 0);
            row.scaleScreen4x4(s.data(), m.data());  // the screen-content twin
            for (int k = 0; k < 16; ++k) {
                EXPECT_EQ(a[k], c.want) << c.name;
                EXPECT_EQ(b[k], c.want) << c.name << " " << at;
                EXPECT_EQ(s[k], c.want) << c.name << " " << at;
            }
            for (int16_t v : q) EXPECT_EQ(v, c.want) << c.name << " quad " << at;
        }
        for (const ScaleCase& c : shl4) {
            alignas(32) std::array<int16_t, 64> a{}, b{};
            alignas(32) std::array<uint16_t, 64> m{};
            m.fill(c.weight);
            a.fill(c.coef);
            b = a;
            recon_kernels::DequantQmQuadShl4(a.data(), m.data());
            row.scaleMatrixQuad(b.data(), m.data(), 2);
            for (int k = 0; k < 64; ++k) {
                EXPECT_EQ(a[k], c.want) << c.name;
                EXPECT_EQ(b[k], c.want) << c.name << " " << at;
            }
        }
        // 8x8 blocks: argument 1 the +4 >> 3 form, 0 the +32 >> 6 form.
        struct Set {
            const ScaleCase* begin;
            const ScaleCase* end;
            int32_t range;
            void (*named)(int16_t*, const uint16_t*);
        };
        for (const Set& set : {Set{std::begin(shr3), std::end(shr3), 1, recon_kernels::DequantQm8x8Shr3},
                               Set{std::begin(shr6), std::end(shr6), 0, recon_kernels::DequantQm8x8Shr6}}) {
            for (const ScaleCase* c = set.begin; c != set.end; ++c) {
                alignas(32) std::array<int16_t, 64> a{}, b{};
                alignas(32) std::array<uint16_t, 64> m{};
                m.fill(c->weight);
                a.fill(c->coef);
                b = a;
                set.named(a.data(), m.data());
                row.scaleMatrix8x8(b.data(), m.data(), set.range);
                for (int k = 0; k < 64; ++k) {
                    EXPECT_EQ(a[k], c->want) << c->name;
                    EXPECT_EQ(b[k], c->want) << c->name << " " << at;
                }
            }
        }
    }
}

TEST(ReconstructionVariants, DcTransformsByTheirRounding) {
    for (uint32_t level : Rows()) {
        const rvcReconKernelRow& row = rvcReconstructionKernels(level);
        alignas(32) std::array<int16_t, 16> in{}, out{}, named{};
        in[0] = 32;
        recon_kernels::ChromaDcInverseShr5(named.data(), in.data(), 1);
        row.chromaDcTransform(out.data(), in.data(), 1, 5);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(named[i], 1) << i;
            EXPECT_EQ(out[i], 1) << i << " row " << level;
        }
        recon_kernels::ChromaDcInverseNoShift(named.data(), in.data(), 3);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(named[i], 96) << i;
        recon_kernels::ChromaDcInverse(named.data(), in.data(), 3);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(named[i], 48) << i;
        // Only in[0] = 4 with scale 16: 16 everywhere; the other roundings of it.
        in.fill(0);
        in[0] = 4;
        recon_kernels::LumaDcInverse(named.data(), in.data(), 16);
        row.lumaDcTransform(out.data(), in.data(), 16, 2, 2);
        for (int i = 0; i < 16; ++i) {
            EXPECT_EQ(named[i], 16) << i;
            EXPECT_EQ(out[i], 16) << i << " row " << level;
        }
        recon_kernels::LumaDcInverseNoShift(named.data(), in.data(), 16);
        for (int16_t v : named) EXPECT_EQ(v, 64);
        recon_kernels::LumaDcInverseShr6(named.data(), in.data(), 8);
        row.lumaDcTransform(out.data(), in.data(), 8, 32, 6);
        for (int i = 0; i < 16; ++i) {
            EXPECT_EQ(named[i], 1) << i;  // (32 + 32) >> 6
            EXPECT_EQ(out[i], 1) << i << " row " << level;
        }
    }
}

TEST(ReconstructionVariants, ScreenResidualClipsInsteadOfWrapping) {
    for (uint32_t level : Rows()) {
        for (const auto& [residual, pred, want] : {std::tuple{300, 10, 255}, std::tuple{-300, 10, 0},
                                                   std::tuple{32767, 255, 255}, std::tuple{-32768, 0, 0}}) {
            alignas(32) std::array<int16_t, 16> res{};
            res.fill(int16_t(residual));
            std::array<uint8_t, 16> p{}, d{};
            p.fill(uint8_t(pred));
            rvcReconstructionKernels(level).addResidual4x4(d.data(), 4, p.data(), 4, res.data());
            for (uint8_t v : d) EXPECT_EQ(v, want) << residual << " row " << level;
        }
    }
}

}  // namespace
