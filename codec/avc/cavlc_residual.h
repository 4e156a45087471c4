// CAVLC residual blocks (residual_block_cavlc): the block writer of the
// encoder side and the bounded block reader of the decoder side.
#pragma once

#include <cstdint>

#include "codec/avc/coeff_block.h"
#include "codec/base/dec_bitstream.h"
#include "codec/base/enc_bitstream.h"
#include "codec/util/result.h"

namespace ns_avc {

// One block as the writer takes it: the non-zero levels in reverse scan
// order (highest frequency first) with the run_before of each.
struct rvcCavlcBlockRecord {
    int16_t levels[16] = {};
    uint8_t runs[16] = {};
    uint8_t totalCoeff = 0;
    uint8_t totalZeros = 0;
};

// Builds the record from n (4, 15 or 16) levels in scan order.
void rvcMakeCavlcRecord(const int16_t* scan, int n, rvcCavlcBlockRecord* rec);

// nC 0..16, or 17 for chroma DC (maxNumCoeff 4). Levels must lie within
// the escape range (|level| below 2^15).
void rvcWriteResidualBlockCavlc(ns_base::rvcCEncBitstream* w, const rvcCavlcBlockRecord& rec, int nC,
                                int maxNumCoeff);

// The same bits as rvcMakeCavlcRecord followed by rvcWriteResidualBlockCavlc,
// in one pass over the n (4, 15 or 16) levels in scan order: the codes are
// gathered in a register and reach the writer a word at a time.
void rvcWriteCavlcBlockFromScan(ns_base::rvcCEncBitstream* w, const int16_t* scan, int n, int nC);

// Result codes of the readers.
namespace cavlc_error {
inline constexpr ns_util::rvcResult kBadCoeffToken = static_cast<ns_util::rvcResult>(0xFF4DFF35u);
inline constexpr ns_util::rvcResult kLastAbove15 = static_cast<ns_util::rvcResult>(0xFE84FF32u);
inline constexpr ns_util::rvcResult kZerosLeftNegative = static_cast<ns_util::rvcResult>(0xFE8FFF36u);
inline constexpr ns_util::rvcResult kPositionNegative = static_cast<ns_util::rvcResult>(0xFE98FF31u);
inline constexpr ns_util::rvcResult kRunTooLong = static_cast<ns_util::rvcResult>(0xFEA0FF31u);
inline constexpr ns_util::rvcResult kBadTotalZeros = static_cast<ns_util::rvcResult>(0xFE7BFF35u);
inline constexpr ns_util::rvcResult kBadRunBefore = static_cast<ns_util::rvcResult>(0xFE7AFF35u);
inline constexpr ns_util::rvcResult kLevelPrefixTooLong = static_cast<ns_util::rvcResult>(0xFE79FF34u);
inline constexpr ns_util::rvcResult kChromaDcLastAbove3 = static_cast<ns_util::rvcResult>(0xFDDDFF32u);
inline constexpr ns_util::rvcResult kChromaDcZerosLeftNegative = static_cast<ns_util::rvcResult>(0xFDE2FF36u);
inline constexpr ns_util::rvcResult kChromaDcPositionNegative = static_cast<ns_util::rvcResult>(0xFDE6FF31u);
inline constexpr ns_util::rvcResult kChromaDcRunTooLong = static_cast<ns_util::rvcResult>(0xFDEDFF31u);
inline constexpr ns_util::rvcResult kChromaDcLevelPrefixTooLong = static_cast<ns_util::rvcResult>(0xFDD8FF34u);
}  // namespace cavlc_error

// Reads one block (nC 0..16, maxNumCoeff 15 or 16) into block->coeffs
// (only the non-zero levels are written). The caller rejects nC above 16.
ns_util::rvcResult rvcReadCavlcBlock(ns_base::rvcCDecBitstream* r, rvcCoeffBlock* block, int nC,
                                     int maxNumCoeff);
// Reads one chroma DC block (nC = -1, four levels c0..c3).
ns_util::rvcResult rvcReadCavlcChromaDcBlock(ns_base::rvcCDecBitstream* r, rvcCoeffBlock* block);

}  // namespace ns_avc
