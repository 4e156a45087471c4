/*
 * Turns the difference between source and predicted samples into quantised levels and decides
 * which of them are worth coding. A transform fills the coefficient blocks, a quantiser reduces
 * them to levels, and Extract or ClearBlock brings the level records and nonzero counts into line;
 * some luma methods then rebuild the samples. The records belong to the caller and are shared by
 * the methods, so a call overwrites earlier results, and the skip tests use coefficient buffers as
 * scratch. Flat tables are the starting state; matrix tables need BindMatrixTables and then
 * SetQuantTables(0).
 */
#include "codec/enc_analysis/enc_trans_quant.h"

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <climits>
#include <new>

namespace ns_avc {

namespace {

constexpr int64_t kQuadSrcOffset[4] = {0, 8, 128, 136};

// Bit 0 of q is the column and bit 1 the row, so q = 3 at stride 32 gives 8 + 8 * 32 = 264.
// SubOffset does the same for the 4x4 blocks of a quadrant.
int64_t QuadOffset(int32_t q, int64_t stride) { return (q & 1) * 8 + (q >> 1) * 8 * stride; }
int64_t SubOffset(int32_t k, int64_t stride) { return (k & 1) * 4 + (k >> 1) * 4 * stride; }

// Snapshot layout: scanned values, level lists, run lists of luma records
// 0..16, their counts, their total zeros, the nonzero counts.
constexpr int32_t kSnapScanned = 0;
// Each offset is the one before plus its region's size for 17 records: 17 * 32 = 544, 1088 + 17 *
// 16 = 1360, then 17 bytes each for counts and zeros. With 24 nonzero counts the snapshot ends at
// byte 1418.
constexpr int32_t kSnapLevels = 544;
constexpr int32_t kSnapRuns = 1088;
constexpr int32_t kSnapCounts = 1360;
constexpr int32_t kSnapZeros = 1377;
constexpr int32_t kSnapNz = 1394;

// A quadrant without residual: its prediction, row by row (each row read
// before it is written, as the reconstruction's own copy does), with
// fixed-size copies instead of a library call per row.
void CopyQuadrant(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride) {
    if (dst == src) return;
    for (int32_t r = 0; r < 8; ++r) {
        uint64_t row;
        std::memcpy(&row, src + r * srcStride, 8);
        std::memcpy(dst + r * dstStride, &row, 8);
    }
}

// A null source stores zeros, so the snapshot has defined bytes for a list that is not bound.
void CopyOrClear(void* dst, const void* src, size_t n) {
    if (src != nullptr)
        std::memcpy(dst, src, n);
    else
        std::memset(dst, 0, n);
}

}  // namespace

// Indexed by QP: TransQuantIntra4x4 can drop a block whose cost lies below the entry, so at QP 28
// a cost of 21 is dropped and 22 is transformed.
const int32_t rvcCEncTransQuant::kIntra4x4SkipThreshold[52] = {
    1,  1,  1,  2,  1,  1,  2,  1,  3,  2,  3,  3,  3,  4,   4,   5,   5,   6,   7,   8,   9,   10,  11,  12,  14,  15,
    18, 19, 22, 25, 28, 30, 36, 39, 44, 50, 55, 60, 72, 77, 88, 98, 109, 121, 143, 154, 176, 198, 221, 247, 279, 317};

// Maps a block's number in coding order, quadrant by quadrant, to its raster number: block 2
// starts the second row, raster 4. The mapping is its own inverse, which TransQuantLuma16x16 uses
// to go from raster to coding order.
const uint8_t rvcCEncTransQuant::kBlockPosition[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};

// Zeroes the storage and points the block and level records into it. The pointers aim at this
// object's own arrays, so they hold only while it stays at its address.
rvcEncMbRecords::rvcEncMbRecords() {
    std::memset(lumaCoeffs, 0, sizeof(lumaCoeffs));
    std::memset(lumaDc, 0, sizeof(lumaDc));
    std::memset(chromaCoeffs, 0, sizeof(chromaCoeffs));
    std::memset(chromaDc, 0, sizeof(chromaDc));
    std::memset(scanned, 0, sizeof(scanned));
    std::memset(levels, 0, sizeof(levels));
    std::memset(runs, 0, sizeof(runs));
    std::memset(nonzeroCounts, 0, sizeof(nonzeroCounts));
    // The blocks lie back to back in coding order, so lumaBlocks[4 * q].coeffs also serves as the
    // 64 coefficients of quadrant q, and lumaBlocks[0].coeffs as all 256.
    for (int b = 0; b < 16; ++b) lumaBlocks[b].coeffs = lumaCoeffs + 16 * b;
    lumaBlocks[16].coeffs = lumaDc;
    for (int p = 0; p < 2; ++p) {
        // Each plane takes five entries, four blocks and then its DC, so plane 1 starts at index 5
        // and has its DC at 9.
        for (int k = 0; k < 4; ++k) chromaBlocks[5 * p + k].coeffs = chromaCoeffs[p] + 16 * k;
        chromaBlocks[5 * p + 4].coeffs = chromaDc[p];
    }
    for (int r = 0; r < 17; ++r) lumaLevels[r] = {scanned[r], levels[r], runs[r], 0, 0};
    for (int r = 0; r < 10; ++r) chromaLevels[r] = {scanned[17 + r], levels[17 + r], runs[17 + r], 0, 0};
    nonzeroHolder = nonzeroCounts;
}

// Only the value 1 selects the screen-content class. The result is null when the allocation fails
// and otherwise belongs to the caller.
rvcCEncTransQuant* rvcCEncTransQuant::Create(int32_t screenContent, uint32_t cpuFlags, rvcCoeffBlock* lumaBlocks,
                                             rvcCoeffBlock* chromaBlocks, rvcLevelRecord* lumaLevels,
                                             rvcLevelRecord* chromaLevels, uint8_t* const* nzHolder) {
    ns_util::rvcResult status = 0;
    if (screenContent == 1)
        return new (std::nothrow)
            rvcCScEncTransQuant(&status, lumaBlocks, chromaBlocks, lumaLevels, chromaLevels, nzHolder, cpuFlags);
    return new (std::nothrow)
        rvcCEncTransQuant(&status, lumaBlocks, chromaBlocks, lumaLevels, chromaLevels, nzHolder, cpuFlags);
}

// Keeps the caller's record pointers without copying the records, so they must outlive this
// object. Ending on the flat tables gives the quantising methods valid tables before a matrix
// block is bound.
rvcCEncTransQuant::rvcCEncTransQuant(ns_util::rvcResult* status, rvcCoeffBlock* lumaBlocks,
                                     rvcCoeffBlock* chromaBlocks, rvcLevelRecord* lumaLevels,
                                     rvcLevelRecord* chromaLevels, uint8_t* const* nzHolder, uint32_t cpuFlags)
    : k_(rvc_transquant_kernels[rvcTransQuantLevel(cpuFlags)]),
      level_(rvcTransQuantLevel(cpuFlags)),
      lumaBlocks_(lumaBlocks),
      chromaBlocks_(chromaBlocks),
      lumaLevels_(lumaLevels),
      chromaLevels_(chromaLevels),
      nzHolder_(nzHolder) {
    if (status != nullptr) *status = 0;
    const ns_util::rvcCDistortion dist(cpuFlags);
    sad4x4_ = dist.Sad[0];
    sad8x8_ = dist.Sad[3];
    SetQuantTables(1);
}

// The base class has no screen-content path: this and EncodeScChroma return 0 and write nothing,
// so 0 is no sign that levels exist.
ns_util::rvcResult rvcCEncTransQuant::EncodeScLuma(uint8_t*, const uint8_t*, int64_t, const uint8_t* const*,
                                                   const int64_t*, int32_t) {
    return 0;
}

ns_util::rvcResult rvcCEncTransQuant::EncodeScChroma(uint8_t*, const uint8_t*, int64_t, const uint8_t*, int64_t,
                                                     int32_t, int32_t) {
    return 0;
}

namespace {

// The largest sums of absolute residuals that quantise every level of a
// chroma plane to 0. A 4x4 transform coefficient is a signed sum of the 16
// residuals with weights whose magnitude is at most m(row) * m(column),
// m = 1, 2, 1, 2, so |c| <= that product times the block's sum; a level is
// 0 when (|c| + bias) * mf < 2^16. The chroma DC levels come from the 2x2
// Hadamard of the four blocks' DC coefficients (each at most its block's
// sum), quantised with mf / 2 and twice the bias, so |f| <= the 8x8 sum.
// The largest 4x4 sum for which the levels at positions first..15 are 0.
int32_t ZeroSum4x4(const uint16_t* mf, const uint16_t* bias, int first) {
    static constexpr int32_t kWeight[4] = {1, 2, 1, 2};
    int32_t sum = INT32_MAX;
    for (int i = first; i < 16; ++i) {
        // A level stays 0 while |c| + bias <= 65535 / mf. With mf = 8192 and bias = 2 that leaves
        // 7 - 2 = 5 for |c|, and at weight 4 a residual sum of 1. An mf of 0 yields no level,
        // hence the large limit; a negative room becomes -1, which switches the shortcut off.
        const int32_t room = (mf[i] != 0 ? 65535 / mf[i] : INT32_MAX / 2) - bias[i];
        sum = std::min(sum, room < 0 ? -1 : room / (kWeight[i / 4] * kWeight[i % 4]));
    }
    return sum;
}

// out[0] limits the sum of each 4x4 block and keeps the AC levels 0; out[1] limits the whole 8x8
// sum and keeps the DC levels 0. With mf[0] = 8192 and bias[0] = 2 the second is 65535 / 4096 - 4
// = 11.
void ChromaZeroSums(const uint16_t* mf, const uint16_t* bias, int32_t out[2]) {
    const int32_t ac = ZeroSum4x4(mf, bias, 1);
    const int32_t dcMf = mf[0] >> 1;
    const int32_t dc = (dcMf != 0 ? 65535 / dcMf : INT32_MAX / 2) - 2 * bias[0];
    out[0] = ac;
    out[1] = dc < 0 ? -1 : dc;
}

}  // namespace

// Checks a residual against both limits while measuring as little as it can. With ac = 10, a whole
// sum of 8 passes at once because no 4x4 part can exceed it, 45 fails at once, and 25 needs the
// parts measured. The comparison is unsigned, so callers rule out an ac of -1 first.
bool rvcCEncTransQuant::SmallResidual8x8(const uint8_t* src, int64_t srcStride, const uint8_t* pred,
                                         int64_t predStride, int32_t ac, int32_t all) const {
    const uint32_t whole = sad8x8_(src, srcStride, pred, predStride);
    if (whole > static_cast<uint32_t>(all)) return false;
    if (whole <= static_cast<uint32_t>(ac)) return true;
    // Above four times ac, some 4x4 block is above ac.
    if (whole > 4u * static_cast<uint32_t>(ac)) return false;
    for (int k = 0; k < 4; ++k) {
        const int64_t x = 4 * (k & 1), y = 4 * (k >> 1);
        if (sad4x4_(src + y * srcStride + x, srcStride, pred + y * predStride + x, predStride) >
            static_cast<uint32_t>(ac))
            return false;
    }
    return true;
}

// Points the per-QP table pairs at the flat tables or into the bound matrix block. For flat tables
// the zero-sum limits are worked out here, which spares the quantising methods a search through
// the entries.
void rvcCEncTransQuant::SetQuantTables(int32_t flat) {
    if (flat) {
        for (int q = 0; q < 52; ++q) {
            q4intra_[q] = {rvcFlatMf4x4(q), rvcFlatBias4x4(0, q)};
            q4inter_[q] = {rvcFlatMf4x4(q), rvcFlatBias4x4(1, q)};
            q8inter_[q] = {rvcFlatMf8x8(q), rvcFlatBias8x8(1, q)};
            q8intra_[q] = {rvcFlatMf8x8(q), rvcFlatBias8x8(0, q)};
            ChromaZeroSums(q4intra_[q].mf, q4intra_[q].bias, chromaZeroSad_[0][q]);
            ChromaZeroSums(q4inter_[q].mf, q4inter_[q].bias, chromaZeroSad_[1][q]);
            // Inter luma quantises the DC together with the other 15 coefficients, so one limit
            // starting at position 0 is enough.
            lumaZeroSad_[q] = ZeroSum4x4(q4inter_[q].mf, q4inter_[q].bias, 0);
        }
        return;
    }
    if (matrix_[0] == nullptr) return;  // no matrix block bound: the tables stay
    // The matrix block's values may change while it stays bound: no shortcut.
    for (auto& column : chromaZeroSad_)
        for (auto& entry : column) entry[0] = entry[1] = -1;
    for (int32_t& sum : lumaZeroSad_) sum = -1;
    for (int q = 0; q < 52; ++q) {
        // Each region holds 52 intra rows, then 52 inter rows, of 16 entries for 4x4 and 64 for
        // 8x8: inter 4x4 at QP 10 starts at (52 + 10) * 16 = 992. The pairs point into the block,
        // so it must stay alive while they are in use.
        q4intra_[q] = {matrix_[1] + q * 16, matrix_[0] + q * 16};
        q4inter_[q] = {matrix_[1] + (52 + q) * 16, matrix_[0] + (52 + q) * 16};
        q8inter_[q] = {matrix_[3] + (52 + q) * 64, matrix_[2] + (52 + q) * 64};
        q8intra_[q] = {matrix_[3] + q * 64, matrix_[2] + q * 64};
    }
}

// Records where the four regions lie and takes over the decimation switch; the quantiser pairs
// change only with the next SetQuantTables(0). Without a matrix block it returns an error and
// leaves the earlier binding and switch as they were.
ns_util::rvcResult rvcCEncTransQuant::BindMatrixTables(const rvcEncSliceQuantContext* slice) {
    if (slice == nullptr || slice->matrixBlock == nullptr) return tq_error::kNoMatrixBlock;
    const uint8_t* b = slice->matrixBlock;
    matrix_[0] = reinterpret_cast<const uint16_t*>(b + kMatrixRegion4x4Bias);
    matrix_[1] = reinterpret_cast<const uint16_t*>(b + kMatrixRegion4x4Mf);
    matrix_[2] = reinterpret_cast<const uint16_t*>(b + kMatrixRegion8x8Bias);
    matrix_[3] = reinterpret_cast<const uint16_t*>(b + kMatrixRegion8x8Mf);
    decimation_ = slice->decimation;
    return 0;
}

// Summarises n scanned levels into a level record and its block and returns the nonzero count. n
// is 4 for chroma DC, 15 for a block without its DC and 16 for a full 4x4 block; other values are
// taken as 64. A negative nz means that no nonzero count is written.
int32_t rvcCEncTransQuant::Extract(rvcLevelRecord* level, rvcCoeffBlock* block, int32_t nz, const int16_t* scanned,
                                   int32_t n, int32_t lastPosBase) {
    int32_t last = 0, count = 0;
    // With cabac_ set only the last position and the count are found; levels, runs and totalZeros
    // keep their old contents.
    if (cabac_) {
        switch (n) {
            case 4: count = k_.LastAndCount4(&last, scanned); break;
            case 15: count = k_.LastAndCount15(&last, scanned); break;
            case 16: count = k_.LastAndCount16(&last, scanned); break;
            default: count = k_.LastAndCount64(&last, scanned); break;
        }
    } else {
        switch (n) {
            case 4: count = k_.RunLevel4(level->levels, level->runs, &last, scanned); break;
            case 15: count = k_.RunLevel15(level->levels, level->runs, &last, scanned); break;
            case 16: count = k_.RunLevel16(level->levels, level->runs, &last, scanned); break;
            default: count = k_.RunLevel64(level->levels, level->runs, &last, scanned); break;
        }
        if (count == 0) last = 0;
        // last is a zero-based scan index, so the zeros before the last level number last + 1 -
        // count: last = 5 and count = 3 give 3.
        level->totalZeros = static_cast<uint8_t>(last - count + 1 > 0 ? last - count + 1 : 0);
    }
    uint8_t lastPos = static_cast<uint8_t>(last);
    // Turns the scan index into a position in the block. lastPosBase is 1 when the caller passed
    // scanned + 1, since index 0 is then scan position 1; for n = 4 the index is stored as it is.
    if (n == 15 || n == 16) lastPos = kTqZigzag4x4[last + lastPosBase];
    if (n == 64) lastPos = kTqZigzag8x8[last];
    level->count = static_cast<uint8_t>(count);
    block->numCoeffs = static_cast<uint8_t>(count);
    block->lastPos = lastPos;
    if (nz >= 0) Nz()[nz] = static_cast<uint8_t>(count);
    if (count == 0 && emptyFlag_ != nullptr) *emptyFlag_ |= 1;
    return count;
}

// The run form reads lists that Extract has written, so Extract must have run on the same record.
// lastIndex is one less than the n of that call.
int32_t rvcCEncTransQuant::SelectedCost(const rvcLevelRecord* level, const int16_t* scanned,
                                        int32_t lastIndex) const {
    if (cabac_) return k_.RunCostFromLevels(nullptr, 0, 0, kTqCoeffCost, scanned, lastIndex);
    return k_.RunCostFromRuns(level->runs, level->count, level->totalZeros, kTqCoeffCost, scanned, lastIndex);
}

// Codes luma as one DC block and 16 AC blocks with the intra tables. It only sets bits in *cbp, so
// the caller must clear them beforehand, and with recon_ set the result is written over pred.
ns_util::rvcResult rvcCEncTransQuant::TransQuantLuma16x16(uint8_t* cbp, const uint8_t* src, uint8_t* pred,
                                                          int64_t predStride, int32_t qp) {
    int16_t* coefs = lumaBlocks_[0].coeffs;
    k_.SubDct16x16As4x4(coefs, src, pred, predStride);
    int16_t* dc = lumaBlocks_[16].coeffs;
    for (int i = 0; i < 16; ++i) {
        // i runs in raster order and the table finds the block's place in coding order. Clearing c
        // puts a 0 at position 0, so the mask below speaks for AC levels only.
        int16_t& c = coefs[16 * kBlockPosition[i]];
        dc[i] = c;
        c = 0;
    }
    const QuantPair& p = q4intra_[qp];
    if (k_.LumaDcHadamardQuant(dc, p.mf[0] >> 1, 2 * p.bias[0])) {
        k_.Zigzag4x4(lumaLevels_[16].scanned, dc);
        Extract(&lumaLevels_[16], &lumaBlocks_[16], -1, lumaLevels_[16].scanned, 16, 0);
    } else {
        ClearBlock(&lumaBlocks_[16], &lumaLevels_[16], -1);
    }
    bool anyAc = false;
    for (int q = 0; q < 4; ++q) {
        const int32_t mask = k_.Quant4x4x4(coefs + 64 * q, nullptr, p.mf, p.bias);
        for (int k = 0; k < 4; ++k) {
            const int b = 4 * q + k;
            if (!(mask & (1 << k))) {
                ClearBlock(&lumaBlocks_[b], &lumaLevels_[b], kBlockPosition[b]);
                continue;
            }
            Nz()[kBlockPosition[b]] = 0;
            k_.Zigzag4x4(lumaLevels_[b].scanned, coefs + 16 * b);
            Extract(&lumaLevels_[b], &lumaBlocks_[b], kBlockPosition[b], lumaLevels_[b].scanned + 1, 15, 1);
            anyAc = true;
        }
    }
    // An H.264 Intra 16x16 macroblock signals luma AC for all four quadrants or for none, so one
    // nonzero block sets all four bits.
    if (anyAc) *cbp |= 0x0F;
    if (recon_ != nullptr) recon_->ReconLuma16x16(pred, predStride, pred, predStride, qp, anyAc ? 1 : 0);
    return 0;
}

// Takes one finished DC level instead of a source, so nothing is transformed or quantised and the
// AC blocks end up empty. As in TransQuantLuma16x16, the reconstruction overwrites pred.
void rvcCEncTransQuant::LumaDcLevel(int16_t level, uint8_t* pred, int64_t predStride, int32_t qp) {
    std::memset(lumaBlocks_[0].coeffs, 0, 256 * sizeof(int16_t));
    int16_t* dc = lumaBlocks_[16].coeffs;
    std::memset(dc, 0, 16 * sizeof(int16_t));
    dc[0] = level;
    if (level != 0) {
        k_.Zigzag4x4(lumaLevels_[16].scanned, dc);
        Extract(&lumaLevels_[16], &lumaBlocks_[16], -1, lumaLevels_[16].scanned, 16, 0);
    } else {
        ClearBlock(&lumaBlocks_[16], &lumaLevels_[16], -1);
    }
    for (int b = 0; b < 16; ++b) ClearBlock(&lumaBlocks_[b], &lumaLevels_[b], kBlockPosition[b]);
    if (recon_ != nullptr) recon_->ReconLuma16x16(pred, predStride, pred, predStride, qp, 0);
}

// The chroma counterpart of LumaDcLevel, with four levels already quantised. The result follows
// TransQuantChroma's scale, 1 for DC only and 0 for nothing; 2 cannot occur without AC.
void rvcCEncTransQuant::ChromaDcLevels(int32_t* result, const int16_t levels[4], int32_t plane) {
    rvcCoeffBlock* blocks = chromaBlocks_ + 5 * plane;
    rvcLevelRecord* records = chromaLevels_ + 5 * plane;
    const int32_t nzBase = 16 + 4 * plane;
    std::memset(blocks[0].coeffs, 0, 64 * sizeof(int16_t));
    std::memcpy(blocks[4].coeffs, levels, 4 * sizeof(int16_t));
    std::memcpy(records[4].scanned, levels, 4 * sizeof(int16_t));
    const bool any = (levels[0] | levels[1] | levels[2] | levels[3]) != 0;
    if (any)
        Extract(&records[4], &blocks[4], -1, records[4].scanned, 4, 0);
    else
        ClearBlock(&blocks[4], &records[4], -1);
    for (int k = 0; k < 4; ++k) ClearBlock(&blocks[k], &records[k], nzBase + k);
    *result = any ? 1 : 0;
}

// Quantises luma by quadrant and gives each a cost x: 0 when nothing is kept, the run cost when
// small levels are kept, and 9 when they are kept whatever their cost. The sum then decides on the
// whole macroblock, and samples are written only after that. The loop only sets bits in *cbp, so
// its low four must be clear on entry.
ns_util::rvcResult rvcCEncTransQuant::TransQuantLumaInter(uint8_t* cbp, const uint8_t* src,
                                                          const uint8_t* const predPtrs[4],
                                                          const int64_t predStrides[4], uint8_t* recon,
                                                          int64_t reconStride, int32_t qp, int32_t transform8x8,
                                                          int32_t cabac) {
    int32_t sum = 0;
    for (int q = 0; q < 4; ++q) {
        int16_t* coefs = lumaBlocks_[4 * q].coeffs;
        const uint8_t* s = src + kQuadSrcOffset[q];
        int32_t x = 0;
        auto clearQuadrant = [&]() {
            for (int k = 0; k < 4; ++k) ClearBlock(&lumaBlocks_[4 * q + k], &lumaLevels_[4 * q + k], kBlockPosition[4 * q + k]);
        };
        // INT32_MAX lifts the limit on the whole 8x8 sum, as only the 4x4 sums matter here. The
        // limits were derived for the 4x4 transform, so the 8x8 transform takes no shortcut.
        if (!transform8x8 && lumaZeroSad_[qp] >= 0 &&
            SmallResidual8x8(s, 16, predPtrs[q], predStrides[q], lumaZeroSad_[qp], INT32_MAX)) {
            // Every level of the quadrant is 0: no transform.
            std::memset(coefs, 0, 64 * sizeof(int16_t));
            clearQuadrant();
        } else if (!transform8x8) {
            k_.SubDct8x8As4x4(coefs, s, 16, predPtrs[q], predStrides[q]);
            const QuantPair& p = q4inter_[qp];
            const int32_t mask = k_.Quant4x4x4(coefs, nullptr, p.mf, p.bias);
            if (mask == 0) {
                clearQuadrant();
            } else {
                const bool eligible = decimation_ && k_.AllUnitLevels64(coefs);
                int32_t y = 0;
                for (int k = 0; k < 4; ++k) {
                    const int b = 4 * q + k;
                    if (!(mask & (1 << k))) {
                        ClearBlock(&lumaBlocks_[b], &lumaLevels_[b], kBlockPosition[b]);
                        continue;
                    }
                    k_.Zigzag4x4(lumaLevels_[b].scanned, coefs + 16 * k);
                    Extract(&lumaLevels_[b], &lumaBlocks_[b], kBlockPosition[b], lumaLevels_[b].scanned, 16, 0);
                    if (eligible) y += SelectedCost(&lumaLevels_[b], lumaLevels_[b].scanned, 15);
                }
                if (!eligible) {
                    *cbp |= static_cast<uint8_t>(1 << q);
                    // 9 exceeds the macroblock limit of 5, so a quadrant that is not eligible for
                    // decimation cannot be dropped by the sum.
                    x = 9;
                } else if (y > 4) {
                    *cbp |= static_cast<uint8_t>(1 << q);
                    x = y;
                } else {
                    // At a cost of 4 or less the cbp bit stays unset and the counts go to 0, but
                    // the extracted records keep their levels, so readers must go by the bit or
                    // the counts.
                    for (int k = 0; k < 4; ++k) Nz()[kBlockPosition[4 * q + k]] = 0;
                }
            }
        } else {
            k_.SubDct8x8(coefs, s, 16, predPtrs[q], predStrides[q]);
            const QuantPair& p = q8inter_[qp];
            if (!k_.Quant8x8(coefs, p.mf, p.bias)) {
                clearQuadrant();
            } else {
                const bool eligible = decimation_ && k_.AllUnitLevels64(coefs);
                rvcLevelRecord* lev = &lumaLevels_[4 * q];
                bool keep = true;
                if (eligible) {
                    k_.Zigzag8x8(lev->scanned, coefs);
                    // The cost needs this scan early; nz is -1 because the four counts are written
                    // later, once the quadrant is known to stay.
                    Extract(lev, &lumaBlocks_[4 * q], -1, lev->scanned, 64, 0);
                    x = SelectedCost(lev, lev->scanned, 63);
                    if (x <= 4) {
                        clearQuadrant();
                        x = 0;
                        keep = false;
                    }
                }
                if (keep) {
                    if (cabac) {
                        if (!eligible) {
                            k_.Zigzag8x8(lev->scanned, coefs);
                            Extract(lev, &lumaBlocks_[4 * q], -1, lev->scanned, 64, 0);
                        }
                        // One 8x8 block fills the quadrant, so its count goes to all four
                        // positions, while entries 1 to 3 are marked empty because the levels
                        // belong to the first record alone.
                        for (int k = 0; k < 4; ++k) Nz()[kBlockPosition[4 * q + k]] = lev->count;
                        for (int k = 1; k < 4; ++k) {
                            lumaBlocks_[4 * q + k].numCoeffs = 0;
                            lumaLevels_[4 * q + k].count = 0;
                        }
                    } else {
                        int32_t flags[4] = {0, 0, 0, 0};
                        // Scans again even after the whole scan above, because this form lays the
                        // levels out as four lists of 16, read through the four records' own
                        // pointers. Those rows must therefore follow one another in memory.
                        k_.Zigzag8x8Cavlc(lev->scanned, coefs, flags);
                        for (int g = 0; g < 4; ++g) {
                            const int b = 4 * q + g;
                            if (flags[g])
                                Extract(&lumaLevels_[b], &lumaBlocks_[b], kBlockPosition[b], lumaLevels_[b].scanned,
                                        16, 0);
                            else
                                ClearBlock(&lumaBlocks_[b], &lumaLevels_[b], kBlockPosition[b]);
                        }
                    }
                    *cbp |= static_cast<uint8_t>(1 << q);
                    if (!eligible) x = 9;
                }
            }
        }
        sum += x;
    }
    // Drops luma altogether when too little is left: a single quadrant of cost 5 goes, while one
    // of cost 6 or two of cost 5 stay. The mask 0xF0 keeps the upper bits.
    if (decimation_ && sum <= 5) {
        *cbp &= 0xF0;
        for (int i = 0; i < 16; ++i) Nz()[i] = 0;
    }
    // Must follow the sum test: a quadrant kept in the first loop may have lost its bit there and
    // then gets the plain prediction.
    for (int q = 0; q < 4; ++q) {
        uint8_t* d = recon + QuadOffset(q, reconStride);
        if ((*cbp & (1 << q)) && recon_ != nullptr)
            recon_->ReconLumaQuadrant(d, reconStride, predPtrs[q], predStrides[q], q, qp, transform8x8);
        else
            CopyQuadrant(d, reconStride, predPtrs[q], predStrides[q]);
    }
    return 0;
}

// Quantises one chroma plane and sets *result to 2 when AC levels are kept, 1 for DC only and 0
// for none. The DC values take their own path, so weak AC can be dropped while the DC stays.
ns_util::rvcResult rvcCEncTransQuant::TransQuantChroma(int32_t* result, const uint8_t* src, const uint8_t* pred,
                                                       int64_t predStride, int32_t qp, int32_t intra,
                                                       int32_t plane) {
    const QuantPair& p = intra ? q4intra_[qp] : q4inter_[qp];
    rvcCoeffBlock* blocks = chromaBlocks_ + 5 * plane;
    rvcLevelRecord* levels = chromaLevels_ + 5 * plane;
    const int32_t nzBase = 16 + 4 * plane;
    int16_t* coefs = blocks[0].coeffs;
    const int32_t* zero = chromaZeroSad_[intra ? 0 : 1][qp];
    if (zero[0] >= 0) {
        // A residual small enough that every level is 0 needs no transform.
        if (SmallResidual8x8(src, 8, pred, predStride, zero[0], zero[1])) {
            std::memset(coefs, 0, 64 * sizeof(int16_t));
            std::memset(blocks[4].coeffs, 0, 4 * sizeof(int16_t));
            ClearBlock(&blocks[4], &levels[4], -1);
            for (int k = 0; k < 4; ++k) ClearBlock(&blocks[k], &levels[k], nzBase + k);
            *result = 0;
            return 0;
        }
    }
    k_.SubDct8x8As4x4(coefs, src, 8, pred, predStride);
    int16_t* dc = blocks[4].coeffs;
    // The four DC values go in with one store: the transform loads them as
    // one word, which four separate stores could not forward to.
    int16_t dcs[4];
    for (int k = 0; k < 4; ++k) {
        dcs[k] = coefs[16 * k];
        // Taking the DC out here also keeps it out of the AC mask and of the unit-level test
        // below.
        coefs[16 * k] = 0;
    }
    std::memcpy(dc, dcs, sizeof dcs);
    int32_t d = 0;
    if (k_.ChromaDcHadamardQuant(dc, p.mf[0] >> 1, 2 * p.bias[0])) {
        std::memcpy(levels[4].scanned, dc, 4 * sizeof(int16_t));
        d = Extract(&levels[4], &blocks[4], -1, levels[4].scanned, 4, 0);
    } else {
        ClearBlock(&blocks[4], &levels[4], -1);
    }
    const int32_t mask = k_.Quant4x4x4(coefs, nullptr, p.mf, p.bias);
    if (mask != 0) {
        for (int k = 0; k < 4; ++k) {
            if (!(mask & (1 << k))) {
                ClearBlock(&blocks[k], &levels[k], nzBase + k);
                continue;
            }
            k_.Zigzag4x4(levels[k].scanned, coefs + 16 * k);
            Extract(&levels[k], &blocks[k], nzBase + k, levels[k].scanned + 1, 15, 1);
        }
        if (!(decimation_ && k_.AllUnitLevels64(coefs))) {
            *result = 2;
            return 0;
        }
        int32_t cost = 0;
        for (int k = 0; k < 4; ++k)
            if (mask & (1 << k)) cost += SelectedCost(&levels[k], levels[k].scanned + 1, 14);
        // AC made up of unit levels needs a cost of at least 4 to stay. Otherwise control falls
        // through to the clearing loop, which an empty mask reaches as well.
        if (cost > 3) {
            *result = 2;
            return 0;
        }
    }
    for (int k = 0; k < 4; ++k) {
        ClearBlock(&blocks[k], &levels[k], nzBase + k);
        std::memset(coefs + 16 * k, 0, 16 * sizeof(int16_t));
    }
    *result = d != 0 ? 1 : 0;
    return 0;
}

// Handles one 4x4 block, with source rows 16 samples apart and prediction rows 4 apart. There is
// no cbp argument; the block's nonzero count shows whether it has levels.
ns_util::rvcResult rvcCEncTransQuant::TransQuantIntra4x4(const uint8_t* src, const uint8_t* pred, int32_t block,
                                                         int32_t qp, int32_t cost, uint32_t speed) {
    rvcCoeffBlock* b = &lumaBlocks_[block];
    rvcLevelRecord* l = &lumaLevels_[block];
    const int32_t nz = kBlockPosition[block];
    // Decides on the caller's cost before any transform, so a dropped block might still have had
    // levels. A speed of 4 or more turns this off.
    if (cost < kIntra4x4SkipThreshold[qp] && speed < 4) {
        std::memset(b->coeffs, 0, 16 * sizeof(int16_t));
        ClearBlock(b, l, nz);
        return 0;
    }
    k_.SubDct4x4(b->coeffs, src, 16, pred, 4);
    const QuantPair& p = q4intra_[qp];
    Nz()[nz] = 0;
    if (k_.Quant4x4(b->coeffs, p.mf, p.bias)) {
        k_.Zigzag4x4(l->scanned, b->coeffs);
        Extract(l, b, nz, l->scanned, 16, 0);
    } else {
        ClearBlock(b, l, nz);
    }
    return 0;
}

// No decimation applies here: a nonzero level anywhere sets the quadrant's bit. wholeScan chooses
// between one 64-entry record and four lists of 16, as cabac does in TransQuantLumaInter.
ns_util::rvcResult rvcCEncTransQuant::TransQuantIntra8x8(uint8_t* cbp, const uint8_t* src, const uint8_t* pred,
                                                         int32_t quadrant, int32_t qp, int32_t wholeScan) {
    const int q = quadrant;
    int16_t* coefs = lumaBlocks_[4 * q].coeffs;
    k_.SubDct8x8(coefs, src, 16, pred, 8);
    const QuantPair& p = q8intra_[qp];
    if (!k_.Quant8x8(coefs, p.mf, p.bias)) {
        for (int k = 0; k < 4; ++k) ClearBlock(&lumaBlocks_[4 * q + k], &lumaLevels_[4 * q + k], kBlockPosition[4 * q + k]);
        return 0;
    }
    rvcLevelRecord* lev = &lumaLevels_[4 * q];
    if (wholeScan) {
        k_.Zigzag8x8(lev->scanned, coefs);
        Extract(lev, &lumaBlocks_[4 * q], -1, lev->scanned, 64, 0);
        for (int k = 0; k < 4; ++k) Nz()[kBlockPosition[4 * q + k]] = lev->count;
        for (int k = 1; k < 4; ++k) {
            lumaBlocks_[4 * q + k].numCoeffs = 0;
            lumaLevels_[4 * q + k].count = 0;
        }
    } else {
        int32_t flags[4] = {0, 0, 0, 0};
        k_.Zigzag8x8Cavlc(lev->scanned, coefs, flags);
        for (int g = 0; g < 4; ++g) {
            const int b = 4 * q + g;
            if (flags[g])
                Extract(&lumaLevels_[b], &lumaBlocks_[b], kBlockPosition[b], lumaLevels_[b].scanned, 16, 0);
            else
                ClearBlock(&lumaBlocks_[b], &lumaLevels_[b], kBlockPosition[b]);
        }
    }
    *cbp |= static_cast<uint8_t>(1 << q);
    return 0;
}

// Applies TransQuantLumaInter's limits for the 4x4 transform and returns 1 when no luma would be
// kept. Level records and nonzero counts stay untouched, but the first 64 luma coefficients are
// overwritten.
int32_t rvcCEncTransQuant::LumaSkipTest(const uint8_t* src, const uint8_t* pred, int64_t predStride, int32_t qp) {
    int16_t* scratch = lumaBlocks_[0].coeffs;
    const QuantPair& p = q4inter_[qp];
    int32_t sum = 0;
    for (int q = 0; q < 4; ++q) {
        k_.SubDct8x8As4x4(scratch, src + kQuadSrcOffset[q], 16, pred + QuadOffset(q, predStride), predStride);
        int32_t mag[4] = {0, 0, 0, 0};
        if (!k_.Quant4x4x4Magnitudes(scratch, mag, p.mf, p.bias)) continue;
        if (!decimation_) return 0;
        int32_t t = 0;
        for (int k = 0; k < 4; ++k) {
            if (mag[k] == 0) continue;
            if (mag[k] > 1) return 0;
            int16_t zz[16];
            k_.Zigzag4x4(zz, scratch + 16 * k);
            t += k_.BlockCost16(zz);
        }
        // A quadrant below 5 is dropped on its own and adds nothing: four quadrants of 4 return 1,
        // a single one of 5 does too, but two of 5 make 10 and return 0.
        if (t >= 5) {
            sum += t;
            if (sum > 5) return 0;
        }
    }
    return 1;
}

// The same test for one chroma plane. It works in the buffers of plane 0 whichever plane is
// tested, so coefficients held there are lost.
int32_t rvcCEncTransQuant::ChromaSkipTest(const uint8_t* src, const uint8_t* pred, int64_t predStride, int32_t qp) {
    int16_t* scratch = chromaBlocks_[0].coeffs;
    int16_t* dc = chromaBlocks_[4].coeffs;
    k_.SubDct8x8As4x4(scratch, src, 8, pred, predStride);
    for (int k = 0; k < 4; ++k) {
        dc[k] = scratch[16 * k];
        scratch[16 * k] = 0;
    }
    const int32_t mf0 = rvcFlatMf4x4(qp)[0], bias0 = rvcFlatBias4x4(1, qp)[0];
    // The largest DC magnitude that still quantises to 0, derived as in ChromaZeroSums. A DC above
    // it ends the test, because decimation drops AC only.
    const int32_t threshold = 65535 / (mf0 / 2) - 2 * bias0;
    if (k_.ChromaDcOverThreshold(dc, threshold)) return 0;
    const QuantPair& p = q4inter_[qp];
    if (k_.Quant4x4x4(scratch, nullptr, p.mf, p.bias) == 0) return 1;
    if (!decimation_ || !k_.AllUnitLevels64(scratch)) return 0;
    int32_t cost = 0;
    // The verdict is settled once the cost reaches 4, so stopping at 7 loses nothing; 3 or less
    // matches the AC limit in TransQuantChroma.
    for (int k = 0; k < 4 && cost < 7; ++k) {
        int16_t zz[16];
        k_.Zigzag4x4(zz, scratch + 16 * k);
        cost += k_.BlockCost15(zz + 1);
    }
    return cost < 4 ? 1 : 0;
}

// Sets the luma level records and all 24 nonzero counts aside for RestoreResidualState. The next
// save overwrites this one snapshot; coefficients, numCoeffs, lastPos and the chroma level records
// are not in it.
void rvcCEncTransQuant::SaveResidualState() {
    for (int r = 0; r < 17; ++r) {
        const rvcLevelRecord& l = lumaLevels_[r];
        CopyOrClear(snapshot_ + kSnapScanned + 32 * r, l.scanned, 32);
        CopyOrClear(snapshot_ + kSnapLevels + 32 * r, l.levels, 32);
        CopyOrClear(snapshot_ + kSnapRuns + 16 * r, l.runs, 16);
        snapshot_[kSnapCounts + r] = l.count;
        snapshot_[kSnapZeros + r] = l.totalZeros;
    }
    CopyOrClear(snapshot_ + kSnapNz, Nz(), 24);
}

// Refreshes only records 12 to 15, the last quadrant, whose counts sit at raster positions 10, 11,
// 14 and 15; the 8 bytes from 10 cover these. The rest of the snapshot stays as the last full save
// left it, and a restore writes back both.
void rvcCEncTransQuant::SaveIntra8x8State() {
    for (int r = 12; r < 16; ++r) {
        const rvcLevelRecord& l = lumaLevels_[r];
        CopyOrClear(snapshot_ + kSnapScanned + 32 * r, l.scanned, 32);
        CopyOrClear(snapshot_ + kSnapLevels + 32 * r, l.levels, 32);
        CopyOrClear(snapshot_ + kSnapRuns + 16 * r, l.runs, 16);
        snapshot_[kSnapCounts + r] = l.count;
        snapshot_[kSnapZeros + r] = l.totalZeros;
    }
    CopyOrClear(snapshot_ + kSnapNz + 10, Nz() != nullptr ? Nz() + 10 : nullptr, 8);
}

// Needs an earlier save. Lists that are not bound are skipped, while counts and total zeros are
// written in any case.
void rvcCEncTransQuant::RestoreResidualState() {
    for (int r = 0; r < 17; ++r) {
        rvcLevelRecord& l = lumaLevels_[r];
        if (l.scanned != nullptr) std::memcpy(l.scanned, snapshot_ + kSnapScanned + 32 * r, 32);
        if (l.levels != nullptr) std::memcpy(l.levels, snapshot_ + kSnapLevels + 32 * r, 32);
        if (l.runs != nullptr) std::memcpy(l.runs, snapshot_ + kSnapRuns + 16 * r, 16);
        l.count = snapshot_[kSnapCounts + r];
        l.totalZeros = snapshot_[kSnapZeros + r];
    }
    if (Nz() != nullptr) std::memcpy(Nz(), snapshot_ + kSnapNz, 24);
}

// ---- Screen content ------------------------------------------------------------

const uint16_t rvcCScEncTransQuant::kMfSc[52] = {
    20164, 18724, 16384, 14564, 13107, 11916, 10082, 9362, 8192, 7282, 6554, 5958, 5041, 4681, 4096, 3641, 3277, 2979,
    2521,  2341,  2048,  1821,  1638,  1490,  1260,  1170, 1024, 910,  819,  745,  630,  585,  512,  455,  410,  372,
    315,   293,   256,   228,   205,   186,   158,   146,  128,  114,  102,  93,   79,   73,   64,   57};

// One multiplier and one bias per QP serve all 16 positions. At QP 26, with 1024 and 14, a
// magnitude of 49 gives (49 + 14) * 1024 = 64512, below 2^16 and so level 0, while 50 reaches
// 65536 and level 1.
const uint16_t rvcCScEncTransQuant::kBiasSc[52] = {
    1,  1,  1,  1,  1,  1,  1,  2,  2,  2,  2,  2,  3,   3,   3,   4,   4,   5,   6,   6,   7,   8,   9,   10,  11,  12,
    14, 15, 18, 19, 22, 25, 27, 30, 36, 38, 44, 49, 55, 61, 71, 77, 88, 99, 110, 121, 143, 154, 176, 198, 220, 242};

namespace {
// Repeats each QP's pair 16 times, the row form in which Quant4x4x4 takes its tables.
struct ScRows {
    uint16_t mf[52][16];
    uint16_t bias[52][16];
    ScRows() {
        for (int q = 0; q < 52; ++q)
            for (int i = 0; i < 16; ++i) {
                mf[q][i] = rvcCScEncTransQuant::kMfSc[q];
                bias[q][i] = rvcCScEncTransQuant::kBiasSc[q];
            }
    }
};
const ScRows& Sc() {
    // Built on the first call; C++ lets one thread construct it while others wait, and afterwards
    // it is only read.
    static const ScRows rows;
    return rows;
}
}  // namespace

// Follows the 4x4 branch of TransQuantLumaInter with ScResidual4x4 in place of the transform. The
// return value is the same cost: 0 for a dropped quadrant, 5 or more for one kept on its cost, 9
// for one that is not eligible for decimation.
int32_t rvcCScEncTransQuant::ScQuadrant(uint8_t* cbp, int32_t q, const uint8_t* src, int64_t srcStride,
                                        const uint8_t* pred, int64_t predStride, const uint16_t* mf,
                                        const uint16_t* bias) {
    int16_t* coefs = lumaBlocks_[4 * q].coeffs;
    for (int k = 0; k < 4; ++k)
        k_.ScResidual4x4(coefs + 16 * k, src + SubOffset(k, srcStride), srcStride, pred + SubOffset(k, predStride),
                         predStride);
    const int32_t mask = k_.Quant4x4x4(coefs, nullptr, mf, bias);
    if (mask == 0) {
        for (int k = 0; k < 4; ++k) ClearBlock(&lumaBlocks_[4 * q + k], &lumaLevels_[4 * q + k], kBlockPosition[4 * q + k]);
        return 0;
    }
    const bool eligible = decimation_ && k_.AllUnitLevels64(coefs);
    int32_t y = 0;
    for (int k = 0; k < 4; ++k) {
        const int b = 4 * q + k;
        if (!(mask & (1 << k))) {
            ClearBlock(&lumaBlocks_[b], &lumaLevels_[b], kBlockPosition[b]);
            continue;
        }
        k_.Zigzag4x4(lumaLevels_[b].scanned, coefs + 16 * k);
        Extract(&lumaLevels_[b], &lumaBlocks_[b], kBlockPosition[b], lumaLevels_[b].scanned, 16, 0);
        if (eligible) y += SelectedCost(&lumaLevels_[b], lumaLevels_[b].scanned, 15);
    }
    if (!eligible) {
        *cbp |= static_cast<uint8_t>(1 << q);
        return 9;
    }
    if (y > 4) {
        *cbp |= static_cast<uint8_t>(1 << q);
        return y;
    }
    for (int k = 0; k < 4; ++k) Nz()[kBlockPosition[4 * q + k]] = 0;
    return 0;
}

// Uses the screen-content tables even when a matrix block is bound, and writes no samples. The
// macroblock limit is that of TransQuantLumaInter: a total of 5 is dropped and 6 stays.
ns_util::rvcResult rvcCScEncTransQuant::EncodeScLuma(uint8_t* cbp, const uint8_t* src, int64_t srcStride,
                                                     const uint8_t* const predPtrs[4], const int64_t predStrides[4],
                                                     int32_t qp) {
    int32_t sum = 0;
    for (int q = 0; q < 4; ++q)
        sum += ScQuadrant(cbp, q, src + QuadOffset(q, srcStride), srcStride, predPtrs[q], predStrides[q], Sc().mf[qp],
                          Sc().bias[qp]);
    if (decimation_ && sum <= 5) {
        *cbp &= 0xF0;
        for (int i = 0; i < 16; ++i) Nz()[i] = 0;
    }
    return 0;
}

// Unlike TransQuantChroma it leaves the DC inside each 4x4 block, so all 16 positions are scanned
// and the separate DC entry at index 4 is not touched.
ns_util::rvcResult rvcCScEncTransQuant::EncodeScChroma(uint8_t* cbp, const uint8_t* src, int64_t srcStride,
                                                       const uint8_t* pred, int64_t predStride, int32_t qp,
                                                       int32_t plane) {
    rvcCoeffBlock* blocks = chromaBlocks_ + 5 * plane;
    rvcLevelRecord* levels = chromaLevels_ + 5 * plane;
    const int32_t nzBase = 16 + 4 * plane;
    int16_t* coefs = blocks[0].coeffs;
    for (int k = 0; k < 4; ++k)
        k_.ScResidual4x4(coefs + 16 * k, src + SubOffset(k, srcStride), srcStride, pred + SubOffset(k, predStride),
                         predStride);
    const int32_t mask = k_.Quant4x4x4(coefs, nullptr, Sc().mf[qp], Sc().bias[qp]);
    if (mask != 0) {
        for (int k = 0; k < 4; ++k) {
            if (!(mask & (1 << k))) {
                ClearBlock(&blocks[k], &levels[k], nzBase + k);
                continue;
            }
            k_.Zigzag4x4(levels[k].scanned, coefs + 16 * k);
            Extract(&levels[k], &blocks[k], nzBase + k, levels[k].scanned, 16, 0);
        }
        // Bit 0x20 is the value 2 in the chroma field of the H.264 coded block pattern, above the
        // four luma bits: 2 << 4.
        if (!(decimation_ && k_.AllUnitLevels64(coefs))) {
            *cbp |= 0x20;
            return 0;
        }
        int32_t cost = 0;
        for (int k = 0; k < 4; ++k)
            if (mask & (1 << k)) cost += SelectedCost(&levels[k], levels[k].scanned, 15);
        if (cost > 3) {
            *cbp |= 0x20;
            return 0;
        }
    }
    // Reached with an empty mask or with unit levels costing 3 or less. *cbp is left alone, so a
    // bit set for the other plane survives.
    for (int k = 0; k < 4; ++k) ClearBlock(&blocks[k], &levels[k], nzBase + k);
    return 0;
}

}  // namespace ns_avc
