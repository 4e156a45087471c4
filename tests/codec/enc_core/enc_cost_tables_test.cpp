// The encoder's cost tables: motion costs of lambda(QP) x the se(v) code
// length (the length counted from the code as the H.264 standard writes it,
// 9.1), the decision's shared table built by the same factory, the
// dequantisation scales against the standard's normAdjust values (8.5.9,
// 8.5.13), and the handle's life (a second build frees the first set: the
// leak checker of the sanitizer build watches that).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "codec/enc_analysis/motion_estimate.h"
#include "codec/enc_analysis/transquant_kernels.h"
#include "codec/enc_core/enc_cost_tables.h"
#include "codec/enc_core/mode_decision.h"

namespace {

// The bits of se(d): codeNum k = 2|d| - (d > 0), written as ue(k).
int SeLength(int32_t d) {
    const uint64_t k = d <= 0 ? uint64_t(-2 * int64_t{d}) : uint64_t(2 * int64_t{d} - 1);
    int digits = 0;
    for (uint64_t v = k + 1; v != 0; v >>= 1) ++digits;
    return 2 * digits - 1;
}

constexpr int kLambda[52] = {1, 1, 1, 1, 1, 1, 1, 1,  1,  1,  1,  1,  1,  1,  1,  1,  2,  2,
                             2, 2, 3, 3, 3, 4, 4, 4,  5,  6,  6,  7,  8,  9,  10, 11, 13, 14,
                             16, 18, 20, 23, 25, 29, 32, 36, 40, 45, 51, 57, 64, 72, 81, 91};

TEST(EncoderCostTables, MotionCostsAreLambdaTimesTheCodeLength) {
    ns_avc::rvcEncCostTables* t = nullptr;
    ASSERT_EQ(ns_avc::rvc_create_encoder_cost_tables(&t, 7), 0);
    ASSERT_NE(t, nullptr);
    ASSERT_NE(t->mv, nullptr);
    ASSERT_NE(t->quant, nullptr);
    const ns_avc::rvcEncMvCostPart& mv = *t->mv;
    ASSERT_EQ(mv.range, 8344);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(mv.storage) % 32, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(t->quant->storage) % 32, 0u);
    struct Case {
        int32_t d, bits;
    } cases[] = {{0, 1}, {1, 3}, {-1, 3}, {2, 5}, {-2, 5}, {3, 5}, {-3, 5}, {4, 7}, {-4, 7}, {8344, 29}, {-8344, 29}};
    for (int q = 0; q < 52; ++q) {
        EXPECT_EQ(ns_avc::rvcEncCostLambda(q), kLambda[q]) << q;
        EXPECT_EQ(mv.rows[q], mv.storage + size_t(q) * (2 * 8344 + 1) + 8344) << q;
        for (const Case& c : cases) EXPECT_EQ(mv.rows[q][c.d], kLambda[q] * c.bits) << "QP " << q << ", d " << c.d;
    }
    EXPECT_EQ(mv.rows[51][8344], 2639);
    std::mt19937 rng(3);
    for (int i = 0; i < 20000; ++i) {
        const int q = int(rng() % 52);
        const int32_t d = int32_t(rng() % (2 * 8344 + 1)) - 8344;
        ASSERT_EQ(mv.rows[q][d], kLambda[q] * SeLength(d)) << "QP " << q << ", d " << d;
    }
    // The decision's shared table and the motion search's own fill agree with these.
    const uint16_t* shared = ns_avc::rvcMdCostTables();
    ASSERT_NE(shared, nullptr);
    std::vector<uint16_t> filled(52 * size_t(2 * 8344 + 1));
    ns_avc::rvcFillMvCostTables(filled.data(), 8344);
    for (size_t i = 0; i < filled.size(); ++i) {
        ASSERT_EQ(shared[i], uint16_t(mv.storage[i])) << i;
        ASSERT_EQ(filled[i], uint16_t(mv.storage[i])) << i;
    }
    ns_avc::rvc_free_encoder_cost_tables(&t);
    EXPECT_EQ(t, nullptr);
}

