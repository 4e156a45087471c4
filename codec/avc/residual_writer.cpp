/*
 * Writes the luma and chroma coefficient blocks of one macroblock through a syntax writer, with
 * CAVLC and CABAC variants that mirror the parsers block for block. LoadNeighbourCounts comes
 * first; then each non-DC block is written and its count stored in nzCounts and in nzCache, from
 * which CAVLC takes the nC of later blocks. The cache must change here exactly as it does when
 * parsing, or the reader would arrive at a different nC.
 */
#include "codec/avc/residual_writer.h"

#include "codec/avc/residual_parser.h"

#include <new>

namespace ns_avc {

using ns_util::rvcResult;

void rvcCResidualWriter::LoadNeighbourCounts() { rvcLoadNeighbourCounts(ctx_, cursor_); }

// CAVLC needs this straight after each block, because the next nC may read the cell. The cursor is
// const, but its nzCounts points to writable counts.
void rvcCResidualWriter::SetLumaCount(int blkIdx, uint8_t count) {
    ctx_->nzCache[kBlkIdxToCountCache[blkIdx]] = count;
    cursor_->nzCounts[kBlkIdxToRaster[blkIdx]] = count;
}

void rvcCResidualWriter::SetChromaCount(int idx, uint8_t count) {
    ctx_->nzCache[kChromaCountCache[idx]] = count;
    cursor_->nzCounts[16 + idx] = count;
}

rvcResult rvcCResidualCAVLCWriter::WriteIntra16x16Luma() {
    // The DC block uses block 0's nC and its count is not stored. AC blocks hold at most 15
    // coefficients because the DC one is coded apart.
    rvcResult res = syntax_->WriteResidualBlockCavlc(luma_[16], rvcNcAt(ctx_->nzCache, kBlkIdxToCountCache[0]), 16);
    if (ctx_->cbpLuma == 0) return res;
    for (int b = 0; b < 16; ++b) {
        res = syntax_->WriteResidualBlockCavlc(luma_[b], rvcNcAt(ctx_->nzCache, kBlkIdxToCountCache[b]), 15);
        SetLumaCount(b, luma_[b].totalCoeff);
    }
    return res;
}

rvcResult rvcCResidualCAVLCWriter::WriteLuma(int32_t transform8x8) {
    rvcResult res = 0;
    for (int b8 = 0; b8 < 4; ++b8) {
        // A clear bit zeroes the cache cells only; nzCounts is left as it was.
        if (!(ctx_->cbpLuma & (1 << b8))) {
            for (int j = 0; j < 4; ++j) ctx_->nzCache[kBlkIdxToCountCache[4 * b8 + j]] = 0;
            continue;
        }
        uint8_t any = 0;
        for (int j = 0; j < 4; ++j) {
            const int b = 4 * b8 + j;
            // Even with the 8x8 transform, the four records are coded as separate blocks of up to
            // 16, each with its own nC.
            res = syntax_->WriteResidualBlockCavlc(luma_[b], rvcNcAt(ctx_->nzCache, kBlkIdxToCountCache[b]), 16);
            SetLumaCount(b, luma_[b].totalCoeff);
            any |= luma_[b].totalCoeff;
        }
        // The cache keeps each part's count (the nC of later blocks); the
        // macroblock's counts of an 8x8 block are the OR of its parts.
        if (transform8x8)
            for (int j = 0; j < 4; ++j) cursor_->nzCounts[kBlkIdxToRaster[4 * b8 + j]] = any;
    }
    return res;
}

rvcResult rvcCResidualCAVLCWriter::WriteChromaAc(int maxNumCoeff) {
    rvcResult res = 0;
    for (int idx = 0; idx < 8; ++idx) {
        // Index 5 gives 5 * 1 + 1 = 6, which is Cr AC 1; record 4, the Cb DC block, is stepped
        // over.
        const rvcCavlcBlockRecord& rec = chroma_[5 * (idx / 4) + idx % 4];
        res = syntax_->WriteResidualBlockCavlc(rec, rvcNcAt(ctx_->nzCache, kChromaCountCache[idx]), maxNumCoeff);
        SetChromaCount(idx, rec.totalCoeff);
    }
    return res;
}

rvcResult rvcCResidualCAVLCWriter::WriteChroma() {
    // Chroma DC has at most 4 coefficients and passes a fixed 17 in place of an nC, above the 16
    // that two counts of at most 16 can average. cbpChroma is not tested for 0 here, so the caller
    // has to do that.
    syntax_->WriteResidualBlockCavlc(chroma_[4], 17, 4);
    rvcResult res = syntax_->WriteResidualBlockCavlc(chroma_[9], 17, 4);
    if (ctx_->cbpChroma != 2) return res;
    return WriteChromaAc(15);
}

// With no separate DC blocks in this form, the blocks take all 16 coefficients.
rvcResult rvcCResidualCAVLCWriter::WriteScChroma() {
    if (!sc_ || ctx_->cbpChroma == 0) return 0;
    return WriteChromaAc(16);
}

rvcResult rvcCResidualCABACWriter::WriteIntra16x16Luma() {
    // An Intra16x16 macroblock is intra, so the last argument is a fixed 1, the value unavailCbf
    // has for intra macroblocks.
    rvcResult res = syntax_->WriteResidualBlock(luma_[16].coeffs, luma_[16].count, 0, 0, 1);
    if (ctx_->cbpLuma == 0) return res;
    for (int b = 0; b < 16; ++b) {
        res = syntax_->WriteResidualBlock(luma_[b].coeffs, luma_[b].count, 1, kBlkIdxToRaster[b], 1);
        SetLumaCount(b, luma_[b].count);
    }
    return res;
}

rvcResult rvcCResidualCABACWriter::WriteLuma(int32_t transform8x8) {
    rvcResult res = 0;
    for (int b8 = 0; b8 < 4; ++b8) {
        if (!(ctx_->cbpLuma & (1 << b8))) {
            for (int j = 0; j < 4; ++j) ctx_->nzCache[kBlkIdxToCountCache[4 * b8 + j]] = 0;
            continue;
        }
        if (transform8x8) {
            const rvcCabacBlockRecord& rec = luma_[4 * b8];
            // The first record carries the whole 8x8 block, unlike the four interleaved parts of
            // CAVLC.
            res = syntax_->WriteResidualBlock8x8(rec, 4 * b8);
            for (int j = 0; j < 4; ++j) {
                cursor_->nzCounts[kBlkIdxToRaster[4 * b8 + j]] = rec.count;
                // Same split as in the CABAC parser: four equal nzCounts entries, but one cache
                // cell with the count and three zeros.
                ctx_->nzCache[kBlkIdxToCountCache[4 * b8 + j]] = j == 0 ? rec.count : 0;
            }
            continue;
        }
        for (int j = 0; j < 4; ++j) {
            const int b = 4 * b8 + j;
            res = syntax_->WriteResidualBlock(luma_[b].coeffs, luma_[b].count, 2, kBlkIdxToRaster[b],
                                              static_cast<int32_t>(unavailCbf));
            SetLumaCount(b, luma_[b].count);
        }
    }
    return res;
}

rvcResult rvcCResidualCABACWriter::WriteChroma() {
    const int32_t u = static_cast<int32_t>(unavailCbf);
    syntax_->WriteResidualBlock(chroma_[4].coeffs, chroma_[4].count, 3, 0, u);
    rvcResult res = syntax_->WriteResidualBlock(chroma_[9].coeffs, chroma_[9].count, 3, 1, u);
    if (ctx_->cbpChroma != 2) return res;
    for (int idx = 0; idx < 8; ++idx) {
        const rvcCabacBlockRecord& rec = chroma_[5 * (idx / 4) + idx % 4];
        res = syntax_->WriteResidualBlock(rec.coeffs, rec.count, 4, idx, u);
        SetChromaCount(idx, rec.count);
    }
    return res;
}

// Writes nothing unless sc_ was set, as the screen-content constructor does. Blocks are 4x4 here,
// so there is no transform argument.
rvcResult rvcCResidualCABACWriter::WriteScLuma() {
    if (!sc_) return 0;
    rvcResult res = 0;
    for (int b8 = 0; b8 < 4; ++b8)
        for (int j = 0; j < 4; ++j) {
            const int b = 4 * b8 + j;
            if (!(ctx_->cbpLuma & (1 << b8))) {
                ctx_->nzCache[kBlkIdxToCountCache[b]] = 0;
                continue;
            }
            res = syntax_->WriteScResidualBlock(luma_[b], 0, kBlkIdxToRaster[b]);
            SetLumaCount(b, luma_[b].count);
        }
    return res;
}

rvcResult rvcCResidualCABACWriter::WriteScChroma() {
    if (!sc_ || ctx_->cbpChroma == 0) return 0;
    rvcResult res = 0;
    for (int idx = 0; idx < 8; ++idx) {
        const rvcCabacBlockRecord& rec = chroma_[5 * (idx / 4) + idx % 4];
        res = syntax_->WriteScResidualBlock(rec, 1, idx);
        SetChromaCount(idx, rec.count);
    }
    return res;
}

// Only the records of the chosen kind need to be set. The writer keeps the record, ctx, cursor and
// syntax pointers without copying what they point to, so those objects must outlive it, while the
// records struct itself may go. The cursor object has to be updated in place for each macroblock.
std::unique_ptr<rvcCResidualWriter> CreateResidualWriter(rvcMbContext* ctx, const rvcMbCursor* cursor,
                                                         rvcIEncMBSyntax* syntax,
                                                         const rvcResidualWriterRecords& records, int32_t scMode,
                                                         int32_t isCabac) {
    const bool sc = scMode == 1;
    if (isCabac) {
        if (!records.cabacLuma || !records.cabacChroma) return nullptr;
        const rvcCabacBlockRecord *luma = records.cabacLuma, *chroma = records.cabacChroma;
        if (sc)
            return std::unique_ptr<rvcCResidualWriter>(
                new (std::nothrow) rvcCScResidualCABACWriter(ctx, cursor, syntax, luma, chroma));
        return std::unique_ptr<rvcCResidualWriter>(new (std::nothrow)
                                                       rvcCResidualCABACWriter(ctx, cursor, syntax, luma, chroma));
    }
    if (!records.cavlcLuma || !records.cavlcChroma) return nullptr;
    const rvcCavlcBlockRecord *luma = records.cavlcLuma, *chroma = records.cavlcChroma;
    if (sc)
        return std::unique_ptr<rvcCResidualWriter>(new (std::nothrow)
                                                       rvcCScResidualCAVLCWriter(ctx, cursor, syntax, luma, chroma));
    return std::unique_ptr<rvcCResidualWriter>(new (std::nothrow)
                                                   rvcCResidualCAVLCWriter(ctx, cursor, syntax, luma, chroma));
}

}  // namespace ns_avc
