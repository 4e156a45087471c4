// The encoder's cost tables, built once per encoder configuration: per QP
// the bits a motion-vector difference costs (weighted by the QP's lambda),
// which the motion search and the mode decision add to a distortion, and
// the per-QP quantisation tables of the transform stage.
//
// A motion cost row of QP q holds lambda(q) x the length of the signed
// Exp-Golomb code of d for every difference d = -range..range (quarter
// samples); rows[q] points at d = 0, so rows[q][d] is the cost of d. The
// bit cost of a vector difference (dx, dy) is rows[q][dx] + rows[q][dy].
//
// The tables are read-only once built and may be shared by any threads.
#pragma once

#include <cstdint>

#include "codec/util/result.h"

namespace ns_avc {

inline constexpr int32_t kEncMvCostRange = 8344;

struct rvcEncMvCostPart {
    int16_t* storage = nullptr;  // 52 rows of 2 x range + 1 entries, QP 0 first
    int16_t* rows[52] = {};      // each at its row's difference 0
    int32_t range = 0;
};

// Per QP 0..51, one after another: the 4x4 quantisation multipliers (16 a
// QP), the 4x4 dequantisation scales (normAdjust4x4 << qp / 6, 16 a QP),
// the 8x8 multipliers (64 a QP) and the 8x8 scales (64 a QP), in the
// transform stage's storage order.
struct rvcEncQuantPart {
    static constexpr uint32_t kBytes = 33280;
    uint8_t* storage = nullptr;
    uint32_t* quant4x4 = nullptr;
    uint32_t* dequant4x4 = nullptr;
    uint32_t* quant8x8 = nullptr;
    uint32_t* dequant8x8 = nullptr;
};

struct rvcEncCostTables {
    rvcEncMvCostPart* mv = nullptr;
    rvcEncQuantPart* quant = nullptr;
};

namespace cost_tables_error {
inline constexpr ns_util::rvcResult kNullHandle = static_cast<ns_util::rvcResult>(0xF2B1FFBFu);
inline constexpr ns_util::rvcResult kNoMemory = static_cast<ns_util::rvcResult>(0xF2B1FFEFu);
}  // namespace cost_tables_error

// lambda(qp): 1 up to QP 15, then 2, 2, 2, 2, 3, 3, 3, 4 ... 81, 91 at QP 51.
int32_t rvcEncCostLambda(int32_t qp);

// Frees what *handle holds, then builds every table (blocks tagged with
// `tag`) and stores them in *handle. On an allocation failure the blocks
// built so far stay in *handle (rvc_free_encoder_cost_tables frees them).
ns_util::rvcResult rvc_create_encoder_cost_tables(rvcEncCostTables** handle, int32_t tag);
// Frees every block present and clears *handle; a null *handle is accepted.
void rvc_free_encoder_cost_tables(rvcEncCostTables** handle);
// Fills the part's four tables (its pointers set).
void rvcBuildQuantTables(rvcEncQuantPart* part);

}  // namespace ns_avc