TEST(EncoderCostTables, QuantisationTables) {
    ns_avc::rvcEncCostTables* t = nullptr;
    ASSERT_EQ(ns_avc::rvc_create_encoder_cost_tables(&t, 1), 0);
    const ns_avc::rvcEncQuantPart& p = *t->quant;
    EXPECT_EQ(reinterpret_cast<uint8_t*>(p.dequant4x4) - p.storage, 3328);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(p.quant8x8) - p.storage, 6656);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(p.dequant8x8) - p.storage, 19968);
    EXPECT_EQ(ns_avc::rvcEncQuantPart::kBytes, 19968u + 13312u);
    // normAdjust4x4(m, i, j): v0 where i and j are even, v1 where both are odd, v2 else.
    static constexpr uint32_t v4[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16},
                                          {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};
    // normAdjust8x8(m, i, j): v0 i%4==0 && j%4==0; v1 i%2==1 && j%2==1; v2 i%4==2 && j%4==2;
    // v3 (i%4==0 && j%2==1) || (i%2==1 && j%4==0); v4 (i%4==0 && j%4==2) || (i%4==2 && j%4==0); v5 else.
    static constexpr uint32_t v8[6][6] = {{20, 18, 32, 19, 25, 24}, {22, 19, 35, 21, 28, 26},
                                          {26, 23, 42, 24, 33, 31}, {28, 25, 45, 26, 35, 33},
                                          {32, 28, 51, 30, 40, 38}, {36, 32, 58, 34, 46, 43}};
    for (int q = 0; q < 52; ++q) {
        const int m = q % 6, shift = q / 6;
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) {
                const int cls = (i % 2 == 0 && j % 2 == 0) ? 0 : (i % 2 == 1 && j % 2 == 1) ? 1 : 2;
                EXPECT_EQ(p.dequant4x4[16 * q + 4 * i + j], v4[m][cls] << shift) << "QP " << q << " " << i << j;
            }
        for (int i = 0; i < 8; ++i)
            for (int j = 0; j < 8; ++j) {
                int cls = 5;
                if (i % 4 == 0 && j % 4 == 0) cls = 0;
                else if (i % 2 == 1 && j % 2 == 1) cls = 1;
                else if (i % 4 == 2 && j % 4 == 2) cls = 2;
                else if ((i % 4 == 0 && j % 2 == 1) || (i % 2 == 1 && j % 4 == 0)) cls = 3;
                else if ((i % 4 == 0 && j % 4 == 2) || (i % 4 == 2 && j % 4 == 0)) cls = 4;
                EXPECT_EQ(p.dequant8x8[64 * q + 8 * i + j], v8[m][cls] << shift) << "QP " << q << " " << i << j;
            }
        // The multipliers are the transform stage's flat ones.
        for (int k = 0; k < 16; ++k) EXPECT_EQ(p.quant4x4[16 * q + k], ns_avc::rvcFlatMf4x4(q)[k]);
        for (int k = 0; k < 64; ++k) EXPECT_EQ(p.quant8x8[64 * q + k], ns_avc::rvcFlatMf8x8(q)[k]);
    }
    ns_avc::rvc_free_encoder_cost_tables(&t);
}

TEST(EncoderCostTables, HandleLife) {
    ns_avc::rvcEncCostTables* t = nullptr;
    ns_avc::rvc_free_encoder_cost_tables(&t);  // nothing held: accepted
    EXPECT_EQ(t, nullptr);
    ns_avc::rvc_free_encoder_cost_tables(nullptr);
    EXPECT_EQ(ns_avc::rvc_create_encoder_cost_tables(nullptr, 1), ns_avc::cost_tables_error::kNullHandle);
    ASSERT_EQ(ns_avc::rvc_create_encoder_cost_tables(&t, 1), 0);
    // Built again on the same handle: the first set is freed (a leak fails the sanitizer build).
    ASSERT_EQ(ns_avc::rvc_create_encoder_cost_tables(&t, 2), 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->mv->rows[26][1], 5 * 3);
    ns_avc::rvc_free_encoder_cost_tables(&t);
    EXPECT_EQ(t, nullptr);
}

}  // namespace
